import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Approvals from './Approvals';
import { confirmationText, stepNames } from './approvals';
import { scriptedCore, sent, startFakeCore, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;
afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const gate = {
  task_id: 'task-1234567890',
  playbook: 'pc_reinstall',
  carrier: 'server',
  server_id: 42,
  danger_level: 'medium',
  gate_reason: '会清空系统盘',
  created_at: new Date(Date.now() - 5 * 60_000).toISOString(),
};
const yaml = [
  'steps:',
  '  - name: "备份数据"',
  "  - name: '检查磁盘'",
  '    name:   stop service  ',
  '  - name: 四',
  '  - name: <img src=x onerror=alert(1)>',
  '  - name: 六',
  '  - name: 七',
  '  - name: 八',
  '  - names: not a step',
].join('\n');
const card = {
  ...gate, danger_level: 'high', step_count: 8, has_rollback: false, body_yaml: yaml, gate_reason: '卡片理由',
  created_at: '2026-12-15T03:05:26Z',
};

function start(answers: Record<string, Answer>) {
  core = scriptedCore({ get_pending_gates: { value: [gate] }, get_approval_card: { value: card }, ...answers });
  render(
    <MemoryRouter>
      <Approvals />
    </MemoryRouter>,
  );
}

describe('approval rules', () => {
  it('takes step names from the YAML lines, quote marks removed', () => {
    expect(stepNames(yaml)).toEqual(['备份数据', '检查磁盘', 'stop service', '四', '<img src=x onerror=alert(1)>', '六', '七', '八']);
    expect(stepNames('  - name: "quoted"')).toEqual(['quoted']);
    expect(stepNames('name:nospace\n')).toEqual([]);
  });

  it('words the confirmation by decision and risk', () => {
    expect(confirmationText(true, 'high', '一键重装', true)).toBe(
      '高危操作 · 一键重装\n\n有回滚方案：执行出问题可以回退到操作前的状态。\n\n确认批准执行？',
    );
    expect(confirmationText(true, 'low', '电脑体检', false)).toBe('批准「电脑体检」？\n\n批准后 Kelpwise 立即开始执行，全程留痕可追溯。');
    expect(confirmationText(false, 'high', '一键重装', false)).toBe('拒绝「一键重装」？\n\n拒绝后该操作不会执行，任务直接取消。');
  });
});

describe('approval centre', () => {
  it('opens a card, lists six steps and the rest, and approves a high-risk gate after the rollback warning', async () => {
    start({ approve_task: { value: { ok: true } } });
    await waitFor(() => expect(screen.getByText('一键重装')).toBeTruthy());
    expect(screen.getByText('服务器 #42 · 已等待 5 分钟')).toBeTruthy();
    expect(screen.getByText('中风险')).toBeTruthy();
    fireEvent.click(screen.getByTestId('gate'));
    await waitFor(() => expect(screen.getByText('Kelpwise 要做的操作（共 8 步）')).toBeTruthy());
    expect(sent(core!, 'get_approval_card')[0].args).toEqual({ taskId: 'task-1234567890' });
    expect(screen.getByText('高风险')).toBeTruthy();
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
    // Six numbered steps; the line for the rest is no step of its own.
    expect([...document.querySelectorAll('ol li')].map((li) => li.textContent)).toEqual([
      '备份数据', '检查磁盘', 'stop service', '四', '<img src=x onerror=alert(1)>', '六',
    ]);
    expect(screen.getByText('…其余 2 步').closest('ol')).toBeNull();
    expect(screen.queryByText('七')).toBeNull();
    expect(screen.getByText('⚠️ 卡片理由')).toBeTruthy();
    expect(screen.getByText('↩️ 没有回滚方案：这个操作执行后无法自动撤销，请确认后再批准。')).toBeTruthy();
    expect(screen.getByText('发起于 2026/12/15 11:05:26 · 任务 task-123…')).toBeTruthy();

    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    fireEvent.click(screen.getByText('批准执行'));
    expect(confirm).toHaveBeenLastCalledWith(expect.stringContaining('没有回滚方案'));
    expect(sent(core!, 'approve_task')).toHaveLength(0);
    await act(async () => fireEvent.click(screen.getByText('批准执行')));
    await waitFor(() => expect(screen.getByText('已批准，Kelpwise 开始执行')).toBeTruthy());
    expect(sent(core!, 'approve_task')[0].args).toEqual({ taskId: 'task-1234567890', approved: true });
    expect(screen.getByText('没有待审批的操作')).toBeTruthy();
  });

  it('rejects without the rollback text and ignores a second decision while one is sent', async () => {
    start({ approve_task: 'pending' });
    await waitFor(() => expect(screen.getByText('一键重装')).toBeTruthy());
    fireEvent.click(screen.getByTestId('gate'));
    await waitFor(() => expect(screen.getByText('拒绝')).toBeTruthy());
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    fireEvent.click(screen.getByText('拒绝'));
    expect(confirm.mock.calls[0][0]).not.toContain('回滚');
    await waitFor(() => expect(screen.getByText('拒绝中…')).toBeTruthy());
    expect((screen.getByText('批准执行') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText('批准执行'));
    expect(sent(core!, 'approve_task')).toHaveLength(1);
    expect(sent(core!, 'approve_task')[0].args.approved).toBe(false);
  });

  it('tells a failed decision and keeps the gate', async () => {
    start({ approve_task: { error: '' } });
    await waitFor(() => expect(screen.getByText('一键重装')).toBeTruthy());
    fireEvent.click(screen.getByTestId('gate'));
    await waitFor(() => expect(screen.getByText('批准执行')).toBeTruthy());
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    await act(async () => fireEvent.click(screen.getByText('批准执行')));
    await waitFor(() => expect(screen.getByText('操作失败，请稍后再试')).toBeTruthy());
    expect(screen.getByText('一键重装')).toBeTruthy();
  });

  it.each([
    ['gate list', { get_pending_gates: { error: '请重新登录' } }],
    ['approval card', { get_approval_card: { error: '登录已过期' } }],
  ])('switches to the expired-login view on an expired %s', async (_name, answers) => {
    start(answers as Record<string, Answer>);
    if (_name === 'approval card') {
      await waitFor(() => expect(screen.getByText('一键重装')).toBeTruthy());
      fireEvent.click(screen.getByTestId('gate'));
    }
    await waitFor(() => expect(screen.getByText('账号凭证已过期')).toBeTruthy());
    expect(screen.getByText('审批需要账号登录态。请在主页面用手机号 + 短信验证码重新登录后，再回到这里处理。')).toBeTruthy();
  });

  it('shows a card failure with a retry', async () => {
    start({ get_approval_card: { error: '' } });
    await waitFor(() => expect(screen.getByText('一键重装')).toBeTruthy());
    fireEvent.click(screen.getByTestId('gate'));
    await waitFor(() => expect(screen.getByText('审批详情加载失败')).toBeTruthy());
    expect(screen.getByText('重试')).toBeTruthy();
  });

  it('polls every 30 s, keeps the list when a refresh fails, and stops when the page is left', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    let calls = 0;
    core = startFakeCore((req, c) => {
      if (req.cmd !== 'get_pending_gates') return;
      calls += 1;
      if (calls === 1) c.resolve(req.id, [gate]);
      else c.reject(req.id, '网络错误');
    });
    const view = render(
      <MemoryRouter>
        <Approvals />
      </MemoryRouter>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByText('一键重装')).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(29_000);
    });
    expect(calls).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(calls).toBe(2);
    expect(screen.getByText('一键重装')).toBeTruthy();
    expect(screen.queryByText('网络错误')).toBeNull();
    view.unmount();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(calls).toBe(2);
  });

  it('shows a first failure with a retry, and the empty state', async () => {
    let calls = 0;
    core = startFakeCore((req, c) => {
      if (req.cmd !== 'get_pending_gates') return;
      calls += 1;
      if (calls === 1) c.reject(req.id, '');
      else c.resolve(req.id, []);
    });
    render(
      <MemoryRouter>
        <Approvals />
      </MemoryRouter>,
    );
    await waitFor(() => expect(screen.getByText('加载失败')).toBeTruthy());
    await act(async () => fireEvent.click(screen.getByText('重试')));
    await waitFor(() => expect(screen.getByText('没有待审批的操作')).toBeTruthy());
    expect(screen.getByText('Kelpwise 会自动处理常规问题；有风险的动作会先出现在这里，等你批准。')).toBeTruthy();
  });
});
