// The transfer page: this device's transfer key, creating and approving a transfer to another device of
// the account, pending sends, the offered incoming transfer and the progress of every transfer.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Card, Page, SectionTitle } from '../../shared/layout';
import { isLoggedOut, LoginNeeded } from '../../shared/LoginNeeded';
import useCoreEvent from '../../shared/useCoreEvent';
import { useBackToWhereFrom } from '../../shared/back';
import {
  comparedFingerprint,
  failedReceive,
  forgetReceive,
  formatSize,
  INCOMING_STORAGE_KEY,
  type IncomingTransfer,
  type LinkageDevice,
  type PendingSendTask,
  type TransferProgress,
  receiveRunning,
  rememberReceive,
} from './linkage';
import styles from './linkage.module.css';

interface KeyState {
  enabled: boolean;
  fingerprint?: string;
  fingerprint_long?: string;
  pubkey_b64?: string;
}

interface CreatedTask {
  taskId: string;
  dir: string;
  targetPubkey: string;
  rootLabel: string;
  fileCount: number;
  totalBytes: number;
  targetName: string;
}

interface ProgressEntry extends TransferProgress {
  speed: number;
}

const short = (id: string) => id.slice(0, 8);

export default function Transfer() {
  const back = useBackToWhereFrom({ text: '返回首页', to: '/' });
  const [keyState, setKeyState] = useState<KeyState>({ enabled: false });
  // Each card's size comes from the first answers (the key, the login, the devices, the pending sends): the
  // page shows them once all are in, so that no answer arriving late moves a control drawn before it.
  const [keyRead, setKeyRead] = useState(false);
  const [devicesRead, setDevicesRead] = useState(false);
  const [pendingRead, setPendingRead] = useState(false);
  const [devices, setDevices] = useState<LinkageDevice[]>([]);
  const [devicesError, setDevicesError] = useState('');
  const [ownDeviceId, setOwnDeviceId] = useState('');
  const [loggedOut, setLoggedOut] = useState(false);
  // A computer the family manages has its own device login but no account: it receives and sends what the
  // family arranged, and makes no account request. Unknown until the login state is read.
  const [managed, setManaged] = useState<boolean | null>(null);
  const [dir, setDir] = useState('');
  const [targetId, setTargetId] = useState('');
  const [created, setCreated] = useState<CreatedTask | null>(null);
  const [pending, setPending] = useState<PendingSendTask[]>([]);
  const [pendingError, setPendingError] = useState('');
  const [pendingDirs, setPendingDirs] = useState<Record<string, string>>({});
  const [manual, setManual] = useState({ taskId: '', dir: '', pubkey: '' });
  const [offer, setOffer] = useState<IncomingTransfer | null>(null);
  const [offerError, setOfferError] = useState('');  // why the last receive of the offered transfer failed
  const [saveDir, setSaveDir] = useState('');
  const [progress, setProgress] = useState<Record<string, ProgressEntry>>({});
  const [busy, setBusy] = useState(false);
  const samples = useRef<Record<string, { time: number; bytes: number }>>({});
  // Opened from the dialog's 接收, the page starts at the offer it was handed, once.
  const bringOfferIntoView = useRef(false);
  const offerBlock = useRef<HTMLDivElement>(null);

  const refreshPending = async (failText: string) => {
    try {
      const list = await invoke<PendingSendTask[]>('linkage_pending_send');
      setPending(Array.isArray(list) ? list : []);
      setPendingError('');
    } catch (error) {
      setPendingError(errorText(error) || failText);
    } finally {
      setPendingRead(true);
    }
  };

  useEffect(() => {
    invoke<KeyState>('linkage_status')
      .then(
        (state) => setKeyState(state && typeof state === 'object' ? state : { enabled: false }),
        () => setKeyState({ enabled: false }),
      )
      .finally(() => setKeyRead(true));
    try {
      const stored = sessionStorage.getItem(INCOMING_STORAGE_KEY);
      if (stored) {
        sessionStorage.removeItem(INCOMING_STORAGE_KEY);
        offerTransfer(JSON.parse(stored) as IncomingTransfer);
        bringOfferIntoView.current = true;
      }
    } catch {
      // Nothing stored, or storage unavailable.
    }
    void refreshPending('拉取失败');
    const listDevices = () =>
      invoke<LinkageDevice[]>('linkage_list_devices')
        .then(
          (list) => setDevices(Array.isArray(list) ? list : []),
          (error: unknown) => setDevicesError(errorText(error) || '设备列表拉取失败'),
        )
        .finally(() => setDevicesRead(true));
    invoke<{ logged_in?: boolean; device_id?: string | null; managed?: boolean }>('get_login_state').then(
      (state) => {
        setOwnDeviceId(state?.logged_in && state.device_id ? state.device_id : '');
        setLoggedOut(state?.logged_in === false);
        const family = state?.logged_in === true && state.managed === true;
        setManaged(family);
        if (family) setDevicesRead(true);
        else void listDevices();
      },
      () => {
        setManaged(false);
        void listDevices();
      },
    );
  }, []);

  const offerTransfer = (incoming: IncomingTransfer | null, error = '') => {
    setOffer(incoming);
    setOfferError(error);
  };

  useCoreEvent<IncomingTransfer>('incoming-transfer', (payload) => offerTransfer(payload));
  useCoreEvent<PendingSendTask[]>('pending-send', (payload) => {
    setPending(Array.isArray(payload) ? payload : []);
    setPendingError('');
  });
  useCoreEvent<TransferProgress>('transfer-progress', (payload) => {
    const now = Date.now();
    const earlier = samples.current[payload.task_id];
    let speed = 0;
    if (earlier && payload.sent_bytes >= earlier.bytes) {
      const seconds = (now - earlier.time) / 1000;
      speed = seconds > 0 ? (payload.sent_bytes - earlier.bytes) / seconds : 0;
    }
    samples.current[payload.task_id] = { time: now, bytes: payload.sent_bytes };
    setProgress((entries) => ({ ...entries, [payload.task_id]: { ...payload, error: payload.error ?? '', speed } }));
    const failed = failedReceive(payload);
    if (failed?.offerAgain) offerTransfer(failed.offer, failed.error);
    // Failed before its command answered, the offer would stay; its progress says why it ended.
    else if (failed) setOffer((shown) => (shown?.task_id === failed.offer.task_id ? null : shown));
  });

  const startEntry = (taskId: string, direction: 'send' | 'recv', total: number) =>
    setProgress((entries) => ({
      ...entries,
      [taskId]: { task_id: taskId, direction, sent_bytes: 0, total_bytes: total, status: 'running', error: '', speed: 0 },
    }));

  const run = async (work: () => Promise<void>, failPrefix: string) => {
    setBusy(true);
    try {
      await work();
    } catch (error) {
      window.alert(`${failPrefix}${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };

  const targets = devices.filter((d) => d.device_id !== ownDeviceId);
  const target = targets.find((d) => d.device_id === targetId);
  const targetFingerprint = target ? comparedFingerprint(target.pubkey_fingerprint_long, target.pubkey_fingerprint) : '';

  const enable = () =>
    run(async () => {
      setKeyState(await invoke<KeyState>('linkage_enable'));
    }, '启用失败：');

  const create = () => {
    if (!dir.trim()) return window.alert('请先填写要发送的本机目录');
    if (!target) return window.alert('请选择目标设备');
    if (!target.linkage_pubkey) return window.alert('目标设备尚未启用互传密钥（在目标电脑的「本机互传密钥」区点启用）');
    const folder = dir.trim();
    const chosen = target;
    void run(async () => {
      const answer = await invoke<{ id: string; root_label: string; file_count: number; total_bytes: number }>(
        'linkage_create_transfer',
        { targetDeviceId: chosen.device_id, dir: folder },
      );
      setCreated({
        taskId: answer.id,
        dir: folder,
        targetPubkey: chosen.linkage_pubkey ?? '',
        rootLabel: answer.root_label,
        fileCount: answer.file_count,
        totalBytes: answer.total_bytes,
        targetName: chosen.device_name || short(chosen.device_id),
      });
    }, '创建任务失败：');
  };

  const approve = (task: CreatedTask) =>
    run(async () => {
      await invoke('linkage_accept', { taskId: task.taskId });
      await invoke('linkage_send', { taskId: task.taskId, dir: task.dir, targetPubkey: task.targetPubkey });
      startEntry(task.taskId, 'send', task.totalBytes);
      setCreated(null);
      setDir('');
      setTargetId('');
      await refreshPending('刷新失败');
    }, '批准/启动失败：');

  const cancelCreated = (task: CreatedTask) =>
    run(async () => {
      await invoke('linkage_abort', { taskId: task.taskId });
      setCreated(null);
    }, '取消失败：');

  const sendPending = (task: PendingSendTask) => {
    const folder = (pendingDirs[task.task_id] ?? '').trim();
    if (!folder) return window.alert('请先填写要发送的本机目录');
    if (!task.target_pubkey) return window.alert('目标设备尚未启用互传密钥，无法发起');
    const pubkey = task.target_pubkey;
    void run(async () => {
      await invoke('linkage_send', { taskId: task.task_id, dir: folder, targetPubkey: pubkey });
      startEntry(task.task_id, 'send', task.total_bytes);
    }, '发送启动失败：');
  };

  const abortPending = (task: PendingSendTask) => {
    if (!window.confirm(`确定中止「${task.root_label}」的传输吗？已上传的暂存会立即清除。`)) return;
    void run(async () => {
      await invoke('linkage_abort', { taskId: task.task_id });
      await refreshPending('刷新失败');
    }, '中止失败：');
  };

  const sendManual = () =>
    run(async () => {
      await invoke('linkage_send', { taskId: manual.taskId, dir: manual.dir, targetPubkey: manual.pubkey });
      startEntry(manual.taskId.trim(), 'send', 0);
    }, '发送启动失败：');

  const acceptOffer = (incoming: IncomingTransfer) =>
    run(async () => {
      // Remembered before the command answers: the receive's first events may come before its answer.
      rememberReceive(incoming, saveDir);
      try {
        await invoke('linkage_receive', { taskId: incoming.task_id, saveDir });
      } catch (error) {
        forgetReceive(incoming.task_id);
        throw error;
      }
      // Unless it has already failed and its transfer is offered again.
      if (!receiveRunning(incoming.task_id)) return;
      startEntry(incoming.task_id, 'recv', incoming.total_bytes ?? 0);
      offerTransfer(null);
    }, '接收启动失败：');

  const rejectOffer = (incoming: IncomingTransfer) =>
    run(async () => {
      await invoke('linkage_reject', { taskId: incoming.task_id });
      offerTransfer(null);
    }, '拒绝失败：');

  const entries = Object.values(progress);
  const drawn = keyRead && devicesRead && pendingRead;

  // Before the first paint of the drawn page, so that nothing is seen moving.
  useLayoutEffect(() => {
    if (!drawn || !offer || !bringOfferIntoView.current) return;
    bringOfferIntoView.current = false;
    offerBlock.current?.scrollIntoView({ block: 'nearest' });
  }, [drawn, offer]);

  const frame = (content: ReactNode) => (
    <Page
      wide
      back={back}
      title="互传备份"
      subtitle={
        managed
          ? '端到端加密，服务端只搬运密文。'
          : '端到端加密，服务端只搬运密文。本页即可发起、批准、中止；Portal 可管理全部任务。'
      }
    >
      {content}
    </Page>
  );

  // Transfers go between the devices of an account: without a login there is nothing to send to or from.
  if (loggedOut || isLoggedOut(devicesError) || isLoggedOut(pendingError)) return frame(<LoginNeeded />);
  if (!drawn) return frame(<div className="loading">加载中…</div>);

  return frame(
    <>
      <Card>
        <SectionTitle>本机互传密钥</SectionTitle>
        {keyState.enabled ? (
          <>
            <p>
              已启用 · 公钥指纹：<code data-testid="own-fingerprint">{comparedFingerprint(keyState.fingerprint_long, keyState.fingerprint)}</code>
            </p>
            <p>
              把完整公钥发给对端核对：<code>{keyState.pubkey_b64}</code>
            </p>
          </>
        ) : (
          <>
            <p className="muted">首次使用需要生成设备密钥对并把公钥上送服务端（私钥只保存在本机）。</p>
            <button type="button" className="primary" disabled={busy} onClick={() => void enable()}>
              启用互传
            </button>
          </>
        )}
      </Card>

      <Card>
        <SectionTitle>🔗 发起互传</SectionTitle>
        {managed === null ? null : managed ? (
          <p>发往这台电脑的互传，由家人在他们自己的设备上发起。</p>
        ) : created ? (
          <div data-testid="created-task">
            <p>任务已创建，待批准</p>
            <p>
              {created.rootLabel} · {created.fileCount} 个文件 · {formatSize(created.totalBytes)}
            </p>
            <p>发送到：{created.targetName}</p>
            <div className="button-row">
              <button type="button" className="primary" disabled={busy} onClick={() => void approve(created)}>
                批准并开始加密发送
              </button>
              <button type="button" disabled={busy} onClick={() => void cancelCreated(created)}>
                取消任务
              </button>
            </div>
          </div>
        ) : (
          <>
            <label className="form-field">
              要发送的本机目录（含子目录）
              <input value={dir} onChange={(e) => setDir(e.target.value)} />
            </label>
            <label className="form-field">
              目标设备（同账号下）
              <select value={targetId} onChange={(e) => setTargetId(e.target.value)}>
                <option value="">选择目标设备…</option>
                {targets.map((d) => (
                  <option key={d.device_id} value={d.device_id} disabled={!d.linkage_pubkey}>
                    {(d.device_name || short(d.device_id)) +
                      (d.linkage_pubkey
                        ? `（公钥指纹 …${comparedFingerprint(d.pubkey_fingerprint_long, d.pubkey_fingerprint)}）`
                        : '（未启用互传密钥）')}
                  </option>
                ))}
              </select>
            </label>
            {devicesError && <p className="error">{devicesError}</p>}
            {target && targetFingerprint && (
              <p className="muted">
                请与目标电脑「本机互传密钥」区核对：公钥指纹 <code>{targetFingerprint}</code>
              </p>
            )}
            <button
              type="button"
              className="primary"
              disabled={busy || !keyState.enabled || !dir.trim() || !targetId}
              onClick={create}
            >
              创建传输任务
            </button>
            {!keyState.enabled && <p className="muted">需先在上方启用本机互传密钥</p>}
          </>
        )}
      </Card>

      <Card>
        <SectionTitle>📤 待发送任务</SectionTitle>
        <button type="button" disabled={busy} onClick={() => void refreshPending('刷新失败')}>
          刷新
        </button>
        {pendingError ? (
          <p className="error">
            拉取失败：{pendingError}（心跳也会自动重试）
          </p>
        ) : pending.length === 0 ? (
          <p className="muted">
            {managed
              ? '暂无待发送任务。家人在他们的设备上创建并批准的任务，会自动出现在这里。'
              : '暂无待发送任务。用上方「发起互传」建任务并批准后，或在 Portal 创建的任务批准后，将自动出现在这里。'}
          </p>
        ) : (
          pending.map((task) => (
            <div key={task.task_id} className="list-item" data-testid={`pending-${task.task_id}`}>
              <p>
                {task.root_label} · {task.file_count} 个文件 · {formatSize(task.total_bytes)}
              </p>
              <p className="muted">任务 ID：{task.task_id}</p>
              <p className="muted">目标设备：{short(task.target_device_id)}</p>
              <p>{task.target_pubkey ? '已取得目标公钥 ✓' : '目标未启用互传密钥'}</p>
              <label className="form-field">
                要发送的本机目录
                <input
                  value={pendingDirs[task.task_id] ?? ''}
                  onChange={(e) => setPendingDirs((dirs) => ({ ...dirs, [task.task_id]: e.target.value }))}
                />
              </label>
              <div className="button-row">
                <button
                  type="button"
                  className="primary"
                  disabled={busy || !task.target_pubkey || !(pendingDirs[task.task_id] ?? '').trim()}
                  onClick={() => sendPending(task)}
                >
                  开始加密发送
                </button>
                {managed === false && (
                  <button type="button" disabled={busy} onClick={() => abortPending(task)}>
                    中止
                  </button>
                )}
              </div>
            </div>
          ))
        )}
      </Card>

      <Card>
        <SectionTitle>手动发起（兜底）</SectionTitle>
        <p className="muted">一般情况下用上面的「待发送任务」自动发起；这里保留手动输入供应急或无 Portal 场景。</p>
        <label className="form-field">
          任务 ID
          <input value={manual.taskId} onChange={(e) => setManual({ ...manual, taskId: e.target.value })} />
        </label>
        <label className="form-field">
          要发送的本机目录（含子目录）
          <input value={manual.dir} onChange={(e) => setManual({ ...manual, dir: e.target.value })} />
        </label>
        <label className="form-field">
          目标设备公钥（base64）
          <input value={manual.pubkey} onChange={(e) => setManual({ ...manual, pubkey: e.target.value })} />
        </label>
        <button type="button" disabled={busy || !keyState.enabled} onClick={() => void sendManual()}>
          开始加密发送
        </button>
      </Card>

      {offer && (
        <div ref={offerBlock}>
          <Card>
            <SectionTitle>📥 有待接收的传输</SectionTitle>
            <p>
              来自 <strong>{offer.source_device_name || '未知设备'}</strong>
            </p>
            <p>
              {offer.root_label} · {offer.file_count ?? '-'} 个文件 · {formatSize(offer.total_bytes)}
            </p>
            <p className="muted">
              {managed === false ? '确认来源无误后接受；不想收请点拒绝（会清除服务端暂存）。' : '确认来源无误后接受；不想收请点忽略。'}
            </p>
            {offerError && <p className="error">上次接收未成功：{offerError}</p>}
            <label className="form-field">
              保存到目录
              <input value={saveDir} onChange={(e) => setSaveDir(e.target.value)} />
            </label>
            <div className="button-row">
              <button type="button" className="primary" disabled={busy || !saveDir.trim()} onClick={() => void acceptOffer(offer)}>
                接受并开始接收
              </button>
              {managed === false && (
                <button type="button" disabled={busy} onClick={() => void rejectOffer(offer)}>
                  拒绝
                </button>
              )}
              <button type="button" onClick={() => offerTransfer(null)}>
                忽略
              </button>
            </div>
          </Card>
        </div>
      )}

      <Card>
        <SectionTitle>传输进度</SectionTitle>
        {entries.length === 0 ? (
          <p className="muted">暂无进行中的传输</p>
        ) : (
          entries.map((entry) => {
            const share =
              entry.status === 'done' ? 100 : entry.total_bytes > 0 ? Math.min(100, (entry.sent_bytes / entry.total_bytes) * 100) : 0;
            return (
              <div key={entry.task_id} className={styles.transferProgress} data-testid={`progress-${entry.task_id}`}>
                <div className={styles.transferProgressLine}>
                  <span>
                    {entry.direction === 'send' ? '⬆️ 发送中' : '⬇️ 接收中'} {short(entry.task_id)}
                  </span>
                  <span data-testid="progress-state">
                    {entry.status === 'done'
                      ? '✅ 完成'
                      : entry.status === 'error'
                        ? `❌ ${entry.error || '失败'}`
                        : `${formatSize(entry.sent_bytes)} / ${formatSize(entry.total_bytes)} · ${formatSize(Math.round(entry.speed))}/s`}
                  </span>
                </div>
                <div className={styles.transferBar}>
                  <div
                    data-testid="progress-bar"
                    className={entry.status === 'error' ? `${styles.transferBarFill} ${styles.transferBarFailed}` : styles.transferBarFill}
                    style={{ width: `${share}%` }}
                  />
                </div>
              </div>
            );
          })
        )}
      </Card>
    </>,
  );
}
