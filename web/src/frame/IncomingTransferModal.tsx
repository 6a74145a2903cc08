// The offer of a transfer another device of the account sends to this one, shown over every page but the
// transfer page (which shows the offer itself); and why a receive started there failed, when it fails
// while the user is elsewhere.
import { useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { invoke } from '../bridge';
import { errorText } from '../shared/errors';
import {
  failedReceive,
  INCOMING_STORAGE_KEY,
  type FailedReceive,
  type IncomingTransfer,
  type TransferProgress,
} from '../pages/linkage/linkage';
import useCoreEvent from '../shared/useCoreEvent';

export default function IncomingTransferModal() {
  const [offer, setOffer] = useState<IncomingTransfer | null>(null);
  const [offerError, setOfferError] = useState('');  // why its last receive failed
  const [busy, setBusy] = useState(false);
  // A receive that failed where another folder could not help: told, not offered again.
  const [failure, setFailure] = useState<FailedReceive | null>(null);
  // A computer the family manages has no account: refusing a transfer is the family's, from their own device.
  // The dialog shows once this is known, so that its buttons do not move when the answer comes.
  const [managed, setManaged] = useState<boolean | null>(null);
  const location = useLocation();
  const navigate = useNavigate();
  const path = useRef(location.pathname);
  path.current = location.pathname;

  const show = (incoming: IncomingTransfer, error = '') => {
    setOffer(incoming);
    setOfferError(error);
    invoke<{ logged_in?: boolean; managed?: boolean }>('get_login_state').then(
      (state) => setManaged(state?.logged_in === true && state.managed === true),
      () => setManaged(false),
    );
  };

  useCoreEvent<IncomingTransfer>('incoming-transfer', (payload) => {
    if (path.current.startsWith('/transfer')) return;
    if (payload && typeof payload === 'object' && typeof payload.task_id === 'string') show(payload);
  });
  // A receive the transfer page started that fails while the user is on another page is offered here again
  // where another folder could help, and otherwise told.
  useCoreEvent<TransferProgress>('transfer-progress', (payload) => {
    if (path.current.startsWith('/transfer')) return;
    const failed = failedReceive(payload);
    if (failed?.offerAgain) show(failed.offer, failed.error);
    else if (failed) setFailure(failed);
  });

  if (failure && (!offer || managed === null)) {
    return (
      <div className="modal-backdrop">
        <div className="modal incoming-transfer" role="dialog">
          <h2>📥 文件没有收下</h2>
          <p>
            {'「'}
            <strong>{failure.offer.root_label}</strong>
            {'」接收未成功：'}
            {failure.error}
          </p>
          <div className="modal-actions">
            <button type="button" className="primary" onClick={() => setFailure(null)}>
              知道了
            </button>
          </div>
        </div>
      </div>
    );
  }
  if (!offer || managed === null) return null;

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
        {offerError && <p className="error">上次接收未成功：{offerError}</p>}
        <p className="muted">{managed ? '确认来源无误再接收；不想收请点忽略。' : '确认来源无误再接收；不想收请点拒绝。'}</p>
        <div className="modal-actions">
          <button type="button" onClick={() => setOffer(null)}>
            忽略
          </button>
          {!managed && (
            <button type="button" disabled={busy} onClick={() => void reject()}>
              {busy ? '拒绝中…' : '拒绝'}
            </button>
          )}
          <button type="button" className="primary" onClick={accept}>
            接收
          </button>
        </div>
      </div>
    </div>
  );
}
