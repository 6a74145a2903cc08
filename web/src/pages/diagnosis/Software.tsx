// The software page: the programs installed through the package manager, the upgrades on offer, and an
// upgrade or uninstall of one program after the user confirms it.
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Badge, Card, Empty, Page } from '../../shared/layout';
import { useBackToWhereFrom } from '../../shared/back';
import styles from './machine.module.css';

export interface WingetStatus {
  supported: boolean;
  available: boolean;
  version: string | null;
}

export interface InstalledApp {
  id: string;
  name: string;
  version: string;
  publisher: string;
  suspicious: boolean;
}

export interface UpgradeItem {
  id: string;
  name: string;
  version: string;
  available: string;
}

export interface OpResult {
  ok: boolean;
  id: string;
  message: string;
}

type Tab = 'upgrades' | 'installed';
type Action = 'upgrade' | 'uninstall';

const SHOWN_AT_MOST = 200;
const UNSUPPORTED: WingetStatus = { supported: false, available: false, version: null };

const actionWord: Record<Action, string> = { upgrade: '升级', uninstall: '卸载' };
const actionText: Record<Action, string> = {
  upgrade: '将通过 winget 下载并安装最新版本，过程中该软件可能会被重启。',
  uninstall: '卸载后该软件及其数据将被移除。如有重要数据请先自行备份。',
};

/** The programs whose name, id or publisher holds the search text (trimmed, any letter case). */
export function matchingApps(apps: InstalledApp[], search: string): InstalledApp[] {
  const needle = search.trim().toLowerCase();
  if (needle === '') return apps;
  return apps.filter((app) =>
    [app.name, app.id, app.publisher].some((field) => field.toLowerCase().includes(needle)),
  );
}

