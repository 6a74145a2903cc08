// The server status card of the device page and its dispatch dialog.
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Badge, Card } from '../../shared/layout';
import { DispatchDialog, useDispatchSend } from './dispatch';
import { asArray, isRecord, text } from './labels';
import styles from './account.module.css';

/** The first three numbers of a version, a leading "v" dropped and a missing part counted as 0. */
export function versionParts(version: unknown): number[] {
  const parts = text(version).replace(/^v/, '').split('.');
  return [0, 1, 2].map((i) => {
    const n = parseInt(parts[i] ?? '', 10);
    return Number.isFinite(n) ? n : 0;
  });
}

export function isNewer(release: unknown, current: unknown): boolean {
  const a = versionParts(release);
  const b = versionParts(current);
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] > b[i];
  return false;
}

type Action = 'deploy' | 'checkup' | 'audit';

const ACTIONS: Record<
  Action,
  { title: string; admits: (name: string) => boolean; hint: string; button: string; done: string; none: string }
> = {
  deploy: {
    title: '部署服务',
    admits: (n) => n.startsWith('deploy_'),
    hint: '选一个要部署的服务，Kelpwise 帮你装好：',
    button: '确认部署',
    done: '已创建部署任务，可在「运维记录」查看进度',
    none: '暂时没有可用的部署模板',
  },
  checkup: {
    title: '服务器体检',
    admits: (n) => n === 'server_checkup',
    hint: '全面只读体检（系统/资源/磁盘/服务/端口/日志），完成后出报告：',
    button: '开始体检',
    done: '体检已开始，完成后在「运维记录」里查看报告',
    none: '体检服务暂未开放，请稍后再试',
  },
  audit: {
    title: '安全审计',
    admits: (n) => n === 'server_security_audit',
    hint: '等保 2.0 基线快查（SSH/口令/端口/补丁/防火墙），完成后出审计报告：',
    button: '开始审计',
    done: '审计已开始，完成后在「运维记录」里查看报告',
    none: '安全审计服务暂未开放，请稍后再试',
  },
};

export function usageTone(percent: number): string {
  if (percent >= 85) return 'error';
  if (percent >= 70) return 'warn';
  return 'ok';
}

const USAGE_FILL: Record<string, string> = { ok: styles.usageOk, warn: styles.usageWarn, error: styles.usageError };

function UsageBar({ label, value }: { label: string; value: unknown }) {
  const percent = typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : null;
  return (
    <div className={styles.usage}>
      <span>{label}</span>
      <div className={styles.usageTrack}>
        {percent !== null && (
          <div className={`${styles.usageFill} ${USAGE_FILL[usageTone(percent)]}`} style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
        )}
      </div>
      <span>{percent === null ? '—' : `${percent}%`}</span>
    </div>
  );
}

