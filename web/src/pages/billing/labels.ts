// Label tables and small formats shared by the account, payment and service pages.
import { localDateTime, parseTime } from '../../shared/datetime';

export const TIERS: Record<string, string> = {
  monthly: '月度',
  half_year: '半年度',
  yearly: '年度',
  lifetime: '终身',
  trial: '试用',
};

export const PAYMENT_STATUSES: Record<string, string> = {
  paid: '已支付',
  pending: '待支付',
  refunded: '已退款',
  closed: '已关闭',
};

export const PURCHASE_STATUSES: Record<string, string> = {
  active: '生效中',
  expired: '已到期',
  finished: '已完成',
  refunded: '已退款',
};

export const PERIODS: Record<string, string> = { month: '月付', half_year: '半年', year: '年付' };

export const LEDGER_TYPES: Record<string, string> = {
  pay: '充值/会员费',
  reward: '邀请奖励',
  consume: '采购扣减',
  refund: '退款',
  refund_depositback: '退款冲退补回',
  purchase_refund: '按次采购退回',
  refund_clawback: '退款补扣',
  admin_adjust: '调整',
};

export const SERVICES: Record<string, string> = {
  pc_maintenance: '电脑维护',
  pc_reinstall: '电脑重装焕新',
  mobile_patrol: '手机巡检',
  server_ops: '服务器运维',
  server_checkup: '服务器体检',
  server_security_audit: '服务器安全审计',
  server_deploy_auto: '服务器部署·自动化',
  server_deploy_manual: '服务器部署·自动化+人工兜底',
  server_recovery: '服务器恢复',
  link_sync_backup: '跨设备互传与自动备份',
  link_location: '设备位置追踪',
  ai_deep_diagnosis: 'AI 深度诊断',
};

export const SERVICE_KINDS: Record<string, string> = {
  maintenance: '订阅服务',
  one_shot: '按次服务',
  linkage: '跨设备联动',
};

/** An unknown key is shown as it is, an absent one as "—". */
export function label(table: Record<string, string>, key: unknown): string {
  if (key === undefined || key === null || key === '') return '—';
  const k = String(key);
  return Object.hasOwn(table, k) ? table[k] : k;
}

export function shortDate(value: unknown): string {
  return typeof value === 'string' && value ? value.slice(0, 10) : '—';
}

export function ledgerTime(value: unknown): string {
  if (typeof value !== 'string' || !value) return '—';
  return parseTime(value) === null ? value.slice(0, 16).replace('T', ' ') : localDateTime(value);
}

export function shortId(value: unknown): string {
  return typeof value === 'string' && value ? `${value.slice(0, 8)}…` : '—';
}

export function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** A trial runs while its status is absent or "active" and its end is absent or still ahead. */
export function trialRunning(trial: { status?: unknown; end_at?: unknown }, now = Date.now()): boolean {
  const statusOk = trial.status === undefined || trial.status === null || trial.status === '' || trial.status === 'active';
  if (!statusOk) return false;
  if (typeof trial.end_at !== 'string' || !trial.end_at) return true;
  const end = new Date(trial.end_at).getTime();
  return Number.isNaN(end) || end > now;
}

/** The words of an error text that mean the account login is gone. */
export function isLostLogin(text: string): boolean {
  return ['账号凭证', '短信', '重新'].some((w) => text.includes(w));
}
