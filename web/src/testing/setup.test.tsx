import { render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { invoke } from '../bridge';
import { flush, startFakeCore, type FakeCore } from './fakeCore';

// A test that ran out of time leaves its page, its core and its waits behind, and goes on in the background;
// the next test starts clean all the same.
describe('a test that ends before its work is done', () => {
  let leftWait: Promise<void>;
  let leftCore: FakeCore;
  let waitedFor = false;

  it('leaves a page, a core and a wait behind', () => {
    leftCore = startFakeCore((req, core) => core.resolve(req.id, 'from the test before'));
    render(<p>the page before</p>);
    leftWait = waitFor(() => expect(waitedFor).toBe(true));
    leftWait.catch(() => undefined);
    expect(screen.getByText('the page before')).toBeTruthy();
  });

  it('starts on an empty page where neither the core nor the wait left behind acts', async () => {
    expect(document.body.innerHTML).toBe('');
    const core = startFakeCore();
    let answered: unknown = 'nothing yet';
    void invoke('get_login_state').then((value) => (answered = value));
    await flush();
    expect(leftCore.requests).toEqual([]);
    leftCore.resolve(core.requests[0].id, 'a late answer from the test before');
    await flush();
    expect(answered).toBe('nothing yet');
    core.resolve(core.requests[0].id, 'this test’s answer');
    await flush();
    expect(answered).toBe('this test’s answer');

    waitedFor = true;
    await expect(leftWait).rejects.toThrow('this wait belongs to a test that has already ended');
  });
});
