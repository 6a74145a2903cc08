import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Home from './Home';
import { resultNumber, type DiagnosticsResult, type TreatmentResult } from './causes';
import { flush, scriptedCore, sent, startFakeCore, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

// Lets the answers given and the draws they cause run, with the clock faked or not.
const settle = () => (vi.isFakeTimers() ? later(0) : act(flush));
// Moves the faked clock on by `ms`, running what comes due.
const later = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function checkup(overrides: Record<number, Partial<DiagnosticsResult>> = {}): DiagnosticsResult[] {
  return Array.from({ length: 10 }, (_, index) => {
    const id = index + 1;
    return {
      id,
      name: `名称${id}`,
      detected: false,
      severity: 'low',
      summary: `说明${id}`,
      evidence: [],
      fixable: id !== 5 && id !== 6,
      requires_user_consent: id !== 5 && id !== 6,
      estimated_time_sec: id === 5 || id === 6 ? 0 : 30,
      ...overrides[id],
    };
  });
}

const opening: Record<string, Answer> = {
  'plugin:app|version': { value: '1.1.0' },
  get_login_state: { value: { logged_in: true, managed: false } },
  get_hardware_id: { value: '0123456789abcdef0123456789abcdef' },
  get_guardian_state: { value: { history: [] } },
  'plugin:event|listen': { value: 1 },
  'plugin:event|unlisten': { value: null },
};

async function open(answers: Record<string, Answer>) {
  core = scriptedCore({ ...opening, ...answers });
  render(
    <MemoryRouter>
      <Home />
    </MemoryRouter>,
  );
  for (let i = 0; i < 5; i++) await settle();
}

// One to-do waiting for the owner.
const gate = { value: { total: 1, items: [{ kind: 'gate', ref_id: 't-1', title: '清理待批准' }], counts: { gate: 1 } } };

function cards() {
  return screen.getAllByTestId('cause-card');
}

describe('Home checkup', () => {
  // The to-dos are the account's: a computer the family manages has no account, one nobody logged in to neither.
  it.each([
    ['managed', { logged_in: true, managed: true }, '/managed'],
    ['nobody logged in', { logged_in: false }, '/work'],
  ])('a %s computer goes to its own home without asking for the to-dos', async (_name, state, home) => {
    core = scriptedCore({ ...opening, get_login_state: { value: state }, get_todos: 'pending' });
    render(
      <MemoryRouter>
        <Routes>
          <Route path="/" element={<Home />} />
          <Route path={home} element={<p>its own home</p>} />
        </Routes>
      </MemoryRouter>,
    );
    await screen.findByText('its own home');
    expect(sent(core, 'get_todos')).toEqual([]);
  });

  it('runs the checkup on opening and shows ten cards merged with its results', async () => {
    await open({
      run_diagnostics: {
        value: checkup({
          3: { detected: true, severity: 'critical', evidence: ['C 盘剩余 1.2 GB'] },
          8: { detected: true, severity: 'medium', evidence: ['DNS 异常'] },
        }),
      },
    });
    expect(sent(core!, 'run_diagnostics')[0].args).toEqual({ hardwareId: '0123456789abcdef0123456789abcdef' });
    expect(screen.getByText('硬件指纹：0123456789abcdef...')).toBeTruthy();
    expect(screen.queryByText(/Core/)).toBeNull();
    expect(screen.getByTestId('core-version').hidden).toBe(true);
    expect(cards()).toHaveLength(10);
    const disk = within(cards()[2]);
    expect(disk.getByText('C 盘红了')).toBeTruthy();
    expect(disk.getByText('名称3')).toBeTruthy();
    expect(disk.getByText('检测到')).toBeTruthy();
    expect(disk.getByText('严重')).toBeTruthy();
    expect(disk.getByText('· C 盘剩余 1.2 GB')).toBeTruthy();
    expect(disk.getByText('查看治疗方案')).toBeTruthy();
    expect(within(cards()[7]).queryByText('严重')).toBeNull();
    expect(within(cards()[0]).getByText('正常')).toBeTruthy();
    expect(within(cards()[0]).queryByText('查看治疗方案')).toBeNull();
    expect(screen.getByText('🔍 重新体检')).toBeTruthy();
  });

  // Each card's children, by class: what a checkup's answer may change is what they say, not which there are.
  const outline = (card: HTMLElement) => [...card.children].map((child) => child.className);
  const controls = () => [...document.querySelectorAll('button, a[href]')];

  it('draws the ten cards before the checkup answers, the to-dos above them, and the answer changes only what they say', async () => {
    await open({ run_diagnostics: 'pending', get_todos: gate });
    expect(cards()).toHaveLength(10);
    expect(screen.getAllByText('未检查')).toHaveLength(10);
    expect(screen.getByText('一键重装系统 →')).toBeTruthy();
    expect(screen.getByText('去审批').compareDocumentPosition(cards()[0])).toBe(Node.DOCUMENT_POSITION_FOLLOWING);
    // The room kept for a detected card's lines and buttons shows none of them.
    expect(screen.queryByText(/^· /)).toBeNull();
    expect(screen.queryByText('查看治疗方案')).toBeNull();
    expect(screen.queryByText('暂不处理')).toBeNull();
    // The checkup's progress lies over the page rather than above the cards.
    expect(screen.getByTestId('checking').className).toContain('checking');

    const before = cards();
    const outlines = before.map(outline);
    await act(async () =>
      core!.resolve(
        sent(core!, 'run_diagnostics')[0].id,
        checkup({ 3: { detected: true, severity: 'critical', evidence: ['C 盘剩余 1.2 GB', '已用 97%'] } }),
      ),
    );
    for (let i = 0; i < 3; i++) await settle();
    expect(cards()).toEqual(before);
    expect(cards().map(outline)).toEqual(outlines);
    expect(within(cards()[2]).getByText('· 已用 97%')).toBeTruthy();
    expect(within(cards()[2]).getByText('查看治疗方案')).toBeTruthy();
    expect(screen.getByText('去审批').compareDocumentPosition(cards()[0])).toBe(Node.DOCUMENT_POSITION_FOLLOWING);
  });

  it('waits a second at most for the to-dos, then draws the page and puts them where they move nothing', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    core = scriptedCore({ ...opening, run_diagnostics: 'pending', get_todos: 'pending' });
    render(
      <MemoryRouter>
        <Home />
      </MemoryRouter>,
    );
    await later(900);
    expect(sent(core, 'get_todos')).toHaveLength(1);
    expect(screen.queryAllByTestId('cause-card')).toEqual([]);
    await later(100);
    expect(cards()).toHaveLength(10);
    expect(screen.getByText('一键重装系统 →')).toBeTruthy();

    const drawn = controls();
    await act(async () => core!.resolve(sent(core!, 'get_todos')[0].id, gate.value));
    await settle();
    expect(screen.getByText('📌 需要你做决定的事（1）')).toBeTruthy();
    expect(controls().slice(0, drawn.length)).toEqual(drawn);
    expect(controls().slice(drawn.length).map((control) => control.textContent)).toEqual(['去审批']);
  });

  it('shows the checking card while the checkup runs', async () => {
    await open({ run_diagnostics: 'pending' });
    expect(screen.getByText('⏳ 正在全面体检您的电脑...')).toBeTruthy();
    expect(screen.getByText('检查 10 个常见问题，预计 30 秒内完成')).toBeTruthy();
    expect(screen.queryByText('🔍 重新体检')).toBeNull();
  });

  it('a failed checkup shows its error and cards that were not checked, never "正常"', async () => {
    await open({ run_diagnostics: { error: 'checkup broke' } });
    expect(screen.getByTestId('checkup-error').textContent).toBe('体检失败：checkup broke');
    expect(cards()).toHaveLength(10);
    expect(screen.queryByText('正常')).toBeNull();
    expect(screen.getAllByText('未检查')).toHaveLength(10);
    expect(within(cards()[0]).getByText('开机慢')).toBeTruthy();
  });

  it('a failed recheck keeps the previous results beside its error', async () => {
    let calls = 0;
    core = startFakeCore((req, c) => {
      if (req.cmd === 'run_diagnostics') {
        calls += 1;
        if (calls === 1) c.resolve(req.id, checkup({ 2: { detected: true, evidence: ['x'] } }));
        else c.reject(req.id, 'busy');
      } else if (req.cmd in opening) {
        c.resolve(req.id, (opening[req.cmd] as { value: unknown }).value);
      } else {
        c.reject(req.id, `no answer scripted for ${req.cmd}`);
      }
    });
    render(
      <MemoryRouter>
        <Home />
      </MemoryRouter>,
    );
    for (let i = 0; i < 5; i++) await settle();
    await act(async () => fireEvent.click(screen.getByText('🔍 重新体检')));
    for (let i = 0; i < 3; i++) await settle();
    expect(calls).toBe(2);
    expect(screen.getByTestId('checkup-error').textContent).toBe('体检失败：busy');
    expect(within(cards()[1]).getByText('检测到')).toBeTruthy();
    expect(screen.getAllByText('正常')).toHaveLength(9);
  });
});

