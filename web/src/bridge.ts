// The only door from the page to the core. Everything crosses as window
// CustomEvents whose detail is a JSON string:
//   page -> core  "quillfen:invoke"  {"id": n, "cmd": "...", "args": {...}}
//   core -> page  "quillfen:reply"   {"id": n, "ok": true, "value": ...}
//                                    {"id": n, "ok": false, "error": "..."}
//   core -> page  "quillfen:push"    {"callback": n, "payload": ...}
import { isRecord } from './shared/values';

const INVOKE_EVENT = 'quillfen:invoke';
const REPLY_EVENT = 'quillfen:reply';
const PUSH_EVENT = 'quillfen:push';

type Callback = (payload: unknown) => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

const callbacks = new Map<number, Callback>();
const pending = new Map<number, Pending>();
let nextCallbackId = 1;
let nextInvokeId = 1;

function registerCallback(callback: Callback): number {
  const id = nextCallbackId++;
  callbacks.set(id, callback);
  return id;
}

function unregisterCallback(id: number): void {
  callbacks.delete(id);
}

function parseDetail(event: Event): Record<string, unknown> | undefined {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== 'string') return undefined;
  try {
    const parsed: unknown = JSON.parse(detail);
    return isRecord(parsed) ? parsed : undefined;
  } catch {
    return undefined;
  }
}

function onReply(event: Event): void {
  const msg = parseDetail(event);
  if (!msg || typeof msg.id !== 'number') return;
  const entry = pending.get(msg.id);
  if (!entry) return;
  pending.delete(msg.id);
  if (msg.ok === true) {
    entry.resolve(msg.value);
  } else {
    entry.reject(typeof msg.error === 'string' ? msg.error : String(msg.error ?? 'unknown error'));
  }
}

function onPush(event: Event): void {
  const msg = parseDetail(event);
  if (!msg || typeof msg.callback !== 'number') return;
  callbacks.get(msg.callback)?.(msg.payload);
}

window.addEventListener(REPLY_EVENT, onReply);
window.addEventListener(PUSH_EVENT, onPush);

/** A stream of messages from the core; pass it in invoke args. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = registerCallback((payload) => this.onmessage(payload as T));
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

/** Calls a core command; rejects with the core's error text (a string). */
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const id = nextInvokeId++;
  const detail = JSON.stringify({ id, cmd, args });
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    window.dispatchEvent(new CustomEvent(INVOKE_EVENT, { detail }));
  });
}

export interface CoreEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/** Subscribes to a core event; resolves with a function that ends the subscription. */
export async function listen<T>(
  event: string,
  handler: (e: CoreEvent<T>) => void,
): Promise<UnlistenFn> {
  const handlerId = registerCallback((payload) => handler(payload as CoreEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: handlerId,
    });
  } catch (error) {
    unregisterCallback(handlerId);
    throw error;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    unregisterCallback(handlerId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}
