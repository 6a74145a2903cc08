import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import BizTeamDetail from './BizTeamDetail';
import BizTeams from './BizTeams';
import { lastSeenText, maskPhone, mayManage, mayRemove, myRole } from './teams';
import { CARRIERS } from '../account/labels';
import { flush, scriptedCore, sent, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;
afterEach(() => {
  cleanup();
  core?.stop();
  vi.restoreAllMocks();
});

const team = {
  id: 't1',
  name: '运维部',
  owner_account_id: 'owner',
  members: [
    { account_id: 'owner', phone: '13800001111', role: 'owner' },
    { account_id: 'adm', phone: '13900002222', role: 'admin' },
    { account_id: 'adm2', phone: '13700003333', role: 'admin' },
    { account_id: 'mem', phone: '12345', role: 'member' },
  ],
};

describe('team rules', () => {
  it('gives each role what it may do to each member', () => {
    const member = (id: string) => team.members.find((m) => m.account_id === id)!;
    // [me, my role, [may remove owner, adm, adm2, mem]]
    const table: [string | null, string, boolean[]][] = [
      ['owner', 'owner', [false, true, true, true]],
      ['adm', 'admin', [false, false, false, true]],
      ['mem', 'member', [false, false, false, false]],
      ['stranger', 'member', [false, false, false, false]],
      [null, 'member', [false, false, false, false]],
    ];
    for (const [me, role, removable] of table) {
      expect(myRole(team, me), String(me)).toBe(role);
      expect(mayManage(role)).toBe(role !== 'member');
      expect(['owner', 'adm', 'adm2', 'mem'].map((id) => mayRemove(role, member(id), me, team)), String(me)).toEqual(removable);
    }
    // The owner is known by the team's owner field even when the member entry says otherwise.
    expect(myRole({ owner_account_id: 'x', members: [{ account_id: 'x', role: 'member' }] }, 'x')).toBe('owner');
  });

  it('masks phones and words the last-seen time', () => {
    expect(maskPhone('13812345678')).toBe('138****5678');
    expect(maskPhone('12345')).toBe('12345');
    expect(maskPhone(undefined)).toBe('—');
    const now = Date.parse('2026-01-02T00:00:00Z');
    const cases: [unknown, string][] = [
      [undefined, '未上线'],
      ['garbage', '未知'],
      ['2026-01-03T00:00:00Z', '刚刚'],
      ['2026-01-01T23:58:59Z', '1 分钟前'],
      ['2026-01-01T21:00:00Z', '3 小时前'],
      ['2025-12-30T00:00:00Z', '3 天前'],
    ];
    for (const [at, text] of cases) expect(lastSeenText(at, now), String(at)).toBe(text);
  });
});

function renderAt(path: string, answers: Record<string, Answer>) {
  core = scriptedCore(answers);
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/biz" element={<BizTeams />} />
        <Route path="/biz/teams/:teamId" element={<BizTeamDetail />} />
        <Route path="*" element={<div>elsewhere</div>} />
      </Routes>
    </MemoryRouter>,
  );
}

describe('team list', () => {
  it('shows the locked card only when the account has no business features', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    renderAt('/biz', { get_billing_overview: { value: { b_features: false, tier_name: '黄金' } }, biz_list_teams: { value: [] } });
    await waitFor(() => expect(screen.getByText('企业功能，需白金及以上')).toBeTruthy());
    expect(screen.getByText(/你当前是黄金会员/)).toBeTruthy();
    fireEvent.click(screen.getByText('去额度池充值升级'));
    expect(open).toHaveBeenCalledWith('https://www.kelpwise.cn/portal/#/credit', '_blank', 'noopener,noreferrer');
    cleanup();
    core!.stop();

    for (const overview of [{ b_features: null }, {}]) {
      renderAt('/biz', { get_billing_overview: { value: overview }, biz_list_teams: { value: { not: 'a list' } } });
      await waitFor(() => expect(screen.getByText('还没有团队')).toBeTruthy());
      expect(screen.queryByText('企业功能，需白金及以上')).toBeNull();
      cleanup();
      core!.stop();
    }
  });

  it('creates a team with the trimmed name and reloads the list', async () => {
    renderAt('/biz', {
      get_billing_overview: { error: 'offline' },
      biz_list_teams: { value: [{ id: 't1', name: '运维部', created_at: 'not a time' }] },
      biz_create_team: { value: { id: 't2' } },
    });
    await waitFor(() => expect(screen.getByText('运维部')).toBeTruthy());
    expect(screen.getByText('创建于 not a time')).toBeTruthy();
    const button = screen.getByText('创建') as HTMLButtonElement;
    fireEvent.change(screen.getByPlaceholderText('团队名称，例如：运维部'), { target: { value: '   ' } });
    expect(button.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('团队名称，例如：运维部'), { target: { value: ' 研发部 ' } });
    fireEvent.keyDown(screen.getByPlaceholderText('团队名称，例如：运维部'), { key: 'Enter' });
    await act(flush);
    expect(sent(core!, 'biz_create_team')[0].args).toEqual({ name: '研发部' });
    expect(sent(core!, 'biz_list_teams')).toHaveLength(2);
    fireEvent.click(screen.getByText('运维部'));
    expect(screen.getByText('正在加载团队详情…')).toBeTruthy();
  });

  it('offers a retry when the list fails', async () => {
    renderAt('/biz', { get_billing_overview: { value: {} }, biz_list_teams: { error: '' } });
    await waitFor(() => expect(screen.getByText('加载失败，请稍后重试')).toBeTruthy());
    fireEvent.click(screen.getByText('重试'));
    await act(flush);
    expect(sent(core!, 'biz_list_teams')).toHaveLength(2);
  });
});

