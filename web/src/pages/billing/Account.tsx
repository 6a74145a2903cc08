// The account: membership and credit pool, top-up, subscription, purchases, ledger and account facts.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { invoke } from '../../bridge';
import { apply_brand, is_service_visible, normalize_account_type } from '../../shared/brand';
import { errorText } from '../../shared/errors';
import { open_external } from '../../shared/external';
import { format_discount } from '../../shared/format';
import HelpDot from '../../shared/HelpDot';
import { Badge, Card, KV, Page, SectionTitle } from '../../shared/layout';
import { PORTAL_ORIGIN } from '../../shared/portal';
import {
  LEDGER_TYPES,
  PAYMENT_STATUSES,
  PERIODS,
  PURCHASE_STATUSES,
  SERVICES,
  TIERS,
  isNumber,
  label,
  ledgerTime,
  shortDate,
  shortId,
  trialRunning,
} from './labels';
import PayModal from './PayModal';
import SubscribePanel from './SubscribePanel';
import styles from './billing.module.css';

const PORTAL_HOME = `${PORTAL_ORIGIN}/portal/`;
const TOPUP_CHIPS = [30, 100, 200, 500];

type Loaded<T> = { value: T } | { error: string };

function settle<T>(promise: Promise<T>): Promise<Loaded<T>> {
  return promise.then(
    (value) => ({ value }),
    (e: unknown) => ({ error: errorText(e) }),
  );
}

interface BillingOverview {
  spendable?: number;
  reward_balance?: number;
  tier_name?: string;
  discount?: number;
  cumulative_12m?: number;
  next_tier?: { name?: string; threshold?: number; gap?: number } | null;
}

interface MeOverview {
  phone?: string;
  device_count?: number;
  has_active_subscription?: boolean;
  active_subscription?: { tier?: string; expires_at?: string | null } | null;
  latest_payment?: { tier?: string | null; amount_cny?: number | null; status?: string | null } | null;
}

interface Purchase {
  id: string;
  service_key?: string;
  period?: string | null;
  status?: string;
  end_at?: string | null;
}

interface Trial {
  id: string;
  service_key?: string;
  status?: string | null;
  end_at?: string | null;
}

interface Subscription {
  subscription_id: string;
  tier?: string;
  price_cny?: number | null;
  started_at?: string | null;
  expires_at?: string | null;
  active?: boolean;
}

interface LedgerEntry {
  id: number;
  entry_type?: string;
  amount?: number;
  note?: string | null;
  created_at?: string | null;
}

interface LoginState {
  logged_in?: boolean;
  account_id?: string | null;
  device_id?: string | null;
}

interface Sections {
  deviceName: string;
  me: Loaded<MeOverview>;
  subscriptions: Loaded<{ subscriptions?: Subscription[] }>;
  purchases: Loaded<{ purchases?: Purchase[]; trials?: Trial[] }>;
  ledger: Loaded<{ items?: LedgerEntry[] }>;
  billing: Loaded<BillingOverview>;
}

function two(value: unknown): string {
  return (isNumber(value) ? value : 0).toFixed(2);
}

function Collapsible({ title, summary, children }: { title: string; summary: ReactNode; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <Card>
      <button type="button" className={styles.collapseHead} onClick={() => setOpen((o) => !o)}>
        <span className="section-title">{title}</span>
        <span className="muted">{summary}</span>
        <span>{open ? '▾' : '▸'}</span>
      </button>
      {open && children}
    </Card>
  );
}

