import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Home from './Home';
import { resultNumber, type DiagnosticsResult, type TreatmentResult } from './causes';
import { flush, scriptedCore, sent, startFakeCore, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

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
};

async function open(answers: Record<string, Answer>) {
  core = scriptedCore({ ...opening, ...answers });
  render(
    <MemoryRouter>
      <Home />
    </MemoryRouter>,
  );
  for (let i = 0; i < 5; i++) await act(flush);
}

function cards() {
  return screen.getAllByTestId('cause-card');
}

describe('Home checkup', () => {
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
      }
    });
    render(
      <MemoryRouter>
        <Home />
      </MemoryRouter>,
    );
    for (let i = 0; i < 5; i++) await act(flush);
    await act(async () => fireEvent.click(screen.getByText('🔍 重新体检')));
    for (let i = 0; i < 3; i++) await act(flush);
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
    await act(flush);
    expect(alert).toHaveBeenCalledWith('治疗失败：拒绝访问');
  });

  it('the result dialog counts up to the measured number, and closing it checks again', async () => {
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
    await act(flush);
    expect(screen.getByText('搞定！')).toBeTruthy();
    expect(screen.getByTestId('result-number').textContent).toBe('0.0');
    await act(async () => vi.advanceTimersByTime(30 * 40));
    expect(screen.getByTestId('result-number').textContent).toBe('1.5');
    expect(screen.getByTestId('result-unit').textContent).toBe('GB（C 盘释放）');
    expect(screen.getByText('· 本次共释放约 1536 MB')).toBeTruthy();

    await act(async () => fireEvent.click(screen.getByText('知道了')));
    await act(flush);
    expect(screen.queryByText('搞定！')).toBeNull();
    expect(sent(core!, 'run_diagnostics')).toHaveLength(2);
  });

  it('a dry run shows its lines and message and no number', async () => {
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
    await act(flush);
    expect(screen.getByTestId('result-message').textContent).toBe('试装预览完成');
    expect(screen.getByText('· 试装：将禁用 3 个开机自启项')).toBeTruthy();
    expect(screen.queryByTestId('result-number')).toBeNull();
  });
});

describe('resultNumber', () => {
  const base: TreatmentResult = { success: true, cause_id: 1, message: '治疗完成', actions_taken: ['禁用 5 项'], rollback_available: true };
  it.each<[string, Partial<TreatmentResult>, boolean, ReturnType<typeof resultNumber>]>([
    ['start-up: seconds saved', { metric_after: { boot_seconds: 10, boot_saved_seconds: 8 } }, false, { value: 8, decimals: 0 }],
    ['start-up: nothing saved', { metric_after: { boot_saved_seconds: 0 } }, false, { value: 0, decimals: 0 }],
    ['start-up without a metric, digits in the lines', {}, false, null],
    ['start-up dry run', { metric_after: { boot_saved_seconds: 8 } }, true, null],
    ['disk: MiB freed in GB', { cause_id: 3, metric_after: { space_freed_mb: 2048 } }, false, { value: 2, decimals: 1 }],
    ['disk: under one GB', { cause_id: 3, metric_after: { space_freed_mb: 100 } }, false, { value: 0.1, decimals: 1 }],
    ['disk: a metric that is not a number', { cause_id: 3, metric_after: { space_freed_mb: '5' } }, false, null],
    ['network: no metric of its own', { cause_id: 8, actions_taken: ['延迟 80 ms'] }, false, null],
  ])('%s', (_, change, dryRun, expected) => {
    expect(resultNumber({ ...base, ...change }, dryRun)).toEqual(expected);
  });
});
