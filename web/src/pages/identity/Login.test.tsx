import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Login from './Login';
import { renderAt } from './testRouter';
import { flush, scriptedCore, sent, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
  window.localStorage.clear();
  document.documentElement.removeAttribute('data-brand');
});

const captcha = { value: { captcha_id: 'cap-1', svg: '<svg xmlns="http://www.w3.org/2000/svg"><text>AB12</text></svg>' } };

async function settle() {
  for (let i = 0; i < 5; i++) await act(flush);
}

async function open(answers: Record<string, Answer> = {}) {
  core = scriptedCore({ fetch_captcha: captcha, ...answers });
  renderAt('/login', <Login />);
  await settle();
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const button = (name: string | RegExp) => screen.getByRole('button', { name });
const where = () => screen.getByTestId('where').textContent;

async function fillAndAgree(phone = '13800138000', code = '123456') {
  type('手机号', phone);
  type('图片验证码', 'ab12');
  type('短信验证码', code);
  fireEvent.click(screen.getByRole('checkbox'));
}

describe('Login page', () => {
  it('shows the captcha as an image of a data URL, never as markup', async () => {
    await open({
      fetch_captcha: { value: { captcha_id: 'c', svg: '<svg><img src=x onerror=alert(1)></svg>' } },
    });
    const image = screen.getByAltText('验证码') as HTMLImageElement;
    expect(image.getAttribute('src')).toBe(
      `data:image/svg+xml;utf8,${encodeURIComponent('<svg><img src=x onerror=alert(1)></svg>')}`,
    );
    expect(document.querySelector('svg')).toBeNull();
    expect(document.querySelector('img[onerror]')).toBeNull();
  });

  it('retries a failed captcha once after 1500 ms, then offers a retry click', async () => {
    vi.useFakeTimers();
    core = scriptedCore({ fetch_captcha: { error: 'net down' } });
    renderAt('/login', <Login />);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(sent(core, 'fetch_captcha')).toHaveLength(1);
    expect(screen.queryByText('加载失败，点我重试')).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(1500));
    expect(sent(core, 'fetch_captcha')).toHaveLength(2);
    expect(screen.getByText('加载失败，点我重试')).toBeTruthy();
  });

  it('clicking the image clears the typed captcha and fetches a new one', async () => {
    await open();
    type('图片验证码', 'abcd');
    fireEvent.click(screen.getByTestId('captcha'));
    await settle();
    expect((screen.getByLabelText('图片验证码') as HTMLInputElement).value).toBe('');
    expect(sent(core!, 'fetch_captcha')).toHaveLength(2);
  });

  it('cleans what is typed into each field', async () => {
    await open();
    type('手机号', '138-0013 8000 99');
    type('短信验证码', '12a34567');
    type('邀请码', 'abcdefghijklmnopqrs');
    type('图片验证码', '  x1y2z3w4v5 ');
    expect((screen.getByLabelText('手机号') as HTMLInputElement).value).toBe('13800138000');
    expect((screen.getByLabelText('短信验证码') as HTMLInputElement).value).toBe('123456');
    expect((screen.getByLabelText('邀请码') as HTMLInputElement).value).toBe('ABCDEFGHIJKLMNOP');
    expect((screen.getByLabelText('图片验证码') as HTMLInputElement).value).toBe('x1y2z3w4');
  });

  it.each([['1380013800'], ['23800138000']])('keeps send and login disabled for the phone %s', async (phone) => {
    await open();
    await fillAndAgree(phone);
    expect((button('获取验证码') as HTMLButtonElement).disabled).toBe(true);
    expect((button('登录 / 注册') as HTMLButtonElement).disabled).toBe(true);
  });

  it('asks for the agreement before sending, and for the captcha text', async () => {
    await open();
    type('手机号', '13800138000');
    expect((button('登录 / 注册') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(button('获取验证码'));
    expect(screen.getByText('请先阅读并同意《用户协议》和《隐私政策》')).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(button('获取验证码'));
    expect(screen.getByText('请先填写右边图片里的字符')).toBeTruthy();
    expect(sent(core!, 'sms_send_code')).toHaveLength(0);
  });

  it('answers Enter in the code field without the agreement with the agreement message', async () => {
    await open({ sms_login_and_bind: { value: { account_type: 'home' } } });
    type('手机号', '13800138000');
    type('图片验证码', 'ab12');
    type('短信验证码', '123456');
    fireEvent.keyDown(screen.getByLabelText('短信验证码'), { key: 'Enter' });
    await settle();
    expect(screen.getByText('请先阅读并同意《用户协议》和《隐私政策》')).toBeTruthy();
    expect(sent(core!, 'sms_login_and_bind')).toHaveLength(0);
    expect(where()).toBe('/login');
  });

  it('sends the code, counts down 60 s and shows a send failure as it comes', async () => {
    vi.useFakeTimers();
    core = scriptedCore({ fetch_captcha: captcha, sms_send_code: { value: null } });
    renderAt('/login', <Login />);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    type('手机号', ' 13800138000');
    type('图片验证码', 'ab12');
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(button('获取验证码'));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(sent(core, 'sms_send_code')[0].args).toEqual({
      phone: '13800138000',
      captchaId: 'cap-1',
      captchaCode: 'ab12',
    });
    expect(screen.getByText('验证码已发送，请注意查收短信')).toBeTruthy();
    expect(button('60s 后重发')).toBeTruthy();
    await act(async () => vi.advanceTimersByTimeAsync(59_000));
    expect(button('1s 后重发')).toBeTruthy();
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(button('获取验证码')).toBeTruthy();
  });

  it('shows a failed send as its text', async () => {
    await open({ sms_send_code: { error: '图形验证码错误' } });
    await fillAndAgree();
    fireEvent.click(button('获取验证码'));
    await settle();
    expect(screen.getByText('图形验证码错误')).toBeTruthy();
  });

  it('logs in, applies the brand and goes home without an invite code', async () => {
    await open({ sms_login_and_bind: { value: { account_id: 'a', device_id: 'd', account_type: 'business' } } });
    fireEvent.click(screen.getByRole('radio', { name: /ZorvanBusiness/ }));
    await fillAndAgree();
    fireEvent.keyDown(screen.getByLabelText('短信验证码'), { key: 'Enter' });
    await settle();
    expect(sent(core!, 'sms_login_and_bind')[0].args).toEqual({
      phone: '13800138000',
      code: '123456',
      accountType: 'business',
    });
    expect(document.documentElement.getAttribute('data-brand')).toBe('business');
    expect(sent(core!, 'bind_referral_code')).toHaveLength(0);
    expect(where()).toBe('/');
    expect(JSON.stringify({ ...window.localStorage })).not.toMatch(/13800138000|123456/);
  });

  it('binds an invite code and goes home 1200 ms later', async () => {
    vi.useFakeTimers();
    core = scriptedCore({
      fetch_captcha: captcha,
      sms_login_and_bind: { value: { account_type: 'home' } },
      bind_referral_code: { value: null },
    });
    renderAt('/login', <Login />);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    await fillAndAgree();
    type('邀请码', ' ab12 ');
    fireEvent.click(button('登录 / 注册'));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(sent(core, 'bind_referral_code')[0].args).toEqual({ inviteCode: 'AB12' });
    expect(screen.getByText('已绑定邀请人，你首订时邀请人会获得额度奖励')).toBeTruthy();
    expect(where()).toBe('/login');
    await act(async () => vi.advanceTimersByTimeAsync(1200));
    expect(where()).toBe('/');
  });

  it('goes home at once without a message when the invite code fails', async () => {
    await open({
      sms_login_and_bind: { value: { account_type: 'home' } },
      bind_referral_code: { error: '邀请码不存在' },
    });
    await fillAndAgree();
    type('邀请码', 'ZZ');
    fireEvent.click(button('登录 / 注册'));
    await settle();
    expect(where()).toBe('/');
    expect(screen.queryByText('邀请码不存在')).toBeNull();
  });

  it('goes to the binding conflict without showing its text, and shows any other failure', async () => {
    await open({ sms_login_and_bind: { error: 'bind failed: DEVICE_BOUND_CONFLICT' } });
    await fillAndAgree();
    fireEvent.click(button('登录 / 注册'));
    await settle();
    expect(where()).toBe('/bound-conflict');
    expect(screen.queryByText(/DEVICE_BOUND_CONFLICT/)).toBeNull();
    cleanup();
    core?.stop();

    await open({ sms_login_and_bind: { error: '验证码错误' } });
    await fillAndAgree();
    fireEvent.click(button('登录 / 注册'));
    await settle();
    expect(screen.getByText('验证码错误')).toBeTruthy();
    expect(where()).toBe('/login');
  });

  it('shows the legal text as text and ticks the box on "我已阅读"', async () => {
    const fetchMock = vi.fn().mockResolvedValue({
      ok: true,
      json: async () => ({
        title: '用户协议 2026',
        updated: '2026-01-01',
        sections: [{ title: '第一条', body: '<img src=x onerror=alert(1)>\n第二段' }],
      }),
    });
    vi.stubGlobal('fetch', fetchMock);
    await open();
    fireEvent.click(screen.getByText('《用户协议》'));
    expect(screen.getByText('内容加载中…')).toBeTruthy();
    await settle();
    expect(String(fetchMock.mock.calls[0][0])).toMatch(/\/api\/v1\/legal\/terms$/);
    expect(screen.getByText('用户协议 2026')).toBeTruthy();
    expect(screen.getByText('更新日期：2026-01-01')).toBeTruthy();
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('img[onerror]')).toBeNull();
    fireEvent.click(button('我已阅读'));
    expect((screen.getByRole('checkbox') as HTMLInputElement).checked).toBe(true);
    vi.unstubAllGlobals();
  });

  it('offers a retry when the legal text fails, and Escape closes without ticking', async () => {
    const fetchMock = vi
      .fn()
      .mockResolvedValueOnce({ ok: false, status: 500, json: async () => ({}) })
      .mockResolvedValueOnce({ ok: true, json: async () => ({ sections: [] }) });
    vi.stubGlobal('fetch', fetchMock);
    await open();
    fireEvent.click(screen.getByText('《隐私政策》'));
    await settle();
    expect(screen.getByText('内容加载失败，请检查网络后重试')).toBeTruthy();
    fireEvent.click(button('重试'));
    await settle();
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('heading', { name: '隐私政策' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect((screen.getByRole('checkbox') as HTMLInputElement).checked).toBe(false);
    vi.unstubAllGlobals();
  });
});
