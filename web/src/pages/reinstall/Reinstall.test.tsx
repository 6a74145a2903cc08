import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderAt } from '../identity/testRouter';
import { scriptedCore, sent, startFakeCore, type Answer, type FakeCore } from '../../testing/fakeCore';
import Reinstall from './Reinstall';

let core: FakeCore | undefined;
afterEach(() => {
  cleanup();
  core?.stop();
  vi.restoreAllMocks();
});

const LISTEN: Record<string, Answer> = {
  'plugin:event|listen': { value: 7 },
  'plugin:event|unlisten': { value: null },
};

interface Step {
  step: string;
  success: boolean;
}

// An OrchestratorState as the core writes it.
function state({
  status = 'running',
  message = '重装流程已启动',
  current = 'Step1_PreCheck',
  history = [] as Step[],
  refund = null as { status: string; detail: string } | null,
  session = null as string | null,
} = {}) {
  return {
    ctx: {
      hardware_id: 'hw-0123456789',
      target_os: 'win11_22h2',
      trial_count: 0,
      current_step: current,
      backup_id: null,
      rollback_id: null,
      payment_id: 'PI-hw-01234-1700000000',
      started_at: 1_700_000_000,
    },
    status,
    message,
    history: history.map((h) => ({ ...h, message: '', at: 1_700_000_100 })),
    refund: refund && { ...refund, at: 1_700_000_200 },
    support_session_id: session,
    updated_at: 1_700_000_300,
  };
}

function open(answers: Record<string, Answer> = {}) {
  core = scriptedCore({ ...LISTEN, get_reinstall_state: { value: null }, ...answers });
  return renderAt('/reinstall', <Reinstall />);
}

async function push(payload: unknown) {
  await waitFor(() => expect(sent(core!, 'plugin:event|listen')).toHaveLength(1));
  const handler = sent(core!, 'plugin:event|listen')[0].args.handler as number;
  await act(async () => core!.push(handler, { event: 'reinstall-progress', id: 7, payload }));
}

const stepStates = () => [1, 2, 3, 4].map((n) => screen.getByTestId(`step-${n}`).getAttribute('data-state'));
const buttons = () => screen.queryAllByRole('button').map((b) => b.textContent);

