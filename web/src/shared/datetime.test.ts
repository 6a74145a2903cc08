import { describe, expect, it } from 'vitest';
import { localDateTime, localMinute, localMonthDay, parseTime } from './datetime';

describe('local date-time', () => {
  it.each<[unknown, string]>([
    ['2026-12-15T03:05:26Z', '2026/12/15 11:05:26'],
    ['2026-12-15T03:05:26.123+00:00', '2026/12/15 11:05:26'],
    ['2026-12-15 11:05:26+0800', '2026/12/15 11:05:26'],
    ['2026-12-15 11:05:26', '2026/12/15 11:05:26'],
    ['2026-12-14T16:00:00Z', '2026/12/15 00:00:00'],
    ['2026-12-15T11:05:26', '2026/12/15 11:05:26'],
    ['2026-12-01', '2026/12/01'],
    [1_797_303_926, '2026/12/15 11:05:26'],
    [0, '1970/01/01 08:00:00'],
    ['garbage', 'garbage'],
    ['garbage 2', 'garbage 2'],
    ['12', '12'],
    ['2026-13-45T99:00:00Z', '2026-13-45T99:00:00Z'],
    [Number.NaN, 'NaN'],
    [undefined, '—'],
    [null, '—'],
    ['', '—'],
  ])('%s → %s', (value, shown) => expect(localDateTime(value)).toBe(shown));

  it('never reads in an English form', () => {
    expect(localDateTime('2026-12-15T20:46:50Z')).not.toMatch(/AM|PM|\d+\/\d+\/\d{4}/);
  });

  it('reads ISO text and Unix seconds as the same moment in the shorter forms', () => {
    expect(parseTime(1_797_303_926)).toBe(Date.parse('2026-12-15T03:05:26Z'));
    expect(localMinute(1_797_303_926)).toBe('2026-12-15 11:05');
    expect(localMinute('not a time')).toBe('not a time');
    expect(localMonthDay('2026-03-04T01:06:00Z')).toBe('3-04 09:06');
    expect(localMonthDay('not a time')).toBe('—');
  });
});
