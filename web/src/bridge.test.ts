import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Channel, invoke, listen } from './bridge';
import { flush, startFakeCore, type FakeCore } from './testing/fakeCore';

let core: FakeCore;

beforeEach(() => {
  core = startFakeCore();
});

afterEach(async () => {
  // Settle whatever a test left open, so no call outlives its test.
  for (const req of core.requests) core.reject(req.id, 'test over');
  core.stop();
  await flush();
});

/** Starts a call whose outcome the test does not look at. */
function fire(cmd: string, args?: Record<string, unknown>) {
  invoke(cmd, args).catch(() => {});
}

function last() {
  const req = core.requests.at(-1);
  if (!req) throw new Error('no request reached the core');
  return req;
}

/** Tracks whether a promise has settled, without awaiting it. */
function track<T>(promise: Promise<T>) {
  const state: { settled: boolean; value?: T; error?: unknown } = { settled: false };
  promise.then(
    (value) => Object.assign(state, { settled: true, value }),
    (error: unknown) => Object.assign(state, { settled: true, error }),
  );
  return state;
}

describe('invoke', () => {
  it('sends one JSON string with id, cmd and default empty args', () => {
    fire('get_login_state');
    expect(core.rawDetails).toHaveLength(1);
    expect(typeof core.rawDetails[0]).toBe('string');
    const req = last();
    expect(req).toEqual({ id: req.id, cmd: 'get_login_state', args: {} });
    expect(Number.isInteger(req.id) && req.id > 0).toBe(true);
  });

  it('gives each call a new increasing id', () => {
    fire('a');
    fire('b', { x: 1 });
    fire('c');
    const [a, b, c] = core.requests;
    expect(b.id).toBeGreaterThan(a.id);
    expect(c.id).toBeGreaterThan(b.id);
    expect(b.args).toEqual({ x: 1 });
  });

  it.each([
    ['a string', '1.1.0'],
    ['an object', { user: 'ana', tags: ['x'], nested: { n: 2 } }],
    ['null', null],
    ['false', false],
    ['zero', 0],
    ['an array', [1, 'two', null]],
  ])('resolves with the value when it is %s', async (_label, value) => {
    const result = invoke('plugin:app|version');
    core.resolve(last().id, value);
    await expect(result).resolves.toEqual(value);
  });

  it('rejects with the error text itself, not an Error', async () => {
    const result = invoke('get_login_state');
    core.reject(last().id, 'not signed in');
    const error = await result.catch((e: unknown) => e);
    expect(error).toBe('not signed in');
  });

  it('matches concurrent replies to their calls by id, whatever the order', async () => {
    const first = invoke('one');
    const second = invoke('two');
    const third = invoke('three');
    const [r1, r2, r3] = core.requests;
    core.resolve(r3.id, 'three');
    core.reject(r1.id, 'one failed');
    core.resolve(r2.id, 'two');
    await expect(first).rejects.toBe('one failed');
    await expect(second).resolves.toBe('two');
    await expect(third).resolves.toBe('three');
  });

  it('takes a reply dispatched while the request is still being sent', async () => {
    core.stop();
    core = startFakeCore((req, c) => c.resolve(req.id, `echo:${req.cmd}`));
    await expect(invoke('ping')).resolves.toBe('echo:ping');
  });
});

describe('malformed traffic from the core', () => {
  it('ignores bad replies and still settles on the real one', async () => {
    const result = track(invoke('get_login_state'));
    const { id } = last();
    const junk: unknown[] = [
      { id, ok: true, value: 'not a string detail' },
      undefined,
      42,
      'not json {',
      'null',
      JSON.stringify([id, true, 'array']),
      JSON.stringify({ id: String(id), ok: true, value: 'string id' }),
      JSON.stringify({ id: id + 1000, ok: true, value: 'unknown id' }),
      JSON.stringify({ ok: true, value: 'no id' }),
    ];
    for (const detail of junk) core.send('quillfen:reply', detail);
    await flush();
    expect(result.settled).toBe(false);

    core.resolve(id, 'signed-in');
    await flush();
    expect(result).toEqual({ settled: true, value: 'signed-in' });
  });

  it('ignores a second reply to an id that has already been answered', async () => {
    const first = invoke('a');
    const { id } = last();
    core.resolve(id, 'first');
    core.reject(id, 'late duplicate');
    await expect(first).resolves.toBe('first');
  });

  it('ignores bad pushes and pushes to unknown callbacks', () => {
    const seen: unknown[] = [];
    const channel = new Channel<unknown>((m) => seen.push(m));
    core.send('quillfen:push', { callback: channel.id, payload: 'object detail' });
    core.send('quillfen:push', '{broken');
    core.send('quillfen:push', JSON.stringify({ callback: String(channel.id), payload: 'string id' }));
    core.push(channel.id + 1000, 'unknown callback');
    expect(seen).toEqual([]);
    core.push(channel.id, 'good');
    expect(seen).toEqual(['good']);
  });
});

