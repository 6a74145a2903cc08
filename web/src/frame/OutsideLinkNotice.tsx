// Tells the user when a link meant for the browser could not be opened there (no opener on this system, or it
// failed); the core sends the address along when it is one the user may open by hand.
import { useEffect, useState } from 'react';
import { listen } from '../bridge';

export default function OutsideLinkNotice() {
  const [failed, setFailed] = useState<{ url: string } | null>(null);

  useEffect(() => {
    let unlisten: (() => Promise<void>) | undefined;
    let live = true;
    listen<unknown>('outside-link-failed', (event) => {
      setFailed({ url: typeof event.payload === 'string' ? event.payload : '' });
    }).then(
      (stop) => {
        if (live) unlisten = stop;
        else void stop().catch(() => {});
      },
      (error: unknown) => console.warn('[outside-link] listen failed:', error),
    );
    return () => {
      live = false;
      void unlisten?.().catch(() => {});
    };
  }, []);

  if (!failed) return null;
  return (
    <div className="outside-link-notice" role="alert">
      <p>没能在浏览器中打开这个链接。</p>
      {failed.url ? (
        <p>
          请复制地址，到浏览器里打开：<span className="outside-link-address">{failed.url}</span>
        </p>
      ) : null}
      <div className="modal-actions">
        <button type="button" onClick={() => setFailed(null)}>
          知道了
        </button>
      </div>
    </div>
  );
}
