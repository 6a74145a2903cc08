import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Settings, { tierProgress, tokenDays, whitelistLabel } from './Settings';
import { renderAt } from '../identity/testRouter';
import { flush, scriptedCore, sent, startFakeCore, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;
let alerts: string[];

beforeEach(() => {
  alerts = [];
  vi.spyOn(window, 'alert').mockImplementation((text?: string) => void alerts.push(String(text)));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  core?.stop();
  vi.restoreAllMocks();
  window.localStorage.clear();
});

const NOT_FOUND = (cmd: string) => ({ error: `Command ${cmd} not found` });

const base: Record<string, Answer> = {
  get_hardware_id: { value: 'abcdef0123456789abcdef0123456789' },
  check_install_protocol: { value: true },
  'plugin:app|version': { value: '1.4.2' },
  get_login_state: {
    value: { logged_in: true, account_id: 'acc-12345678-x', device_id: 'dev-87654321-y', token_remaining_sec: 2 * 86_400 + 5, managed: false },
  },
  get_device_name: { value: 'DESKTOP-01' },
  get_billing_overview: {
    value: { tier_name: '黄金', discount: 0.85, cumulative_12m: 300, next_tier: { name: '白金', threshold: 1000, gap: 700 }, b_features: true },
  },
  'plugin:autostart|is_enabled': { value: false },
  popup_guard_get_state: NOT_FOUND('popup_guard_get_state'),
};

async function settle() {
  for (let i = 0; i < 8; i++) await act(flush);
}

async function open(answers: Record<string, Answer> = {}) {
  core = scriptedCore({ ...base, ...answers });
  renderAt('/settings', <Settings />);
  await settle();
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const where = () => screen.getByTestId('where').textContent;
const section = (title: string) => screen.getByRole('heading', { name: title }).closest('section') as HTMLElement;

describe('Settings page', () => {
  it('loads in order and shows the account, binding, machine and about blocks', async () => {
    await open();
    expect(core!.requests.map((r) => r.cmd)).toEqual([
      'popup_guard_get_state',
      'get_hardware_id',
      'check_install_protocol',
      'plugin:app|version',
      'get_login_state',
      'get_device_name',
      'get_billing_overview',
      'plugin:autostart|is_enabled',
    ]);
    const account = section('账号');
    expect(within(account).getByText('acc-1234…')).toBeTruthy();
    expect(within(account).getByText('剩余 2 天')).toBeTruthy();
    const binding = section('设备绑定');
    expect(within(binding).getByText('已绑定（自己用）')).toBeTruthy();
    expect(within(binding).getByText('DESKTOP-01')).toBeTruthy();
    expect(within(binding).getByText('abcdef01…')).toBeTruthy();
    expect(within(section('本机信息')).getByText('abcdef0123456789...')).toBeTruthy();
    expect(within(section('服务协议')).getByText('✓ 已同意')).toBeTruthy();
    expect(within(section('关于 Kelpwise')).getByText('V1.4.2')).toBeTruthy();
  });

  it('shows why the pop-up block cannot load, and shows the block once its state answers', async () => {
    await open();
    expect(within(section('弹窗拦截')).getByTestId('popup-error').textContent).toBe(
      '读取弹窗拦截状态失败：Command popup_guard_get_state not found',
    );
    expect(screen.queryByText('自动拦截广告弹窗')).toBeNull();
    expect(console.warn).toHaveBeenCalledWith('[settings] popup guard state failed:', 'Command popup_guard_get_state not found');
    cleanup();
    core?.stop();
    await open({
      popup_guard_get_state: { value: { supported: true, enabled: false, rules_count: 42, records: [], whitelist: [] } },
    });
    expect(within(section('弹窗拦截')).getByText('广告弹窗自动关闭 · 当前规则 42 条')).toBeTruthy();
    expect(screen.queryByTestId('popup-error')).toBeNull();
  });

  it('asks for the pop-up state without waiting for the other calls, and shows it when the loading stopped early', async () => {
    await open({
      get_hardware_id: 'pending',
      popup_guard_get_state: { value: { supported: true, enabled: true, rules_count: 7, records: [], whitelist: [] } },
    });
    expect(sent(core!, 'popup_guard_get_state')).toHaveLength(1);
    expect(screen.getByText('加载中...').className).toBe('loading');
    expect(screen.queryByRole('heading', { level: 2 })).toBeNull();
    core!.reject(sent(core!, 'get_hardware_id')[0].id, 'boom');
    await settle();
    expect(within(section('弹窗拦截')).getByText('广告弹窗自动关闭 · 当前规则 7 条')).toBeTruthy();
  });

  // A block that waits for a late answer never pushes down a control drawn before it, whichever answer comes
  // first: the pop-up guard's and the tier's blocks follow everything drawn at once, in that order.
  it.each([
    ['the tier first', ['get_billing_overview', 'popup_guard_get_state']],
    ['the pop-up state first', ['popup_guard_get_state', 'get_billing_overview']],
  ])('draws the blocks of late answers below the others, %s', async (_, order) => {
    const answers: Record<string, unknown> = {
      get_billing_overview: (base.get_billing_overview as { value: unknown }).value,
      popup_guard_get_state: { supported: true, enabled: false, rules_count: 3, records: [], whitelist: [] },
    };
    await open({ get_billing_overview: 'pending', popup_guard_get_state: 'pending' });
    const headings = () => screen.getAllByRole('heading', { level: 2 }).map((h) => h.textContent);
    const atOnce = ['账号', '设备绑定', '本机信息', '开机自动启动', '订阅', '我的设备', '更多功能', '邀请好友', '智能助理',
      '意见反馈', '服务协议', '关于 Kelpwise'];
    expect(headings()).toEqual(atOnce);
    const drawn = screen.getAllByRole('button');
    const seen: string[][] = [];
    for (const cmd of order) {
      core!.resolve(sent(core!, cmd)[0].id, answers[cmd]);
      await settle();
      seen.push(headings());
      expect(screen.getAllByRole('button').slice(0, drawn.length)).toEqual(drawn);
    }
    expect(seen.at(-1)).toEqual([...atOnce, '弹窗拦截', '会员等级', '企业车队']);
  });

  it('opens the agreement over the page, and leads an accepting user back by 返回 or Escape', async () => {
    await open();
    fireEvent.click(button('重读服务协议'));
    const overlay = screen.getByRole('dialog').parentElement as HTMLElement;
    expect(overlay.className).toBe('agreement agreement-overlay');
    expect(screen.getByText('✓ 您已同意本协议')).toBeTruthy();
    expect(screen.queryByRole('button', { name: '不同意，退出安装' })).toBeNull();
    fireEvent.click(button('返回'));
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(button('重读服务协议'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(within(section('服务协议')).getByText('✓ 已同意')).toBeTruthy();
  });

  it('shows the assistant\'s round picture on the way to the assistant', async () => {
    await open();
    const ask = button(/问托维莫 →/);
    const picture = await waitFor(() => {
      const img = ask.querySelector('img.tovimo-picture');
      expect(img).not.toBeNull();
      return img as HTMLImageElement;
    });
    expect(picture.getAttribute('src')).toMatch(/tovimo\.png/);
    expect([picture.width, picture.height]).toEqual([16, 16]);
    expect(picture.alt).toBe('');
    fireEvent.click(ask);
    expect(where()).toBe('/support');
  });

  it('asks a user who has not accepted the agreement to accept it', async () => {
    await open({ check_install_protocol: { value: false } });
    fireEvent.click(button('重读服务协议'));
    expect(screen.getByRole('button', { name: '我已阅读并同意' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: '返回' })).toBeNull();
  });

  it('stops loading at a failed awaited call and keeps what was loaded', async () => {
    await open({ check_install_protocol: { error: 'boom' } });
    expect(sent(core!, 'get_login_state')).toHaveLength(0);
    expect(console.warn).toHaveBeenCalledWith('[settings] load failed:', 'boom');
    expect(within(section('本机信息')).getByText('abcdef0123456789...')).toBeTruthy();
  });

  it.each([
    [86_399, 0],
    [-5, 0],
    [86_400 * 30, 30],
    [null, 0],
  ])('a device token with %s seconds left shows %s days', (seconds, days) => {
    expect(tokenDays(seconds)).toBe(days);
  });

  it('shows the login button and no binding actions when logged out; a managed device gets only the note', async () => {
    await open({ get_login_state: { value: { logged_in: false, managed: false } } });
    expect(within(section('设备绑定')).getByText('未绑定，请先登录或完成托管配对。')).toBeTruthy();
    expect(screen.queryByRole('heading', { name: '会员等级' })).toBeNull();
    expect(screen.queryByRole('heading', { name: '企业车队' })).toBeNull();
    fireEvent.click(button('登录'));
    expect(where()).toBe('/login');
    cleanup();
    core?.stop();
    await open({ get_login_state: { value: { logged_in: true, account_id: 'a', device_id: 'd', managed: true } } });
    expect(within(section('设备绑定')).getByText('已由家人托管')).toBeTruthy();
    expect(screen.getByText('托管设备的重绑/解绑由主人在手机或 Portal 上操作。')).toBeTruthy();
    expect(screen.queryByRole('button', { name: '解绑此电脑' })).toBeNull();
  });

  it('offers a managed computer only the pages it can use: the family manages the account on the phone', async () => {
    const expired = { error: '账号凭证已过期且无法自动续期，请重新登录（403 Forbidden）' };
    await open({
      get_login_state: { value: { logged_in: true, account_id: 'a', device_id: 'd', managed: true } },
      get_billing_overview: expired,
    });
    for (const name of ['管理我的订阅 / 账号', '查看设备列表 →', '进入企业车队 →', '查看我的邀请码与成果统计 →', '前往意见反馈 →', '设备位置 →']) {
      expect(screen.queryByRole('button', { name }), name).toBeNull();
    }
    for (const title of ['会员等级', '我的设备', '企业车队', '邀请好友', '意见反馈']) {
      expect(screen.queryByRole('heading', { name: title }), title).toBeNull();
    }
    expect(sent(core!, 'get_billing_overview')).toHaveLength(0);
    expect(within(section('订阅')).getByText('缴费、订阅和设备管理都由家人在手机上完成。')).toBeTruthy();
    for (const name of ['硬件信息 →', '软件管理 →', 'Kelpwise 进化 →', '互传备份 →', '问托维莫 →']) {
      expect(button(name), name).toBeTruthy();
    }
    // The block names only what it offers: no locations page here.
    expect(section('更多功能').textContent).not.toContain('位置');
  });

  it('logs out to the work page even when the logout fails', async () => {
    await open({ logout: { error: 'offline' } });
    fireEvent.click(button('退出登录'));
    await settle();
    expect(console.warn).toHaveBeenCalledWith('[settings] logout failed:', 'offline');
    expect(where()).toBe('/work');
  });

  it('rebinds after confirmation with both binding buttons disabled while it runs', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    let rebind: number | undefined;
    core = startFakeCore((req, c) => {
      if (req.cmd === 'device_rebind') rebind = req.id;
      else {
        const answer = base[req.cmd];
        if (answer && answer !== 'pending' && 'value' in answer) c.resolve(req.id, answer.value);
        else c.reject(req.id, 'not found');
      }
    });
    renderAt('/settings', <Settings />);
    await settle();
    fireEvent.click(button('换机重绑（每年 1 次额度）'));
    await settle();
    expect(button('重绑中...').disabled).toBe(true);
    expect(button('解绑此电脑').disabled).toBe(true);
    fireEvent.click(button('重绑中...'));
    expect(sent(core, 'device_rebind')).toHaveLength(1);
    await act(async () => core!.resolve(rebind!, null));
    await settle();
    expect(screen.getByText('重绑成功，设备指纹已更新')).toBeTruthy();
    expect(button('解绑此电脑').disabled).toBe(false);
  });

  it('does nothing when the rebind is not confirmed, and shows a failed one as its text', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await open({ device_rebind: { error: '本年度重绑额度已用完' } });
    fireEvent.click(button('换机重绑（每年 1 次额度）'));
    expect(sent(core!, 'device_rebind')).toHaveLength(0);
    confirm.mockReturnValue(true);
    fireEvent.click(button('换机重绑（每年 1 次额度）'));
    await settle();
    expect(within(section('设备绑定')).getByText('本年度重绑额度已用完')).toBeTruthy();
  });

  it('unbinds through the confirmation and goes to the work page; a failure closes it with the error note', async () => {
    await open({ device_unbind: { error: '解绑失败（500）' } });
    fireEvent.click(button('解绑此电脑'));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('确定解绑此电脑？')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: '确认解绑' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(within(section('设备绑定')).getByText('解绑失败（500）')).toBeTruthy();
    cleanup();
    core?.stop();
    await open({ device_unbind: { value: null } });
    fireEvent.click(button('解绑此电脑'));
    fireEvent.click(button('确认解绑'));
    await settle();
    expect(where()).toBe('/work');
  });

  it('toggles the start-up entry and reads it back; a failure alerts', async () => {
    let on = false;
    core = startFakeCore((req, c) => {
      if (req.cmd === 'plugin:autostart|enable') {
        on = true;
        c.resolve(req.id, null);
      } else if (req.cmd === 'plugin:autostart|disable') c.reject(req.id, 'registry denied');
      else if (req.cmd === 'plugin:autostart|is_enabled') c.resolve(req.id, on);
      else {
        const answer = base[req.cmd];
        if (answer && answer !== 'pending' && 'value' in answer) c.resolve(req.id, answer.value);
        else c.reject(req.id, 'not found');
      }
    });
    renderAt('/settings', <Settings />);
    await settle();
    const toggle = () => screen.getByRole('switch', { name: '开机自动启动 Kelpwise' });
    expect(toggle().getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle());
    await settle();
    expect(toggle().getAttribute('aria-checked')).toBe('true');
    fireEvent.click(toggle());
    await settle();
    expect(alerts).toEqual(['开机自启设置失败：registry denied']);
    expect(toggle().getAttribute('aria-checked')).toBe('true');
  });

  it('lists the last 8 of 12 pop-up records newest first, as text, and acts on them', async () => {
    const records = Array.from({ length: 12 }, (_, i) => ({
      at: `t${i}`,
      process: `p${i}.exe`,
      title: i === 11 ? '<img src=x onerror=alert(1)>' : i === 10 ? '' : `广告${i}`,
      key: `p${i}.exe|广告${i}`,
    }));
    await open({
      popup_guard_get_state: {
        value: { supported: true, enabled: true, rules_count: 7, records, whitelist: ['game.exe|', 'qq.exe|弹窗'] },
      },
      popup_guard_unblock: { value: null },
      popup_guard_refresh_rules: { value: 58 },
    });
    const block = section('弹窗拦截');
    expect(within(block).getByText('最近拦截（12 条）')).toBeTruthy();
    const shown = screen.getAllByTestId('popup-record').map((row) => row.querySelector('.popupTitle')!.textContent);
    expect(shown).toEqual(['<img src=x onerror=alert(1)>', 'p10.exe', '广告9', '广告8', '广告7', '广告6', '广告5', '广告4']);
    expect(document.querySelector('img[onerror]')).toBeNull();
    expect(screen.getAllByTestId('popup-whitelist').map((row) => row.querySelector('.popupTitle')!.textContent)).toEqual([
      'game.exe',
      '弹窗',
    ]);
    fireEvent.click(within(screen.getAllByTestId('popup-record')[2]).getByRole('button', { name: '不再拦截' }));
    await settle();
    expect(sent(core!, 'popup_guard_unblock')[0].args).toEqual({ key: 'p9.exe|广告9' });
    fireEvent.click(button('更新拦截规则'));
    await settle();
    expect(alerts).toEqual(['规则已更新，当前共 58 条']);
    expect(sent(core!, 'popup_guard_get_state')).toHaveLength(3);
    fireEvent.click(button('清空记录'));
    await settle();
    expect(alerts[1]).toBe('操作失败：no answer scripted for popup_guard_clear_records');
  });

  it('disables the pop-up switch while its command runs and alerts a failed save, keeping the stored state', async () => {
    const state = { supported: true, enabled: false, rules_count: 9, records: [], whitelist: ['a.exe|广告|二'] };
    await open({ popup_guard_get_state: { value: state }, popup_guard_set_enabled: 'pending' });
    const toggle = () => within(section('弹窗拦截')).getByRole('switch', { name: '自动拦截广告弹窗' }) as HTMLButtonElement;
    expect(screen.getByText('广告弹窗自动关闭 · 当前规则 9 条')).toBeTruthy();
    expect(screen.getByTestId('popup-whitelist').querySelector('.popupTitle')!.getAttribute('title')).toBe('a.exe|广告|二');
    fireEvent.click(toggle());
    await settle();
    expect(toggle().disabled).toBe(true);
    fireEvent.click(toggle());
    expect(sent(core!, 'popup_guard_set_enabled')).toHaveLength(1);
    const pending = sent(core!, 'popup_guard_set_enabled')[0];
    expect(pending.args).toEqual({ enabled: true });
    core!.reject(pending.id, 'Permission denied (os error 13)');
    await settle();
    expect(alerts).toEqual(['弹窗拦截设置失败：Permission denied (os error 13)']);
    expect(toggle().disabled).toBe(false);
    expect(toggle().getAttribute('aria-checked')).toBe('false');
  });

  it('shows the tier with its discount and progress, and opens the credit page through the https door', async () => {
    const open_ = vi.spyOn(window, 'open').mockReturnValue(null);
    await open();
    const tier = section('会员等级');
    expect(within(tier).getByText('黄金（8.5 折计价）')).toBeTruthy();
    expect((screen.getByTestId('tier-bar') as HTMLElement).style.width).toBe('30%');
    expect(within(tier).getByText('近 12 个月累计实付 ¥300.00， 再消费 ¥700.00 升级 白金')).toBeTruthy();
    fireEvent.click(button('升级会员（浏览器打开额度池充值）'));
    expect(open_).toHaveBeenCalledWith(expect.stringMatching(/^https:\/\/.+\/portal\/#\/credit$/), '_blank', 'noopener,noreferrer');
    expect(within(section('企业车队')).getByRole('button', { name: '进入企业车队 →' })).toBeTruthy();
  });

  it('locks the business block for an account without business features, and opens it when the overview fails', async () => {
    await open({
      get_billing_overview: { value: { tier_name: '', discount: 0, cumulative_12m: 0, next_tier: null, b_features: false } },
    });
    expect(within(section('会员等级')).getByText('免费')).toBeTruthy();
    expect(screen.getByText('已是最高等级，感谢支持')).toBeTruthy();
    expect(screen.getByText('🔒 企业功能，需白金及以上。你当前是免费会员， 额度池充值累计达标即自动升级解锁。')).toBeTruthy();
    cleanup();
    core?.stop();
    await open({ get_billing_overview: { error: 'offline' } });
    expect(screen.queryByRole('heading', { name: '会员等级' })).toBeNull();
    fireEvent.click(button('进入企业车队 →'));
    expect(where()).toBe('/biz');
  });

  it.each([
    [300, 1000, 30],
    [1500, 1000, 100],
    [50, 0, 100],
    [0, 0, 0],
  ])('the tier bar for %s of %s is %s %%', (cumulative, threshold, percent) => {
    expect(tierProgress(cumulative, threshold)).toBe(percent);
  });

  it('shows a whitelist entry by its title, or by its process when there is none', () => {
    expect(whitelistLabel('a.exe|标题')).toBe('标题');
    expect(whitelistLabel('a.exe|')).toBe('a.exe');
    expect(whitelistLabel('a.exe')).toBe('a.exe');
  });

  it('stores the assistant mode switch', async () => {
    await open();
    fireEvent.click(screen.getByRole('switch', { name: '托维莫模式' }));
    expect(window.localStorage.getItem('quillfen_tovimo_mode')).toBe('1');
    fireEvent.click(screen.getByRole('switch', { name: '托维莫模式' }));
    expect(window.localStorage.getItem('quillfen_tovimo_mode')).toBe('0');
  });

  it.each([
    [{ value: null }, '当前已是最新版本'],
    [{ error: 'timeout' }, '检查更新失败，可能是网络问题，请稍后重试'],
  ])('checks for an update: %j alerts %s', async (answer, text) => {
    await open({ 'plugin:updater|check': answer });
    fireEvent.click(button('检查更新'));
    await settle();
    expect(sent(core!, 'plugin:updater|check')[0].args).toEqual({ timeout: 10000 });
    expect(alerts).toEqual([text]);
  });

  it('opens the update dialog for an offer', async () => {
    await open({ 'plugin:updater|check': { value: { version: '9.9.9', body: '修复' } } });
    fireEvent.click(button('检查更新'));
    await settle();
    expect(screen.getByText('发现新版本 v9.9.9')).toBeTruthy();
  });
});
