import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import DeviceList from './DeviceList';
import { relativeTime } from './labels';
import { scriptedCore, startFakeCore, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;
afterEach(() => {
  cleanup();
  core?.stop();
});

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

const now = Date.now();
const devices = [
  { device_id: 'abcdef123456', carrier: 'pc', device_name: '书房电脑', status: 'active', last_seen_at: new Date(now - 5 * 60_000).toISOString(), fingerprint_masked: 'ab**ef' },
  { device_id: 'mobile-0001', carrier: 'mobile', device_name: null, status: 'unbound' },
  { device_id: 'server-0001', carrier: 'server', device_name: '<img src=x onerror=alert(1)>', status: 'pending', last_seen_at: 'garbage' },
];

function start(answers: Record<string, Answer>) {
  core = scriptedCore({
    get_login_state: { value: { logged_in: true, managed: false } },
    get_account_type: { value: 'home' },
    list_my_devices: { value: devices },
    ...answers,
  });
  render(
    <MemoryRouter initialEntries={['/devices']}>
      <Routes>
        <Route path="/devices" element={<DeviceList />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

describe('relative time', () => {
  it.each([
    [undefined, '还未上线'],
    ['not a time', '未知'],
    [new Date(now + 60_000).toISOString(), '刚刚'],
    [new Date(now - 59_000).toISOString(), '刚刚'],
    [new Date(now - 61 * 60_000).toISOString(), '1 小时前'],
    [new Date(now - 3 * 86_400_000).toISOString(), '3 天前'],
  ])('%s → %s', (value, expected) => expect(relativeTime(value, now)).toBe(expected));
});

describe('device list', () => {
  it('lists the devices with their labels and opens a device on click', async () => {
    start({});
    await waitFor(() => expect(screen.getAllByTestId('device-row')).toHaveLength(3));
    expect(screen.getByText('电脑 · 最近在线 5 分钟前')).toBeTruthy();
    expect(screen.getByText('设备 ID：abcdef12… · 指纹 ab**ef')).toBeTruthy();
    expect(screen.getByText('手机设备')).toBeTruthy();
    expect(screen.getByText('已解绑')).toBeTruthy();
    // A service text is shown as text, never as markup.
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
    expect(screen.getByText('服务器 · 最近在线 未知')).toBeTruthy();
    expect(screen.getByText('绑在你账号下的所有设备（电脑 / 手机 / 平板 / 电视）')).toBeTruthy();
    fireEvent.click(screen.getByText('书房电脑'));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/devices/abcdef123456'));
  });

  it('offers the server and cashier chips only to a business account, and filters', async () => {
    start({ get_account_type: { value: 'business' } });
    await waitFor(() => expect(screen.getByText('服务器 1')).toBeTruthy());
    expect(screen.getByText('收银机 0')).toBeTruthy();
    expect(screen.getByText('绑在你账号下的所有设备（电脑 / 手机 / 平板 / 电视 / 服务器 / 收银机）')).toBeTruthy();
    fireEvent.click(screen.getByText('手机 1'));
    expect(screen.getAllByTestId('device-row')).toHaveLength(1);
    fireEvent.click(screen.getByText('全部'));
    expect(screen.getAllByTestId('device-row')).toHaveLength(3);
  });

  it('hides the business chips from a home account and from a failed account type', async () => {
    start({ get_account_type: { error: 'boom' } });
    await waitFor(() => expect(screen.getByText('电脑 1')).toBeTruthy());
    expect(screen.queryByText(/^服务器 \d/)).toBeNull();
  });

  it.each([
    ['logged out', { get_login_state: { value: { logged_in: false } } }, '请先登录', '去登录', '/login'],
    ['failed login state', { get_login_state: { error: 'x' } }, '请先登录', '去登录', '/login'],
    ['expired account', { list_my_devices: { error: '账号凭证已失效' } }, '账号凭证已过期', '前往账号登录', '/account'],
  ] as const)('%s', async (_name, answers, title, button, to) => {
    start(answers as Record<string, Answer>);
    await waitFor(() => expect(screen.getByText(title)).toBeTruthy());
    fireEvent.click(screen.getByText(button));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe(to));
  });

  it('offers the login through the shared piece every page uses', async () => {
    start({ get_login_state: { value: { logged_in: false } } });
    const button = await screen.findByRole('button', { name: '去登录' });
    expect(button.className).toBe('primary');
    expect(button.closest('.login-needed')?.textContent).toBe('请先登录查看名下的全部设备需要账号登录态。去登录');
  });

  it('shows another failure with a retry that reloads, and the empty note', async () => {
    let calls = 0;
    core = startFakeCore((req, c) => {
      if (req.cmd === 'list_my_devices') {
        calls += 1;
        if (calls === 1) c.reject(req.id, '');
        else c.resolve(req.id, []);
      } else if (req.cmd === 'get_login_state') c.resolve(req.id, { logged_in: true });
      else c.resolve(req.id, 'home');
    });
    render(
      <MemoryRouter>
        <DeviceList />
      </MemoryRouter>,
    );
    await waitFor(() => expect(screen.getByText('加载失败')).toBeTruthy());
    await act(async () => fireEvent.click(screen.getByText('重试')));
    await waitFor(() => expect(screen.getByText('还没有设备')).toBeTruthy());
  });
});
