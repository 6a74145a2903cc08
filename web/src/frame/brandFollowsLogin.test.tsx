// The colour scheme follows the login: leaving a business login or pairing brings back the home colours at once.
import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import type { ReactElement } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ManagedHome from '../pages/account/ManagedHome';
import BoundConflict from '../pages/identity/BoundConflict';
import Pairing from '../pages/identity/Pairing';
import { renderAt } from '../pages/identity/testRouter';
import Settings from '../pages/shell/Settings';
import { flush, scriptedCore, type Answer, type FakeCore } from '../testing/fakeCore';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.documentElement.removeAttribute('data-brand');
});

const brand = () => document.documentElement.getAttribute('data-brand');
const where = () => screen.getByTestId('where').textContent;
// A way back ("‹ …") is a link; everything else a button.
const click = async (name: string) => {
  fireEvent.click(await screen.findByRole(name.startsWith('‹ ') ? 'link' : 'button', { name }));
  for (let i = 0; i < 5; i++) await act(flush);
};

const settings: Record<string, Answer> = {
  get_hardware_id: { value: 'hw-1' },
  check_install_protocol: { value: true },
  get_login_state: { value: { logged_in: true, account_id: 'acc-1', managed: false } },
  get_device_name: { value: 'PC' },
  logout: { value: null },
  device_unbind: { value: null },
};

const managed: Record<string, Answer> = {
  get_login_state: { value: { logged_in: true, managed: true } },
  logout: { value: null },
};

describe('the colour scheme after the login changes', () => {
  it.each<[string, string, ReactElement, Record<string, Answer>, string[], string]>([
    ['logging out in the settings', '/settings', <Settings />, settings, ['退出登录'], '/work'],
    ['unbinding in the settings', '/settings', <Settings />, settings, ['解绑此电脑', '确认解绑'], '/work'],
    ['switching a managed computer to own use', '/managed', <ManagedHome />, managed, ['切换为自己用'], '/work'],
    ['going back to the login from a binding conflict', '/bound-conflict', <BoundConflict />, { logout: { value: null } }, ['‹ 返回登录'], '/login'],
  ])('%s', async (_name, path, page, answers, buttons, destination) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    document.documentElement.setAttribute('data-brand', 'business');
    core = scriptedCore(answers);
    renderAt(path, page);
    for (const name of buttons) await click(name);
    await waitFor(() => expect(where()).toBe(destination));
    expect(brand()).toBe('home');
  });

  it('an approved pairing', async () => {
    vi.useFakeTimers();
    document.documentElement.setAttribute('data-brand', 'business');
    core = scriptedCore({
      pair_create_session: { value: { pair_code: '482913', poll_token: 'tok-1', expires_in_sec: 600 } },
      pair_poll_status: { value: { status: 'approved' } },
    });
    renderAt('/pairing', <Pairing />);
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    expect(where()).toBe('/managed');
    expect(brand()).toBe('home');
  });
});
