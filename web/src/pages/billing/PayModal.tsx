// The payment dialog: confirm an order paid from the credit pool, top the pool up through a payment
// link when it falls short, and wait for the money to arrive before finishing.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { open_external } from '../../shared/external';
import { format_discount } from '../../shared/format';
import { isNumber } from './labels';
import styles from './billing.module.css';

export interface PurchaseOutcome {
  ok: boolean;
  insufficient_balance: boolean;
  detail: string;
  data?: unknown;
}

interface Overview {
  spendable?: number;
  discount?: number;
  tier_name?: string;
}

export const POLL_MS = 5000;
export const MAX_TICKS = 120;
const TOPUP_CHIPS = [30, 50, 100, 200];

/** The amount offered for a top-up: enough to cover the order, rounded up to a chip when one reaches it. */
export function suggestedTopup(amount: number | undefined, spendable: number | null): number {
  if (isNumber(amount) && spendable !== null) {
    const need = Math.ceil(amount - spendable);
    if (need > 0) return TOPUP_CHIPS.find((chip) => chip >= need) ?? need;
  }
  return 50;
}


type Step = 'confirm' | 'topup' | 'waiting' | 'done' | 'error';

export default function PayModal({
  title,
  amount,
  purchaseFn,
  note,
  payUrl,
  baseline: balanceBefore,
  onSuccess,
  onClose,
}: {
  title: string;
  amount?: number;
  purchaseFn?: () => Promise<PurchaseOutcome>;
  note?: string;
  /** The payment link of a top-up order the caller already created: the dialog waits for that one. The core
   *  opened it in the browser when the order was made. */
  payUrl?: string;
  /** The balance the caller read before it created that order: the one its money must raise. */
  baseline?: number;
  onSuccess: (data: unknown) => void;
  onClose: () => void;
}) {
  const [step, setStep] = useState<Step>(purchaseFn ? 'confirm' : payUrl ? 'waiting' : 'topup');
  const [overview, setOverview] = useState<Overview | null>(null);
  // The first look at the balance has answered, or failed: only then is it known whether a discount row shows.
  const [overviewRead, setOverviewRead] = useState(false);
  const [busy, setBusy] = useState(false);
  const [warning, setWarning] = useState('');
  const [error, setError] = useState('');
  // A pure top-up opens on the amount the caller chose: its chip, or the free amount when no chip has it.
  const chosen = !purchaseFn && isNumber(amount) && amount > 0 ? amount : null;
  const [chip, setChip] = useState<number | null>(chosen !== null && TOPUP_CHIPS.includes(chosen) ? chosen : null);
  const [custom, setCustom] = useState(chosen !== null && !TOPUP_CHIPS.includes(chosen) ? String(chosen) : '');
  const [link, setLink] = useState(payUrl ?? '');
  const [timedOut, setTimedOut] = useState(false);
  const [checkError, setCheckError] = useState('');

  const live = useRef(true);
  const baseline = useRef<number | null>(balanceBefore ?? null);
  const ticks = useRef(0);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const arrived = useRef(false);

  const stopPolling = () => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  };

  const loadOverview = async () => {
    const next = await invoke<Overview>('get_billing_overview');
    if (!live.current) return;
    setOverview(next);
    if (baseline.current === null && isNumber(next?.spendable)) baseline.current = next.spendable;
  };

  useEffect(() => {
    live.current = true;
    loadOverview()
      .catch((e: unknown) => console.warn('[pay] billing overview failed:', errorText(e)))
      .finally(() => live.current && setOverviewRead(true));
    return () => {
      live.current = false;
      stopPolling();
    };
  }, []);

  const pay = async () => {
    if (!purchaseFn) return;
    setBusy(true);
    try {
      const outcome = await purchaseFn();
      if (!live.current) return;
      if (outcome?.ok) {
        setStep('done');
        onSuccess(outcome.data);
      } else if (outcome?.insufficient_balance) {
        setWarning(outcome.detail || '余额不足，请先充值');
        setStep('topup');
      } else {
        setError(outcome?.detail || '支付失败');
        setStep('error');
      }
    } catch (e) {
      if (!live.current) return;
      setError(errorText(e));
      setStep('error');
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const onArrived = () => {
    if (arrived.current) return;
    arrived.current = true;
    stopPolling();
    if (purchaseFn) {
      setStep('confirm');
      void pay();
    } else {
      setStep('done');
      onSuccess({ topped_up: true });
    }
  };

  // One look at the balance; true when the money is there.
  const check = async (): Promise<void> => {
    const next = await invoke<Overview>('get_billing_overview');
    if (!live.current || !isNumber(next?.spendable)) return;
    setOverview(next);
    if (baseline.current === null) baseline.current = next.spendable;
    else if (next.spendable > baseline.current + 0.000001) onArrived();
  };

  useEffect(() => {
    if (step !== 'waiting') return;
    ticks.current = 0;
    arrived.current = false;
    timer.current = setInterval(() => {
      ticks.current += 1;
      check().catch(() => undefined);
      if (ticks.current >= MAX_TICKS) {
        stopPolling();
        setTimedOut(true);
      }
    }, POLL_MS);
    return stopPolling;
  }, [step]);

  const spendable = isNumber(overview?.spendable) ? overview.spendable : null;
  const suggestion = suggestedTopup(amount, spendable);

  const topUp = async () => {
    const typed = custom.trim();
    const value = typed ? Number(typed) : (chip ?? suggestion);
    if (!Number.isFinite(value) || !(value > 0)) {
      setWarning('请输入有效充值金额');
      return;
    }
    setBusy(true);
    try {
      if (baseline.current === null) await loadOverview().catch(() => undefined);
      const order = await invoke<{ pay_url?: string; error?: string | null }>('create_topup', { amount: value });
      if (!live.current) return;
      if (!order?.pay_url) {
        setError(order?.error ? `支付宝下单失败：${order.error}` : '支付宝下单失败，请稍后重试');
        setStep('error');
        return;
      }
      // The core has opened the cashier already: the order's answer comes too late after the click for the
      // window to open it from here. The dialog keeps the link to open again or copy.
      setLink(order.pay_url);
      setTimedOut(false);
      setStep('waiting');
    } catch (e) {
      if (!live.current) return;
      setError(errorText(e));
      setStep('error');
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const refresh = () => {
    ticks.current = 0;
    setTimedOut(false);
    setCheckError('');
    check().catch((e: unknown) => live.current && setCheckError(errorText(e)));
  };

  const copyLink = () => {
    void navigator.clipboard?.writeText(link).then(
      () => alert('支付链接已复制'),
      () => undefined,
    );
  };

  let body;
  if (step === 'confirm') {
    const discount = format_discount(overview?.discount);
    body = (
      <>
        <div className="kv">
          <span className="kv-k">应付金额</span>
          <span className="kv-v">{isNumber(amount) ? `¥${amount.toFixed(2)}` : '以服务端计价为准'}</span>
        </div>
        <div className="kv">
          <span className="kv-k">额度池可用余额</span>
          <span className="kv-v">{spendable !== null ? `¥${spendable.toFixed(2)}` : '查询中…'}</span>
        </div>
        {/* The rest waits for the balance, so that a discount row coming late does not move the buttons. */}
        {overviewRead && (
          <>
            {discount && (
              <div className="kv">
                <span className="kv-k">会员折扣</span>
                <span className="kv-v">
                  {overview?.tier_name ? `${overview.tier_name} · ` : ''}
                  {discount}
                </span>
              </div>
            )}
            {note && <p className="muted">{note}</p>}
            <div className={`modal-actions ${styles.payActions}`}>
              <button type="button" onClick={onClose}>
                取消
              </button>
              <button type="button" className="primary" disabled={busy} onClick={() => void pay()}>
                {busy ? '支付中…' : '确认支付'}
              </button>
            </div>
          </>
        )}
      </>
    );
  } else if (step === 'topup') {
    const typed = custom.trim() !== '';
    body = (
      <>
        {warning && <p className="warn">{warning}</p>}
        <div className="chips">
          {TOPUP_CHIPS.map((value) => {
            const on = !typed && (chip ?? suggestion) === value;
            return (
              <button
                type="button"
                key={value}
                className={on ? 'chip chip-on' : 'chip'}
                onClick={() => {
                  setChip(value);
                  setCustom('');
                }}
              >
                ¥{value}
              </button>
            );
          })}
        </div>
        <input
          className="field-input"
          type="number"
          min="0"
          aria-label="充值金额（元）"
          placeholder={`其他金额（建议 ¥${suggestion}）`}
          value={custom}
          onChange={(event) => setCustom(event.target.value)}
        />
        <div className={`modal-actions ${styles.payActions}`}>
          <button type="button" onClick={onClose}>
            取消
          </button>
          <button type="button" className="primary" disabled={busy} onClick={() => void topUp()}>
            {busy ? '创建订单…' : '去充值'}
          </button>
        </div>
      </>
    );
  } else if (step === 'waiting') {
    body = (
      <>
        <h3>{timedOut ? '暂未检测到到账' : '等待支付到账…'}</h3>
        {checkError && <p className="error">{checkError}</p>}
        <div className={`modal-actions ${styles.payActions}`}>
          <button type="button" onClick={() => open_external(link)}>
            重新打开收银台
          </button>
          <button type="button" onClick={copyLink}>
            复制链接
          </button>
          <button type="button" onClick={refresh}>
            我已支付 · 刷新
          </button>
          <button type="button" onClick={onClose}>
            取消
          </button>
        </div>
      </>
    );
  } else if (step === 'done') {
    body = <p className="ok pay-done">✓ 支付成功</p>;
  } else {
    body = (
      <>
        <p className="error">{error || '操作失败'}</p>
        <div className={`modal-actions ${styles.payActions}`}>
          <button
            type="button"
            onClick={() => {
              setError('');
              setStep(purchaseFn ? 'confirm' : 'topup');
            }}
          >
            返回重试
          </button>
          <button type="button" onClick={onClose}>
            关闭
          </button>
        </div>
      </>
    );
  }

  return (
    <div className="modal-backdrop" data-testid="pay-overlay" onClick={onClose}>
      <div className={`modal ${styles.payModal}`} role="dialog" aria-label={title} onClick={(event) => event.stopPropagation()}>
        <h2>{title}</h2>
        {body}
      </div>
    </div>
  );
}
