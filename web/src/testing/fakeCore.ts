// A stand-in for the core's end of the wire, for tests only: it records every
// "quillfen:invoke" request and answers through "quillfen:reply" / "quillfen:push".

import { testsStarted } from './waits';

export interface CoreRequest {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeCore {
  /** Parsed requests, in the order the page sent them. */
  requests: CoreRequest[];
  /** Raw `detail` of each request, as it crossed the wire. */
  rawDetails: unknown[];
  resolve(id: number, value: unknown): void;
  reject(id: number, error: string): void;
  push(callback: number, payload: unknown): void;
  /** Dispatches an arbitrary detail, well-formed or not. */
  send(event: 'quillfen:reply' | 'quillfen:push', detail: unknown): void;
  stop(): void;
}

const listening = new Set<FakeCore>();

/** Stops every core still listening: a test that failed may not have stopped its own. */
export function stopEveryFakeCore(): void {
  for (const core of [...listening]) core.stop();
}

export function startFakeCore(onRequest?: (req: CoreRequest, core: FakeCore) => void): FakeCore {
  // A core answers only while the test that started it runs: one that ran out of time and goes on in the
  // background must not answer the next test's page.
  const startedIn = testsStarted();
  const send: FakeCore['send'] = (event, detail) => {
    if (testsStarted() !== startedIn) return;
    window.dispatchEvent(new CustomEvent(event, { detail }));
  };
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    core.rawDetails.push(detail);
    if (typeof detail !== 'string') return;
    const req = JSON.parse(detail) as CoreRequest;
    core.requests.push(req);
    onRequest?.(req, core);
  };
  const core: FakeCore = {
    requests: [],
    rawDetails: [],
    resolve: (id, value) => send('quillfen:reply', JSON.stringify({ id, ok: true, value })),
    reject: (id, error) => send('quillfen:reply', JSON.stringify({ id, ok: false, error })),
    push: (callback, payload) => send('quillfen:push', JSON.stringify({ callback, payload })),
    send,
    stop: () => {
      window.removeEventListener('quillfen:invoke', listener);
      listening.delete(core);
    },
  };
  window.addEventListener('quillfen:invoke', listener);
  listening.add(core);
  return core;
}

/** Lets queued promise reactions run. */
export function flush(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/** How the scripted core answers one command: a value, an error text, or no answer yet. */
export type Answer = { value: unknown } | { error: string } | 'pending';

/**
 * A fake core that answers each command from a table; commands missing from the table are rejected
 * with "no answer scripted for <cmd>", as a core without that command would.
 */
export function scriptedCore(answers: Record<string, Answer>): FakeCore {
  return startFakeCore((req, core) => {
    const answer = answers[req.cmd];
    if (answer === 'pending') return;
    if (answer === undefined) core.reject(req.id, `no answer scripted for ${req.cmd}`);
    else if ('error' in answer) core.reject(req.id, answer.error);
    else core.resolve(req.id, answer.value);
  });
}

/** The requests the page sent for one command. */
export function sent(core: FakeCore, cmd: string): CoreRequest[] {
  return core.requests.filter((r) => r.cmd === cmd);
}
