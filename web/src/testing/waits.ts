// What the web tests wait on and for how long.

/** How long a test waits at most for what the page does: far longer than that takes, however busy the machine. */
export const WAIT_CEILING_MS = 60_000;

let started = 0;

/** Counts the tests of this file as each starts, so that what a test began can tell when it has ended. */
export function startTest(): void {
  started += 1;
}

/** How many tests of this file have started: while a test runs, its own number. */
export function testsStarted(): number {
  return started;
}
