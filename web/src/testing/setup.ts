// First, so that React's act() is guarded before @testing-library/react takes it.
import './actGuard';
import { cleanup, configure, getConfig } from '@testing-library/react';
import { beforeEach, vi } from 'vitest';
import { getFn, setFn } from 'vitest/suite';
import { actsComeBack } from './actGuard';
import { stopEveryFakeCore } from './fakeCore';
import { runAsCurrentTest, startTest, stopIfTestEnded, WAIT_CEILING_MS } from './waits';

// `findBy…` and `waitFor` give up only when the page never does what they wait for: a lazily loaded page on
// a loaded machine can take many times what it takes on an idle one.
configure({ asyncUtilTimeout: WAIT_CEILING_MS });

// A test that ran out of time goes on in the background while the next one runs. Its waits end it as soon
// as they come back, whether they began before its end or after, rather than letting it click through or answer
// to the next test's page.
const inTestingLibrary = getConfig().asyncWrapper;
configure({
  asyncWrapper: async (wait) => {
    const result = await inTestingLibrary(wait);
    stopIfTestEnded('wait');
    return result;
  },
});

// Every test starts from an empty page, a silent window and real timers, with no act() of the test before still
// open, however that one ended; and what its body does knows which test it belongs to.
beforeEach(async ({ task }) => {
  startTest();
  const body = getFn(task);
  setFn(task, () => runAsCurrentTest(body));
  vi.useRealTimers();
  await actsComeBack();
  cleanup();
  stopEveryFakeCore();
});

// Times are shown in the user's zone; the tests fix one so their expected texts are the same on every machine.
process.env.TZ = 'Asia/Shanghai';

// jsdom lays nothing out and has no scrolling of elements into view; a page that asks for it gets a no-op,
// which a test can spy on. (Tests of plain files run without a document.)
if (typeof Element !== 'undefined') Element.prototype.scrollIntoView ??= () => {};