export default function Software() {
  const back = useBackToWhereFrom();
  const [status, setStatus] = useState<WingetStatus | null>(null);
  const [tab, setTab] = useState<Tab>('upgrades');
  const [upgrades, setUpgrades] = useState<UpgradeItem[] | null>(null);
  const [installed, setInstalled] = useState<InstalledApp[] | null>(null);
  const [search, setSearch] = useState('');
  const [confirming, setConfirming] = useState<{ action: Action; id: string; name: string } | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  const loadUpgrades = async () => {
    setUpgrades(null);
    try {
      setUpgrades(await invoke<UpgradeItem[]>('winget_list_upgrades'));
    } catch {
      setUpgrades([]);
    }
  };

  const loadInstalled = async () => {
    setInstalled(null);
    try {
      setInstalled(await invoke<InstalledApp[]>('winget_list_installed'));
    } catch {
      setInstalled([]);
    }
  };

  useEffect(() => {
    void (async () => {
      let found: WingetStatus;
      try {
        found = await invoke<WingetStatus>('winget_status');
      } catch {
        found = UNSUPPORTED;
      }
      setStatus(found);
      if (found.supported && found.available) {
        void loadUpgrades();
        void loadInstalled();
      }
    })();
  }, []);

  const run = async (action: Action, id: string) => {
    setConfirming(null);
    setRunning(id);
    try {
      const result = await invoke<OpResult>(action === 'upgrade' ? 'winget_upgrade_one' : 'winget_uninstall_one', { id });
      setMessage(result.message);
      if (result.ok) void (action === 'upgrade' ? loadUpgrades() : loadInstalled());
    } catch (error) {
      setMessage(`操作失败：${errorText(error)}`);
    } finally {
      setRunning(null);
    }
  };

  if (status === null) {
    return (
      <Page back={back} title="软件管理">
        <p>⏳ 正在检测软件管理环境...</p>
      </Page>
    );
  }
  if (!status.supported) {
    return (
      <Page back={back} title="软件管理">
        <Card>
          <p>软件管理目前仅支持 Windows 设备</p>
          <p className="muted">macOS / Linux 设备的软件管理能力在后续版本提供。</p>
        </Card>
      </Page>
    );
  }
  if (!status.available) {
    return (
      <Page back={back} title="软件管理">
        <Card>
          <p>未检测到 Windows 应用安装器（winget）</p>
          <p className="muted">
            请在微软应用商店安装「应用安装器」（App Installer）后重启本应用；Windows 10 1809+ / Windows 11 均支持。
          </p>
        </Card>
      </Page>
    );
  }

  const busy = running !== null;
  const matches = installed === null ? [] : matchingApps(installed, search);
  const count = (list: unknown[] | null) => (list === null ? '' : `（${list.length}）`);

  return (
    <Page
      back={back}
      title="软件管理"
      subtitle={`基于 Windows 官方 winget（${status.version || '已就绪'}）。升级/卸载前都会再跟您确认一次。`}
    >
      <div className={styles.tabs} role="tablist">
        <button role="tab" aria-selected={tab === 'upgrades'} onClick={() => setTab('upgrades')}>
          {`可升级${count(upgrades)}`}
        </button>
        <button role="tab" aria-selected={tab === 'installed'} onClick={() => setTab('installed')}>
          {`已安装${count(installed)}`}
        </button>
      </div>
      {message !== null && (
        <p className="op-message" data-testid="op-message">
          {message}
        </p>
      )}

      {tab === 'upgrades' && (
        <Card>
          {upgrades === null && <p>⏳ 正在检查更新...</p>}
          {upgrades !== null && upgrades.length === 0 && <Empty text="✅ 所有软件都是最新版本" />}
          {upgrades?.map((item) => (
            <div key={item.id} className={`kv ${styles.softwareRow}`} data-testid="upgrade-row">
              <span className="kv-k">
                {item.name} <span className="muted">{`${item.version} → ${item.available}`}</span>
              </span>
              <button
                disabled={busy}
                onClick={() => setConfirming({ action: 'upgrade', id: item.id, name: item.name })}
              >
                {running === item.id ? '升级中...' : '升级'}
              </button>
            </div>
          ))}
        </Card>
      )}

      {tab === 'installed' && (
        <Card>
          <input
            type="search"
            placeholder="搜索软件名 / 发布者..."
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
          {installed === null && <p>⏳ 正在读取已安装软件...</p>}
          {installed !== null && matches.length === 0 && <Empty text={search.trim() !== '' ? '没有匹配的软件' : '暂无数据'} />}
          {matches.slice(0, SHOWN_AT_MOST).map((app) => (
            <div key={app.id} className={`kv ${styles.softwareRow}`} data-testid="installed-row">
              <span className="kv-k">
                {app.name} {app.suspicious && <Badge tone="error">风险软件</Badge>}
                {app.suspicious && ' '}
                <span className="muted">
                  {app.version}
                  {app.publisher !== '' && ` · ${app.publisher}`}
                </span>
              </span>
              <button
                className={app.suspicious ? styles.danger : undefined}
                disabled={busy}
                onClick={() => setConfirming({ action: 'uninstall', id: app.id, name: app.name })}
              >
                {running === app.id ? '卸载中...' : '卸载'}
              </button>
            </div>
          ))}
          {matches.length > SHOWN_AT_MOST && <p className="muted">仅显示前 200 条，请用搜索缩小范围</p>}
        </Card>
      )}

      {confirming && (
        <div className="modal-backdrop" onClick={() => setConfirming(null)}>
          <div className="modal" role="dialog" onClick={(event) => event.stopPropagation()}>
            <h2>{`确认${actionWord[confirming.action]}「${confirming.name}」？`}</h2>
            <p>{actionText[confirming.action]}</p>
            <div className="modal-actions">
              <button onClick={() => setConfirming(null)}>再想想</button>
              <button className="primary" disabled={busy} onClick={() => void run(confirming.action, confirming.id)}>
                {`确认${actionWord[confirming.action]}`}
              </button>
            </div>
          </div>
        </div>
      )}
    </Page>
  );
}
