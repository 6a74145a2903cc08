// Rules of the assistant page that do not depend on the page: reading the service's answers, links,
// and what each action card does.

import { format_discount } from '../../shared/format';
import { isRecord, str, type Rec } from '../../shared/values';

export { isRecord, str, type Rec };

export const SESSION_KEY = 'zorvan_support_session';
export const NO_ANSWER = '（托维莫 没想好怎么回答，换个问法试试？）';
export const QUOTA_TEXT =
  '今天问得有点多，托维莫的今日额度用完了，明天再来。急事请到「意见反馈」页留言，我们会尽快跟进。';
export const STREAM_CUT = '流中断（未收到 done）';

export const PREPARED: Record<string, string> = {
  approvals: '我在审批中心处理待审批操作，风险等级是什么意思？批准后会发生什么？',
  pairing: '我在把这台电脑配对托管给家人，这一步是什么意思？安全吗？',
  account_topup: '我在给额度池充值，额度池是什么？充值后怎么扣费？',
  account_subscribe: '我想给这台电脑开通/续费订阅，该怎么选？',
  referral: '邀请好友的奖励规则是什么？怎么邀请？',
};

export interface SupportCard {
  id?: unknown;
  kind?: unknown;
  title?: unknown;
  body?: unknown;
  danger?: unknown;
  confirm_label?: unknown;
  options?: unknown;
  action?: unknown;
  status?: unknown;
}

export interface Message {
  role: 'user' | 'assistant';
  text: string;
  actions?: Rec[];
  options?: Rec[];
  sources?: Rec[];
  cards?: SupportCard[];
  escalated_hint?: boolean;
  escalated?: boolean;
  remaining_quota?: number;
  streaming?: boolean;
}

export type CardState =
  | { state: 'idle' }
  | { state: 'busy' }
  | { state: 'done' }
  | { state: 'cancelled' }
  | { state: 'failed'; error: string };

/** The first list among the answer itself and its named keys; empty when there is none. */
export function listOf(answer: unknown, ...keys: string[]): unknown[] {
  if (Array.isArray(answer)) return answer;
  if (isRecord(answer)) {
    for (const key of keys) {
      if (Array.isArray(answer[key])) return answer[key] as unknown[];
    }
  }
  return [];
}

function records(value: unknown): Rec[] | undefined {
  return Array.isArray(value) ? (value.filter(isRecord) as Rec[]) : undefined;
}

/** The assistant parts of an answer, a `done` event or a history entry. */
export function assistantParts(source: Rec): Partial<Message> {
  const parts: Partial<Message> = {};
  const actions = records(source.actions);
  const options = records(source.options);
  const sources = records(source.sources);
  const cards = records(source.cards);
  if (actions) parts.actions = actions;
  if (options) parts.options = options;
  if (sources) parts.sources = sources;
  if (cards) parts.cards = cards as SupportCard[];
  if (source.escalated_hint !== undefined) parts.escalated_hint = source.escalated_hint === true;
  return parts;
}

export function cardKey(card: SupportCard, index: number): string {
  return typeof card.id === 'string' && card.id !== '' ? card.id : `card-${index}`;
}

/** The messages of a loaded session, and the settled states of its cards. */
export function readSession(answer: unknown): { messages: Message[]; states: Record<string, CardState> } {
  const messages: Message[] = [];
  for (const entry of listOf(answer, 'messages', 'items')) {
    if (!isRecord(entry)) continue;
    const text = [entry.text, entry.answer, entry.content].find((t) => typeof t === 'string');
    if (typeof text !== 'string' || text === '') continue;
    if (entry.role === 'user') {
      messages.push({ role: 'user', text });
      continue;
    }
    const message: Message = { role: 'assistant', text, ...assistantParts(entry) };
    if (entry.escalated !== undefined) message.escalated = entry.escalated === true;
    messages.push(message);
  }
  if (isRecord(answer) && Array.isArray(answer.cards)) {
    const extra = (answer.cards as unknown[]).filter(isRecord) as SupportCard[];
    for (let i = messages.length - 1; i >= 0; i--) {
      if (messages[i].role !== 'assistant') continue;
      messages[i] = { ...messages[i], cards: [...(messages[i].cards ?? []), ...extra] };
      break;
    }
  }
  const states: Record<string, CardState> = {};
  for (const message of messages) {
    for (const card of message.cards ?? []) {
      if (typeof card.id !== 'string' || card.id === '') continue;
      states[card.id] = card.status === 'confirmed' ? { state: 'done' } : { state: 'cancelled' };
    }
  }
  return { messages, states };
}

