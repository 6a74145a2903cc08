import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import Skills from './Skills';
import { scriptedCore, sent, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
});

function start(summary: Answer) {
  core = scriptedCore({ get_hardware_id: { value: 'hw-1' }, get_skills_summary: summary });
  render(
    <MemoryRouter>
      <Skills />
    </MemoryRouter>,
  );
}

describe('skills page', () => {
  it('shows the figures and one card per skill', async () => {
    start({
      value: {
        learned_count: 3,
        top_improvement: '开机时间',
        skills: [
          { skill_key: 'pc.clean.temp', confidence: 0.8, times_used: 5, symptom_tags: ['卡顿', '空间不足'], status: 'active' },
          { skill_key: 'pc.startup.trim', confidence: 0.5, times_used: 1, symptom_tags: [], status: 'candidate' },
          { skill_key: 'pc.net.dns', confidence: 0.494, times_used: 0, status: 'disabled' },
          { skill_key: 'pc.other', status: 'retired' },
          { skill_key: 'pc.bare' },
        ],
      },
    });
    expect(screen.getByText('加载中…')).toBeTruthy();
    await screen.findByText('技能列表');
    expect(sent(core!, 'get_skills_summary')[0].args).toEqual({ hardwareId: 'hw-1' });
    expect(screen.getByTestId('learned').textContent).toBe('3');
    expect(screen.getByTestId('top').textContent).toBe('开机时间');
    expect(screen.getAllByTestId('skill').map((s) => s.textContent)).toEqual([
      'pc.clean.temp 已启用80%已用 5 次 · 适用：卡顿 / 空间不足',
      'pc.startup.trim 候选50%已用 1 次',
      'pc.net.dns 已禁用49%已用 0 次',
      'pc.other retired0%已用 0 次',
      'pc.bare —0%已用 0 次',
    ]);
    expect(screen.getAllByTestId('confidence').map((c) => c.className)).toEqual([
      'skill-confidence ok', 'skill-confidence warn', 'skill-confidence muted',
      'skill-confidence muted', 'skill-confidence muted',
    ]);
    expect(screen.getByText('已启用').className).toBe('badge badge-ok');
    expect(screen.getByText('候选').className).toBe('badge badge-warn');
    expect(screen.getByText('已禁用').className).toBe('badge badge-muted');
  });

  it('is still learning without skills', async () => {
    start({ value: {} });
    await screen.findByText('我还在学习');
    expect(screen.getByTestId('learned').textContent).toBe('0');
    expect(screen.getByTestId('top').textContent).toBe('（暂无）');
    expect(screen.queryByText('技能列表')).toBeNull();
  });

  it('shows a failure with a retry that asks again', async () => {
    start({ error: 'server returned 503 Service Unavailable' });
    await screen.findByText('拉取失败：server returned 503 Service Unavailable');
    fireEvent.click(screen.getByText('重试'));
    await screen.findByText('拉取失败：server returned 503 Service Unavailable');
    expect(sent(core!, 'get_hardware_id')).toHaveLength(2);
    expect(sent(core!, 'get_skills_summary')).toHaveLength(2);
  });
});
