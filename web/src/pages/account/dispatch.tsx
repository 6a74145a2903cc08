// The dialog frame the device page's PC and server actions share: send once, then say it was queued, or why not.
import { useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { mentionsAny } from './labels';
import styles from './account.module.css';

/** Words of a failure that a subscription or the credit pool can mend. */
export const BILLING_WORDS = ['402', '余额', '订阅', '计费', '额度', '购买'];

export function ApprovalHint() {
  const navigate = useNavigate();
  return (
    <p>
      这个操作有一定风险，需要你去
      <a
        href="#"
        onClick={(e) => {
          e.preventDefault();
          void navigate('/approvals');
        }}
      >
        审批中心批准
      </a>
      后才会执行。
    </p>
  );
}

/** One dispatch at a time; its answer's `state`, or the failure's text. */
export function useDispatchSend() {
  const [sending, setSending] = useState(false);
  const [done, setDone] = useState<{ state?: unknown } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const inFlight = useRef(false);

  const send = async (command: string, args: Record<string, unknown>) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setSending(true);
    setFailure(null);
    try {
      const answer = await invoke<Record<string, unknown>>(command, args);
      setDone({ state: answer?.state });
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      inFlight.current = false;
      setSending(false);
    }
  };
  return { sending, done, failure, setFailure, send };
}

interface DialogProps {
  title: string;
  dispatch: ReturnType<typeof useDispatchSend>;
  doneText: string;
  /** The label of the way to the account page when a failure is about money. */
  billingLabel: (failure: string) => string;
  confirmLabel: string;
  sendingLabel: string;
  canConfirm: boolean;
  onConfirm: () => void;
  onClose: () => void;
  /** Shown in place of the form while its choices load. */
  loading?: ReactNode;
  children: ReactNode;
}

export function DispatchDialog(props: DialogProps) {
  const navigate = useNavigate();
  const { done, failure, sending } = props.dispatch;
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-label={props.title}>
        <h3>{props.title}</h3>
        {done ? (
          <>
            <p className="ok">{props.doneText}</p>
            {done.state === 'awaiting_approval' && <ApprovalHint />}
            <button type="button" onClick={props.onClose}>
              知道了
            </button>
          </>
        ) : props.loading ? (
          props.loading
        ) : (
          <>
            {props.children}
            {failure !== null && mentionsAny(failure, BILLING_WORDS) ? (
              <div className={styles.notice}>
                <p>{failure}</p>
                <button type="button" onClick={() => void navigate('/account')}>
                  {props.billingLabel(failure)}
                </button>
              </div>
            ) : (
              failure !== null && <p className="error">{failure}</p>
            )}
            <div className="modal-actions">
              <button type="button" disabled={!props.canConfirm || sending} onClick={props.onConfirm}>
                {sending ? props.sendingLabel : props.confirmLabel}
              </button>
              <button type="button" onClick={props.onClose}>
                取消
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
