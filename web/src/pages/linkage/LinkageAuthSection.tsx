// The three linkage switches of one device: this computer's own when no device id is given.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../../bridge';
import { Card, Switch } from '../../shared/layout';
import styles from './linkage.module.css';

type Key = 'location' | 'ring' | 'transfer';
type Settings = Partial<Record<Key, boolean>>;

const SWITCHES: { key: Key; label: string; note: string }[] = [
  { key: 'location', label: '位置追踪', note: '允许管理员查看这台设备的粗略位置（城市级）' },
  { key: 'ring', label: '远程呼叫', note: '允许管理员让这台设备响铃（找设备时用）' },
  { key: 'transfer', label: '互传接收', note: '允许其他设备向这台设备发起文件互传' },
];

/** `onRead` is told once the first answer is in (or has failed): a page can draw what follows the card then. */
export default function LinkageAuthSection({ deviceId, onRead }: { deviceId?: string | null; onRead?: () => void }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [changing, setChanging] = useState<Key | null>(null);
  const inFlight = useRef(false);

  useEffect(() => {
    let live = true;
    setSettings(null);
    invoke<Settings>('get_linkage_settings', { deviceId: deviceId ?? null })
      .then(
        (answer) => live && setSettings(answer && typeof answer === 'object' ? answer : {}),
        () => {},
      )
      .finally(() => live && onRead?.());
    return () => {
      live = false;
    };
  }, [deviceId]);

  if (!settings) return null;

  const toggle = async (key: Key) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setChanging(key);
    const change: Record<string, unknown> = { deviceId: deviceId ?? null, location: null, ring: null, transfer: null };
    change[key] = !(settings[key] === true);
    try {
      const answer = await invoke<Settings>('put_linkage_settings', change);
      if (answer && typeof answer === 'object') setSettings(answer);
    } catch {
      // The switch keeps its old position.
    } finally {
      inFlight.current = false;
      setChanging(null);
    }
  };

  return (
    <Card className="linkage-auth">
      <h3>🔗 联动授权</h3>
      <p className="muted">关掉后对应功能立即对这台设备停用；每次使用都会记在「工作动态」里</p>
      {SWITCHES.map(({ key, label, note }) => (
        <div key={key} className={styles.linkageSwitch} style={{ opacity: changing ? 0.5 : 1 }}>
          <div>
            <strong>{label}</strong>
            <p className="muted">{note}</p>
          </div>
          <Switch
            on={settings[key] === true}
            label={label}
            disabled={changing !== null}
            onClick={() => void toggle(key)}
          />
        </div>
      ))}
    </Card>
  );
}