describe('Channel', () => {
  it('crosses the wire as its marker and receives its messages in order', async () => {
    const seen: number[] = [];
    const progress = new Channel<number>();
    progress.onmessage = (n) => seen.push(n);
    const other = new Channel<number>(() => seen.push(-1));
    expect(other.id).not.toBe(progress.id);

    const done = invoke('download', { url: 'u', onProgress: progress });
    const req = last();
    expect(req.args).toEqual({ url: 'u', onProgress: `__CHANNEL__:${progress.id}` });

    for (const n of [1, 2, 3, 4, 5]) core.push(progress.id, n);
    core.resolve(req.id, null);
    await done;
    expect(seen).toEqual([1, 2, 3, 4, 5]);
  });

  it('delivers to whichever handler is set at the time of the message', () => {
    const seen: string[] = [];
    const channel = new Channel<string>((m) => seen.push(`a:${m}`));
    core.push(channel.id, '1');
    channel.onmessage = (m) => seen.push(`b:${m}`);
    core.push(channel.id, '2');
    expect(seen).toEqual(['a:1', 'b:2']);
  });
});

describe('listen', () => {
  it('subscribes, delivers events, and unlisten stops delivery', async () => {
    const seen: unknown[] = [];
    const pending = listen<{ n: number }>('sync-progress', (e) => seen.push(e));
    const sub = last();
    expect(sub.cmd).toBe('plugin:event|listen');
    expect(sub.args).toEqual({
      event: 'sync-progress',
      target: { kind: 'Any' },
      handler: expect.any(Number),
    });
    const handler = sub.args.handler as number;
    core.resolve(sub.id, 77);
    const unlisten = await pending;

    const event = { event: 'sync-progress', id: 77, payload: { n: 1 } };
    core.push(handler, event);
    expect(seen).toEqual([event]);

    const stopped = unlisten();
    const unsub = last();
    expect(unsub.cmd).toBe('plugin:event|unlisten');
    expect(unsub.args).toEqual({ event: 'sync-progress', eventId: 77 });
    core.push(handler, { event: 'sync-progress', id: 77, payload: { n: 2 } });
    core.resolve(unsub.id, null);
    await stopped;
    expect(seen).toEqual([event]);

    await unlisten();
    expect(core.requests.filter((r) => r.cmd === 'plugin:event|unlisten')).toHaveLength(1);
  });

  it('gives separate listeners separate handlers', async () => {
    const seen: string[] = [];
    const a = listen('x', () => seen.push('a'));
    const reqA = last();
    const b = listen('x', () => seen.push('b'));
    const reqB = last();
    expect(reqA.args.handler).not.toBe(reqB.args.handler);
    core.resolve(reqA.id, 1);
    core.resolve(reqB.id, 2);
    await Promise.all([a, b]);
    core.push(reqB.args.handler as number, { event: 'x', id: 2, payload: null });
    expect(seen).toEqual(['b']);
  });

  it('rethrows the core error and drops the handler when subscribing fails', async () => {
    const seen: unknown[] = [];
    const pending = listen('nope', (e) => seen.push(e));
    const sub = last();
    core.reject(sub.id, 'event not allowed');
    await expect(pending).rejects.toBe('event not allowed');
    core.push(sub.args.handler as number, { event: 'nope', id: 1, payload: 1 });
    expect(seen).toEqual([]);
  });
});
