// Every absolute time the pages show goes through here, so they all read alike ("2026/12/15 11:05:26") in the
// interface's language whatever the web view's own locale is.

const LOCALE = 'zh-CN';

// The service writes ISO 8601 text; the core writes Unix seconds. Date.parse alone would also take text such as
// "garbage 2" for a date in 2001, so text must look like an ISO date first.
const ISO_TIME = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?$/i;

/** Milliseconds since the epoch for ISO text or Unix seconds; null for anything else. */
export function parseTime(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value * 1000 : null;
  if (typeof value !== 'string' || !ISO_TIME.test(value.trim())) return null;
  // The web view's engine reads only the strict form: "T" between date and time, a colon in the offset.
  const strict = value.trim().replace(' ', 'T').replace(/([+-]\d{2})(\d{2})$/, '$1:$2');
  const ms = Date.parse(strict);
  return Number.isFinite(ms) ? ms : null;
}

const missing = (value: unknown) => value === undefined || value === null || value === '';

// Made once: a formatter is costly to make, and long lists format a time per row.
const DATE_TIME = new Intl.DateTimeFormat(LOCALE, {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});
const DAY = new Intl.DateTimeFormat(LOCALE, { year: 'numeric', month: '2-digit', day: '2-digit', timeZone: 'UTC' });

const DATE_ONLY = /^\d{4}-\d{2}-\d{2}$/;

/** A time in the local date-time format; as received when it does not parse; "—" when missing. A bare date
 *  names a day, not a moment, so it is shown as that day without moving it into the local zone. */
export function localDateTime(value: unknown): string {
  if (missing(value)) return '—';
  const at = parseTime(value);
  if (at === null) return String(value);
  if (typeof value === 'string' && DATE_ONLY.test(value.trim())) {
    return DAY.format(at);
  }
  return DATE_TIME.format(at);
}

const pad = (n: number) => String(n).padStart(2, '0');

/** Local year-month-day hours:minutes, two-digit parts; as received when it does not parse. */
export function localMinute(value: unknown): string {
  const at = parseTime(value);
  if (at === null) return String(value ?? '');
  const d = new Date(at);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** Local month-day hours:minutes; "—" when missing or unparsable. */
export function localMonthDay(value: unknown): string {
  const at = parseTime(value);
  if (at === null) return '—';
  const d = new Date(at);
  return `${d.getMonth() + 1}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