// The first render of a page loads its module, which is slow on a busy machine.
describe('reinstall page', () => {
  it('shows the fixed content and starts nothing until asked', async () => {
    open();
    expect(await screen.findByText('一键重装系统')).toBeTruthy();
    expect(screen.getByText('自动完成备份与镜像准备，PE 安装阶段由人工工程师远程接管 · 失败自动全额退款')).toBeTruthy();
    const select = screen.getByLabelText('目标系统') as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ['win10_ltsc_2021', 'Windows 10 LTSC 2021'],
      ['win11_22h2', 'Windows 11 22H2'],
    ]);
    expect(select.value).toBe('win11_22h2');
    expect(stepStates()).toEqual(['pending', 'pending', 'pending', 'pending']);
    expect(screen.getByText('PE 环境启动 → 试装预览 → 驱动匹配 → 系统安装 → OEM 激活 → 首次启动 → 客户端恢复 → 完成验证')).toBeTruthy();
    await waitFor(() => expect(sent(core!, 'plugin:event|listen')[0]?.args.event).toBe('reinstall-progress'));
    expect(buttons()).toEqual(['开始一键重装']);
    expect(sent(core!, 'start_reinstall')).toHaveLength(0);
  });

  it('lets the first non-null answer replace an earlier event, and ignores malformed events', async () => {
    core = startFakeCore((req, c) => {
      if (req.cmd === 'plugin:event|listen') c.resolve(req.id, 7);
    });
    renderAt('/reinstall', <Reinstall />);
    await push(state({ message: '来自事件' }));
    expect(await screen.findByText('来自事件')).toBeTruthy();

    for (const bad of [null, 'text', { ...state(), status: 'paused' }, { ...state(), ctx: null }, { ...state(), history: {} }]) {
      await push(bad);
    }
    expect(screen.getByText('来自事件')).toBeTruthy();

    const get = sent(core, 'get_reinstall_state')[0];
    await act(async () => core!.resolve(get.id, state({ status: 'waiting_manual', message: '来自应答' })));
    expect(await screen.findByText('来自应答')).toBeTruthy();
    expect(screen.queryByText('来自事件')).toBeNull();
  });

  it('keeps an event when the first answer is null', async () => {
    core = startFakeCore((req, c) => {
      if (req.cmd === 'plugin:event|listen') c.resolve(req.id, 7);
    });
    renderAt('/reinstall', <Reinstall />);
    await push(state({ message: '来自事件' }));
    await act(async () => core!.resolve(sent(core!, 'get_reinstall_state')[0].id, null));
    expect(screen.getByText('来自事件')).toBeTruthy();
  });

  it.each([
    ['a fresh task', state(), ['active', 'pending', 'pending', 'pending']],
    [
      'progress pushed by the engine',
      state({ current: 'Step3_DataBackup', history: [{ step: 'Step1_PreCheck', success: true }, { step: 'Step2_BackupConfirm', success: true }] }),
      ['done', 'done', 'active', 'pending'],
    ],
    [
      'a failed backup',
      state({
        status: 'failed',
        current: 'Step3_DataBackup',
        history: [
          { step: 'Step1_PreCheck', success: true },
          { step: 'Step2_BackupConfirm', success: true },
          { step: 'Step3_DataBackup', success: false },
          { step: 'Step12_5_AutoRefundOnFail', success: false },
        ],
      }),
      ['done', 'done', 'failed', 'pending'],
    ],
    [
      'the download running after the hidden steps',
      state({
        current: 'Step7_ImageDownload',
        history: ['Step1_PreCheck', 'Step2_BackupConfirm', 'Step3_DataBackup', 'Step4_PEDownload', 'Step4_5_RollbackPoint'].map((step) => ({ step, success: true })),
      }),
      ['done', 'done', 'done', 'active'],
    ],
    [
      'two failures, of which only the first counts',
      state({
        status: 'failed',
        current: 'Step3_DataBackup',
        history: [
          { step: 'Step1_PreCheck', success: true },
          { step: 'Step3_DataBackup', success: false },
          { step: 'Step7_ImageDownload', success: false },
        ],
      }),
      ['done', 'pending', 'failed', 'pending'],
    ],
    ['a waiting task at a step no card shows', state({ status: 'waiting_manual', current: 'Step1_PreCheck' }), ['pending', 'pending', 'pending', 'pending']],
  ])('marks the step cards for %s', async (_name, task, expected) => {
    open();
    await push(task);
    await waitFor(() => expect(stepStates()).toEqual(expected));
    const marks = { done: '✓ ', active: '⟳ ', failed: '✗ ', pending: '' } as Record<string, string>;
    const titles = ['预检', '备份确认', '数据备份', '镜像预下载'];
    expect([1, 2, 3, 4].map((n) => screen.getByTestId(`step-${n}`).textContent)).toEqual(
      expected.map((s, i) => `${marks[s]}${titles[i]}`),
    );
  });

  it('offers only the cancel for a task waiting for the engineer, and names the support session', async () => {
    open({
      get_reinstall_state: {
        value: state({ status: 'waiting_manual', message: '准备完成', session: 'abcdefgh-1234-5678' }),
      },
    });
    expect(await screen.findByText('✓ 准备阶段已完成，等待人工接管')).toBeTruthy();
    expect(buttons()).toEqual(['取消并全额退款']);
    expect(
      screen.getByText('已为您创建人工服务会话并转接工程师，请到「托维莫」客服页继续沟通（会话 abcdefgh…）'),
    ).toBeTruthy();
    expect(screen.getByText('准备完成').closest('.card')!.className).toContain('statusWaitingManual');
  });

  it.each([
    ['failed', 'error'],
    ['completed', 'ok'],
  ])('shows a %s refund in its colour', async (refundStatus, colour) => {
    open({
      get_reinstall_state: {
        value: state({ status: 'failed', message: '预检未通过', refund: { status: refundStatus, detail: '退款详情' } }),
      },
    });
    const detail = await screen.findByText('退款详情');
    expect(detail.className).toBe(colour);
  });

  it('shows a finished task without buttons and without the start card', async () => {
    open({ get_reinstall_state: { value: state({ status: 'aborted', message: '用户已取消重装' }) } });
    expect(await screen.findByText('已取消')).toBeTruthy();
    expect(buttons()).toEqual([]);
    expect((screen.getByLabelText('目标系统') as HTMLSelectElement).disabled).toBe(false);
  });

  it('cancels only after confirmation and shows the answered task', async () => {
    open({
      get_reinstall_state: { value: state() },
      cancel_reinstall: { value: state({ status: 'aborted', message: '用户已取消重装', refund: { status: 'completed', detail: '已全额退回' } }) },
    });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    fireEvent.click(await screen.findByText('取消并全额退款'));
    expect(confirm).toHaveBeenCalledWith('确定取消重装吗？已支付的额度将即时全额退回。');
    await act(async () => {});
    expect(sent(core!, 'cancel_reinstall')).toHaveLength(0);

    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByText('取消并全额退款'));
    expect(await screen.findByText('已取消')).toBeTruthy();
    expect(sent(core!, 'cancel_reinstall')).toHaveLength(1);
    expect(screen.getByText('已全额退回').className).toBe('ok');
    expect(buttons()).toEqual([]);
  });

  it('resumes a running task and shows the answer, or the error after the label', async () => {
    let fail = true;
    core = startFakeCore((req, c) => {
      if (req.cmd === 'plugin:event|listen') c.resolve(req.id, 7);
      else if (req.cmd === 'get_reinstall_state') c.resolve(req.id, state({ current: 'Step3_DataBackup', message: '上次中断' }));
      else if (req.cmd === 'resume_reinstall') {
        if (fail) c.reject(req.id, '重装任务状态读取失败');
        else c.resolve(req.id, state({ current: 'Step3_DataBackup', message: '继续执行中' }));
      }
    });
    renderAt('/reinstall', <Reinstall />);
    expect(await screen.findByText('⟳ 正在执行')).toBeTruthy();
    expect(buttons()).toEqual(['继续执行', '取消并全额退款']);
    expect((screen.getByLabelText('目标系统') as HTMLSelectElement).disabled).toBe(true);

    fireEvent.click(screen.getByText('继续执行'));
    expect(await screen.findByText('错误: 重装任务状态读取失败')).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByText('继续执行'));
    expect(await screen.findByText('继续执行中')).toBeTruthy();
    expect(screen.queryByText(/^错误: /)).toBeNull();
    expect(sent(core, 'resume_reinstall').map((r) => r.args)).toEqual([{}, {}]);
  });

  it('starts with the chosen target, shows a refusal, and clears it on the next start', async () => {
    const starts: number[] = [];
    core = startFakeCore((req, c) => {
      if (req.cmd === 'plugin:event|listen') c.resolve(req.id, 7);
      else if (req.cmd === 'get_reinstall_state') c.resolve(req.id, null);
      else if (req.cmd === 'start_reinstall') {
        starts.push(req.id);
        if (starts.length === 1) c.reject(req.id, '重装引擎正在运行中');
      }
    });
    renderAt('/reinstall', <Reinstall />);
    const select = (await screen.findByLabelText('目标系统')) as HTMLSelectElement;
    await act(async () => {});
    fireEvent.change(select, { target: { value: 'win10_ltsc_2021' } });
    fireEvent.click(screen.getByText('开始一键重装'));
    expect(await screen.findByText('错误: 重装引擎正在运行中')).toBeTruthy();
    expect((screen.getByText('开始一键重装') as HTMLButtonElement).disabled).toBe(false);

    fireEvent.click(screen.getByText('开始一键重装'));
    const busy = (await screen.findByText('正在启动…')) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(select.disabled).toBe(true);
    expect(screen.queryByText(/^错误: /)).toBeNull();
    expect(sent(core, 'start_reinstall').map((r) => r.args)).toEqual([
      { targetOs: 'win10_ltsc_2021' },
      { targetOs: 'win10_ltsc_2021' },
    ]);

    await act(async () => core!.resolve(starts[1], state({ message: '重装流程已启动' })));
    expect(await screen.findByText('⟳ 正在执行')).toBeTruthy();
    expect(screen.queryByText('开始一键重装')).toBeNull();
    expect(select.disabled).toBe(true);
  });

  it('tells a Mac that the reinstall is for Windows and offers no start', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15');
    open();
    expect(await screen.findByText('一键重装系统仅支持 Windows 设备，当前设备不可用该功能。')).toBeTruthy();
    await act(async () => {});
    expect(screen.queryByText('开始一键重装')).toBeNull();
  });

  it('stops listening when the page closes', async () => {
    const view = open();
    await waitFor(() => expect(sent(core!, 'plugin:event|listen')).toHaveLength(1));
    await act(async () => {});
    view.unmount();
    await waitFor(() =>
      expect(sent(core!, 'plugin:event|unlisten').map((r) => r.args)).toEqual([{ event: 'reinstall-progress', eventId: 7 }]),
    );
  });

  it('writes a failed opening only to the console', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    open({ get_reinstall_state: { error: '读取失败' } });
    await waitFor(() => expect(log).toHaveBeenCalledWith('[reinstall] init failed:', '读取失败'));
    expect(screen.queryByText(/读取失败/)).toBeNull();
    expect(screen.getByText('开始一键重装')).toBeTruthy();
  });
});