export interface SessionRow {
  id?: unknown;
  session_id?: unknown;
  title?: unknown;
  last_message?: unknown;
}

export function sessionId(row: SessionRow): string {
  return str(row.id) || str(row.session_id);
}

export function sessionLabel(row: SessionRow): string {
  return str(row.title) || str(row.last_message) || `会话 ${sessionId(row).slice(0, 8)}…`;
}

/** The session list after the service named a session: the matching row takes the title, else it goes on top. */
export function withSessionTitle(list: SessionRow[] | null, id: string, title: unknown): SessionRow[] | null {
  if (!list || list.length === 0) return list;
  if (list.some((row) => sessionId(row) === id)) {
    return list.map((row) => (sessionId(row) === id ? { ...row, title } : row));
  }
  return [{ id, title }, ...list];
}

/** The failure text of a stream event of type error or http_error. */
export function streamErrorText(event: Rec): string {
  if (typeof event.message === 'string' && event.message) return event.message;
  if (typeof event.detail === 'string' && event.detail) return event.detail;
  return `HTTP ${event.status ?? '?'}`;
}

/** The assistant's answer when the plain chat failed. */
export function chatFailureText(error: unknown): string {
  if (typeof error === 'string' && error.includes('401')) return '登录已过期，请到「设置」页重新登录后再问我。';
  return `托维莫 暂时联系不上了（${typeof error === 'string' ? error : '网络问题'}），请稍后再试。`;
}

// ---- links ----

