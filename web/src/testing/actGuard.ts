// Every act() in the tests is React's own: a test's, and those inside render, fireEvent and cleanup. React
// keeps one count of the act() scopes open and nests each new one inside those still open. A test that ran
// out of time inside `await act(...)` goes on in the background; when its scope and the next test's close out
// of order, the count never comes back to nought and from then on nothing that test file renders reaches the
// page. So an act() of a test that has ended is refused, one that comes back after its test has ended stops
// that test there, and the next test starts only once every act() that was awaited has come back.
//
// This module must load before @testing-library/react, which takes React's act() as it loads.
import React from 'react';
import { stopIfTestEnded, WAIT_CEILING_MS } from './waits';

type Act = (callback: () => unknown) => PromiseLike<unknown>;

const reactAct = React.act as Act;
const awaited = new Set<Promise<unknown>>();

function guardedAct(callback: () => unknown): PromiseLike<unknown> {
  stopIfTestEnded('act');
  const scope = reactAct(callback);
  return {
    then(resolve, reject) {
      const closed = new Promise<unknown>((closes, fails) => scope.then(closes, fails));
      awaited.add(closed);
      const forget = () => void awaited.delete(closed);
      closed.then(forget, forget);
      return closed
        .then((value) => {
          stopIfTestEnded('act');
          return value;
        })
        .then(resolve, reject);
    },
  };
}

(React as unknown as { act: Act }).act = guardedAct;

/**
 * Waits until every act() that was awaited has come back, so that the next test's act() opens a scope of its
 * own. One that has not after the ceiling is named and forgotten: React renders nothing until it comes back.
 */
export async function actsComeBack(): Promise<void> {
  const open = [...awaited];
  if (open.length === 0) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const ceiling = new Promise<'still open'>((ends) => (timer = setTimeout(() => ends('still open'), WAIT_CEILING_MS)));
  const outcome = await Promise.race([Promise.allSettled(open), ceiling]);
  clearTimeout(timer);
  if (outcome === 'still open') {
    for (const each of open) awaited.delete(each);
    throw new Error(
      `an act() of the test before has not come back in ${WAIT_CEILING_MS / 1000} s: nothing renders until it does`,
    );
  }
}
