import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Locations from './Locations';
import { localMinute } from '../../shared/datetime';
import { scriptedCore, sent, type Answer, type FakeCore } from '../../testing/fakeCore';
import { open_external } from '../../shared/external';

let core: FakeCore | undefined;
afterEach(() => {
  cleanup();
  core?.stop();
  vi.restoreAllMocks();
});

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

const devices = [
  { device_id: 'd-gps', carrier: 'mobile', device_name: '小明 手机', os_info: 'Android 14', status: 'active' },
  { device_id: 'd-ip', carrier: 'pc', device_name: null, status: 'active' },
  { device_id: 'd-none', carrier: 'pc', device_name: '没开通', status: 'active' },
  { device_id: 'd-off', carrier: 'pc', device_name: '未授权', status: 'active' },
];
const locations = [
  { device_id: 'd-gps', entitled: true, location: { text: '杭州市', source: 'gps', lat: 30.25, lng: 120.16, updated_at: '2026-03-04T05:06:00' } },
  { device_id: 'd-ip', entitled: true, location: { source: 'ip', ip_masked: '10.1.*.*', lat: 30.25 } },
  { device_id: 'd-off', entitled: false },
];

function start(answers: Record<string, Answer>) {
  core = scriptedCore({ list_my_devices: { value: devices }, get_linkage_locations: { value: locations }, ...answers });
  render(
    <MemoryRouter initialEntries={['/locations']}>
      <Routes>
        <Route path="/locations" element={<Locations />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

const cardOf = (name: string) => screen.getByText(name).closest('.location-card') as HTMLElement;

describe('outside links', () => {
  it('opens only https addresses', () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    expect(['http://a.example/', 'javascript:alert(1)', 'file:///etc/passwd', 'not a url'].map(open_external)).toEqual([false, false, false, false]);
    expect(open).not.toHaveBeenCalled();
    expect(open_external('https://a.example/x?y=1')).toBe(true);
    expect(open).toHaveBeenCalledWith('https://a.example/x?y=1', '_blank', 'noopener,noreferrer');
  });
});

describe('location page', () => {
  it('shows each device by its entry and opens the map through the outside-link door', async () => {
    start({});
    await waitFor(() => expect(screen.getByText('杭州市')).toBeTruthy());
    expect(screen.getByText('· Android 14')).toBeTruthy();
    expect(within(cardOf('小明 手机')).getByText(`精准定位（设备 GPS） · 更新于 ${localMinute('2026-03-04T05:06:00')}`)).toBeTruthy();
    expect(localMinute('2026-03-04T05:06:00')).toBe('2026-03-04 05:06');
    const ipCard = cardOf('未命名设备');
    expect(within(ipCard).getByText('位置解析中（城市级）')).toBeTruthy();
    expect(within(ipCard).getByText('粗略位置（按网络 IP，城市级） · 网段 10.1.*.*')).toBeTruthy();
    expect(within(ipCard).queryByText('在地图查看 ↗')).toBeNull();
    expect(within(cardOf('没开通')).getByText(/已并入家庭守护版权益/)).toBeTruthy();
    expect(within(cardOf('没开通')).queryByText('未开通位置追踪')).toBeNull();
    expect(within(cardOf('未授权')).getByText('未开通位置追踪')).toBeTruthy();

    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    fireEvent.click(screen.getByText('在地图查看 ↗'));
    expect(open).toHaveBeenCalledWith(
      `https://uri.amap.com/marker?position=120.16,30.25&name=${encodeURIComponent('小明 手机')}`,
      '_blank',
      'noopener,noreferrer',
    );
  });

  it('lists every device as not included when the locations fail', async () => {
    start({ get_linkage_locations: { error: 'boom' } });
    await waitFor(() => expect(screen.getAllByText(/已并入家庭守护版权益/)).toHaveLength(4));
  });

  it.each([
    ['the service note', { value: { note: '已响铃' } }, '已响铃'],
    ['the default note', { value: {} }, '呼叫指令已下发，设备下次心跳（≤60s）响铃并弹横幅'],
    ['a failure', { error: '' }, '呼叫失败，请稍后再试'],
  ] as const)('rings a device and tells %s', async (_n, answer, told) => {
    start({ locate_device: answer as Answer });
    await waitFor(() => expect(screen.getByText('杭州市')).toBeTruthy());
    await act(async () => fireEvent.click(within(cardOf('小明 手机')).getByText('📢 远程呼叫这台设备')));
    await waitFor(() => expect(screen.getByText(told)).toBeTruthy());
    expect(sent(core!, 'locate_device')[0].args).toEqual({ deviceId: 'd-gps' });
  });

  it('runs one ring at a time per card and offers the plan on a billing failure', async () => {
    start({ locate_device: 'pending' });
    await waitFor(() => expect(screen.getByText('杭州市')).toBeTruthy());
    fireEvent.click(within(cardOf('小明 手机')).getByText('📢 远程呼叫这台设备'));
    await waitFor(() => expect(within(cardOf('小明 手机')).getByText('呼叫中…')).toBeTruthy());
    fireEvent.click(within(cardOf('小明 手机')).getByText('呼叫中…'));
    expect(sent(core!, 'locate_device')).toHaveLength(1);
    core!.reject(sent(core!, 'locate_device')[0].id, '402 需要加购');
    await waitFor(() => expect(screen.getByText('402 需要加购')).toBeTruthy());
    fireEvent.click(screen.getByText('了解家庭守护版'));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/account'));
  });

  it.each([
    ['an expired login', '401 登录失效', '登录已过期，请重新登录后再查看设备位置。'],
    ['another failure', '', '加载失败，请稍后重试'],
  ])('shows %s', async (_n, error, told) => {
    start({ list_my_devices: { error } });
    await waitFor(() => expect(screen.getByText(told)).toBeTruthy());
  });
});
