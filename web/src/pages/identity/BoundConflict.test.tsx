import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import BoundConflict from './BoundConflict';
import { renderAt } from './testRouter';
import { flush, scriptedCore, sent, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  document.documentElement.removeAttribute('data-brand');
});

async function settle() {
  for (let i = 0; i < 5; i++) await act(flush);
}

async function open(answers: Record<string, Answer>) {
  core = scriptedCore(answers);
  renderAt('/bound-conflict', <BoundConflict />);
  await settle();
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const where = () => screen.getByTestId('where').textContent;
/** The way back beside the page's title. */
const backLink = (name: string) => screen.getByRole('link', { name: `‹ ${name}` });

describe('Binding conflict page', () => {
  it('goes back to the login even when the logout fails', async () => {
    await open({ logout: { error: 'offline' } });
    expect(screen.getByText('无法登录到这台设备')).toBeTruthy();
    fireEvent.click(backLink('返回登录'));
    await settle();
    expect(sent(core!, 'logout')).toHaveLength(1);
    expect(where()).toBe('/login');
  });

  it('keeps "加载中…" when the captcha fails, and fetches again on a click', async () => {
    await open({ fetch_captcha: { error: 'net' } });
    fireEvent.click(button('我是机主，申请强制解绑'));
    await settle();
    expect(screen.getByText('机主身份验证（短信）')).toBeTruthy();
    expect(screen.getByTestId('captcha').textContent).toBe('加载中…');
    fireEvent.click(screen.getByTestId('captcha'));
    await settle();
    expect(sent(core!, 'fetch_captcha')).toHaveLength(2);
  });

  it('sends a code without asking for the agreement, then rebinds and goes home', async () => {
    vi.useFakeTimers();
    core = scriptedCore({
      fetch_captcha: { value: { captcha_id: 'c9', svg: '<svg/>' } },
      sms_send_code: { value: null },
      appeal_and_rebind: { value: { account_id: 'a', device_id: 'd', account_type: 'business' } },
    });
    renderAt('/bound-conflict', <BoundConflict />);
    fireEvent.click(button('我是机主，申请强制解绑'));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    type('机主手机号', '13900139000');
    expect(button('验证身份并强制解绑').disabled).toBe(true);
    fireEvent.click(button('获取验证码'));
    expect(screen.getByText('请先填写右边图片里的字符')).toBeTruthy();
    type('图片验证码', 'k2');
    fireEvent.click(button('获取验证码'));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(sent(core, 'sms_send_code')[0].args).toEqual({ phone: '13900139000', captchaId: 'c9', captchaCode: 'k2' });
    expect(screen.getByText('验证码已发送，请注意查收短信')).toBeTruthy();
    expect(button('60s').disabled).toBe(true);
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    expect(button('55s')).toBeTruthy();
    type('短信验证码', '8888');
    fireEvent.click(button('验证身份并强制解绑'));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(sent(core, 'appeal_and_rebind')[0].args).toEqual({ phone: '13900139000', code: '8888' });
    expect(document.documentElement.getAttribute('data-brand')).toBe('business');
    expect(where()).toBe('/');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('shows a repeated conflict as it is and stays', async () => {
    await open({
      fetch_captcha: { value: { captcha_id: 'c', svg: '<svg/>' } },
      appeal_and_rebind: { error: 'DEVICE_BOUND_CONFLICT' },
    });
    fireEvent.click(button('我是机主，申请强制解绑'));
    await settle();
    type('机主手机号', '13900139000');
    type('短信验证码', '123456');
    fireEvent.click(button('验证身份并强制解绑'));
    await settle();
    expect(screen.getByText('DEVICE_BOUND_CONFLICT')).toBeTruthy();
    expect(where()).toBe('/bound-conflict');
    fireEvent.click(backLink('返回'));
    expect(screen.getByText('无法登录到这台设备')).toBeTruthy();
  });
});
