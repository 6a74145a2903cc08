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

