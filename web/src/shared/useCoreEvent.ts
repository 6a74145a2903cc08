// A component's subscription to one event of the core, for as long as it is mounted.
import { useEffect, useRef } from 'react';
import { listen, type CoreEvent } from '../bridge';

/** Listens to `event` while mounted; the latest handler of the component is called. */
export default function useCoreEvent<T>(event: string, handler: (payload: T) => void, enabled = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    let stop: (() => Promise<void>) | undefined;
    listen<T>(event, (e: CoreEvent<T>) => {
      if (live) latest.current(e.payload);
    }).then(
      (unlisten) => {
        if (live) stop = unlisten;
        else void unlisten().catch(() => {});
      },
      (error: unknown) => console.warn(`[core-event] listen ${event} failed:`, error),
    );
    return () => {
      live = false;
      void stop?.().catch(() => {});
    };
  }, [event, enabled]);
}
