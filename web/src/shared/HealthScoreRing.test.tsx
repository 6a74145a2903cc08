import { act, cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import HealthScoreRing, { healthScore } from './HealthScoreRing';
import { flush, scriptedCore, sent, type Answer, type FakeCore } from '../testing/fakeCore';

let core: FakeCore | undefined;
afterEach(() => {
  cleanup();
  core?.stop();
});

const problems = (n: number, word = '异常') => Array.from({ length: n }, (_, i) => `第 ${i} 项${word}`);
const PATROL_OK = '[威胁巡检] 未发现流氓软件，安全防护状态正常';
const CIRCUMFERENCE = 2 * Math.PI * 34;

describe('healthScore', () => {
  it.each([
    ['no history and no lines', {}, null],
    ['an empty history and an empty summary', { history: [], last_summary: [] }, null],
    ['not a record', 'broken', null],
    ['only the patrol line, which says 正常', { history: [{ at: 1, lines: [PATROL_OK] }] }, { score: 98, problems: 0 }],
    [
      'two 检测到 and one 疑似',
      { history: [{ at: 1, lines: ['检测到补丁缺失', '检测到 3 个开机项', '疑似流氓软件', '清理了 1 GB'] }] },
      { score: 65, problems: 3 },
    ],
    ['six problems', { history: [{ at: 1, lines: problems(6, '紧张') }] }, { score: 40, problems: 6 }],
    ['eight problems', { history: [{ at: 1, lines: problems(8) }] }, { score: 40, problems: 8 }],
    [
      'only the last run counts; 正常 and non-texts never do',
      { history: [{ at: 1, lines: problems(5) }, { at: 2, lines: [...problems(2), '正常，但检测到', 42] }] },
      { score: 75, problems: 2 },
    ],
    ['the last summary without history', { last_summary: ['内存紧张'] }, { score: 85, problems: 1 }],
    ['an empty last run', { history: [{ at: 1, lines: [] }] }, { score: 98, problems: 0 }],
    ['a last run that is not a record', { history: [null] }, { score: 98, problems: 0 }],
  ])('%s', (_name, state, expected) => expect(healthScore(state)).toEqual(expected));
});

async function showRing(state: Answer, size?: number) {
  core = scriptedCore({ get_guardian_state: state });
  render(<HealthScoreRing size={size} />);
  await act(flush);
}

describe('HealthScoreRing', () => {
  it.each([
    ['98', [PATROL_OK], '98', '优秀', 'tone-ok', '没发现啥问题'],
    ['75', problems(2), '75', '良好', 'tone-primary', '2 个问题待处理'],
    ['65', ['检测到补丁缺失', '检测到病毒', '疑似流氓软件'], '65', '需注意', 'tone-warn', '3 个问题待处理'],
  ])('draws a score of %s with its rating and note', async (_name, lines, score, label, tone, note) => {
    await showRing({ value: { history: [{ at: 1, lines }] } });
    const ring = screen.getByTestId('health-ring');
    expect(ring.classList.contains(tone)).toBe(true);
    expect(within(ring).getByText(score)).toBeTruthy();
    expect(within(ring).getByText('健康分')).toBeTruthy();
    expect(within(ring).getByText(label).nextElementSibling?.textContent).toBe(note);
    const arc = screen.getByTestId('health-arc');
    expect(Number(arc.getAttribute('stroke-dasharray'))).toBeCloseTo(CIRCUMFERENCE);
    expect(Number(arc.getAttribute('stroke-dashoffset'))).toBeCloseTo(CIRCUMFERENCE * (1 - Number(score) / 100));
    expect(sent(core!, 'get_guardian_state')).toHaveLength(1);
  });

  it('draws in an 84 by 84 area scaled to the size, 96 by default', async () => {
    await showRing({ value: { last_summary: ['正常'] } });
    let svg = screen.getByTestId('health-ring').querySelector('svg')!;
    expect([svg.getAttribute('width'), svg.getAttribute('viewBox')]).toEqual(['96', '0 0 84 84']);
    const [track, arc] = Array.from(svg.querySelectorAll('circle'));
    expect([track.getAttribute('cx'), track.getAttribute('cy'), track.getAttribute('r'), track.getAttribute('stroke-width')]).toEqual([
      '42',
      '42',
      '34',
      '7',
    ]);
    expect([arc.getAttribute('stroke-linecap'), arc.getAttribute('transform')]).toEqual(['round', 'rotate(-90 42 42)']);
    cleanup();
    core?.stop();
    await showRing({ value: { last_summary: ['正常'] } }, 84);
    svg = screen.getByTestId('health-ring').querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('84');
  });

  it.each([
    ['an empty history and summary', { value: { history: [], last_summary: [], paused_until: 0 } }],
    ['a failed fetch', { error: '读取失败' }],
  ] satisfies [string, Answer][])('shows nothing for %s', async (_name, answer) => {
    await showRing(answer);
    expect(sent(core!, 'get_guardian_state')).toHaveLength(1);
    expect(screen.queryByTestId('health-ring')).toBeNull();
  });
});
