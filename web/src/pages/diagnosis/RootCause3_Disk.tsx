// The disk page: measure the clean-up categories, pick and confirm what to clean, see what was freed, and
// the large files worth moving to another disk.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Card, Page } from '../../shared/layout';
import styles from './disk.module.css';

export interface CategoryStat {
  id: string;
  name: string;
  size_bytes: number;
  file_count: number;
  auto_safe: boolean;
  needs_confirm: boolean;
  note: string;
}

export interface DiskCleanupScan {
  categories: CategoryStat[];
  total_cleanable_bytes: number;
  large_files: { path: string; size_mb: number }[];
  notes: string[];
}

export interface CleanOutcome {
  results: { id: string; name: string; freed_bytes: number; files_removed: number; note: string }[];
  total_freed_bytes: number;
}

const KiB = 1024;
const MiB = 1048576;
const GiB = 1073741824;

export function formatBytes(bytes: number): string {
  if (bytes >= GiB) return `${(bytes / GiB).toFixed(1)} GB`;
  if (bytes >= MiB) return `${Math.round(bytes / MiB)} MB`;
  if (bytes >= KiB) return `${Math.round(bytes / KiB)} KB`;
  return `${bytes} B`;
}

const RECYCLE_BIN = 'recycle_bin';
const PATH_SHOWN = 60;

function shortPath(path: string): string {
  return path.length > PATH_SHOWN ? `…${path.slice(path.length - PATH_SHOWN + 1)}` : path;
}

export default function RootCause3_Disk() {
  const navigate = useNavigate();
  const [scan, setScan] = useState<DiskCleanupScan | null>(null);
  const [scanning, setScanning] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [confirming, setConfirming] = useState(false);
  const [cleaning, setCleaning] = useState(false);
  const [outcome, setOutcome] = useState<CleanOutcome | null>(null);

  const runScan = async () => {
    setScanning(true);
    try {
      const result = await invoke<DiskCleanupScan>('scan_disk_cleanup');
      setScan(result);
      setSelected(new Set(result.categories.filter((c) => c.auto_safe).map((c) => c.id)));
    } catch (error) {
      setScan({ categories: [], total_cleanable_bytes: 0, large_files: [], notes: [`扫描失败：${errorText(error)}`] });
      setSelected(new Set());
    } finally {
      setScanning(false);
    }
  };

  useEffect(() => {
    void runScan();
  }, []);

  const categories = scan?.categories ?? [];
  const chosen = categories.filter((c) => selected.has(c.id));
  const chosenBytes = chosen.reduce((sum, c) => sum + c.size_bytes, 0);
  const recycleChosen = selected.has(RECYCLE_BIN);

  const toggle = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setSelected(next);
  };

  const clean = async () => {
    setConfirming(false);
    setCleaning(true);
    try {
      const result = await invoke<CleanOutcome>('clean_disk_categories', {
        categoryIds: chosen.map((c) => c.id),
        recycleConfirmed: recycleChosen,
      });
      setOutcome(result);
      await runScan();
      setSelected(new Set());
    } catch (error) {
      window.alert(`清理失败：${errorText(error)}`);
    } finally {
      setCleaning(false);
    }
  };

  return (
    <Page
      back={{ text: '返回', onClick: () => navigate('/') }}
      title="磁盘清理"
      subtitle="先扫描再确认，您勾哪类清哪类。正在使用的文件会自动跳过，您的文档、照片、聊天记录绝不动。"
    >
      {/* The categories stand between the two buttons: the card waits for the first scan. */}
      {scan === null && <p className="loading">⏳ 正在扫描各类垃圾...</p>}
      {scan !== null && scanning && <p>⏳ 正在扫描各类垃圾...</p>}
      {scan !== null && (
        <Card>
          <div>
            {'可清理 '}
            <strong data-testid="total">{formatBytes(scan?.total_cleanable_bytes ?? 0)}</strong>{' '}
            <button onClick={() => void runScan()} disabled={scanning}>
              重新扫描
            </button>
          </div>
          {categories.map((c) => (
            <label key={c.id} className={styles.diskCategory}>
              <input type="checkbox" checked={selected.has(c.id)} onChange={() => toggle(c.id)} aria-label={c.name} />
              <span>{c.name}</span> <span>{formatBytes(c.size_bytes)}</span>
              {c.auto_safe && <span className="badge">每日自动维护会清</span>}
              {c.needs_confirm && <span className="badge badge-error">不可恢复</span>}
              <div className={styles.diskCategoryDetail}>
                {c.file_count}
                {' 个文件'}
                {c.note !== '' && ` · ${c.note}`}
              </div>
            </label>
          ))}
          {(scan?.notes ?? []).map((note, i) => (
            <p key={i}>· {note}</p>
          ))}
          <div className={styles.diskActions}>
            <button onClick={() => chosen.length > 0 && setConfirming(true)} disabled={chosen.length === 0 || cleaning}>
              {cleaning ? '清理中...' : `清理所选（${formatBytes(chosenBytes)}）`}
            </button>
          </div>
        </Card>
      )}

      {outcome && (
        <Card>
          <p>
            {'✅ 清理完成，共释放 '}
            {formatBytes(outcome.total_freed_bytes)}
          </p>
          {outcome.results.map((r, i) => (
            <p key={i}>
              {'· '}
              {r.name}
              {'：释放 '}
              {formatBytes(r.freed_bytes)}
              {'（'}
              {r.files_removed}
              {' 个文件）'}
              {r.note !== '' && ` — ${r.note}`}
            </p>
          ))}
        </Card>
      )}

      {scan && scan.large_files.length > 0 && (
        <Card>
          <h2>📦 大文件搬家建议</h2>
          <p>
            {'超过 500MB 的文件 Top '}
            {scan.large_files.length}
            {'，我们只提示，不自动搬。 在资源管理器中把这些文件剪切到 D 盘等其他盘，C 盘立刻轻松。'}
          </p>
          {scan.large_files.map((f, i) => (
            <div key={i} className="kv">
              <span className="kv-k" title={f.path}>
                {shortPath(f.path)}
              </span>
              <span className="kv-v">{`${f.size_mb} MB`}</span>
            </div>
          ))}
        </Card>
      )}

      {confirming && (
        <div className="modal-backdrop" data-testid="confirm-backdrop" onClick={() => setConfirming(false)}>
          <div className="modal" role="dialog" onClick={(event) => event.stopPropagation()}>
            <h2>{`确认清理 ${chosen.length} 类？`}</h2>
            {chosen.map((c) => (
              <p key={c.id}>{`✓ ${c.name}（${formatBytes(c.size_bytes)}）`}</p>
            ))}
            {recycleChosen && (
              <p className="warn">
                ⚠️ 您勾选了回收站：清空后文件<strong>不可恢复</strong>，请确认里面没有误删的重要文件。
              </p>
            )}
            <p>🛡️ 浏览器缓存只清缓存文件，Cookies、登录状态、书签都不会动</p>
            <div className="modal-actions">
              <button onClick={() => setConfirming(false)}>再想想</button>
              <button className="primary" onClick={() => void clean()}>
                {recycleChosen ? '我已确认，开始清理' : '开始清理'}
              </button>
            </div>
          </div>
        </div>
      )}
    </Page>
  );
}
