import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { Suspense } from 'react';
import { HashRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { write_tovimo_mode } from '../shared/tovimoMode';
import { scriptedCore, sent, type Answer, type FakeCore } from '../testing/fakeCore';
import { AppRoutes } from './routes';

let core: FakeCore | undefined;

beforeEach(() => {
  window.localStorage.clear();
  window.location.hash = '';
});

afterEach(() => {
  cleanup();
  core?.stop();
  window.localStorage.clear();
});

const logins: Record<string, Answer> = {
  'self-used': { value: { logged_in: true, managed: false, account_id: 'acc-1' } },
  managed: { value: { logged_in: true, managed: true } },
  'logged out': { value: { logged_in: false } },
  unreadable: { error: 'core unavailable' },
};

function start(login: Answer, entry = '/') {
  window.location.hash = `#${entry}`;
  const entries = window.history.length;
  core = scriptedCore({ get_login_state: login, support_sessions: { value: { items: [] } } });
  render(
    <HashRouter>
      <Suspense fallback={<div className="loading">Loading...</div>}>
        <AppRoutes />
      </Suspense>
    </HashRouter>,
  );
  return entries;
}

describe('the start page and the assistant mode', () => {
  it.each([
    [true, 'self-used', '#/support'],
    [true, 'managed', '#/managed'],
    [true, 'logged out', '#/work'],
    [true, 'unreadable', '#/'],
    [false, 'self-used', '#/'],
    [false, 'managed', '#/managed'],
    [false, 'logged out', '#/work'],
  ] as const)('mode %s, login %s: ends on %s without a new history entry', async (mode, login, hash) => {
    write_tovimo_mode(mode);
    const entries = start(logins[login]);
    await waitFor(() => expect(window.location.hash).toBe(hash));
    if (hash === '#/support') expect(await screen.findByText('托维莫 · 智能助理')).toBeTruthy();
    if (hash === '#/') expect(await screen.findByText('🔍 重新体检')).toBeTruthy();
    expect(window.history.length).toBe(entries);
  });

  it('shows "Loading..." while the login is read, and the home page for "/?legacy=1"', async () => {
    write_tovimo_mode(true);
    start('pending');
    expect(screen.getByText('Loading...')).toBeTruthy();
    await waitFor(() => expect(sent(core!, 'get_login_state')).toHaveLength(1));
    cleanup();
    core!.stop();

    start(logins['self-used'], '/?legacy=1');
    expect(await screen.findByText('🔍 重新体检')).toBeTruthy();
    expect(window.location.hash).toBe('#/?legacy=1');
  });
});
