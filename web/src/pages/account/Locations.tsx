// Where each device is, for the devices whose plan includes location tracking; any of them can be made to ring.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Badge, Card, Empty, ErrorLine, Page } from '../../shared/layout';
import { isLoggedOut, LoginNeeded } from '../../shared/LoginNeeded';
import type { Device } from './DeviceList';
import { mentionsAny } from './labels';
import styles from './account.module.css';
import { LocationBody, NotIncluded, type LocationEntry } from './location';

export default function Locations() {
  const navigate = useNavigate();
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [entries, setEntries] = useState<Map<string, LocationEntry>>(new Map());
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setDevices(null);
    setError(null);
    void Promise.all([
      invoke<Device[]>('list_my_devices').then(
        (list) => ({ list: Array.isArray(list) ? list : [] }),
        (e: unknown) => ({ error: errorText(e) }),
      ),
      invoke<LocationEntry[]>('get_linkage_locations').then(
        (list) => (Array.isArray(list) ? list : []),
        () => [] as LocationEntry[],
      ),
    ]).then(([result, locations]) => {
      if (!live) return;
      setEntries(new Map(locations.map((entry) => [entry.device_id, entry])));
      if ('error' in result) setError(result.error);
      else setDevices(result.list);
    });
    return () => {
      live = false;
    };
  }, [attempt]);

  let body;
  // A computer nobody ever logged in to has no login that could have expired.
  if (error !== null && isLoggedOut(error)) {
    body = <LoginNeeded />;
  } else if (error !== null && mentionsAny(error, ['401', '登录', '凭证'])) {
    body = (
      <Card>
        <p>登录已过期，请重新登录后再查看设备位置。</p>
        <button type="button" onClick={() => void navigate('/login')}>
          去登录
        </button>
      </Card>
    );
  } else if (error !== null) {
    body = (
      <Card>
        <ErrorLine error={error || '加载失败，请稍后重试'} />
        <button type="button" onClick={() => setAttempt((n) => n + 1)}>
          重试
        </button>
      </Card>
    );
  } else if (devices === null) {
    body = <div className="loading">加载中…</div>;
  } else if (devices.length === 0) {
    body = <Empty text="还没有绑定的设备" />;
  } else {
    body = devices.map((d) => {
      const entry = entries.get(d.device_id);
      return (
        <Card key={d.device_id} className="location-card">
          <div className={styles.deviceHead}>
            <strong>{d.device_name || '未命名设备'}</strong>
            {d.os_info ? <span className="muted">{` · ${d.os_info}`}</span> : null}
            {entry && !entry.entitled && <Badge>未开通位置追踪</Badge>}
          </div>
          {entry?.entitled ? (
            <LocationBody deviceId={d.device_id} deviceName={d.device_name} entry={entry} />
          ) : (
            <NotIncluded />
          )}
        </Card>
      );
    });
  }

  return (
    <Page
      back={{ text: '返回首页', onClick: () => void navigate('/') }}
      title="📍 设备位置"
      subtitle="开通家庭守护版（含位置追踪权益）的设备会显示在这里：GPS 精准定位或网络城市级位置，找不到还能远程呼叫。"
    >
      {body}
    </Page>
  );
}