function Membership({ billing }: { billing: Loaded<BillingOverview> }) {
  if ('error' in billing) {
    return (
      <Card>
        <SectionTitle>会员等级</SectionTitle>
        <p className="error">加载失败：{billing.error}</p>
      </Card>
    );
  }
  const b = billing.value ?? {};
  const next = b.next_tier;
  const discount = format_discount(b.discount);
  const threshold = next && isNumber(next.threshold) && next.threshold !== 0 ? next.threshold : 1;
  const percent = Math.min(100, Math.round(((isNumber(b.cumulative_12m) ? b.cumulative_12m : 0) / threshold) * 100));
  return (
    <Card brand>
      <div className={styles.memberHead}>
        <strong>当前 {b.tier_name || '免费'}</strong>
        {discount && <Badge tone="primary">{`${discount}计价`}</Badge>}
      </div>
      <div className={styles.figures}>
        <div className={styles.figure}>
          <span className="muted">可用额度</span>
          <strong>¥{two(b.spendable)}</strong>
        </div>
        <div className={styles.figure}>
          <span className="muted">其中奖励</span>
          <strong>¥{two(b.reward_balance)}</strong>
        </div>
        <div className={styles.figure}>
          <span className="muted">近 12 月累计</span>
          <strong>¥{two(b.cumulative_12m)}</strong>
        </div>
        {next ? (
          <div className={styles.figure}>
            <span className="muted">距下一档 {next.name}</span>
            <strong>¥{two(next.gap)}</strong>
            <span className="muted">还需累计 ¥{two(next.threshold)}</span>
          </div>
        ) : (
          <div className={styles.figure}>
            <span className="muted">当前档位</span>
            <strong>已最高</strong>
            <span className="muted">感谢支持</span>
          </div>
        )}
      </div>
      {next && (
        <>
          <div className={styles.progress}>
            <div className={styles.progressFill} style={{ width: `${percent}%` }} />
          </div>
          <p className="muted">
            近 12 个月累计实付 ¥{two(b.cumulative_12m)}， 再消费 ¥{two(next.gap)} 升级 {next.name}
          </p>
        </>
      )}
    </Card>
  );
}

