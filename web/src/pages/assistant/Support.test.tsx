import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Support, { PORTAL_TIMEOUT_MS, type PayDialogProps } from './Support';
import { flush, sent, startFakeCore, type Answer, type CoreRequest, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

beforeEach(() => window.localStorage.clear());
afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

type Stream = (req: CoreRequest, core: FakeCore) => void;

/** A core answering from a table; `support_chat_stream` is played by `stream`. */
function start(answers: Record<string, Answer>, stream?: Stream, entry = '/support', PayDialog?: (p: PayDialogProps) => null) {
  core = startFakeCore((req, c) => {
    if (req.cmd === 'support_chat_stream' && stream) return stream(req, c);
    const answer = answers[req.cmd];
    if (answer === 'pending') return;
    if (answer === undefined) c.reject(req.id, `no answer scripted for ${req.cmd}`);
    else if ('error' in answer) c.reject(req.id, answer.error);
    else c.resolve(req.id, answer.value);
  });
  render(
    <MemoryRouter initialEntries={[entry]}>
      <Support PayDialog={PayDialog} />
    </MemoryRouter>,
  );
}

const base: Record<string, Answer> = {
  get_login_state: { value: { logged_in: true, device_id: 'dev-me' } },
  support_sessions: { value: { items: [] } },
};

function channelOf(req: CoreRequest): number {
  return Number(String(req.args.onEvent).replace('__CHANNEL__:', ''));
}

/** A stream that plays `events` in order, then ends. */
function playing(events: unknown[]): Stream {
  return (req, c) => {
    const channel = channelOf(req);
    for (const event of events) c.push(channel, event);
    c.resolve(req.id, null);
  };
}

async function ask(text: string) {
  fireEvent.change(screen.getByPlaceholderText('输入你的问题…'), { target: { value: text } });
  fireEvent.click(screen.getByText('发送'));
  await act(flush);
}

function assistantTexts(): string[] {
  return screen.queryAllByTestId('msg-assistant').map((m) => m.querySelector('.supportText')!.textContent ?? '');
}

describe('assistant chat', () => {
  it('renders a streamed answer in order, as text with its line breaks', async () => {
    start(
      base,
      playing([
        { type: 'start', session_id: 'sess-1', remaining_quota: 7 },
        { type: 'delta', text: '第一行\n' },
        { type: 'ping' },
        { type: 'delta', text: '<b>第二行</b>' },
        { type: 'done', options: [{ label: '继续', value: 'go on' }] },
      ]),
    );
    await act(flush);
    await ask('  你好  ');
    expect(sent(core!, 'support_chat_stream')[0].args).toMatchObject({ sessionId: null, message: '你好', pageContext: null });
    expect(assistantTexts()).toEqual(['第一行\n<b>第二行</b>']);
    expect(document.querySelector('.supportConversation b')).toBeNull();
    expect(screen.getByText('今日还可问 7 次')).toBeTruthy();
    expect(window.localStorage.getItem('zorvan_support_session')).toBe('sess-1');
    expect(sent(core!, 'support_chat')).toHaveLength(0);

    // The next message continues the session, without page context; an option sends its value under its label.
    fireEvent.click(screen.getByText('继续'));
    await act(flush);
    expect(sent(core!, 'support_chat_stream')[1].args).toMatchObject({ sessionId: 'sess-1', message: 'go on', pageContext: null });
    expect(screen.getAllByTestId('msg-user').map((m) => m.textContent)).toEqual(['你好', '继续']);
  });

  it('draws the pieces of a fast stream together, not once for each piece', async () => {
    let channel = 0;
    let request = 0;
    start(base, (req) => {
      channel = channelOf(req);
      request = req.id;
    });
    await act(flush);
    await ask('问题');
    const pieces = Array.from({ length: 300 }, (_, i) => `${i} `);
    let draws = 0;
    const observer = new MutationObserver((records) => (draws += records.length));
    observer.observe(screen.getByTestId('conversation'), { subtree: true, childList: true, characterData: true });
    for (const text of pieces) act(() => core!.push(channel, { type: 'delta', text }));
    await waitFor(() => expect(assistantTexts()).toEqual([pieces.join('')]));
    draws += observer.takeRecords().length;
    observer.disconnect();
    expect(draws).toBeLessThan(10);
    act(() => {
      core!.push(channel, { type: 'done' });
      core!.resolve(request, null);
    });
    await act(flush);
    expect(assistantTexts()).toEqual([pieces.join('')]);
  });

  it('falls back to the plain chat when the stream drops, removing the half-built answer', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    start(
      { ...base, support_chat: { value: { session_id: 's9', answer: '完整回答', remaining_quota: 3 } } },
      playing([{ type: 'start' }, { type: 'delta', text: '半截' }]),
    );
    await act(flush);
    await ask('问题');
    await act(flush);
    expect(warn).toHaveBeenCalledWith('[support] stream failed, fallback to /chat:', '流中断（未收到 done）');
    expect(sent(core!, 'support_chat')[0].args).toEqual({ sessionId: null, message: '问题', pageContext: null });
    expect(assistantTexts()).toEqual(['完整回答']);
    expect(screen.getByText('今日还可问 3 次')).toBeTruthy();
  });

  it('words a failed fallback by its cause', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    start(
      { ...base, support_chat: { error: '未登录（401）' } },
      playing([{ type: 'http_error', status: 502 }]),
    );
    await act(flush);
    await ask('问题');
    await act(flush);
    expect(assistantTexts()).toEqual(['登录已过期，请到「设置」页重新登录后再问我。']);
  });

  it('sends the prepared question of a ctx once, with its page context', async () => {
    start(base, playing([{ type: 'done', answer: '风险等级…' }]), '/support?ctx=approvals');
    await waitFor(() => expect(sent(core!, 'support_chat_stream')).toHaveLength(1));
    expect(sent(core!, 'support_chat_stream')[0].args).toMatchObject({
      message: '我在审批中心处理待审批操作，风险等级是什么意思？批准后会发生什么？',
      pageContext: 'approvals',
    });
    await act(flush);
    await ask('然后呢');
    expect(sent(core!, 'support_chat_stream')[1].args).toMatchObject({ pageContext: null });
  });

  it('stops asking once the quota is used up, until a new session', async () => {
    start(base, playing([{ type: 'rate_limited', detail: 'x' }]));
    await act(flush);
    await ask('问题');
    const input = screen.getByPlaceholderText('今日次数已用完，明天再来') as HTMLInputElement;
    expect(input.disabled).toBe(true);
    fireEvent.click(screen.getByText('新会话'));
    expect((screen.getByPlaceholderText('输入你的问题…') as HTMLInputElement).disabled).toBe(false);
  });
});

