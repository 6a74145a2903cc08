// Records and helpers the transfer page, the offer overlay and the switches panel share.

export interface IncomingTransfer {
  task_id: string;
  root_label: string;
  file_count?: number | null;
  total_bytes?: number | null;
  source_device_name?: string | null;
}

export interface PendingSendTask {
  task_id: string;
  root_label: string;
  file_count: number;
  total_bytes: number;
  status: string;
  target_device_id: string;
  target_pubkey: string | null;
}

export interface TransferProgress {
  task_id: string;
  direction: 'send' | 'recv';
  sent_bytes: number;
  total_bytes: number;
  status: 'running' | 'done' | 'error';
  error?: string;
}

export interface LinkageDevice {
  device_id: string;
  device_name: string | null;
  linkage_pubkey: string | null;
  pubkey_fingerprint: string | null;
  pubkey_fingerprint_long?: string | null;
}

export const INCOMING_STORAGE_KEY = 'incoming-transfer';

// The transfers whose receive this window started, with the folder chosen for it, until it ends. The
// service announces a transfer only once, so one whose receive fails where another folder could help
// (another receive writing into that folder, say) is offered again.
const receiving = new Map<string, { offer: IncomingTransfer; saveDir: string }>();

export function rememberReceive(offer: IncomingTransfer, saveDir: string): void {
  receiving.set(offer.task_id, { offer, saveDir });
}

export function forgetReceive(taskId: string): void {
  receiving.delete(taskId);
}

/** Whether a receive started here has not ended yet. */
export function receiveRunning(taskId: string): boolean {
  return receiving.has(taskId);
}

export interface FailedReceive {
  offer: IncomingTransfer;
  error: string;
  offerAgain: boolean;  // whether another folder could help, and the transfer is offered again
}

/** The receive started here that `progress` ends in failure, with the reason. */
export function failedReceive(progress: TransferProgress | null | undefined): FailedReceive | null {
  if (!progress || progress.direction !== 'recv' || progress.status === 'running') return null;
  const started = receiving.get(progress.task_id);
  if (!started) return null;
  receiving.delete(progress.task_id);
  if (progress.status !== 'error') return null;
  const error = progress.error || '失败';
  return { offer: started.offer, error, offerAgain: writingFailed(error, started.saveDir) };
}

// How the receive words a place in its folder it could not write: another receive writing there, a name
// taken or swapped for a link, a folder, file or name the system refused. A copy of the core's leads, held to
// them by coreTexts.test.ts.
export const WRITING_REFUSALS = ['另一个接收任务正在写入 ', '目标位置 ', '临时文件位置 ', '写入 '];

// Whether writing into the chosen folder failed, so that another folder could help. What the service refused,
// a download that failed, what the sender sent failing its checks or a missing key fail in any folder, and
// the confirmation that ends a receive comes only once every file is written.
function writingFailed(error: string, saveDir: string): boolean {
  if (WRITING_REFUSALS.some((opening) => error.startsWith(opening))) return true;
  // "<a folder in it> 已存在且不是目录".
  const folder = saveDir.replace(/[\\/]+$/, '');
  return error.startsWith(`${folder}/`) || error.startsWith(`${folder}\\`);
}

/** "-" for none; bytes below 1 KiB; KB and MB with one decimal; GB with two (units of 1024). */
export function formatSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return '-';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

/** The fingerprint people compare: the long form when the core gives one. */
export function comparedFingerprint(long: string | null | undefined, short: string | null | undefined): string {
  return long || short || '';
}