const devices = [
  { id: 'd1', device_name: '', carrier: 'server', status: 'active', last_seen_at: null },
  { id: 'd2', device_name: '收银台', carrier: 'kiosk', status: 'weird', last_seen_at: new Date(Date.now() - 7200_000).toISOString() },
];
const mine = [
  { device_id: 'd1', device_name: '已在队', status: 'active' },
  { device_id: 'd3', device_name: '解绑了', status: 'unbound' },
  { device_id: 'd4', device_name: '', carrier: 'pc', status: 'bound' },
];
const report = { devices_total: 2, devices_online_24h: 1, tasks_30d: { total: 3, succeeded: 2, failed: 1 }, by_carrier: { server: 1, pc: 1 } };

function detail(me: string, extra: Record<string, Answer> = {}) {
  const answers: Record<string, Answer> = {
    biz_get_team: { value: team },
    biz_list_team_devices: { value: devices },
    biz_get_team_report: { value: report },
    get_login_state: { value: { logged_in: true, account_id: me } },
    list_my_devices: { value: mine },
    ...extra,
  };
  renderAt('/biz/teams/t1', answers);
  return answers;
}

describe('team page', () => {
  it('lets the owner invite with a role, remove and assign', async () => {
    detail('owner', {
      biz_add_team_member: { value: {} },
      biz_remove_team_member: { value: {} },
      biz_assign_team_device: { error: '设备已在其他团队' },
    });
    await waitFor(() => expect(screen.getByText('运维部')).toBeTruthy());
    await act(flush);
    expect(screen.getByText('你是团队主')).toBeTruthy();
    expect(screen.getByText('成员（4）')).toBeTruthy();
    expect(screen.getByText('138****1111')).toBeTruthy();
    expect(screen.getByText('12345')).toBeTruthy();
    expect(screen.getAllByText('移除')).toHaveLength(3);

    const report_ = screen.getByTestId('report');
    expect(report_.textContent).toContain('67%');
    expect(screen.getByText('服务器 × 1')).toBeTruthy();
    expect(screen.getByText('近30天任务：成功 2 · 失败 1 · 执行中 0 · 待审批 0')).toBeTruthy();

    const [d1, d2] = screen.getAllByTestId('device');
    expect(within(d1).getByText('服务器设备')).toBeTruthy();
    expect(within(d1).getByText('在线')).toBeTruthy();
    expect(within(d1).getByText('服务器 · 未上线')).toBeTruthy();
    expect(within(d2).getByText('weird')).toBeTruthy();
    expect(within(d2).getByText('kiosk · 最近在线 2 小时前')).toBeTruthy();

    // Only d4 is offered: d1 is in the team, d3 is unbound.
    const offered = screen.getAllByTestId('assignable');
    expect(offered.map((o) => o.textContent)).toEqual(['电脑设备归队']);

    fireEvent.change(screen.getByPlaceholderText('成员手机号（需已注册 Kelpwise）'), { target: { value: ' 13811112222 ' } });
    fireEvent.change(screen.getByLabelText('角色'), { target: { value: 'admin' } });
    fireEvent.click(screen.getByText('邀请'));
    await act(flush);
    expect(sent(core!, 'biz_add_team_member')[0].args).toEqual({ teamId: 't1', phone: '13811112222', role: 'admin' });
    expect((screen.getByLabelText('角色') as HTMLSelectElement).value).toBe('member');
    expect(sent(core!, 'biz_get_team')).toHaveLength(2);

    fireEvent.click(within(screen.getAllByTestId('member')[1]).getByText('移除'));
    await act(flush);
    expect(sent(core!, 'biz_remove_team_member')[0].args).toEqual({ teamId: 't1', accountId: 'adm' });

    fireEvent.click(within(offered[0]).getByText('归队'));
    await act(flush);
    expect(sent(core!, 'biz_assign_team_device')[0].args).toEqual({ teamId: 't1', deviceId: 'd4' });
    expect(screen.getByText('设备已在其他团队')).toBeTruthy();
  });

  it('gives an admin invitations of plain members only, and a member nothing to manage', async () => {
    detail('adm', { biz_add_team_member: { value: {} } });
    await waitFor(() => expect(screen.getByText('你是管理员')).toBeTruthy());
    expect(screen.queryByLabelText('角色')).toBeNull();
    expect(screen.getAllByText('移除')).toHaveLength(1);
    fireEvent.change(screen.getByPlaceholderText('成员手机号（需已注册 Kelpwise）'), { target: { value: '13811112222' } });
    fireEvent.keyDown(screen.getByPlaceholderText('成员手机号（需已注册 Kelpwise）'), { key: 'Enter' });
    await act(flush);
    expect(sent(core!, 'biz_add_team_member')[0].args).toMatchObject({ role: 'member' });
    cleanup();
    core!.stop();

    detail('mem');
    await waitFor(() => expect(screen.getByText('你是成员')).toBeTruthy());
    await act(flush);
    expect(screen.queryByPlaceholderText('成员手机号（需已注册 Kelpwise）')).toBeNull();
    expect(screen.queryByText('移除')).toBeNull();
    expect(screen.queryByText('移出')).toBeNull();
    expect(screen.queryByText('归入我的设备')).toBeNull();
  });

  it('names every carrier as the device list does', async () => {
    const carriers = Object.keys(CARRIERS);
    detail('mem', {
      biz_list_team_devices: {
        value: carriers.map((carrier, i) => ({ id: `c${i}`, device_name: '', carrier, status: 'active', last_seen_at: null })),
      },
      biz_get_team_report: { value: { devices_total: 1, tasks_30d: { total: 0 }, by_carrier: { tv: 1 } } },
    });
    await waitFor(() => expect(screen.getAllByTestId('device')).toHaveLength(carriers.length));
    screen.getAllByTestId('device').forEach((device, i) => {
      const label = CARRIERS[carriers[i]].label;
      expect(within(device).getByText(`${label}设备`)).toBeTruthy();
      expect(within(device).getByText(`${label} · 未上线`)).toBeTruthy();
    });
    expect(screen.getByText('电视 × 1')).toBeTruthy();
  });

  it('hides the report when it fails and shows no rate without tasks', async () => {
    detail('owner', { biz_get_team_report: { value: { devices_total: 0, tasks_30d: { total: 0 }, by_carrier: {} } } });
    await waitFor(() => expect(screen.getByTestId('report')).toBeTruthy());
    expect(screen.getByTestId('report').textContent).toContain('—');
    expect(screen.getByText('车队还没有设备')).toBeTruthy();
    expect(screen.queryByText(/近30天任务：/)).toBeNull();
    cleanup();
    core!.stop();

    detail('owner', { biz_get_team_report: { error: 'x' }, biz_list_team_devices: { value: null } });
    await waitFor(() => expect(screen.getByText('运维部')).toBeTruthy());
    expect(screen.queryByText('车队概览')).toBeNull();
    expect(screen.getByText('车队还没有设备，在下方把设备归入车队。')).toBeTruthy();
  });

  it('shows the load failure with a retry', async () => {
    detail('owner', { biz_get_team: { error: '团队不存在' } });
    await waitFor(() => expect(screen.getByText('团队不存在')).toBeTruthy());
    fireEvent.click(screen.getByText('重试'));
    await act(flush);
    expect(sent(core!, 'biz_get_team')).toHaveLength(2);
  });

  it('shows a failed reload after an action with a retry instead of the stale members', async () => {
    const answers = detail('owner', { biz_remove_team_member: { value: {} } });
    await waitFor(() => expect(screen.getByText('成员（4）')).toBeTruthy());
    answers.biz_get_team = { error: '网络错误: connection reset' };
    fireEvent.click(within(screen.getAllByTestId('member')[3]).getByText('移除'));
    await waitFor(() => expect(screen.getByText('网络错误: connection reset')).toBeTruthy());
    expect(screen.queryAllByTestId('member')).toHaveLength(0);
    expect(screen.queryByText('成员（4）')).toBeNull();

    answers.biz_get_team = { value: { ...team, members: team.members.slice(0, 3) } };
    fireEvent.click(screen.getByText('重试'));
    await waitFor(() => expect(screen.getByText('成员（3）')).toBeTruthy());
    expect(screen.queryByText('网络错误: connection reset')).toBeNull();
  });
});
