// The skills page: what the service has learned from this device's successful treatments and reinstalls.
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Badge, Card, KV, Page, SectionTitle } from '../../shared/layout';
import { isLoggedOut, LoginNeeded } from '../../shared/LoginNeeded';
import { useBackToWhereFrom } from '../../shared/back';
import styles from './machine.module.css';

export interface SkillItem {
  skill_key: string;
  confidence?: number;
  times_used?: number;
  symptom_tags?: string[];
  status?: string;
}

export interface SkillsSummary {
  learned_count?: number;
  skills?: SkillItem[];
  top_improvement?: string | null;
}

const statusBadges: Record<string, { text: string; tone: string }> = {
  candidate: { text: '候选', tone: 'warn' },
  active: { text: '已启用', tone: 'ok' },
  disabled: { text: '已禁用', tone: 'muted' },
};

function StatusBadge({ status }: { status?: string }) {
  if (!status) return <Badge>—</Badge>;
  const known = statusBadges[status];
  return known ? <Badge tone={known.tone}>{known.text}</Badge> : <Badge>{status}</Badge>;
}

/** The confidence as a whole percentage and its colour: green from 80, amber from 50, grey below. */
export function confidenceShown(confidence: number): { percent: number; tone: string } {
  const percent = Math.round(confidence * 100);
  return { percent, tone: percent >= 80 ? 'ok' : percent >= 50 ? 'warn' : 'muted' };
}

export default function Skills() {
  const back = useBackToWhereFrom();
  const [summary, setSummary] = useState<SkillsSummary | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = async () => {
    setError(null);
    setSummary(null);
    try {
      const hardwareId = await invoke<string>('get_hardware_id');
      setSummary(await invoke<SkillsSummary>('get_skills_summary', { hardwareId }));
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  useEffect(() => {
    void load();
  }, []);

  let body;
  if (error !== null && isLoggedOut(error)) {
    body = <LoginNeeded text={error} />;
  } else if (error !== null) {
    body = (
      <Card>
        <p className="error">{`拉取失败：${error}`}</p>
        <button onClick={() => void load()}>重试</button>
      </Card>
    );
  } else if (summary === null) {
    body = <p>加载中…</p>;
  } else {
    const skills = summary.skills ?? [];
    body = (
      <>
        <Card>
          <div className={styles.figures}>
            <KV k="已学会技能" v={<strong data-testid="learned">{summary.learned_count ?? 0}</strong>} />
            <KV k="改善最多的指标" v={<strong data-testid="top">{summary.top_improvement ?? '（暂无）'}</strong>} />
          </div>
        </Card>
        {skills.length > 0 ? (
          <>
            <SectionTitle>技能列表</SectionTitle>
            {skills.map((skill, i) => {
              const shown = confidenceShown(skill.confidence ?? 0);
              const tags = skill.symptom_tags ?? [];
              return (
                <Card key={i}>
                  <div data-testid="skill">
                    <strong>{skill.skill_key}</strong> <StatusBadge status={skill.status} />
                    <div className={`skill-confidence ${shown.tone}`} data-testid="confidence">
                      <div className={styles.skillBar}>
                        <span style={{ width: `${shown.percent}%` }} />
                      </div>
                      {`${shown.percent}%`}
                    </div>
                    <p className="muted">
                      {`已用 ${skill.times_used ?? 0} 次`}
                      {tags.length > 0 && ` · 适用：${tags.join(' / ')}`}
                    </p>
                  </div>
                </Card>
              );
            })}
          </>
        ) : (
          <Card>
            <p>🌱</p>
            <p>我还在学习</p>
            <p className="muted">做几次治疗或重装后，同类成功会自动蒸馏为可复用技能，回来就能看到啦。</p>
          </Card>
        )}
      </>
    );
  }

  return (
    <Page
      back={back}
      title="Kelpwise 进化"
      subtitle="每次治疗/重装成功收尾都会累积经验，N 次同类成功会自动晋升为可复用技能。"
    >
      {body}
    </Page>
  );
}
