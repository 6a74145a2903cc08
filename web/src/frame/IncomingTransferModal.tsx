// The offer of a transfer another device of the account sends to this one, shown over every page but the
// transfer page (which shows the offer itself).
import { useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { invoke } from '../bridge';
import { errorText } from '../shared/errors';
import { INCOMING_STORAGE_KEY, type IncomingTransfer } from '../pages/linkage/linkage';
import useCoreEvent from '../shared/useCoreEvent';

export default function IncomingTransferModal() {
  const [offer, setOffer] = useState<IncomingTransfer | null>(null);
  const [busy, setBusy] = useState(false);
  const location = useLocation();
  const navigate = useNavigate();
  const path = useRef(location.pathname);
  path.current = location.pathname;

  useCoreEvent<IncomingTransfer>('incoming-transfer', (payload) => {
    if (path.current.startsWith('/transfer')) return;
    if (payload && typeof payload === 'object' && typeof payload.task_id === 'string') setOffer(payload);
  });

  if (!offer) return null;

  const accept = () => {
    try {
      sessionStorage.setItem(INCOMING_STORAGE_KEY, JSON.stringify(offer));
    } catch {
      // The page then simply waits for the next announcement.
    }
    setOffer(null);
    void navigate('/transfer');
  };

  const reject = async () => {
    setBusy(true);
    try {
      await invoke('linkage_reject', { taskId: offer.task_id });
      setOffer(null);
    } catch (error) {
      window.alert(`拒绝失败：${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="modal-backdrop">
      <div className="modal incoming-transfer" role="dialog">
        <h2>📥 有人给你发来文件</h2>
        <p>
          <strong>{offer.source_device_name || '你的管理员'}</strong>
          {' 从电脑发给你「'}
          <strong>{offer.root_label}</strong>
          {'」'}
          {offer.file_count !== undefined && offer.file_count !== null && `（${offer.file_count} 个文件）`}
          {'，点这接收。'}
        </p>
        <p className="muted">确认来源无误再接收；不想收请点拒绝。</p>
        <div className="modal-actions">
          <button type="button" onClick={() => setOffer(null)}>
            忽略
          </button>
          <button type="button" disabled={busy} onClick={() => void reject()}>
            {busy ? '拒绝中…' : '拒绝'}
          </button>
          <button type="button" className="primary" onClick={accept}>
            接收
          </button>
        </div>
      </div>
    </div>
  );
}
