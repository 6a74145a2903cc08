import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import DevicePage from './DevicePage';
import accountStyles from './account.module.css';
import { isNewer } from './server';
import { scriptedCore, sent, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;
afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function Where() {
  const l = useLocation();
  return <div data-testid="where">{l.pathname + l.search}</div>;
}

const pc = {
  device_id: 'pc-own-0001',
  carrier: 'pc',
  device_name: '书房电脑',
  status: 'active',
  os_info: 'Linux 6.1',
  fingerprint_masked: 'ab**cd',
  subscriptions: [
    { subscription_id: 's1', tier: 'yearly', price_cny: 199, active: true, expires_at: '2027-01-02T00:00:00Z' },
    { subscription_id: 's2', tier: 'lifetime', price_cny: 599.0, active: false },
  ],
};
const server = { ...pc, device_id: 'srv-1', carrier: 'server', device_name: 'web-01', subscriptions: [] };
const serverEntry = {
  device_id: 'srv-1', server_db_id: 7, name: 'web-01', ip: '10.0.0.7', status: 'online', agent_version: '1.9.9',
  cpu_usage: 91.4, memory_usage: 70, disk_usage: null,
};

function start(device: unknown, answers: Record<string, Answer> = {}) {
  const id = (device as { device_id: string }).device_id;
  core = scriptedCore({
    get_device_detail: { value: device },
    get_linkage_locations: { value: [] },
    get_linkage_settings: { error: 'not found' },
    get_device_treatments: { value: { treatments: [] } },
    list_device_tasks: { value: [] },
    list_my_servers: { value: { servers: [serverEntry] } },
    get_releases: { value: { edge: { version: 'v1.10.0' } } },
    get_login_state: { value: { logged_in: true, device_id: 'pc-own-0001' } },
    list_my_devices: { value: [pc, { ...pc, device_id: 'pc-other-0002', device_name: null }] },
    ...answers,
  });
  return render(
    <MemoryRouter initialEntries={[`/devices/${id}`]}>
      <Routes>
        <Route path="/devices/:deviceId" element={<DevicePage />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

describe('versions', () => {
  it.each([
    ['v1.10.0', '1.9.9', true],
    ['1.2', '1.2.0', false],
    ['v2', '1.99.99', true],
    ['1.2.3', 'v1.2.4', false],
  ])('%s newer than %s: %s', (a, b, newer) => expect(isNewer(a, b)).toBe(newer));
});

describe('device page', () => {
  it('shows the device, its subscriptions and no server card for a PC', async () => {
    start(pc);
    await waitFor(() => expect(screen.getByText('设备信息')).toBeTruthy());
    expect(sent(core!, 'get_device_detail')[0].args).toEqual({ deviceId: 'pc-own-0001' });
    expect(screen.getByText('Linux 6.1')).toBeTruthy();
    expect(screen.getByText('pc-own-0…')).toBeTruthy();
    expect(screen.queryByText('绑定时间')).toBeNull();
    expect(screen.getByText('¥199')).toBeTruthy();
    expect(screen.getByText('到期：2027-01-02')).toBeTruthy();
    expect(screen.getByText('到期：永久有效')).toBeTruthy();
    expect(screen.getByText('已到期')).toBeTruthy();
    expect(screen.queryByText('服务器状态')).toBeNull();
    expect(screen.getByText('电脑操作')).toBeTruthy();
    expect(screen.queryByText('位置与远程呼叫')).toBeNull();
  });

  it.each([
    [true, '城市级位置；找不到设备时可以远程呼叫它响铃'],
    [false, '这台设备还未开通位置追踪'],
  ])('shows the location section of an entry (entitled: %s) without a map link', async (entitled, hint) => {
    start(pc, {
      get_linkage_locations: {
        value: [{ device_id: 'pc-own-0001', entitled, location: { text: '杭州市', lat: 1, lng: 2, updated_at: 'soon' } }],
      },
    });
    await waitFor(() => expect(screen.getByText('位置与远程呼叫')).toBeTruthy());
    expect(screen.getByText(hint)).toBeTruthy();
    expect(screen.queryByText('在地图查看 ↗')).toBeNull();
    expect(screen.queryByText('未开通位置追踪')).toBeNull();
    expect(!!screen.queryByText('📢 远程呼叫这台设备')).toBe(entitled);
    expect(!!screen.queryByText('了解家庭守护版 →')).toBe(!entitled);
    if (entitled) expect(screen.getByText('粗略位置（按网络 IP，城市级） · 更新于 soon')).toBeTruthy();
  });

  it('offers subscribing when the device has none', async () => {
    start({ ...pc, device_id: 'a b', subscriptions: [] });
    await waitFor(() => expect(screen.getByText('去订阅')).toBeTruthy());
    fireEvent.click(screen.getByText('去订阅'));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/account?subscribeDeviceId=a%20b'));
  });

  it.each([
    ['账号凭证失效', '账号凭证已过期'],
    ['服务器开小差', '服务器开小差'],
  ])('shows a failure %s', async (error, told) => {
    start(pc, { get_device_detail: { error } });
    await waitFor(() => expect(screen.getByText(told)).toBeTruthy());
  });

  it('shows a server with usage, the upgrade offer and a deploy through the dispatch dialog', async () => {
    start(server, {
      server_agent_upgrade: { value: { ok: true } },
      get_dispatch_options: {
        value: {
          playbooks: [
            { name: 'deploy_app', title: '部署 Nginx', version: 3 },
            { name: 'server_checkup', title: '体检' },
          ],
          servers: [{ server_id: 99, name: 'web-01' }],
        },
      },
      dispatch_server_task: { value: { state: 'awaiting_approval' } },
    });
    await waitFor(() => expect(screen.getByText('在线')).toBeTruthy());
    expect(screen.getByText('91%')).toBeTruthy();
    expect(document.querySelector('.usageError')).toBeTruthy();
    expect(document.querySelector('.usageWarn')).toBeTruthy();
    expect(screen.getByText('—')).toBeTruthy();
    await waitFor(() => expect(screen.getByText('新版本 v1.10.0 可用')).toBeTruthy());
    await act(async () => fireEvent.click(screen.getByText('一键升级')));
    await waitFor(() => expect(screen.getByText('升级指令已下发，约 1 分钟后生效')).toBeTruthy());
    expect(sent(core!, 'server_agent_upgrade')[0].args).toEqual({ serverDbId: 7 });

    fireEvent.click(screen.getByText('部署服务'));
    const dialog = await screen.findByRole('dialog');
    await waitFor(() => expect(within(dialog).getByText('部署 Nginx')).toBeTruthy());
    expect(within(dialog).queryByText('体检')).toBeNull();
    await act(async () => fireEvent.click(within(dialog).getByText('确认部署')));
    await waitFor(() => expect(within(dialog).getByText('✓ 已创建部署任务，可在「运维记录」查看进度')).toBeTruthy());
    expect(sent(core!, 'dispatch_server_task')[0].args).toEqual({ playbookName: 'deploy_app', playbookVersion: 3, serverId: 99 });
    expect(within(dialog).getByText('审批中心批准')).toBeTruthy();
  });

  // The newest version comes from a service of its own: the card and its buttons never wait for it, and its
  // notice comes into the room kept for it above them.
  it.each([
    ['answered', (id: number) => core!.resolve(id, { edge: { version: 'v1.10.0' } }), '一键升级'],
    ['failed', (id: number) => core!.reject(id, 'releases down'), null],
  ])('draws the server card before the newest version has %s, its notice in its room above the buttons', async (_, answer, upgrade) => {
    start(server, { get_releases: 'pending' });
    await waitFor(() => expect(sent(core!, 'get_releases')).toHaveLength(1));
    await waitFor(() => expect(screen.getByText('部署服务')).toBeTruthy());
    for (const t of ['服务器体检', '安全审计']) expect((screen.getByText(t) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByText('Agent v1.9.9 · 10.0.0.7')).toBeTruthy();
    const buttons = [...document.querySelectorAll('button')];
    await act(async () => answer(sent(core!, 'get_releases')[0].id));
    await act(async () => {});
    expect([...document.querySelectorAll('button')].filter((button) => buttons.includes(button))).toEqual(buttons);
    expect(screen.queryByText('一键升级')?.textContent ?? null).toBe(upgrade);
    // One notice box above the buttons, whether the notice shows or only its room.
    const notices = document.querySelectorAll(`.${accountStyles.notice}`);
    expect(notices).toHaveLength(1);
    expect(notices[0].compareDocumentPosition(screen.getByText('部署服务'))).toBe(Node.DOCUMENT_POSITION_FOLLOWING);
    expect(notices[0].classList.contains(accountStyles.noticeRoom)).toBe(!upgrade);
  });

  it('keeps a server dialog disabled without a matched server', async () => {
    start(server, {
      get_dispatch_options: { value: { playbooks: [{ name: 'server_checkup' }], servers: [{ server_id: 1, name: 'other', ip: '1.1.1.1' }] } },
    });
    fireEvent.click(await screen.findByText('服务器体检'));
    await waitFor(() => expect(screen.getByText('没能把这台服务器和执行层记录对上——请先在 portal 确认它已接入。')).toBeTruthy());
    expect((screen.getByText('开始体检') as HTMLButtonElement).disabled).toBe(true);
  });

  it('disables the server actions while it is offline and offers no upgrade for an equal version', async () => {
    start(server, {
      list_my_servers: { value: { servers: [{ ...serverEntry, status: 'offline', agent_version: '1.2.0' }] } },
      get_releases: { value: { edge: { version: '1.2' } } },
    });
    await waitFor(() => expect(screen.getByText('离线')).toBeTruthy());
    expect(screen.getByText('服务器离线时不能下发——等它上线后按钮自动可用。')).toBeTruthy();
    for (const t of ['部署服务', '服务器体检', '安全审计']) expect((screen.getByText(t) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText('一键升级')).toBeNull();
  });

  it('dispatches a PC task only to this PC', async () => {
    start(pc, { dispatch_pc_task: { error: '额度不足' } });
    fireEvent.click(await screen.findByText('垃圾清理'));
    const dialog = await screen.findByRole('dialog');
    const select = within(dialog).getByRole('combobox') as HTMLSelectElement;
    await waitFor(() => expect(select.options).toHaveLength(2));
    expect([...select.options].map((o) => o.textContent)).toEqual(['书房电脑（本机）', '电脑 pc-oth']);
    fireEvent.change(select, { target: { value: 'pc-other-0002' } });
    expect(within(dialog).getByText('任务只能下发到本机（当前硬件）；如需操作其他电脑，请到那台电脑的客户端执行')).toBeTruthy();
    expect((within(dialog).getByText('确认下发') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(select, { target: { value: 'pc-own-0001' } });
    await act(async () => fireEvent.click(within(dialog).getByText('确认下发')));
    await waitFor(() => expect(within(dialog).getByText('前往额度池')).toBeTruthy());
    expect(sent(core!, 'dispatch_pc_task')[0].args).toEqual({ playbookName: 'pc_clean' });
  });

  it('polls the treatment record every 10 s while visible and stops when the page closes', async () => {
    vi.useFakeTimers();
    const view = start(pc, {
      get_device_treatments: {
        value: {
          treatments: [
            { issue_title: '磁盘紧张', severity: '高危', task: { state: 'awaiting_approval' } },
            { issue_title: null, severity: '中危', task: { state: 'running', current_step: 2, total_steps: 5 } },
            {
              issue_title: '<img src=x onerror=alert(1)>', severity: '低危', discovered_at: '2026-12-15T02:00:00Z',
              task: {
                state: 'failed', summary_text: '没修好',
                history: [{ seq: 2, state: 'failed', note: 'B', at: '2026-12-15T03:05:26Z' }, { seq: 1, state: 'queued', note: 'A' }, { seq: 3 }],
              },
              result: { root_cause: '日志太多' },
            },
          ],
        },
      },
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByText('治疗病历')).toBeTruthy();
    expect(screen.getByText('去审批 →')).toBeTruthy();
    expect(screen.getAllByTestId('stages')).toHaveLength(1);
    expect(screen.getByText('第 2/5 步')).toBeTruthy();
    expect(screen.getByText('✓ 快照')).toBeTruthy();
    expect(screen.getByText('待处理问题')).toBeTruthy();
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
    expect(screen.getByText('根因：日志太多')).toBeTruthy();
    expect([...document.querySelectorAll('.treatment details li')].map((li) => li.textContent?.trim())).toEqual(['排队中 A', '2026/12/15 11:05:26 失败 B']);
    expect(screen.getByText('低危 2026/12/15 10:00:00')).toBeTruthy();
    const calls = () => sent(core!, 'get_device_treatments').length;
    expect(calls()).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(calls()).toBe(2);
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(calls()).toBe(2);
    visibility.mockRestore();
    view.unmount();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls()).toBe(2);
  });

  it('lists the task log with each task\'s time in the local format', async () => {
    start(pc, {
      list_device_tasks: {
        value: [
          { task_id: 't1', state: 'done', state_label: '完成', playbook: 'pc_clean', created_at: '2026-12-15T03:05:26Z', summary_text: '释放 2 GB' },
          { task_id: 't2', state: 'failed', playbook: 'pc_checkup', created_at: 'not a time', gate_reason: '等待批准' },
          { task_id: 't3', state: 'awaiting_approval', playbook: 'pc_clean' },
        ],
      },
    });
    await waitFor(() => expect(screen.getByText('运维记录')).toBeTruthy());
    const details = screen.getByText('运维记录').closest('details') as HTMLDetailsElement;
    details.open = true;
    await act(async () => fireEvent(details, new Event('toggle')));
    await waitFor(() => expect(document.querySelectorAll('[data-testid=task]')).toHaveLength(3));
    const [first, second, third] = [...document.querySelectorAll<HTMLElement>('[data-testid=task]')];
    expect(within(first).getByText('2026/12/15 11:05:26')).toBeTruthy();
    expect(within(second).getByText('not a time')).toBeTruthy();
    // The service's own label first; without one, the task states' label rather than the raw state.
    expect(within(first).getByText('完成')).toBeTruthy();
    expect(within(second).getByText('失败')).toBeTruthy();
    expect(within(third).getByText('等待批准')).toBeTruthy();
  });

  it('opens a task\'s report in a dialog whose close button sits in the action row, as in every dialog', async () => {
    start(pc, {
      list_device_tasks: { value: [{ task_id: 't1', state: 'done', playbook: 'pc_clean', has_report: true }] },
      get_device_task_report: { value: { summary_text: '清理了 2 GB' } },
    });
    await waitFor(() => expect(screen.getByText('运维记录')).toBeTruthy());
    const details = screen.getByText('运维记录').closest('details') as HTMLDetailsElement;
    details.open = true;
    await act(async () => fireEvent(details, new Event('toggle')));
    fireEvent.click(await screen.findByText('查看报告'));
    const dialog = await screen.findByRole('dialog', { name: '执行报告' });
    expect(await within(dialog).findByText('清理了 2 GB')).toBeTruthy();
    const close = within(dialog).getByText('关闭');
    expect(close.parentElement?.className).toBe('modal-actions');
    fireEvent.click(close);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('lists postmortems of finished tasks, dropping one whose postmortem fails', async () => {
    start(pc, {
      list_device_tasks: {
        value: [
          { task_id: 't1', state: 'done', playbook: 'pc_clean', created_at: 'x' },
          { task_id: 't2', state: 'failed', playbook: 'pc_checkup' },
          { task_id: 't3', state: 'running', playbook: 'pc_checkup' },
        ],
      },
      get_task_postmortem: 'pending',
    });
    const original = core!;
    await waitFor(() => expect(screen.getByText('故障复盘')).toBeTruthy());
    const details = screen.getByText('故障复盘').closest('details') as HTMLDetailsElement;
    details.open = true;
    await act(async () => fireEvent(details, new Event('toggle')));
    await waitFor(() => expect(sent(original, 'get_task_postmortem')).toHaveLength(2));
    const [p1, p2] = sent(original, 'get_task_postmortem');
    await act(async () => {
      original.resolve(p1.id, {
        outcome: 'done', trigger: 'patrol', root_cause: '缓存', created_at: 'yesterday',
        timeline: [{ seq: 2, state: 'done', at: 1_797_303_926 }, { seq: 1, state: 'running', at: '2026-12-15T03:00:00Z', note: '清理' }],
      });
      original.reject(p2.id, 'gone');
    });
    await waitFor(() => expect(screen.getByText('yesterday，自动巡检发现，Kelpwise 自动处置，结果：已解决。')).toBeTruthy());
    expect(screen.getAllByText('垃圾清理').length).toBeGreaterThan(0);
    expect(screen.queryByText('未自动解决')).toBeNull();
    expect([...document.querySelectorAll('[data-testid=postmortem] li')].map((li) => li.textContent)).toEqual([
      '执行中 2026/12/15 11:00:00 清理',
      '已完成 2026/12/15 11:05:26',
    ]);
  });
});
