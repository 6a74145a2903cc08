import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Pairing from './Pairing';
import { renderAt } from './testRouter';
import { scriptedCore, sent, startFakeCore, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const session = (expires_in_sec: number) => ({ value: { pair_code: '482913', poll_token: 'tok-1', expires_in_sec } });
const tick = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));
const where = () => screen.getByTestId('where').textContent;

async function open(answers: Record<string, Answer>) {
  core = scriptedCore(answers);
  const view = renderAt('/pairing', <Pairing />);
  await tick(0);
  return view;
}

describe('Pairing page', () => {
  it('counts down from 01:30, turns to the warning colour at 00:59 and expires a second after 00:01', async () => {
    await open({ pair_create_session: session(90), pair_poll_status: { value: { status: 'pending' } } });
    expect(screen.getByTestId('pair-code').textContent).toBe('482913');
    const remaining = () => screen.getByTestId('pair-remaining');
    expect(remaining().textContent).toBe('01:30');
    expect(remaining().className).not.toContain('warn');
    await tick(30_000);
    expect(remaining().textContent).toBe('01:00');
    expect(remaining().className).not.toContain('warn');
    await tick(1000);
    expect(remaining().textContent).toBe('00:59');
    expect(remaining().className).toContain('warn');
    await tick(58_000);
    expect(remaining().textContent).toBe('00:01');
    await tick(1000);
    expect(screen.getByText('配对码已过期')).toBeTruthy();
    const polls = sent(core!, 'pair_poll_status').length;
    // Polls at 3 s … 87 s; the expiry at 90 s stops the poll timer before it fires again.
    expect(polls).toBe(29);
    expect(sent(core!, 'pair_poll_status')[0].args).toEqual({ pollToken: 'tok-1' });
    await tick(10_000);
    expect(sent(core!, 'pair_poll_status')).toHaveLength(polls);
  });

  it('uses 600 s when the service gives no expiry, and keeps waiting on other statuses', async () => {
    await open({ pair_create_session: session(0), pair_poll_status: { value: { status: 'pending' } } });
    expect(screen.getByTestId('pair-remaining').textContent).toBe('10:00');
    await tick(9000);
    expect(sent(core!, 'pair_poll_status')).toHaveLength(3);
    expect(screen.getByTestId('pair-code')).toBeTruthy();
  });

  it.each([
    ['approved', null, '/managed'],
    ['rejected', '主人已拒绝这次配对', '/pairing'],
    ['expired', '配对码已过期', '/pairing'],
  ])('a poll answering %s stops polling and shows the outcome', async (status, text, path) => {
    await open({ pair_create_session: session(600), pair_poll_status: { value: { status } } });
    await tick(3000);
    if (text) expect(screen.getByText(text)).toBeTruthy();
    expect(where()).toBe(path);
    await tick(9000);
    expect(sent(core!, 'pair_poll_status')).toHaveLength(1);
  });

  it('logs a failed poll and keeps polling', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await open({ pair_create_session: session(600), pair_poll_status: { error: 'timeout' } });
    await tick(6000);
    expect(sent(core!, 'pair_poll_status')).toHaveLength(2);
    expect(warn).toHaveBeenCalledWith('[pairing] poll failed:', 'timeout');
    expect(screen.getByTestId('pair-code')).toBeTruthy();
  });

  it('shows a poll refused because the login changed as its text and polls no more', async () => {
    const refusal = '配对期间本机的登录状态已改变（已有其他登录或已退出登录），本次配对未保存；如仍要配对，请重新获取配对码';
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await open({ pair_create_session: session(600), pair_poll_status: { error: refusal } });
    await tick(3000);
    expect(screen.getByText(refusal).className).toBe('error');
    expect(screen.queryByTestId('pair-code')).toBeNull();
    await tick(9000);
    expect(sent(core!, 'pair_poll_status')).toHaveLength(1);
  });

  it('shows a failed session as its text (or the fallback) and retries on "重试"', async () => {
    let failWith = '服务繁忙';
    core = startFakeCore((req, c) => {
      if (req.cmd === 'pair_create_session') {
        if (failWith !== 'ok') c.reject(req.id, failWith);
        else c.resolve(req.id, { pair_code: '111222', poll_token: 't', expires_in_sec: 60 });
      }
    });
    renderAt('/pairing', <Pairing />);
    await tick(0);
    expect(screen.getByText('服务繁忙')).toBeTruthy();
    failWith = '';
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    await tick(0);
    expect(screen.getByText('获取配对码失败')).toBeTruthy();
    failWith = 'ok';
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    await tick(0);
    expect(screen.getByTestId('pair-code').textContent).toBe('111222');
  });

  it('restarts after a rejection, and stops both timers when the page is left', async () => {
    let status = 'rejected';
    core = startFakeCore((req, c) => {
      if (req.cmd === 'pair_create_session') c.resolve(req.id, { pair_code: '1', poll_token: 't', expires_in_sec: 600 });
      if (req.cmd === 'pair_poll_status') c.resolve(req.id, { status });
    });
    const view = renderAt('/pairing', <Pairing />);
    await tick(3000);
    status = 'pending';
    fireEvent.click(screen.getByRole('button', { name: '重新获取配对码' }));
    await tick(0);
    expect(sent(core, 'pair_create_session')).toHaveLength(2);
    expect(screen.getByTestId('pair-remaining').textContent).toBe('10:00');
    view.unmount();
    const polls = sent(core, 'pair_poll_status').length;
    await tick(30_000);
    expect(sent(core, 'pair_poll_status')).toHaveLength(polls);
    expect(vi.getTimerCount()).toBe(0);
  });
});
