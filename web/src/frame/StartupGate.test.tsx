import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { scriptedCore, sent, type Answer, type FakeCore } from '../testing/fakeCore';
import StartupGate from './StartupGate';

let core: FakeCore | undefined;

const accepted: Record<string, Answer> = {
  get_account_type: { value: 'home' },
  sync_account_type: { value: 'home' },
  'plugin:updater|check': { value: null },
  get_hardware_id: { value: 'hw-1' },
  check_install_protocol: { value: true },
  'plugin:app|version': { value: '1.1.0' },
  'plugin:event|listen': { value: 7 },
  'plugin:event|unlisten': { value: null },
};

function start(overrides: Record<string, Answer> = {}) {
  core = scriptedCore({ ...accepted, ...overrides });
  return render(<StartupGate />);
}

beforeEach(() => {
  window.location.hash = '';
  document.documentElement.removeAttribute('data-brand');
});

afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('StartupGate brand', () => {
  it.each([
    ['the stored type fails, the synchronised one is business', { error: 'offline' }, { value: 'business' }, 'business'],
    ['the stored business type stays when the sync fails', { value: 'business' }, { error: 'offline' }, 'business'],
    ['both fail', { error: 'offline' }, { error: 'offline' }, 'home'],
    ['an unknown type', { value: 'enterprise' }, { value: 'personal' }, 'home'],
  ] as const)('%s', async (_name, stored, synced, brand) => {
    start({ get_account_type: stored, sync_account_type: synced });
    await waitFor(() => expect(sent(core!, 'sync_account_type')).toHaveLength(1));
    await waitFor(() => expect(document.documentElement.getAttribute('data-brand')).toBe(brand));
  });
});

describe('StartupGate agreement check', () => {
  it('shows the application while the check is pending, then replaces it with the agreement', async () => {
    start({ check_install_protocol: 'pending' });
    expect(await screen.findByTestId('core-version')).toBeTruthy();

    const check = sent(core!, 'check_install_protocol')[0];
    await act(async () => core!.resolve(check.id, false));

    expect(screen.getByText('Kelpwise 用户服务协议')).toBeTruthy();
    expect(screen.queryByTestId('core-version')).toBeNull();
  });

  it('shows the agreement when the check fails, and the application after a successful save', async () => {
    start({
      check_install_protocol: { error: 'boom' },
      save_protocol_acceptance: { value: null },
      report_protocol_acceptance: { error: 'server returned 500 Internal Server Error' },
    });
    const pane = await screen.findByTestId('agreement-text');
    Object.defineProperties(pane, {
      scrollHeight: { value: 1000, configurable: true },
      clientHeight: { value: 360, configurable: true },
    });
    pane.scrollTop = 630;
    fireEvent.scroll(pane);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: '我已阅读并同意' }));

    expect(await screen.findByTestId('core-version')).toBeTruthy();
    expect(sent(core!, 'save_protocol_acceptance')[0].args).toEqual({
      hardwareId: 'hw-1',
      durationSec: 0,
      scrolledToBottom: true,
    });
    expect(warn).toHaveBeenCalledWith('[protocol] 服务端上报失败（不影响本地安装）：', 'server returned 500 Internal Server Error');
  });
});

describe('StartupGate update offer', () => {
  it('opens the update dialog for an offer and logs a failed check only to the console', async () => {
    start({ 'plugin:updater|check': { value: { version: '1.2.0', date: '2026-12-01', body: '修复若干问题' } } });
    expect(await screen.findByText('发现新版本 v1.2.0')).toBeTruthy();
    expect(sent(core!, 'plugin:updater|check')[0].args).toEqual({ timeout: 10000 });
    cleanup();
    core!.stop();

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    start({ 'plugin:updater|check': { error: 'network down' } });
    await waitFor(() => expect(warn).toHaveBeenCalledWith('[updater] startup check failed:', 'network down'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('StartupGate routes', () => {
  it.each(['/rootcause/11', '/rootcause/', '/rootcause/x3', '/no-such-page'])(
    '%s ends on "/" without a new history entry',
    async (route) => {
      window.location.hash = `#${route}`;
      const entries = window.history.length;
      start();
      expect(await screen.findByTestId('core-version')).toBeTruthy();
      expect(window.location.hash).toBe('#/');
      expect(window.history.length).toBe(entries);
    },
  );

  it.each([
    ['/rootcause/3x', '磁盘清理'],
    ['/rootcause/03', '磁盘清理'],
    ['/rootcause/9th', '外设问题'],
  ])('%s is read by its leading digits and shows that cause', async (route, title) => {
    window.location.hash = `#${route}`;
    start();
    expect(await screen.findByText(title)).toBeTruthy();
    expect(window.location.hash).toBe(`#${route}`);
  });
});

describe('OutsideLinkNotice', () => {
  it('tells the user a link did not open in the browser, with its address, until 知道了', async () => {
    start();
    const listens = () => sent(core!, 'plugin:event|listen').filter((r) => r.args.event === 'outside-link-failed');
    await waitFor(() => expect(listens()).toHaveLength(1));
    const handler = listens()[0].args.handler as number;
    const fail = (payload: unknown) =>
      act(async () => core!.push(handler, { event: 'outside-link-failed', id: 3, payload }));

    await fail('https://pay.example/order?id=1');
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain('没能在浏览器中打开这个链接。');
    expect(notice.textContent).toContain('请复制地址，到浏览器里打开：https://pay.example/order?id=1');
    fireEvent.click(within(notice).getByRole('button', { name: '知道了' }));
    expect(screen.queryByRole('alert')).toBeNull();

    await fail(null);
    expect(screen.getByRole('alert').textContent).not.toContain('请复制地址');
  });
});

describe('LocatePingBanner', () => {
  it('stays up until 30 s after the last ping; a click hides it; it unsubscribes when it goes', async () => {
    const { unmount } = start();
    const locateListens = () => sent(core!, 'plugin:event|listen').filter((r) => r.args.event === 'locate-ping');
    await waitFor(() => expect(locateListens()).toHaveLength(1));
    const listenReq = locateListens()[0];
    const handler = listenReq.args.handler as number;
    const ping = () => act(async () => core!.push(handler, { event: 'locate-ping', id: 7, payload: null }));
    const banner = () => screen.queryByRole('alert');

    vi.useFakeTimers();
    await ping();
    expect(banner()?.textContent).toBe(
      '📍 你的账号正在远程呼叫这台电脑 —— 如果不是你本人操作，请检查账号安全（点击关闭）',
    );
    await act(async () => vi.advanceTimersByTime(20_000));
    await ping();
    await act(async () => vi.advanceTimersByTime(29_999));
    expect(banner()).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(banner()).toBeNull();

    await ping();
    fireEvent.click(banner()!);
    expect(banner()).toBeNull();

    unmount();
    expect(sent(core!, 'plugin:event|unlisten').map((r) => r.args)).toContainEqual({ event: 'locate-ping', eventId: 7 });
  });
});
