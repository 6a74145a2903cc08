import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { invoke } from '../bridge';
import { flush, startFakeCore, type FakeCore } from './fakeCore';
import { testsStarted } from './waits';

// What became of work a test left behind: the message that stopped it, or word that it went on.
const outcome = (left: Promise<unknown>) =>
  left.then(
    () => 'it went on in the next test',
    (error: Error) => error.message,
  );

// The same for work that must have stopped before the test began: known once this turn's promises have run.
const outcomeByNow = (left: Promise<unknown>) =>
  Promise.race([outcome(left), flush().then(() => 'it is still going on in the next test')]);

async function settle() {
  for (let i = 0; i < 8; i++) await act(flush);
}

// A test that ends before its work is done leaves its page, its core, its waits and fake timers behind, or runs
// out of time inside act(), and goes on in the background. The tests after it start clean and render all the
// same, and the work left behind stops at its next wait or act(), even one it begins once the next test runs.
describe('a test that ends before its work is done', () => {
  let leftCore: FakeCore;
  let leftWait: Promise<void>;
  let leftLateWait: Promise<void>;
  let leftLateClick: Promise<void>;
  let letGo = () => {};
  let waitedFor = false;
  let leftLoop: Promise<void>;
  let loopWentOnAfterItsEnd = false;

  it('leaves a page, a core, waits and fake timers behind', () => {
    leftCore = startFakeCore((req, core) => core.resolve(req.id, 'from the test before'));
    render(<p>the page before</p>);
    leftWait = waitFor(() => {
      expect(waitedFor).toBe(true);
    });
    const later = new Promise<void>((resolve) => (letGo = resolve));
    leftLateWait = (async () => {
      await later;
      await waitFor(() => undefined);
    })();
    leftLateClick = (async () => {
      await later;
      fireEvent.click(screen.getByRole('button'));
    })();
    for (const left of [leftWait, leftLateWait, leftLateClick]) left.catch(() => undefined);
    vi.useFakeTimers();
    expect(screen.getByText('the page before')).toBeTruthy();
  });

  it.fails('runs out of time inside act()', { timeout: 50 }, async () => {
    const mine = testsStarted();
    leftLoop = (async () => {
      for (;;) {
        await act(flush);
        if (testsStarted() !== mine) loopWentOnAfterItsEnd = true;
      }
    })();
    leftLoop.catch(() => undefined);
    render(<p>the page of a test that ran out of time</p>);
    await leftLoop;
  });

  it('starts on an empty page with real timers, renders, and nothing left behind acts', async () => {
    expect(document.body.innerHTML).toBe('');
    expect(vi.isFakeTimers()).toBe(false);
    let clicks = 0;
    render(<button onClick={() => (clicks += 1)}>this test’s button</button>);
    await settle();
    expect(await outcomeByNow(leftLoop)).toBe('this act belongs to a test that has already ended');
    expect(loopWentOnAfterItsEnd).toBe(false);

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

    letGo();
    expect(await outcome(leftLateClick)).toBe('this act belongs to a test that has already ended');
    expect(clicks).toBe(0);
    expect(await outcome(leftLateWait)).toBe('this wait belongs to a test that has already ended');
    waitedFor = true;
    expect(await outcome(leftWait)).toBe('this wait belongs to a test that has already ended');
    await settle();
    expect(document.body.innerHTML).toBe('<div><button>this test’s button</button></div>');
  });

  it('renders in the test after that too', async () => {
    render(<p>the next page</p>);
    await settle();
    expect(document.body.innerHTML).toBe('<div><p>the next page</p></div>');
  });
});