const card = (kind: string, action: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  id: `c-${kind}`,
  kind,
  title: `卡片 ${kind}`,
  body: '说明',
  action,
  ...extra,
});

/** Starts the page with one answer holding `cards`. */
async function withCards(cards: unknown[], answers: Record<string, Answer> = {}, PayDialog?: (p: PayDialogProps) => null) {
  start(
    { ...base, support_card_outcome: { value: null }, ...answers },
    playing([{ type: 'done', answer: '请确认', cards }]),
    '/support',
    PayDialog,
  );
  await act(flush);
  await ask('帮我处理');
}

describe('action cards', () => {
  it('runs each kind with its arguments, or refuses it with its text', async () => {
    const cases: {
      card: ReturnType<typeof card>;
      answers?: Record<string, Answer>;
      tick?: boolean;
      cmd?: string;
      args?: Record<string, unknown>;
      outcome: string;
    }[] = [
      {
        card: card('local_treatment', { module: 'm3_disk' }),
        answers: { support_local_treatment: { value: { success: true } } },
        cmd: 'support_local_treatment',
        args: { module: 'm3_disk', dryRun: true },
        outcome: '✓ 已完成',
      },
      {
        card: card('local_treatment', { module: 'm3_disk', dry_run: false }),
        answers: { support_local_treatment: { value: { success: false } } },
        tick: true,
        cmd: 'support_local_treatment',
        args: { module: 'm3_disk', dryRun: false },
        outcome: '失败：Error: 修复未完成',
      },
      { card: card('local_treatment', { module: 'm11_x' }), outcome: '失败：Error: 未知的修复模块：m11_x' },
      { card: card('local_install', { package: 'git' }), tick: true, outcome: '失败：Error: 非法的软件包名：git' },
      {
        card: card('local_install', { package: 'Git.Git', version_pin: '2.45.0' }),
        answers: { winget_install_one: { value: { ok: false, message: '安装包下载失败' } } },
        tick: true,
        cmd: 'winget_install_one',
        args: { id: 'Git.Git', version: '2.45.0' },
        outcome: '失败：Error: 安装包下载失败',
      },
      {
        card: card('purchase', { service_key: 'pro', period: 'year' }),
        answers: { purchase_service: { value: { ok: false } } },
        cmd: 'purchase_service',
        args: { serviceKey: 'pro', deviceIds: [], period: 'year' },
        outcome: '失败：Error: 余额不足，请先充值',
      },
      {
        card: card('ops_task', { device_id: 'dev-other', playbook_name: 'pc_clean' }),
        outcome: '失败：Error: 该任务目标是名下另一台电脑，请在那台电脑上下发，或用 Portal/手机端远程下发',
      },
      {
        card: card('ops_task', { device_id: 'dev-me', playbook_name: 'pc_clean' }),
        answers: { dispatch_pc_task: { value: { task_id: 't' } } },
        cmd: 'dispatch_pc_task',
        args: { playbookName: 'pc_clean' },
        outcome: '✓ 已完成',
      },
      {
        card: card('linkage_switch', { switch: 'ring', on: true }),
        answers: { put_linkage_settings: { error: '设置失败（500）' } },
        cmd: 'put_linkage_settings',
        args: { deviceId: null, location: null, ring: true, transfer: null },
        outcome: '失败：设置失败（500）',
      },
      { card: card('password_reset_guide', { url: 'http://x.cn' }), outcome: '失败：Error: 重置链接无效，请联系团队管理员' },
      { card: card('mystery', {}), outcome: '失败：Error: 暂不支持的操作类型：mystery' },
    ];
    for (const c of cases) {
      await withCards([c.card], c.answers);
      const box = screen.getByTestId('card');
      const button = within(box).getByText('确认执行') as HTMLButtonElement;
      if (c.tick) {
        expect(button.disabled).toBe(true);
        fireEvent.click(within(box).getByRole('checkbox'));
      }
      expect(button.disabled).toBe(false);
      fireEvent.click(button);
      await act(flush);
      await act(flush);
      expect(within(box).getByText(c.outcome)).toBeTruthy();
      const commands = core!.requests.map((r) => r.cmd).filter((cmd) => !['get_login_state', 'support_sessions', 'support_chat_stream', 'support_card_outcome'].includes(cmd));
      expect(commands, c.card.kind).toEqual(c.cmd ? [c.cmd] : []);
      if (c.cmd) expect(sent(core!, c.cmd)[0].args).toEqual(c.args);
      expect(sent(core!, 'support_card_outcome')[0].args).toEqual({
        cardId: c.card.id,
        result: c.outcome.startsWith('✓') ? 'confirmed' : 'failed',
      });
      cleanup();
      core!.stop();
    }
  });

  it('says a local treatment only tries unless its action asks for a real run, whatever its text says', async () => {
    await withCards([
      card('local_treatment', { module: 'm1_startup' }, { id: 'a', body: '这会真正修改你的电脑' }),
      card('local_treatment', { module: 'm1_startup', dry_run: false }, { id: 'b', body: '只是预览' }),
    ]);
    const [dry, real] = screen.getAllByTestId('card');
    expect(within(dry).getByText('试运行：只预览要做的修复，不会改动这台电脑')).toBeTruthy();
    expect(within(real).getByText('我确认：这次会真正修改这台电脑')).toBeTruthy();
    expect((within(real).getByText('确认执行') as HTMLButtonElement).disabled).toBe(true);
  });

  it('loads the approval card of a gate decision and asks before approving a high-risk one', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    await withCards([card('gate_decision', { gate_id: 'g-1', decision: 'approve' })], {
      get_approval_card: { value: { playbook: 'pc_reinstall', danger_level: 'high', step_count: 8, has_rollback: false } },
      approve_task: { value: { ok: true } },
    });
    await act(flush);
    expect(sent(core!, 'get_approval_card')[0].args).toEqual({ taskId: 'g-1' });
    const box = screen.getByTestId('card');
    expect(within(box).getByText('高风险')).toBeTruthy();
    expect(within(box).getByText(/共 8 步/)).toBeTruthy();
    expect(within(box).getByText('↩️ 没有回滚方案：这个操作执行后无法自动撤销，请确认后再批准。')).toBeTruthy();
    fireEvent.click(within(box).getByText('确认执行'));
    await act(flush);
    expect(confirm).toHaveBeenCalledWith(
      '高危操作 · 一键重装\n\n没有回滚方案：这个操作执行后无法自动撤销，请确认后再批准。\n\n确认批准执行？',
    );
    expect(sent(core!, 'approve_task')).toHaveLength(0);
    fireEvent.click(within(box).getByText('确认执行'));
    await act(flush);
    expect(sent(core!, 'approve_task')[0].args).toEqual({ taskId: 'g-1', approved: true });
    expect(within(box).getByText('✓ 已完成')).toBeTruthy();
  });

  it('holds a gate decision until its approval card loads', async () => {
    await withCards([card('gate_decision', { gate_id: 'g-2', decision: 'reject' })], { get_approval_card: { error: '审批单不存在' } });
    await act(flush);
    const box = screen.getByTestId('card');
    expect(within(box).getByText(/审批单不存在/)).toBeTruthy();
    expect((within(box).getByText('确认执行') as HTMLButtonElement).disabled).toBe(true);
  });

  it('opens the pay dialog with the chosen amount and settles the top-up card by its result', async () => {
    let dialog: PayDialogProps | undefined;
    const PayDialog = (p: PayDialogProps) => {
      dialog = p;
      return null;
    };
    await withCards(
      [card('topup', { amount: 50 }, { options: [50, 100], body: '充 50 元（不是 150 或 50.5）' })],
      {},
      PayDialog,
    );
    const box = screen.getByTestId('card');
    fireEvent.click(within(box).getByText('¥100'));
    expect(within(box).getByText('充 100 元（不是 150 或 50.5）')).toBeTruthy();
    fireEvent.click(within(box).getByText('确认执行'));
    expect(dialog).toMatchObject({ title: '额度充值', amount: 100 });
    act(() => dialog!.onClose(true));
    await act(flush);
    expect(within(box).getByText('✓ 已完成')).toBeTruthy();
    expect(sent(core!, 'support_card_outcome')[0].args).toEqual({ cardId: 'c-topup', result: 'confirmed' });
    // Settled, the card shows what was settled and offers nothing to choose.
    expect(within(box).getByText('充 100 元（不是 150 或 50.5）')).toBeTruthy();
    expect(within(box).queryAllByRole('button')).toEqual([]);
  });

  it('shows a cancelled top-up card of a loaded session without its amount chips', async () => {
    window.localStorage.setItem('zorvan_support_session', 's-old');
    start({
      ...base,
      support_session_messages: {
        value: {
          messages: [
            { role: 'assistant', text: '旧回答', cards: [{ ...card('topup', { amount: 50 }, { options: [50, 100], body: '充 50 元' }), status: 'cancelled' }] },
          ],
        },
      },
    });
    await act(flush);
    await act(flush);
    const box = screen.getByTestId('card');
    expect(within(box).getByText('已取消')).toBeTruthy();
    expect(within(box).getByText('充 50 元')).toBeTruthy();
    expect(within(box).queryAllByRole('button')).toEqual([]);
  });

  it('opens the real payment dialog on the amount chosen on the card, whatever the balance covers', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    await withCards([card('topup', { amount: 50 }, { options: [50, 100] })], {
      get_billing_overview: { value: { spendable: 50 } },
      create_topup: { value: { status: 'pending', pay_url: 'https://pay.example/o1' } },
    });
    const box = screen.getByTestId('card');
    fireEvent.click(within(box).getByText('¥100'));
    fireEvent.click(within(box).getByText('确认执行'));
    const dialog = await screen.findByRole('dialog', { name: '额度充值' });
    await act(flush);
    expect(within(dialog).getByText('¥100').className).toContain('chip-on');
    fireEvent.click(within(dialog).getByText('去充值'));
    await waitFor(() => expect(sent(core!, 'create_topup').map((r) => r.args)).toEqual([{ amount: 100 }]));
    // The core opens the order's cashier: its answer comes too late after the click for the page to.
    await within(dialog).findByText('等待支付到账…');
    expect(open).not.toHaveBeenCalled();
  });

  it('shows a confirmed card of a loaded session as done', async () => {
    window.localStorage.setItem('zorvan_support_session', 's-old');
    start({
      ...base,
      support_session_messages: {
        value: { messages: [{ role: 'assistant', text: '旧回答', cards: [{ ...card('purchase', {}), status: 'confirmed' }] }] },
      },
    });
    await act(flush);
    await act(flush);
    const box = screen.getByTestId('card');
    expect(within(box).getByText('✓ 已完成')).toBeTruthy();
    expect(within(box).queryByText('确认执行')).toBeNull();
  });
});