export function ServerCard({ deviceId, onDispatched }: { deviceId: string; onDispatched: () => void }) {
  const [server, setServer] = useState<Record<string, unknown> | null | undefined>(undefined);
  // The newest agent's version; null until the service has told one.
  const [release, setRelease] = useState<string | null>(null);
  const [upgrade, setUpgrade] = useState<{ text: string; ok: boolean } | null>(null);
  const [dialog, setDialog] = useState<Action | null>(null);

  useEffect(() => {
    let live = true;
    invoke<unknown>('list_my_servers').then(
      (answer) => {
        const servers = asArray(isRecord(answer) ? answer.servers : undefined);
        if (live) setServer(servers.find((s) => isRecord(s) && s.device_id === deviceId) ?? null);
      },
      () => live && setServer(null),
    );
    invoke<unknown>('get_releases').then(
      (answer) => {
        const edge = isRecord(answer) ? answer.edge : undefined;
        if (live) setRelease(isRecord(edge) && edge.version ? text(edge.version) : null);
      },
      () => live && setRelease(null),
    );
    return () => {
      live = false;
    };
  }, [deviceId]);

  // Drawn with the server's own answer; the newest version may come later.
  if (server === undefined) return null;
  if (server === null) {
    return (
      <Card>
        <h3>服务器状态</h3>
        <p className="muted">还没有拿到这台服务器的心跳信息——edge 装好后约半分钟内自动上线。</p>
      </Card>
    );
  }
  const online = server.status === 'online';
  const doUpgrade = async () => {
    try {
      const answer = await invoke<Record<string, unknown>>('server_agent_upgrade', { serverDbId: server.server_db_id });
      if (answer?.ok === true) setUpgrade({ text: '升级指令已下发，约 1 分钟后生效', ok: true });
      else if (answer?.reason === 'already_latest') setUpgrade({ text: '这台服务器已是最新版本', ok: true });
      else setUpgrade({ text: '暂时不能升级，请稍后再试', ok: false });
    } catch (e) {
      setUpgrade({ text: errorText(e) || '升级指令下发失败，请稍后再试', ok: false });
    }
  };
  return (
    <Card>
      <h3>
        服务器状态 <Badge tone={online ? 'ok' : undefined}>{online ? '在线' : '离线'}</Badge>
      </h3>
      <p className="muted">
        {`Agent v${text(server.agent_version)} · ${text(server.ip)}`}
      </p>
      <div className={styles.usageBars}>
        <UsageBar label="CPU" value={server.cpu_usage} />
        <UsageBar label="内存" value={server.memory_usage} />
        <UsageBar label="磁盘" value={server.disk_usage} />
      </div>
      {/* The newest version comes from a service of its own, after the card is drawn: its notice has its room
          above the buttons from the start, so that its coming moves nothing. */}
      {release && isNewer(release, server.agent_version) ? (
        <div className={styles.notice}>
          <span>{`新版本 v${release.replace(/^v/, '')} 可用`}</span>
          <button type="button" onClick={() => void doUpgrade()}>
            一键升级
          </button>
        </div>
      ) : (
        <div className={`${styles.notice} ${styles.noticeRoom}`} aria-hidden="true">
          <span className={styles.buttonRoom} data-text="一键升级" />
        </div>
      )}
      {upgrade && <p className={upgrade.ok ? 'ok' : 'error'}>{upgrade.text}</p>}
      <div className="modal-actions">
        {(Object.keys(ACTIONS) as Action[]).map((a) => (
          <button key={a} type="button" disabled={!online} onClick={() => setDialog(a)}>
            {ACTIONS[a].title}
          </button>
        ))}
      </div>
      {!online && <p className="muted">服务器离线时不能下发——等它上线后按钮自动可用。</p>}
      {dialog && (
        <ServerDispatchDialog
          action={dialog}
          server={server}
          onClose={() => {
            setDialog(null);
            onDispatched();
          }}
        />
      )}
    </Card>
  );
}

function ServerDispatchDialog({
  action,
  server,
  onClose,
}: {
  action: Action;
  server: Record<string, unknown>;
  onClose: () => void;
}) {
  const kind = ACTIONS[action];
  const [options, setOptions] = useState<{ playbooks: Record<string, unknown>[]; servers: Record<string, unknown>[] } | null>(null);
  const [chosen, setChosen] = useState<number>(0);
  const dispatch = useDispatchSend();
  const { setFailure } = dispatch;

  useEffect(() => {
    let live = true;
    invoke<unknown>('get_dispatch_options').then(
      (answer) => {
        const rec = isRecord(answer) ? answer : {};
        if (live) setOptions({ playbooks: asArray(rec.playbooks), servers: asArray(rec.servers) });
      },
      (e: unknown) => {
        if (!live) return;
        setOptions({ playbooks: [], servers: [] });
        setFailure(errorText(e));
      },
    );
    return () => {
      live = false;
    };
  }, [setFailure]);

  const playbooks = (options?.playbooks ?? []).filter((p) => kind.admits(text(p.name)));
  const servers = options?.servers ?? [];
  const matched =
    servers.find((s) => s.server_id !== undefined && s.server_id === server.server_db_id) ??
    servers.find((s) => s.name !== undefined && s.name === server.name) ??
    servers.find((s) => s.ip !== undefined && s.ip === server.ip);
  const playbook = playbooks[chosen];

  return (
    <DispatchDialog
      title={kind.title}
      dispatch={dispatch}
      doneText={`✓ ${kind.done}`}
      billingLabel={() => '去充值 / 订阅'}
      confirmLabel={kind.button}
      sendingLabel="下发中…"
      canConfirm={Boolean(matched && playbook)}
      onConfirm={() =>
        void dispatch.send('dispatch_server_task', {
          playbookName: playbook?.name,
          playbookVersion: playbook?.version ?? null,
          serverId: matched?.server_id,
        })
      }
      onClose={onClose}
      loading={options === null ? <div className="loading">加载服务模板…</div> : undefined}
    >
      <p>{kind.hint}</p>
      {playbooks.length === 0 && <p className="muted">{kind.none}</p>}
      {playbooks.map((p, i) => (
        <label key={`${text(p.name)}-${i}`} className={styles.choice}>
          <input type="radio" checked={chosen === i} onChange={() => setChosen(i)} />
          <strong>{text(p.title) || text(p.name)}</strong>
          <span className="muted">{text(p.description)}</span>
        </label>
      ))}
      {servers.length > 0 && !matched && (
        <p className="muted">没能把这台服务器和执行层记录对上——请先在 portal 确认它已接入。</p>
      )}
    </DispatchDialog>
  );
}
