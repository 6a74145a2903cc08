// Tells the user when a link meant for the browser could not be opened there (no opener on this system, or it
// failed); the core sends the address along when it is one the user may open by hand.
import { useState } from 'react';
import useCoreEvent from '../shared/useCoreEvent';

export default function OutsideLinkNotice() {
  const [failed, setFailed] = useState<{ url: string } | null>(null);
  useCoreEvent<unknown>('outside-link-failed', (payload) => setFailed({ url: typeof payload === 'string' ? payload : '' }));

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
