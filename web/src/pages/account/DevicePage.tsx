// One device: its data, a server's status, its location, the linkage switches, tasks, records and subscriptions.
import { useEffect, useState } from 'react';
import { useNavigate, useParams } from 'react-router';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Badge, Card, ErrorLine, KV, Page } from '../../shared/layout';
import LinkageAuthSection from '../linkage/LinkageAuthSection';
import { LoginExpired, type Device } from './DeviceList';
import { localDateTime } from '../../shared/datetime';
import { carrierIcon, carrierLabel, EXPIRED_WORDS, mentionsAny, relativeTime, shortId, statusLabel, text } from './labels';
import styles from './account.module.css';
import { LocationBody, NotIncluded, type LocationEntry } from './location';
import { PcActions } from './pcTasks';
import { Postmortems, TaskLog, Treatments } from './records';
import { ServerCard } from './server';

const TIERS: Record<string, string> = {
  monthly: '月度订阅',
  half_year: '半年度订阅',
  yearly: '年度订阅',
  lifetime: '终身订阅',
  trial: '试用',
};

export default function DevicePage() {
  const navigate = useNavigate();
  const { deviceId = '' } = useParams();
  const [device, setDevice] = useState<Device | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [taskReload, setTaskReload] = useState(0);
  const [read, setRead] = useState({ location: false, linkage: false });

  useEffect(() => {
    let live = true;
    setDevice(null);
    setError(null);
    setRead({ location: false, linkage: false });
    invoke<Device>('get_device_detail', { deviceId }).then(
      (d) => live && setDevice(d),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [deviceId, attempt]);

  let body;
  if (error !== null && mentionsAny(error, EXPIRED_WORDS)) {
    body = <LoginExpired body="查看设备详情需要账号登录态。请回到主页面用手机号 + 短信验证码重新登录。" />;
  } else if (error !== null) {
    body = (
      <Card>
        <ErrorLine error={error} />
        <button type="button" onClick={() => setAttempt((n) => n + 1)}>
          重试
        </button>
      </Card>
    );
  } else if (device === null) {
    body = <div className="loading">正在加载设备详情…</div>;
  } else {
    const carrier = device.carrier;
    const reloadTasks = () => setTaskReload((n) => n + 1);
    body = (
      <>
        <DeviceInfo device={device} />
        {carrier === 'pc' && <PcActions onClosed={reloadTasks} />}
        <Subscriptions deviceId={deviceId} subscriptions={device.subscriptions ?? []} />
        {(carrier === 'pc' || carrier === 'mobile') && <Postmortems deviceId={deviceId} />}
        <TaskLog deviceId={deviceId} reloadKey={taskReload} />
        {/* The cards that load their own answers sit below those drawn with the device, each drawn once the one
            above it has its answer, so that none moves a control when it comes late. */}
        <DeviceLocation deviceId={deviceId} onRead={() => setRead((r) => ({ ...r, location: true }))} />
        {read.location && (
          <LinkageAuthSection deviceId={deviceId} onRead={() => setRead((r) => ({ ...r, linkage: true }))} />
        )}
        {read.linkage && carrier === 'server' && <ServerCard deviceId={deviceId} onDispatched={reloadTasks} />}
        {read.linkage && (carrier === 'pc' || carrier === 'mobile') && <Treatments deviceId={deviceId} />}
      </>
    );
  }

  return (
    <Page back={{ text: '返回设备列表', onClick: () => void navigate('/devices') }} title={device ? device.device_name || undefined : undefined}>
      {body}
    </Page>
  );
}

function DeviceInfo({ device }: { device: Device }) {
  const rows: [string, unknown][] = [
    ['系统', device.os_info],
    ['绑定时间', device.bound_at && localDateTime(device.bound_at)],
    ['最近换机', device.last_rebind_at && localDateTime(device.last_rebind_at)],
    ['设备标识', device.fingerprint_masked],
  ];
  return (
    <Card>
      <h3>设备信息</h3>
      <div className={styles.deviceHead}>
        <span className="device-icon">{carrierIcon(device.carrier)}</span>
        <strong data-testid="device-name">{device.device_name || `${carrierLabel(device.carrier)}设备`}</strong>
        <Badge>{carrierLabel(device.carrier)}</Badge>
        <Badge tone={device.status === 'active' ? 'ok' : undefined}>{statusLabel(device.status)}</Badge>
      </div>
      <p className="muted">{`最近在线 ${relativeTime(device.last_seen_at)}`}</p>
      <KV k="类型" v={carrierLabel(device.carrier)} />
      {rows.map(([k, v]) => (v ? <KV key={k} k={k} v={text(v)} /> : null))}
      <KV k="设备 ID" v={shortId(device.device_id)} />
    </Card>
  );
}

function DeviceLocation({ deviceId, onRead }: { deviceId: string; onRead: () => void }) {
  const [entry, setEntry] = useState<LocationEntry | null>(null);
  useEffect(() => {
    let live = true;
    invoke<LocationEntry[]>('get_linkage_locations')
      .then(
        (list) => live && setEntry((Array.isArray(list) ? list : []).find((e) => e.device_id === deviceId) ?? null),
        () => live && setEntry(null),
      )
      .finally(() => live && onRead());
    return () => {
      live = false;
    };
  }, [deviceId]);
  if (!entry) return null;
  return (
    <Card>
      <h3>位置与远程呼叫</h3>
      {entry.entitled ? (
        <>
          <p className="muted">城市级位置；找不到设备时可以远程呼叫它响铃</p>
          <LocationBody deviceId={deviceId} entry={entry} onDevicePage />
        </>
      ) : (
        <>
          <p className="muted">这台设备还未开通位置追踪</p>
          <NotIncluded />
        </>
      )}
    </Card>
  );
}

function Subscriptions({ deviceId, subscriptions }: { deviceId: string; subscriptions: Record<string, unknown>[] }) {
  const navigate = useNavigate();
  return (
    <Card>
      <h3>这台设备上的订阅</h3>
      <p className="muted">订阅归属：账号级订单按账号归属；老订单按硬件指纹桥接到账号</p>
      {subscriptions.length === 0 ? (
        <>
          <p className="empty">还没有订阅——开通后 Kelpwise 才会为这台电脑执行完整服务。</p>
          <button type="button" onClick={() => void navigate(`/account?subscribeDeviceId=${encodeURIComponent(deviceId)}`)}>
            去订阅
          </button>
        </>
      ) : (
        subscriptions.map((s, i) => (
          <div key={text(s.subscription_id) || i} className="list-item" data-testid="device-subscription">
            <strong>{TIERS[text(s.tier)] ?? text(s.tier)}</strong>{' '}
            {typeof s.price_cny === 'number' && <span>{`¥${Math.round(s.price_cny)}`}</span>}{' '}
            <Badge tone={s.active ? 'ok' : undefined}>{s.active ? '生效中' : '已到期'}</Badge>{' '}
            <span className="muted">{`到期：${s.expires_at ? text(s.expires_at).slice(0, 10) : '永久有效'}`}</span>
          </div>
        ))
      )}
    </Card>
  );
}