describe('links and the portal panel', () => {
  it('opens a portal page in the panel with the ticket, and a new window without it', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    start(
      { ...base, support_embed_ticket: { value: { ticket: 'T1' } } },
      playing([
        {
          type: 'done',
          answer: '去看看',
          actions: [
            { label: '额度池', url: 'https://www.kelpwise.cn/portal/credit' },
            { label: '帮助', url: '/help' },
            { label: '外站', url: 'https://evil.example/portal/' },
          ],
        },
      ]),
    );
    await act(flush);
    await ask('充值');
    expect(screen.queryByText('外站')).toBeNull();
    fireEvent.click(screen.getByText('帮助'));
    expect(open).toHaveBeenLastCalledWith('https://www.kelpwise.cn/help', '_blank', 'noopener,noreferrer');
    fireEvent.click(screen.getByText('额度池'));
    await act(flush);
    const frame = document.querySelector('iframe')!;
    expect(frame.getAttribute('src')).toBe('https://www.kelpwise.cn/portal/#/credit?ticket=T1&embed=1');
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-forms allow-popups');
    expect(screen.getByText('页面加载中…')).toBeTruthy();
    fireEvent.click(screen.getByText('新窗口打开'));
    expect(open).toHaveBeenLastCalledWith('https://www.kelpwise.cn/portal/#/credit?embed=1', '_blank', 'noopener,noreferrer');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByText('额度池 · 点击展开')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.querySelector('iframe')).toBeNull();
  });
});

