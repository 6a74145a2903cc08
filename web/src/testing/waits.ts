// What the web tests wait on and for how long, and which test the code waiting belongs to.
import { AsyncLocalStorage } from 'node:async_hooks';

/** How long a test waits at most for what the page does: far longer than that takes, however busy the machine. */
export const WAIT_CEILING_MS = 60_000;

let started = 0;

// The number of the test whose body is running, carried into everything the body starts, however late that runs.
const bodyOfTest = new AsyncLocalStorage<number>();

/** Counts the tests of this file as each starts, so that what a test began can tell when it has ended. */
export function startTest(): void {
  started += 1;
}

/** How many tests of this file have started: while a test runs, its own number. */
export function testsStarted(): number {
  return started;
}

/** Runs the body of the test that has just started, so that everything it does knows which test it belongs to. */
export function runAsCurrentTest<T>(body: () => T): T {
  return bodyOfTest.run(started, body);
}

/**
 * Stops code that belongs to a test that has ended: a test that ran out of time goes on in the background
 * while the next one runs, and must not click, render or wait in that test's page. Hooks belong to no test.
 */
export function stopIfTestEnded(what: 'wait' | 'act'): void {
  const mine = bodyOfTest.getStore();
  if (mine !== undefined && mine !== started) throw new Error(`this ${what} belongs to a test that has already ended`);
}