describe('Home treatment', () => {
  it('cards of causes 5 and 6 open nothing; a fixable card opens its plan and runs it with consent', async () => {
    await open({
      run_diagnostics: { value: checkup({ 5: { detected: true }, 8: { detected: true, evidence: ['DNS 异常'] } }) },
      request_treatment: 'pending',
    });
    fireEvent.click(cards()[4]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(within(cards()[4]).queryByText('查看治疗方案')).toBeNull();

    fireEvent.click(cards()[7]);
    const dialog = within(screen.getByRole('dialog'));
    expect(dialog.getByText('我将帮您做这些：')).toBeTruthy();
    expect(dialog.getByText('✓ 刷新 DNS 缓存（安全）')).toBeTruthy();
    expect(dialog.getByText('预计耗时：20 秒 · 期间可以正常使用电脑')).toBeTruthy();
    fireEvent.click(dialog.getByText('先看看会改什么'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(sent(core!, 'request_treatment')[0].args).toEqual({ causeId: 8, userConsent: true, dryRun: true });
  });

  it('a failing treatment is shown in an alert', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    await open({ run_diagnostics: { value: checkup() }, request_treatment: { error: '拒绝访问' } });
    fireEvent.click(cards()[0]);
    await act(async () => fireEvent.click(screen.getByText('立即开始')));
    await settle();
    expect(alert).toHaveBeenCalledWith('治疗失败：拒绝访问');
  });

  it('the result dialog counts up to the first number of its lines, and closing it checks again', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const result: TreatmentResult = {
      success: true,
      cause_id: 3,
      message: '治疗完成',
      actions_taken: ['清理了 12 个临时文件', '本次共释放约 1536 MB'],
      rollback_available: true,
      metric_after: { space_freed_mb: 1536 },
    };
    await open({ run_diagnostics: { value: checkup() }, request_treatment: { value: result } });
    fireEvent.click(cards()[2]);
    await act(async () => fireEvent.click(screen.getByText('立即开始')));
    await settle();
    expect(screen.getByText('搞定！')).toBeTruthy();
    expect(screen.getByTestId('result-number').textContent).toBe('0');
    await act(async () => vi.advanceTimersByTime(15 * 40));
    expect(screen.getByTestId('result-number').textContent).toBe('6');
    await act(async () => vi.advanceTimersByTime(15 * 40));
    expect(screen.getByTestId('result-number').textContent).toBe('12');
    expect(screen.getByTestId('result-unit').textContent).toBe('GB（C 盘释放）');
    expect(screen.getByText('· 本次共释放约 1536 MB')).toBeTruthy();

    await act(async () => fireEvent.click(screen.getByText('知道了')));
    await settle();
    expect(screen.queryByText('搞定！')).toBeNull();
    expect(sent(core!, 'run_diagnostics')).toHaveLength(2);
  });

  it('a dry run shows its lines, its message and the number in its lines', async () => {
    const preview: TreatmentResult = {
      success: true,
      cause_id: 1,
      message: '试装预览完成',
      actions_taken: ['试装：将禁用 3 个开机自启项'],
      rollback_available: true,
    };
    await open({ run_diagnostics: { value: checkup() }, request_treatment: { value: preview } });
    fireEvent.click(cards()[0]);
    await act(async () => fireEvent.click(screen.getByText('先看看会改什么')));
    await settle();
    expect(screen.getByTestId('result-message').textContent).toBe('试装预览完成');
    expect(screen.getByText('· 试装：将禁用 3 个开机自启项')).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId('result-number').textContent).toBe('3'));
  });
});