describe('the portal panel that does not answer', () => {
  async function openPanel() {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    start(
      { ...base, support_embed_ticket: { value: {} } },
      playing([{ type: 'done', answer: '去看看', actions: [{ label: '额度池', url: '/portal/credit' }] }]),
    );
    await act(flush);
    await ask('充值');
    fireEvent.click(screen.getByText('额度池'));
    await act(flush);
    expect(screen.getByText('页面加载中…')).toBeTruthy();
  }

  it('says so when the portal has not shown its page in time', async () => {
    await openPanel();
    await act(async () => vi.advanceTimersByTime(PORTAL_TIMEOUT_MS));
    expect(screen.getByTestId('portal-timeout').textContent).toBe('页面没有响应，请检查网络后重试，或点「新窗口打开」在浏览器里查看');
    expect(screen.queryByText('页面加载中…')).toBeNull();
  });

  it('says nothing once the page has loaded', async () => {
    await openPanel();
    fireEvent.load(document.querySelector('iframe')!);
    await act(async () => vi.advanceTimersByTime(PORTAL_TIMEOUT_MS));
    expect(screen.queryByTestId('portal-timeout')).toBeNull();
    expect(screen.queryByText('页面加载中…')).toBeNull();
  });
});

describe('sessions', () => {
  it('renames and deletes sessions, clearing the current one', async () => {
    window.localStorage.setItem('zorvan_support_session', 's1');
    start({
      ...base,
      support_sessions: { value: [{ id: 's1', title: '旧标题' }, { session_id: 'abcdefghijk' }] },
      support_session_messages: { value: { session_id: 's1', messages: [{ role: 'user', text: '问过的' }] } },
      support_rename_session: { value: {} },
      support_delete_session: { value: null },
    });
    await act(flush);
    await act(flush);
    fireEvent.click(screen.getByText('历史会话（2）'));
    const list = screen.getByTestId('sessions');
    expect(within(list).getByText('会话 abcdefgh…')).toBeTruthy();
    fireEvent.click(within(list).getAllByText('重命名')[0]);
    fireEvent.change(screen.getByPlaceholderText('输入新标题'), { target: { value: '  新标题 ' } });
    fireEvent.click(screen.getByText('保存'));
    await act(flush);
    expect(sent(core!, 'support_rename_session')[0].args).toEqual({ sessionId: 's1', title: '新标题' });
    expect(within(list).getByText('新标题')).toBeTruthy();
    fireEvent.click(within(list).getAllByText('删除')[0]);
    await act(flush);
    expect(sent(core!, 'support_delete_session')[0].args).toEqual({ sessionId: 's1' });
    expect(screen.queryByText('问过的')).toBeNull();
    expect(window.localStorage.getItem('zorvan_support_session')).toBeNull();
    expect(within(list).getAllByRole('listitem')).toHaveLength(1);
    fireEvent.click(screen.getByText('收起会话'));
    expect(screen.getByText('历史会话（1）')).toBeTruthy();
  });
});
