// One device's location and its remote ring, shared by the location page and the device page.
import { useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { open_external } from '../../shared/external';
import { localDateTime, localMinute } from '../../shared/datetime';
import { mentionsAny, text } from './labels';
import styles from './account.module.css';

// The marker page of a public web map; a build setting (QUILLFEN_MAP_MARKER_URL).
declare const __QUILLFEN_MAP_MARKER_URL__: string;

export interface LocationEntry {
  device_id: string;
  entitled?: boolean;
  location?: {
    text?: string | null;
    source?: string | null;
    ip_masked?: string | null;
    updated_at?: string | null;
    lat?: number | null;
    lng?: number | null;
  } | null;
}

/** The map page with a marker at the given place. */
export function mapMarkerUrl(lng: number, lat: number, name: string | null | undefined): string {
  return `${__QUILLFEN_MAP_MARKER_URL__}?position=${lng},${lat}&name=${encodeURIComponent(name || '设备位置')}`;
}

const hasNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function LocationBody({
  deviceId,
  deviceName,
  entry,
  onDevicePage,
}: {
  deviceId: string;
  deviceName?: string | null;
  entry: LocationEntry;
  onDevicePage?: boolean;
}) {
  const navigate = useNavigate();
  const [ringing, setRinging] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<{ text: string; billing: boolean } | null>(null);
  const inFlight = useRef(false);
  const loc = entry.location;

  const ring = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRinging(true);
    setNote(null);
    setFailure(null);
    try {
      const answer = await invoke<{ note?: string | null }>('locate_device', { deviceId });
      setNote(text(answer?.note) || '呼叫指令已下发，设备下次心跳（≤60s）响铃并弹横幅');
    } catch (e) {
      const t = errorText(e);
      setFailure({ text: t || '呼叫失败，请稍后再试', billing: mentionsAny(t, ['402', '加购', '订阅']) });
    } finally {
      inFlight.current = false;
      setRinging(false);
    }
  };

  return (
    <div className={styles.locationBody}>
      {loc ? (
        <>
          <p>{text(loc.text) || '位置解析中（城市级）'}</p>
          <p className="muted">
            {loc.source === 'gps' ? '精准定位（设备 GPS）' : '粗略位置（按网络 IP，城市级）'}
            {loc.ip_masked ? ` · 网段 ${text(loc.ip_masked)}` : ''}
            {loc.updated_at
              ? ` · 更新于 ${onDevicePage ? localDateTime(loc.updated_at) : localMinute(loc.updated_at)}`
              : ''}
          </p>
          {!onDevicePage && hasNumber(loc.lat) && hasNumber(loc.lng) && (
            <a
              href="#"
              onClick={(event) => {
                event.preventDefault();
                open_external(mapMarkerUrl(loc.lng as number, loc.lat as number, deviceName));
              }}
            >
              在地图查看 ↗
            </a>
          )}
        </>
      ) : (
        <p className="muted">还没有位置记录——设备下次心跳（约 1 分钟内）后更新</p>
      )}
      <button type="button" disabled={ringing} onClick={() => void ring()}>
        {ringing ? '呼叫中…' : '📢 远程呼叫这台设备'}
      </button>
      {note !== null && <p className="ok">{note}</p>}
      {failure?.billing && (
        <div className={styles.notice}>
          <p>{failure.text}</p>
          <button type="button" onClick={() => void navigate('/account')}>
            了解家庭守护版
          </button>
        </div>
      )}
      {failure && !failure.billing && <p className="error">{failure.text}</p>}
    </div>
  );
}

/** What a device without location tracking offers instead. */
export function NotIncluded() {
  const navigate = useNavigate();
  return (
    <div>
      <p className="muted">
        「设备位置追踪」已并入家庭守护版权益，不再单独售卖。开通家庭守护版后， 可以在这里看这台设备的粗略位置，找不到时还能远程呼叫它响铃；存量订阅不受影响。
      </p>
      <button type="button" onClick={() => void navigate('/account')}>
        了解家庭守护版 →
      </button>
    </div>
  );
}
