// Labels and role rules of the team pages.

import { parseTime } from '../../shared/datetime';
import { isRecord, str, type Rec } from '../../shared/values';
import { CARRIERS, carrierLabel } from '../account/labels';

export { carrierLabel, isRecord, str, type Rec };

/** A carrier's icon, the device list's own; a carrier the table does not know is drawn as a server. */
export function carrierIcon(carrier: unknown): string {
  return CARRIERS[typeof carrier === 'string' ? carrier : '']?.icon ?? '🖥️';
}

const STATUSES: Record<string, string> = { active: '在线', bound: '已绑定', inactive: '离线', unbound: '已解绑' };

export function statusLabel(status: unknown): string {
  if (status === undefined || status === null || status === '') return '未知';
  const s = String(status);
  return STATUSES[s] ?? s;
}

const ROLES: Record<string, { label: string; icon: string }> = {
  owner: { label: '团队主', icon: '👑' },
  admin: { label: '管理员', icon: '🛡️' },
  member: { label: '成员', icon: '👤' },
};

export function roleLabel(role: unknown): string {
  const r = typeof role === 'string' ? role : '';
  return ROLES[r]?.label ?? r;
}

export function roleIcon(role: unknown): string {
  return ROLES[typeof role === 'string' ? role : '']?.icon ?? '👤';
}

/** How long ago a device was last seen. */
export function lastSeenText(lastSeen: unknown, now = Date.now()): string {
  if (lastSeen === undefined || lastSeen === null || lastSeen === '') return '未上线';
  const at = parseTime(lastSeen);
  if (at === null) return '未知';
  const seconds = Math.max(0, Math.floor((now - at) / 1000));
  if (seconds < 60) return '刚刚';
  if (seconds < 3600) return `${Math.floor(seconds / 60)} 分钟前`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} 小时前`;
  return `${Math.floor(seconds / 86400)} 天前`;
}

export function maskPhone(phone: unknown): string {
  if (typeof phone !== 'string' || phone === '') return '—';
  return phone.length >= 7 ? `${phone.slice(0, 3)}****${phone.slice(-4)}` : phone;
}

export type Role = 'owner' | 'admin' | 'member' | string;

/** My role in a team: its owner, else my member entry's role, else a plain member. */
export function myRole(team: Rec, me: string | null): Role {
  const owner = str(team.owner_account_id);
  if (owner && me && owner === me) return 'owner';
  const members = Array.isArray(team.members) ? team.members.filter(isRecord) : [];
  const mine = me ? members.find((m) => str(m.account_id) === me) : undefined;
  const role = mine ? str(mine.role) : '';
  return role || 'member';
}

export function mayManage(role: Role): boolean {
  return role === 'owner' || role === 'admin';
}

/** Whether I may remove `member`: never myself or the owner; an admin only plain members. */
export function mayRemove(role: Role, member: Rec, me: string | null, team: Rec): boolean {
  if (!mayManage(role)) return false;
  const id = str(member.account_id);
  if (me && id === me) return false;
  const owner = str(team.owner_account_id);
  if (member.role === 'owner' || (owner && id === owner)) return false;
  return role === 'owner' || member.role !== 'admin';
}

/** A rejection's own text when it is one, else the page's fallback. */
export function reason(error: unknown, fallback: string): string {
  return typeof error === 'string' && error ? error : fallback;
}
