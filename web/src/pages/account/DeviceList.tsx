// The account's devices, filterable by kind; a row opens the device's page.
import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { LoginNeeded } from '../../shared/LoginNeeded';
import { Badge, Card, Empty, ErrorLine, Page } from '../../shared/layout';
import { carrierIcon, carrierLabel, EXPIRED_WORDS, mentionsAny, relativeTime, shortId, statusLabel, text } from './labels';
import styles from './account.module.css';

export interface Device {
  device_id: string;
  carrier?: string;
  device_name?: string | null;
  os_info?: string | null;
  status?: string;
  last_seen_at?: string | null;
  bound_at?: string | null;
  last_rebind_at?: string | null;
  fingerprint_masked?: string | null;
  subscriptions?: Record<string, unknown>[];
}

const HOME_CHIPS = ['pc', 'mobile', 'tablet', 'tv'];
const BUSINESS_CHIPS = [...HOME_CHIPS, 'server', 'cashier'];

export function deviceName(device: Device): string {
  return device.device_name || `${carrierLabel(device.carrier)}设备`;
}

export function LoginExpired({ body }: { body: string }) {
  const navigate = useNavigate();
  return (
    <Card>
      <h3>账号凭证已过期</h3>
      <p className="muted">{body}</p>
      <button type="button" onClick={() => void navigate('/account')}>
        前往账号登录
      </button>
    </Card>
  );
}

export default function DeviceList() {
  const navigate = useNavigate();
  const [loggedIn, setLoggedIn] = useState<boolean | null>(null);
  const [business, setBusiness] = useState(false);
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    invoke<{ logged_in?: boolean }>('get_login_state').then(
      (state) => live && setLoggedIn(state?.logged_in === true),
      () => live && setLoggedIn(false),
    );
    invoke<string>('get_account_type').then(
      (type) => live && setBusiness(type === 'business'),
      () => {},
    );
    setError(null);
    invoke<Device[]>('list_my_devices').then(
      (list) => live && setDevices(Array.isArray(list) ? list : []),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [attempt]);

  const subtitle = business
    ? '绑在你账号下的所有设备（电脑 / 手机 / 平板 / 电视 / 服务器 / 收银机）'
    : '绑在你账号下的所有设备（电脑 / 手机 / 平板 / 电视）';
  const retry = useCallback(() => setAttempt((n) => n + 1), []);

  let body;
  if (loggedIn === false) {
    body = <LoginNeeded title="请先登录" text="查看名下的全部设备需要账号登录态。" />;
  } else if (error !== null && mentionsAny(error, EXPIRED_WORDS)) {
    body = <LoginExpired body="设备列表需要账号登录态。请回到主页面用手机号 + 短信验证码重新登录。" />;
  } else if (error !== null && devices === null) {
    body = (
      <Card>
        <ErrorLine error={error || '加载失败'} />
        <button type="button" onClick={retry}>
          重试
        </button>
      </Card>
    );
  } else if (devices === null) {
    body = <div className="loading">正在拉取设备列表…</div>;
  } else if (devices.length === 0) {
    body = (
      <Card>
        <h3>还没有设备</h3>
        <p className="muted">请在这台电脑用手机号登录，或在另一台设备上打开 Zorvan 客户端登录同一手机号后绑定到本账号。</p>
      </Card>
    );
  } else {
    const chips = business ? BUSINESS_CHIPS : HOME_CHIPS;
    const shown = filter ? devices.filter((d) => d.carrier === filter) : devices;
    body = (
      <>
        <div className="chips" role="group">
          <button type="button" className={filter === null ? 'chip chip-on' : 'chip'} onClick={() => setFilter(null)}>
            全部
          </button>
          {chips.map((c) => (
            <button key={c} type="button" className={filter === c ? 'chip chip-on' : 'chip'} onClick={() => setFilter(c)}>
              {`${carrierLabel(c)} ${devices.filter((d) => d.carrier === c).length}`}
            </button>
          ))}
        </div>
        {shown.map((d) => (
          <Card
            key={d.device_id}
            className={d.status === 'unbound' ? `${styles.deviceRow} ${styles.deviceDimmed}` : styles.deviceRow}
            onClick={() => void navigate(`/devices/${encodeURIComponent(d.device_id)}`)}
          >
            <div className={styles.deviceHead} data-testid="device-row">
              <span className="device-icon">{carrierIcon(d.carrier)}</span>
              <strong>{deviceName(d)}</strong>
              <Badge>{carrierLabel(d.carrier)}</Badge>
              <Badge tone={d.status === 'active' ? 'ok' : undefined}>{statusLabel(d.status)}</Badge>
            </div>
            <p className="muted">{`${carrierLabel(d.carrier)} · 最近在线 ${relativeTime(d.last_seen_at)}`}</p>
            <p className="muted">
              {`设备 ID：${shortId(d.device_id)}`}
              {d.fingerprint_masked ? ` · 指纹 ${text(d.fingerprint_masked)}` : ''}
            </p>
          </Card>
        ))}
        {shown.length === 0 && <Empty />}
      </>
    );
  }

  return (
    <Page back={{ text: '返回设置', onClick: () => void navigate('/settings') }} title="我的设备" subtitle={subtitle}>
      {body}
    </Page>
  );
}
