// Buying or renewing the subscription of this computer, paid from the credit pool.
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import PayModal, { type PurchaseOutcome } from './PayModal';
import styles from './billing.module.css';

interface Tier {
  label?: string;
  price_cny?: number;
  days?: number;
}

interface Device {
  device_id: string;
  carrier?: string;
  device_name?: string | null;
}

const TIER_ORDER = ['monthly', 'half_year', 'yearly'];

export default function SubscribePanel({ onChanged }: { onChanged: () => void }) {
  const [tiers, setTiers] = useState<Record<string, Tier> | null>(null);
  const [tiersError, setTiersError] = useState('');
  const [thisDevice, setThisDevice] = useState('');
  const [pcs, setPcs] = useState<Device[]>([]);
  const [selected, setSelected] = useState('');
  const [tier, setTier] = useState('');
  const [paying, setPaying] = useState(false);
  // The tiers and the devices both size the panel: it is drawn once both are read, so that neither answer
  // moves a control drawn before it.
  const [devicesRead, setDevicesRead] = useState(false);

  useEffect(() => {
    let live = true;
    invoke<{ tiers?: Record<string, Tier> }>('get_subscription_tiers').then(
      (answer) => live && setTiers(answer?.tiers ?? {}),
      (e: unknown) => live && setTiersError(errorText(e)),
    );
    void Promise.all([
      invoke<{ device_id?: string | null }>('get_login_state').catch(() => null),
      invoke<Device[]>('list_my_devices').catch(() => [] as Device[]),
    ]).then(([login, devices]) => {
      if (!live) return;
      const own = login?.device_id ?? '';
      const list = (Array.isArray(devices) ? devices : []).filter((d) => d.carrier === 'pc');
      setThisDevice(own);
      setPcs(list);
      setSelected(list.some((d) => d.device_id === own) ? own : (list[0]?.device_id ?? ''));
      setDevicesRead(true);
    });
    return () => {
      live = false;
    };
  }, []);

  const onThisDevice = selected !== '' && selected === thisDevice;
  const chosen = tiers && tier ? tiers[tier] : undefined;
  const chosenLabel = chosen ? chosen.label || tier : '';

  if ((tiers === null && !tiersError) || !devicesRead) {
    return (
      <div className={styles.subscribePanel}>
        <p className="muted">价格加载中…</p>
      </div>
    );
  }

  return (
    <div className={styles.subscribePanel}>
      {tiersError && <p className="error">价格信息加载失败：{tiersError}</p>}
      <label className="form-field">
        <span>订阅绑定设备</span>
        <select className="field-input" value={selected} onChange={(event) => setSelected(event.target.value)}>
          {pcs.map((d) => (
            <option key={d.device_id} value={d.device_id}>
              {(d.device_name || `电脑 ${d.device_id.slice(0, 6)}`) + (d.device_id === thisDevice ? '（本机）' : '')}
            </option>
          ))}
        </select>
      </label>
      {selected !== '' && !onThisDevice && (
        <p className="warn">订阅须落实到具体设备；PC 客户端只能为本机下单，请到所选设备对应的客户端开通</p>
      )}
      {tiers && (
        <div className={styles.tierRow}>
          {TIER_ORDER.filter((key) => tiers[key]).map((key) => (
            <button
              type="button"
              key={key}
              className={key === tier ? `${styles.tier} ${styles.tierOn}` : styles.tier}
              onClick={() => setTier(key)}
            >
              <strong>{tiers[key].label || key}</strong>
              <span>¥{tiers[key].price_cny}</span>
              <span className="muted">{tiers[key].days} 天</span>
            </button>
          ))}
        </div>
      )}
      <button type="button" className="primary" disabled={!chosen || !onThisDevice} onClick={() => setPaying(true)}>
        {chosen ? `购买 ${chosenLabel} · ¥${chosen.price_cny}` : '先选择档位'}
      </button>
      <p className="muted">从额度池扣减，余额不足会引导充值；续费从当前最晚到期日顺延</p>
      {paying && chosen && (
        <PayModal
          title={`订阅 · ${chosenLabel}`}
          amount={chosen.price_cny}
          purchaseFn={() => invoke<PurchaseOutcome>('purchase_subscription', { tier })}
          onSuccess={() => {
            setPaying(false);
            onChanged();
          }}
          onClose={() => setPaying(false)}
        />
      )}
    </div>
  );
}
