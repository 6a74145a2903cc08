// Labels, times and small rules shared by the device, location, approval and home pages.
import { parseTime } from '../../shared/datetime';

export const CARRIERS: Record<string, { label: string; icon: string }> = {
  pc: { label: '电脑', icon: '💻' },
  mobile: { label: '手机', icon: '📱' },
  tablet: { label: '平板', icon: '📱' },
  tv: { label: '电视', icon: '📺' },
  server: { label: '服务器', icon: '🖥️' },
  cashier: { label: '收银机', icon: '🖥️' },
};

export function carrierLabel(carrier: unknown): string {
  const c = typeof carrier === 'string' ? carrier : '';
  return CARRIERS[c]?.label ?? c;
}

export function carrierIcon(carrier: unknown): string {
  return CARRIERS[typeof carrier === 'string' ? carrier : '']?.icon ?? '';
}

const STATUSES: Record<string, string> = { active: '正常', unbound: '已解绑', pending: '待激活' };

export function statusLabel(status: unknown): string {
  if (status === undefined || status === null || status === '') return '未知';
  const s = String(status);
  return STATUSES[s] ?? s;
}

export const PLAYBOOKS: Record<string, string> = {
  pc_checkup: '电脑体检',
  pc_clean: '垃圾清理',
  pc_reinstall: '一键重装',
  pc_startup_audit: '开机项审计',
  pc_patch_check: '补丁检查',
  deploy_app: '部署服务',
};

const POSTMORTEM_PLAYBOOKS: Record<string, string> = {
  ...PLAYBOOKS,
  server_checkup: '服务器体检',
  mobile_checkup: '手机体检',
};

export function playbookLabel(name: unknown, withCheckups = false): string {
  const n = typeof name === 'string' ? name : '';
  return (withCheckups ? POSTMORTEM_PLAYBOOKS : PLAYBOOKS)[n] ?? n;
}

export const TASK_STATES: Record<string, string> = {
  queued: '排队中',
  precheck: '预检中',
  snapshot: '快照中',
  gate: '安全检查',
  awaiting_approval: '等待批准',
  running: '执行中',
  verifying: '验证结果',
  done: '已完成',
  rolling_back: '回滚中',
  rolled_back: '已回滚',
  failed: '失败',
  cancelled: '已取消',
  stale: '已超时',
  escalated: '转人工',
};

export function taskStateLabel(state: unknown): string {
  const s = typeof state === 'string' ? state : '';
  return TASK_STATES[s] ?? s;
}

/** How long ago `lastSeen` was, in the device list's words. */
export function relativeTime(lastSeen: unknown, now = Date.now()): string {
  if (lastSeen === undefined || lastSeen === null || lastSeen === '') return '还未上线';
  const at = parseTime(lastSeen);
  if (at === null) return '未知';
  const seconds = Math.max(0, Math.floor((now - at) / 1000));
  if (seconds < 60) return '刚刚';
  if (seconds < 3600) return `${Math.floor(seconds / 60)} 分钟前`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} 小时前`;
  return `${Math.floor(seconds / 86400)} 天前`;
}

/** How long a gate has waited; null when `createdAt` does not parse. */
export function waitingTime(createdAt: unknown, now = Date.now()): string | null {
  const at = parseTime(createdAt);
  if (at === null) return null;
  const seconds = Math.max(0, Math.floor((now - at) / 1000));
  if (seconds < 60) return '刚刚发起';
  if (seconds < 3600) return `已等待 ${Math.floor(seconds / 60)} 分钟`;
  if (seconds < 86400) return `已等待 ${Math.floor(seconds / 3600)} 小时`;
  return `已等待 ${Math.floor(seconds / 86400)} 天`;
}

export function shortId(id: unknown): string {
  return `${String(id ?? '').slice(0, 8)}…`;
}

/** Whether a failure text means the account login has to be renewed. */
export function mentionsAny(text: string, words: string[]): boolean {
  return words.some((w) => text.includes(w));
}

export const EXPIRED_WORDS = ['账号凭证', '短信', '重新'];

/** The assistant page with a context and a question. */
export function supportLink(ctx: string, ask: string): string {
  return `/support?ctx=${encodeURIComponent(ctx)}&ask=${encodeURIComponent(ask)}`;
}

export { isRecord } from '../../shared/values';

export function asArray<T = Record<string, unknown>>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export function text(value: unknown): string {
  return typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
}