function TopUp({ onArrived }: { onArrived: () => void }) {
  const [chip, setChip] = useState(100);
  const [custom, setCustom] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const [order, setOrder] = useState<{ amount: number; payUrl: string; baseline?: number } | null>(null);

  const start = async () => {
    setMessage('');
    const typed = custom.trim();
    const amount = typed ? Number(typed) : chip;
    if (!Number.isFinite(amount) || !(amount > 0)) {
      setMessage('请输入有效充值金额（元）');
      return;
    }
    setBusy(true);
    try {
      // The money may arrive before the dialog first looks at the balance: the balance it must rise from is
      // read before the order exists. Unknown when this read fails; the dialog then takes its own first look.
      const baseline = await invoke<{ spendable?: number }>('get_billing_overview').then(
        (overview) => (isNumber(overview?.spendable) ? overview.spendable : undefined),
        () => undefined,
      );
      const answer = await invoke<{ pay_url?: string; error?: string | null }>('create_topup', { amount });
      if (!answer?.pay_url) {
        setMessage(answer?.error ? `支付宝下单失败：${answer.error}` : '支付宝下单失败，请稍后重试');
        return;
      }
      // The core has opened this order's cashier; the dialog waits on the order and never creates a second one
      // for the same top-up.
      setOrder({ amount, payUrl: answer.pay_url, baseline });
    } catch (e) {
      setMessage(errorText(e) || '下单失败，请稍后重试');
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card>
      <div className={styles.cardHead}>
        <SectionTitle>额度池充值</SectionTitle>
        <HelpDot ctx="account_topup" tip="额度池是什么、怎么扣费？问问托维莫" />
      </div>
      <div className="chips">
        {TOPUP_CHIPS.map((value) => (
          <button
            type="button"
            key={value}
            className={!custom.trim() && chip === value ? 'chip chip-on' : 'chip'}
            onClick={() => {
              setChip(value);
              setCustom('');
            }}
          >
            ¥{value}
          </button>
        ))}
        <input
          className="field-input"
          type="number"
          min="0"
          aria-label="其他金额（元）"
          placeholder="其他金额（元）"
          value={custom}
          onChange={(event) => setCustom(event.target.value)}
        />
      </div>
      {message && <p className={message.includes('到账') ? 'ok' : 'warn'}>{message}</p>}
      <div className={styles.rowActions}>
        <button type="button" className="primary" disabled={busy} onClick={() => void start()}>
          {busy ? '下单中…' : '去充值（支付宝）'}
        </button>
        <button type="button" onClick={() => open_external(PORTAL_HOME)}>
          在 Portal 管理（浏览器打开）
        </button>
      </div>
      {order && (
        <PayModal
          title="额度充值"
          amount={order.amount}
          payUrl={order.payUrl}
          baseline={order.baseline}
          onSuccess={() => {
            setOrder(null);
            setMessage('充值到账，余额已更新');
            onArrived();
          }}
          onClose={() => setOrder(null)}
        />
      )}
    </Card>
  );
}

export default function Account() {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const [login, setLogin] = useState<LoginState | null>(null);
  const [accountType, setAccountType] = useState('home');
  const [sections, setSections] = useState<Sections | null>(null);
  const [services, setServices] = useState<{ key: string; name?: string; body?: string }[]>([]);
  // The account type and the pricing decide which services are listed above the page's buttons: the page is
  // drawn once they are in too, so that neither moves a button when it comes late.
  const [typeRead, setTypeRead] = useState(false);
  const [pricingRead, setPricingRead] = useState(false);
  const [panelOpen, setPanelOpen] = useState(params.get('section') === 'subscribe');
  const [attempt, setAttempt] = useState(0);
  const reload = useCallback(() => setAttempt((n) => n + 1), []);
  const asksForPanel = params.get('section') === 'subscribe';

  useEffect(() => {
    if (asksForPanel) setPanelOpen(true);
  }, [asksForPanel]);

  useEffect(() => {
    let live = true;
    // A reload keeps the sections on screen until the new answers replace them.
    void (async () => {
      const state = await invoke<LoginState>('get_login_state').catch(() => null);
      if (!live) return;
      if (!state?.logged_in) {
        void navigate('/login');
        return;
      }
      setLogin(state);
      invoke<string>('sync_account_type')
        .then(
          (type) => {
            if (!live) return;
            setAccountType(normalize_account_type(type));
            apply_brand(type);
          },
          () => undefined,
        )
        .finally(() => live && setTypeRead(true));
      invoke<{ services?: Record<string, { name?: string; body?: string }> }>('get_pricing')
        .then(
          (pricing) => {
            if (!live) return;
            const map = pricing?.services ?? {};
            setServices(Object.entries(map).map(([key, fields]) => ({ key, ...fields })));
          },
          () => live && setServices([]),
        )
        .finally(() => live && setPricingRead(true));
      const [deviceName, me, subscriptions, purchases, ledger, billing] = await Promise.all([
        invoke<string>('get_device_name').catch(() => ''),
        settle(invoke<MeOverview>('get_me_overview')),
        settle(invoke<{ subscriptions?: Subscription[] }>('get_me_subscriptions')),
        settle(invoke<{ purchases?: Purchase[]; trials?: Trial[] }>('get_billing_purchases')),
        settle(invoke<{ items?: LedgerEntry[] }>('get_billing_ledger', { size: 20 })),
        settle(invoke<BillingOverview>('get_billing_overview')),
      ]);
      if (!live) return;
      setSections({ deviceName: deviceName || '', me, subscriptions, purchases, ledger, billing });
    })();
    return () => {
      live = false;
    };
  }, [attempt, navigate]);

  if (sections === null || !typeRead || !pricingRead) {
    return (
      <Page title="我的账号">
        <div className="loading">正在加载账号信息...</div>
      </Page>
    );
  }

  const { me, subscriptions, purchases, ledger, billing } = sections;
  const copy = (text: string) => {
    void navigator.clipboard?.writeText(text).then(
      () => alert('已复制'),
      () => undefined,
    );
  };

  const meValue = 'value' in me ? (me.value ?? {}) : null;
  const purchaseList = 'value' in purchases ? (purchases.value?.purchases ?? []) : [];
  const trialList = 'value' in purchases ? (purchases.value?.trials ?? []) : [];
  const running =
    purchaseList.filter((p) => p.status === 'active').length + trialList.filter((t) => trialRunning(t)).length;
  const ledgerItems = 'value' in ledger ? (ledger.value?.items ?? []) : [];

  return (
    <Page back={{ text: '返回首页', onClick: () => void navigate('/') }} title="我的账号">
      <Membership billing={billing} />
      <TopUp onArrived={reload} />

      <Card>
        <div className={styles.cardHead}>
          <SectionTitle>当前订阅</SectionTitle>
          <HelpDot ctx="account_subscribe" tip="订阅怎么选、怎么续费？问问托维莫" />
        </div>
        {'error' in me ? (
          <>
            <p className="error">暂时拿不到订阅信息：{me.error}</p>
            <div className={styles.rowActions}>
              <button type="button" onClick={() => void navigate('/login')}>
                重新登录
              </button>
              <button type="button" onClick={reload}>
                重试
              </button>
            </div>
          </>
        ) : meValue?.has_active_subscription ? (
          <>
            <KV k="订阅状态" v={<span className="ok">生效中</span>} />
            <KV k="当前档位" v={label(TIERS, meValue.active_subscription?.tier)} />
            <KV k="有效期至" v={shortDate(meValue.active_subscription?.expires_at)} />
          </>
        ) : (
          <>
            <Badge>未订阅</Badge>
            <p className="muted">订阅后这台电脑即可享受维护服务，费用从额度池扣减。</p>
          </>
        )}
        {meValue?.latest_payment && (
          <KV
            k="最近账单"
            v={`${label(TIERS, meValue.latest_payment.tier)} ¥${
              isNumber(meValue.latest_payment.amount_cny) ? meValue.latest_payment.amount_cny : '—'
            } · ${label(PAYMENT_STATUSES, meValue.latest_payment.status)}`}
          />
        )}
        <div className={`${styles.rowActions} ${styles.actionsBelow}`}>
          <button type="button" onClick={() => setPanelOpen((o) => !o)}>
            {panelOpen ? '收起订阅购买' : '购买 / 续费订阅'}
          </button>
        </div>
        {panelOpen && (
          <SubscribePanel
            onChanged={() => {
              setPanelOpen(false);
              reload();
            }}
          />
        )}
      </Card>

      <Collapsible title="我的订阅" summary={`${running} / ${purchaseList.length + trialList.length} 生效中`}>
        {'error' in purchases ? (
          <p className="error">订阅信息加载失败：{purchases.error}</p>
        ) : purchaseList.length + trialList.length === 0 ? (
          <p className="muted">还没有已购服务 — 在下方订阅购买或额度池采购后会显示在这里。</p>
        ) : (
          <ul className={styles.plainList}>
            {purchaseList.map((p) => (
              <li key={`p-${p.id}`}>
                <strong>{label(SERVICES, p.service_key)}</strong> <span>{label(PERIODS, p.period)}</span>{' '}
                <span className="muted">{p.end_at ? `${shortDate(p.end_at)} 到期` : '长期有效'}</span>{' '}
                <span className={p.status === 'active' ? 'ok' : 'muted'}>{label(PURCHASE_STATUSES, p.status)}</span>
              </li>
            ))}
            {trialList.map((t) => (
              <li key={`t-${t.id}`}>
                <strong>{label(SERVICES, t.service_key)}</strong> <span>试用</span>{' '}
                <span className="muted">{shortDate(t.end_at)}</span>{' '}
                <span className={trialRunning(t) ? 'ok' : 'muted'}>{trialRunning(t) ? '试用中' : '试用已结束'}</span>
              </li>
            ))}
          </ul>
        )}
      </Collapsible>

      <Card>
        <SectionTitle>订阅记录</SectionTitle>
        {'error' in subscriptions ? (
          <p className="error">订阅列表加载失败：{subscriptions.error}</p>
        ) : (subscriptions.value?.subscriptions ?? []).length === 0 ? (
          <p className="muted">还没有订阅记录 — 首次订阅会显示在这里。</p>
        ) : (
          <ul className={styles.plainList}>
            {(subscriptions.value?.subscriptions ?? []).map((s) => (
              <li key={s.subscription_id}>
                <strong>{label(TIERS, s.tier)}</strong>
                {s.price_cny !== null && s.price_cny !== undefined && <span> ¥{s.price_cny}</span>}{' '}
                <span className="muted">
                  {shortDate(s.started_at)} 起 · 到期 {shortDate(s.expires_at)}
                </span>{' '}
                {s.active === true ? <Badge tone="ok">生效中</Badge> : <Badge>已过期</Badge>}
              </li>
            ))}
          </ul>
        )}
      </Card>

      <Collapsible title="我的账单" summary={`${ledgerItems.length} 条记录`}>
        {'error' in ledger ? (
          <p className="error">账单加载失败：{ledger.error}</p>
        ) : ledgerItems.length === 0 ? (
          <p className="muted">还没有账单 — 充值或采购后会显示在这里。</p>
        ) : (
          <ul className={styles.plainList}>
            {ledgerItems.map((entry) => {
              const amount = isNumber(entry.amount) ? entry.amount : 0;
              return (
                <li key={entry.id} className={styles.ledgerRow}>
                  <span>
                    <strong>{label(LEDGER_TYPES, entry.entry_type)}</strong>{' '}
                    <span className="muted">
                      {ledgerTime(entry.created_at)}
                      {entry.note ? ` · ${entry.note}` : ''}
                    </span>
                  </span>
                  <span className={amount >= 0 ? 'ok' : 'warn'}>{`${amount >= 0 ? '+' : ''}${amount.toFixed(2)}`}</span>
                </li>
              );
            })}
          </ul>
        )}
      </Collapsible>

      <Card>
        <SectionTitle>更多可开通服务</SectionTitle>
        <ul className={styles.plainList}>
          {services
            .filter((s) => is_service_visible(s, accountType))
            .map((s) => (
              <li key={s.key} className={styles.serviceLink} onClick={() => void navigate(`/service/${encodeURIComponent(s.key)}`)}>
                <span>{s.name || s.key}</span>
                <span className="primary">介绍 ›</span>
              </li>
            ))}
        </ul>
      </Card>

      <div className={`${styles.rowActions} ${styles.betweenCards}`}>
        <button type="button" onClick={() => void navigate('/devices')}>
          我的设备
        </button>
        <button type="button" onClick={() => void navigate('/referral')}>
          邀请好友
        </button>
        <button type="button" onClick={() => void navigate('/approvals')}>
          审批中心
        </button>
        <button type="button" onClick={() => void navigate('/refund')}>
          申请退款
        </button>
      </div>

      <Card>
        <SectionTitle>账号信息</SectionTitle>
        <KV k="账号类型" v={accountType === 'business' ? 'ZorvanBusiness 企业' : 'Quillfen 家庭'} />
        <KV k="手机号" v={meValue?.phone || '—'} />
        <KV
          k="账号 ID"
          v={
            <>
              {shortId(login?.account_id)}{' '}
              <button type="button" className={styles.linkBtn} onClick={() => copy(login?.account_id ?? '')}>
                复制
              </button>
            </>
          }
        />
        <KV
          k="设备 ID"
          v={
            <>
              {shortId(login?.device_id)}{' '}
              <button type="button" className={styles.linkBtn} onClick={() => copy(login?.device_id ?? '')}>
                复制
              </button>
            </>
          }
        />
        <KV k="名下设备数" v={`${isNumber(meValue?.device_count) ? meValue.device_count : 0} 台`} />
        <KV k="这台设备" v={sections.deviceName || '—'} />
      </Card>
    </Page>
  );
}
