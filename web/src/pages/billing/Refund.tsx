// The seven-day refund of a purchase: the user picks one of the account's purchases, sees the three
// conditions checked as they change, and asks for the refund of that purchase.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Card, Page, SectionTitle } from '../../shared/layout';
import { isLoggedOut, LoginNeeded } from '../../shared/LoginNeeded';
import { PERIODS, SERVICES, isNumber, label, shortDate } from './labels';
import styles from './billing.module.css';

interface Purchase {
  id: string;
  service_key?: string;
  period?: string | null;
  status?: string;
  start_at?: string | null;
  paid_amount?: number | null;
}

interface Eligibility {
  eligible: boolean;
  reason: string;
}

/** The purchases a refund can name: not refunded already, with a known time of purchase. */
export function refundable(purchases: Purchase[]): (Purchase & { purchasedAt: number })[] {
  return purchases
    .filter((p) => p.status !== 'refunded' && typeof p.start_at === 'string' && p.start_at)
    .map((p) => ({ ...p, purchasedAt: Date.parse(p.start_at as string) / 1000 }))
    .filter((p) => Number.isFinite(p.purchasedAt));
}

/** Whether the purchase is a one-click reinstall that has already run (its service delivered). */
export function usedReinstall(purchase: Purchase): boolean {
  return purchase.service_key === 'pc_reinstall' && purchase.status === 'finished';
}

function Check({ ok, title, text }: { ok: boolean; title: string; text: string }) {
  return (
    <div className={styles.checkRow}>
      <span className={ok ? 'ok' : 'error'}>{ok ? '✓' : '✗'}</span>
      <strong>{title}</strong>
      <span className="muted">{text}</span>
    </div>
  );
}

export default function Refund() {
  const navigate = useNavigate();
  const [hardwareId, setHardwareId] = useState('');
  const [purchases, setPurchases] = useState<(Purchase & { purchasedAt: number })[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [attempt, setAttempt] = useState(0);
  const [chosenId, setChosenId] = useState('');
  const [answer, setAnswer] = useState<Eligibility | null>(null);
  const [busy, setBusy] = useState(false);
  const [refundId, setRefundId] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    invoke<string>('get_hardware_id').then(
      (id) => live && setHardwareId(typeof id === 'string' ? id : ''),
      (e: unknown) => console.warn('[refund] hardware id failed:', errorText(e)),
    );
    setPurchases(null);
    setLoadError('');
    invoke<{ purchases?: Purchase[] }>('get_billing_purchases').then(
      (answer) => {
        if (!live) return;
        const list = refundable(Array.isArray(answer?.purchases) ? answer.purchases : []);
        setPurchases(list);
        setChosenId(list[0]?.id ?? '');
      },
      (e: unknown) => {
        if (!live) return;
        setPurchases([]);
        setLoadError(errorText(e) || '加载失败');
      },
    );
    return () => {
      live = false;
    };
  }, [attempt]);

  const chosen = purchases?.find((p) => p.id === chosenId);
  const reinstallUsed = chosen !== undefined && usedReinstall(chosen);

  useEffect(() => {
    if (!hardwareId || !chosen) {
      setAnswer(null);
      return;
    }
    let live = true;
    invoke<Eligibility>('check_refund_eligibility', {
      purchaseAt: Math.floor(chosen.purchasedAt),
      reinstallUsed,
    }).then(
      (next) => live && setAnswer(next),
      (e: unknown) => {
        console.warn('[refund] eligibility check failed:', errorText(e));
        if (live) setAnswer({ eligible: false, reason: errorText(e) });
      },
    );
    return () => {
      live = false;
    };
  }, [hardwareId, chosen, reinstallUsed]);

  const request = async () => {
    if (!chosen) return;
    setBusy(true);
    setError('');
    try {
      const id = await invoke<string>('request_refund', { hardwareId, paymentId: chosen.id, reason: 'within_7_days' });
      setRefundId(String(id));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const days = chosen ? Math.floor((Date.now() / 1000 - chosen.purchasedAt) / 86400) : 0;
  const lifetimeUsed = answer !== null && !answer.eligible && answer.reason.includes('终身仅可退款 1 次');

  let body;
  if (isLoggedOut(loadError)) {
    body = <LoginNeeded text={loadError} />;
  } else if (purchases === null) {
    body = <div className="loading">加载中…</div>;
  } else if (loadError) {
    // A list that could not be read is not an empty one.
    body = (
      <Card>
        <p className="error">{loadError}</p>
        <button type="button" onClick={() => setAttempt((n) => n + 1)}>
          重试
        </button>
      </Card>
    );
  } else if (purchases.length === 0) {
    body = (
      <Card>
        <p className="muted">没有可退款的购买记录</p>
      </Card>
    );
  } else {
    body = (
      <>
        {purchases.length > 1 && (
          <Card>
            <label className="form-field">
              <span>选择要退款的购买</span>
              <select className="field-input" value={chosenId} onChange={(event) => setChosenId(event.target.value)}>
                {purchases.map((p) => (
                  <option key={p.id} value={p.id}>
                    {`${label(SERVICES, p.service_key)} · ${label(PERIODS, p.period)} · ${shortDate(p.start_at)}${
                      isNumber(p.paid_amount) ? ` · ¥${p.paid_amount.toFixed(2)}` : ''
                    }`}
                  </option>
                ))}
              </select>
            </label>
          </Card>
        )}
        <Card>
          <SectionTitle>三条件实时校验</SectionTitle>
          <Check ok={days < 7} title="7 天内" text={`已订阅 ${days} 天 (≤ 7 天可退)`} />
          <Check ok={!reinstallUsed} title="未使用一键重装" text={reinstallUsed ? '已使用一键重装' : '未使用一键重装'} />
          <Check ok={!lifetimeUsed} title="同一电脑终身限 1 次" text="终身限 1 次, 不可重复" />
        </Card>
        {refundId ? (
          <Card>
            <p className="ok">✓ 退款已申请</p>
            <p>退款单号: {refundId} · 1-3 个工作日到账</p>
          </Card>
        ) : (
          <button
            type="button"
            className="primary"
            disabled={busy || !answer?.eligible}
            onClick={() => void request()}
          >
            {busy ? '正在处理...' : '申请退款 (1-3 个工作日到账)'}
          </button>
        )}
        {error && <p className="error">错误: {error}</p>}
        {/* The verdict comes after the checks' answer: below the button, so that it never moves it. */}
        {answer && (
          <Card>
            {answer.eligible ? (
              <p className="ok">✓ 符合退款条件</p>
            ) : (
              <p className="error">✗ {answer.reason || '不符合退款条件'}</p>
            )}
          </Card>
        )}
      </>
    );
  }

  return (
    <Page back={{ text: '返回账号', onClick: () => void navigate('/account') }} title="申请退款">
      {body}
    </Page>
  );
}