describe('resultNumber', () => {
  const base: TreatmentResult = { success: true, cause_id: 1, message: '治疗完成', actions_taken: [], rollback_available: true };
  it.each<[string, string[], number | null]>([
    ['the first run of digits of the first line that has one', ['检查完毕', '禁用 5 项，节省 12 秒', '还剩 3 项'], 5],
    ['a dry run\'s lines count too', ['试装：将禁用 3 个开机自启项'], 3],
    ['only the digits before a point', ['本次共释放约 1.5 GB'], 1],
    ['digits glued to words', ['清理了abc123def'], 123],
    ['zero is a number', ['禁用 0 项'], 0],
    ['no digits: no number', ['一切正常', '无需处理'], null],
    ['no lines: no number', [], null],
  ])('%s', (_, lines, expected) => {
    expect(resultNumber({ ...base, actions_taken: lines, metric_after: { boot_saved_seconds: 99 } })).toBe(expected);
  });
});

describe('Home guardian cards', () => {
  const run = (at: number, lines: string[]) => ({ at, lines });
  let guardian: Answer;

  // A core whose guardian state can change between fetches and whose event subscriptions get ids of their own.
  async function openGuardian(state: Answer, diagnostics: Answer = { value: checkup() }, more: Record<string, Answer> = {}) {
    guardian = state;
    let nextEventId = 10;
    const answers: Record<string, Answer> = { ...opening, run_diagnostics: diagnostics, ...more };
    core = startFakeCore((req, c) => {
      if (req.cmd === 'plugin:event|listen') return c.resolve(req.id, nextEventId++);
      const answer = req.cmd === 'get_guardian_state' ? guardian : answers[req.cmd];
      if (answer === undefined) c.reject(req.id, `no answer scripted for ${req.cmd}`);
      else if (answer !== 'pending' && 'error' in answer) c.reject(req.id, answer.error);
      else if (answer !== 'pending') c.resolve(req.id, answer.value);
    });
    const view = render(
      <MemoryRouter>
        <Routes>
          <Route path="/" element={<Home />} />
          <Route path="/reinstall" element={<p>reinstall page</p>} />
        </Routes>
      </MemoryRouter>,
    );
    for (let i = 0; i < 5; i++) await settle();
    return view;
  }

  function subscription(event: string) {
    const index = sent(core!, 'plugin:event|listen').findIndex((r) => r.args.event === event);
    expect(index).toBeGreaterThanOrEqual(0);
    return { handler: sent(core!, 'plugin:event|listen')[index].args.handler as number, eventId: 10 + index };
  }

  async function emit(event: string, payload: unknown) {
    await act(async () => core!.push(subscription(event).handler, { event, id: 1, payload }));
    for (let i = 0; i < 3; i++) await settle();
  }

  it('lists the newest five runs first, each with its first four lines', async () => {
    const history = Array.from({ length: 7 }, (_, i) => run(1_700_000_000 + i * 3600, [`第${i}轮 a`, `第${i}轮 b`, `第${i}轮 c`, `第${i}轮 d`, `第${i}轮 e`]));
    await openGuardian({ value: { history } });
    const card = screen.getByTestId('history-card');
    expect(within(card).getByText('🛡️ 自动维护记录')).toBeTruthy();
    expect(within(card).getByText('不用您操心，我在后台悄悄治')).toBeTruthy();
    const runs = within(card).getAllByTestId('guardian-run');
    expect(runs.map((r) => r.firstElementChild?.textContent)).toEqual(
      ['12', '11', '10', '09', '08'].map((hour) => `2023/11/15 ${hour}:13:20`),
    );
    expect(within(runs[0]).getByText('第6轮 d')).toBeTruthy();
    expect(within(runs[0]).queryByText('第6轮 e')).toBeNull();
    expect(within(card).queryByText('第1轮 a')).toBeNull();
    expect(screen.queryByTestId('threat-card')).toBeNull();
    expect(screen.queryByTestId('maintenance-card')).toBeNull();
  });

  it('shows a finished round from its event, fetches the state again, and closes it on 知道了', async () => {
    await openGuardian({ value: { history: [] } });
    expect(screen.queryByTestId('history-card')).toBeNull();
    guardian = { value: { history: [run(1_700_000_000, ['清理了 2 GB'])] } };
    await emit('guardian-maintenance-done', ['一', '二', '三', '四', '五']);
    const card = screen.getByTestId('maintenance-card');
    expect(within(card).getByText('🩺 刚刚完成了一轮自动维护')).toBeTruthy();
    expect(within(card).getByText('四')).toBeTruthy();
    expect(within(card).queryByText('五')).toBeNull();
    expect(sent(core!, 'get_guardian_state')).toHaveLength(2);
    expect(within(screen.getByTestId('history-card')).getByText('清理了 2 GB')).toBeTruthy();
    fireEvent.click(within(card).getByText('知道了'));
    expect(screen.queryByTestId('maintenance-card')).toBeNull();

    await emit('guardian-maintenance-done', { lines: ['不是列表'] });
    expect(within(screen.getByTestId('maintenance-card')).queryByText('不是列表')).toBeNull();
    expect(screen.getByTestId('maintenance-card').textContent).toBe('🩺 刚刚完成了一轮自动维护知道了');
  });

  it.each([
    [
      'seven names, left for review',
      { names: ['n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n7'], auto_treated: false, treated: [] },
      '⚠️ 威胁巡检发现高风险软件（7 项）',
      'n1、n2、n3、n4、n5 等 7 项',
      ['请到「体检」页复核后一键处理（未确认前不会自动卸载）'],
    ],
    [
      'two names, treated automatically',
      { names: ['坏软件', '广告助手'], auto_treated: true, treated: ['t1', 't2', 't3', 't4', 't5'] },
      '⚠️ 威胁巡检发现高风险软件（2 项）',
      '坏软件、广告助手',
      ['t1', 't2', 't3', 't4'],
    ],
    [
      'treated flag without treatment lines',
      { names: ['x'], auto_treated: true, treated: [] },
      '⚠️ 威胁巡检发现高风险软件（1 项）',
      'x',
      ['请到「体检」页复核后一键处理（未确认前不会自动卸载）'],
    ],
  ])('shows a severe hit: %s', async (_name, payload, title, names, rows) => {
    await openGuardian({ value: { history: [] } });
    await emit('m4-severe-hit', payload);
    const card = screen.getByTestId('threat-card');
    const lines = Array.from(card.children).map((child) => child.textContent);
    expect(lines).toEqual([`${title}知道了`, names, ...rows]);
    expect(sent(core!, 'get_guardian_state')).toHaveLength(2);
    fireEvent.click(within(card).getByText('知道了'));
    expect(screen.queryByTestId('threat-card')).toBeNull();
  });

  it('keeps a severe hit that arrives before the page is drawn and shows it with the cards', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await openGuardian({ value: { history: [] } }, 'pending', { get_todos: 'pending' });
    await emit('m4-severe-hit', { names: ['坏软件'] });
    expect(screen.queryByTestId('threat-card')).toBeNull();
    await later(1000);
    expect(cards()).toHaveLength(10);
    expect(within(screen.getByTestId('threat-card')).getByText('坏软件')).toBeTruthy();
  });

  // The record and the checkup's error line may be drawn at one second; what comes later goes below all that
  // was drawn by then, in the order it came.
  it.each([
    ['the checkup fails before the page is drawn, the to-dos come later', true],
    ['the to-dos come late, the checkup fails after them', false],
  ])('a late answer goes below what the page drew before it: %s', async (_name, failsFirst) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const diagnostics: Answer = failsFirst ? { error: 'checkup broke' } : 'pending';
    await openGuardian({ value: { history: [run(1, ['清理了 2 GB'])] } }, diagnostics, { get_todos: 'pending' });
    await later(1000);
    const drawn = () =>
      [...document.querySelectorAll('[data-testid=history-card], [data-testid=checkup-error], .todo-card')].map(
        (element) => (element as HTMLElement).dataset.testid ?? 'todo-card',
      );
    const atOneSecond = drawn();
    expect(atOneSecond).toHaveLength(failsFirst ? 2 : 1);

    await act(async () => core!.resolve(sent(core!, 'get_todos')[0].id, gate.value));
    await settle();
    expect(screen.getByText('去审批')).toBeTruthy();
    expect(drawn()).toEqual([...atOneSecond, 'todo-card']);
    if (!failsFirst) {
      await act(async () => core!.reject(sent(core!, 'run_diagnostics')[0].id, 'checkup broke'));
      await settle();
      expect(drawn()).toEqual([...atOneSecond, 'todo-card', 'checkup-error']);
    }
  });

  it('ignores a severe hit without a list of names', async () => {
    await openGuardian({ value: { history: [] } });
    await emit('m4-severe-hit', { names: 'n1' });
    expect(screen.queryByTestId('threat-card')).toBeNull();
  });

  it('puts the threat card before the round and the record', async () => {
    await openGuardian({ value: { history: [run(1, ['旧的一轮'])] } });
    await emit('guardian-maintenance-done', ['新的一轮']);
    await emit('m4-severe-hit', { names: ['n1'] });
    const order = ['threat-card', 'maintenance-card', 'history-card'].map((id) => screen.getByTestId(id));
    expect(order[0].compareDocumentPosition(order[1]) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(order[1].compareDocumentPosition(order[2]) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it('logs a failing fetch and hides the record until a fetch succeeds', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await openGuardian({ error: '读取失败' });
    expect(error).toHaveBeenCalledWith('[home] guardian state unavailable:', '读取失败');
    expect(screen.queryByTestId('history-card')).toBeNull();
    guardian = { value: { history: [run(1, ['恢复了'])] } };
    await emit('guardian-maintenance-done', []);
    expect(within(screen.getByTestId('history-card')).getByText('恢复了')).toBeTruthy();
    guardian = { error: '又失败了' };
    await emit('guardian-maintenance-done', []);
    expect(screen.queryByTestId('history-card')).toBeNull();
  });

  it('stops listening when the page goes away; a later event changes nothing', async () => {
    const { unmount } = await openGuardian({ value: { history: [] } });
    const done = subscription('guardian-maintenance-done');
    const hit = subscription('m4-severe-hit');
    const error = vi.spyOn(console, 'error');
    unmount();
    await settle();
    expect(sent(core!, 'plugin:event|unlisten').map((r) => r.args)).toEqual(
      expect.arrayContaining([
        { event: 'guardian-maintenance-done', eventId: done.eventId },
        { event: 'm4-severe-hit', eventId: hit.eventId },
      ]),
    );
    await act(async () => {
      core!.push(done.handler, { event: 'guardian-maintenance-done', id: 2, payload: ['晚到'] });
      core!.push(hit.handler, { event: 'm4-severe-hit', id: 3, payload: { names: ['晚到'] } });
    });
    await settle();
    expect(sent(core!, 'get_guardian_state')).toHaveLength(1);
    expect(error).not.toHaveBeenCalled();
    expect(screen.queryByText('晚到')).toBeNull();
  });

  it('removes a subscription that arrives after the page went away', async () => {
    core = scriptedCore({ ...opening, run_diagnostics: { value: checkup() }, 'plugin:event|listen': 'pending' });
    const { unmount } = render(
      <MemoryRouter>
        <Home />
      </MemoryRouter>,
    );
    await settle();
    unmount();
    const listens = sent(core, 'plugin:event|listen');
    expect(listens).toHaveLength(2);
    await act(async () => listens.forEach((r, i) => core!.resolve(r.id, 50 + i)));
    await settle();
    expect(sent(core, 'plugin:event|unlisten').map((r) => r.args.eventId).sort()).toEqual([50, 51]);
  });

  it('leads to the reinstall page', async () => {
    await openGuardian({ value: { history: [] } });
    fireEvent.click(screen.getByText('一键重装系统 →'));
    expect(screen.getByText('reinstall page')).toBeTruthy();
  });
});
