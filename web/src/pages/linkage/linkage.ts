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

// The transfers whose receive this window started, until it ends. The service announces a transfer only
// once, so one whose receive fails (another receive writing into that folder, say) is offered again.
const receiving = new Map<string, IncomingTransfer>();

export function rememberReceive(offer: IncomingTransfer): void {
  receiving.set(offer.task_id, offer);
}

export function forgetReceive(taskId: string): void {
  receiving.delete(taskId);
}

/** Whether a receive started here has not ended yet. */
export function receiveRunning(taskId: string): boolean {
  return receiving.has(taskId);
}

/** The offer to make again, with the reason, when `progress` ends a receive started here in failure. */
export function failedReceive(progress: TransferProgress | null | undefined): { offer: IncomingTransfer; error: string } | null {
  if (!progress || progress.direction !== 'recv' || progress.status === 'running') return null;
  const offer = receiving.get(progress.task_id);
  if (!offer) return null;
  receiving.delete(progress.task_id);
  return progress.status === 'error' ? { offer, error: progress.error || '失败' } : null;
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