function escapeRegExp(value: string): string {
  return value.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** The portal path a text links to, or null when it is not a link. */
export function linkPath(value: unknown, portalOrigin: string): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (text.startsWith('/') && !text.startsWith('//')) return text;
  const domain = portalOrigin.replace(/^https:\/\//i, '').replace(/\/.*$/, '');
  const pattern = new RegExp(`^https://(?:[A-Za-z0-9-]+\\.)*${escapeRegExp(domain)}(?=[/?#]|$)(.*)$`, 'i');
  const match = pattern.exec(text);
  if (!match) return null;
  const rest = match[1];
  return rest === '' ? '/' : rest.startsWith('/') ? rest : `/${rest}`;
}

export function isPortalPage(path: string): boolean {
  return path.startsWith('/portal/');
}

function withParam(path: string, param: string): string {
  return `${path}${path.includes('?') ? '&' : '?'}${param}`;
}

/** A portal path moved to the portal's hash route ("/portal/credit" is "/portal/#/credit"). */
export function portalHashPath(path: string): string {
  if (path.includes('#')) return path;
  return path.replace(/^\/portal\/?/, '/portal/#/');
}

/**
 * The embedded panel's two addresses: the frame's, with the one-time ticket, and the one a new browser
 * window may open, which never carries the ticket.
 */
export function panelAddresses(
  portalOrigin: string,
  path: string,
  ticket: string | null,
): { frame: string; window: string } {
  const base = portalHashPath(path);
  const embed = (p: string) => `${portalOrigin}${p.includes('embed=1') ? p : withParam(p, 'embed=1')}`;
  const framed = ticket ? withParam(base, `ticket=${encodeURIComponent(ticket)}`) : base;
  return { frame: embed(framed), window: embed(base) };
}

// ---- cards ----

export const MODULES = [
  'm1_startup',
  'm2_process',
  'm3_disk',
  'm4_malware',
  'm5_upgrade',
  'm6_thermal',
  'm7_driver',
  'm8_network',
  'm9_peripheral',
  'm10_browser',
];

const PACKAGE_ID = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;
const VERSION_PIN = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;

export function isPackageId(value: unknown): value is string {
  return typeof value === 'string' && PACKAGE_ID.test(value) && /\.[A-Za-z0-9]/.test(value);
}

export function versionPin(value: unknown): string | null {
  return typeof value === 'string' && VERSION_PIN.test(value) ? value : null;
}

export function action(card: SupportCard): Rec {
  return isRecord(card.action) ? card.action : {};
}

/** Whether a local treatment card runs for real: only when its action says `dry_run` false. */
export function treatmentDryRun(card: SupportCard): boolean {
  return action(card).dry_run !== false;
}

/**
 * What a card that changes this PC says before it runs, from what will really be sent; `needsConsent` is
 * true when the user has to tick it before the confirm button works. Null for the other kinds.
 */
export function changeStatement(card: SupportCard): { text: string; needsConsent: boolean } | null {
  if (card.kind === 'local_treatment') {
    return treatmentDryRun(card)
      ? { text: '试运行：只预览要做的修复，不会改动这台电脑', needsConsent: false }
      : { text: '我确认：这次会真正修改这台电脑', needsConsent: true };
  }
  if (card.kind === 'local_install') {
    return { text: `我确认：这次会在这台电脑上安装 ${str(action(card).package) || '空'}`, needsConsent: true };
  }
  return null;
}

const PLAYBOOK_PAGES: Record<string, string> = {
  pc_clean: '/rootcause/3',
  pc_startup_audit: '/rootcause/1',
  pc_patch_check: '/rootcause/7',
};

/** Where "打开页面 ›" of a card leads, or null when its kind has no page. */
export function cardPage(card: SupportCard): string | null {
  const a = action(card);
  const devicePage = () => (typeof a.device_id === 'string' && a.device_id ? `/devices/${encodeURIComponent(a.device_id)}` : '/devices');
  switch (card.kind) {
    case 'topup':
      return '/account';
    case 'purchase':
      return '/account?section=subscribe';
    case 'start_trial':
    case 'rename_device':
    case 'linkage_switch':
      return devicePage();
    case 'gate_decision':
      return '/approvals';
    case 'ops_task':
      return PLAYBOOK_PAGES[str(a.playbook_name)] ?? '/devices';
    case 'local_treatment': {
      const n = /^m([0-9]+)_/.exec(str(a.module));
      return n && Number(n[1]) >= 1 && Number(n[1]) <= 10 ? `/rootcause/${Number(n[1])}` : null;
    }
    case 'local_install':
      return '/software';
    default:
      return null;
  }
}

/** The card body with the chosen amount in place of the action's amount (whole numbers only). */
export function bodyWithAmount(body: string, amount: unknown, chosen: number | undefined): string {
  if (chosen === undefined || (typeof amount !== 'number' && typeof amount !== 'string')) return body;
  const from = String(amount);
  if (from === '') return body;
  const pattern = new RegExp(`(?<![0-9.])${escapeRegExp(from)}(?![0-9.])`, 'g');
  return body.replace(pattern, String(chosen));
}

const PERIODS: Record<string, string> = { month: '月付', half_year: '半年', year: '年付' };

/** The order summary of a purchase card, or null when it has nothing to sum up. */
export function orderSummary(card: SupportCard): string | null {
  const a = action(card);
  const total = typeof a.total_price === 'number' ? a.total_price : null;
  const period = typeof a.period === 'string' && a.period ? a.period : null;
  const devices = Array.isArray(a.device_ids) ? a.device_ids : null;
  if (total === null && period === null && devices === null) return null;
  let line = `订单摘要：${devices && devices.length > 0 ? devices.length : 1} 台设备`;
  if (period) line += ` · ${PERIODS[period] ?? period}`;
  if (total !== null) line += ` · 合计 ¥${total.toFixed(2)}`;
  const discount = format_discount(a.discount_rate);
  if (discount) line += `（${discount}）`;
  return line;
}

/** A card's failure text: the command's own text, or a check of the page in the form "Error: message". */
export function refusalText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}
