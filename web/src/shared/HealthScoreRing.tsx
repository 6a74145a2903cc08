// The health score drawn from the guardian's latest report lines, as a ring filled to the score.
import { useEffect, useState, type CSSProperties } from 'react';
import { invoke } from '../bridge';
import { isRecord } from './values';
import './HealthScoreRing.css';

const PROBLEM_WORDS = ['未完成', '检测到', '疑似', '缺失', '紧张', '超过', '异常'];

export interface HealthScore {
  score: number;
  problems: number;
}

const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

/** The score of the latest run's lines (or the last summary without history); null when there is nothing to score. */
export function healthScore(state: unknown): HealthScore | null {
  const rec = isRecord(state) ? state : {};
  const history = list(rec.history);
  const last = history[history.length - 1];
  const lines = history.length > 0 ? list(isRecord(last) ? last.lines : undefined) : list(rec.last_summary);
  if (history.length === 0 && lines.length === 0) return null;
  const problems = lines.filter(
    (line) => typeof line === 'string' && !line.includes('正常') && PROBLEM_WORDS.some((word) => line.includes(word)),
  ).length;
  if (problems === 0) return { score: 98, problems: 0 };
  return { score: Math.max(40, 95 - 10 * problems), problems };
}

export type RatingTone = 'ok' | 'primary' | 'warn';

export function rating(score: number): { label: string; tone: RatingTone } {
  if (score >= 90) return { label: '优秀', tone: 'ok' };
  if (score >= 70) return { label: '良好', tone: 'primary' };
  return { label: '需注意', tone: 'warn' };
}

const RADIUS = 34;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

/**
 * Fetches the guardian state once; shows nothing while it is unknown, on failure or without a score. `onRead` is
 * told once the answer is in (or has failed): a page can draw what follows the ring then.
 */
export default function HealthScoreRing({ size = 96, onRead }: { size?: number; onRead?: () => void }) {
  const [result, setResult] = useState<HealthScore | null>(null);
  useEffect(() => {
    let live = true;
    invoke<unknown>('get_guardian_state')
      .then(
        (state) => live && setResult(healthScore(state)),
        () => {},
      )
      .finally(() => live && onRead?.());
    return () => {
      live = false;
    };
  }, []);
  if (!result) return null;
  const { label, tone } = rating(result.score);
  const offset = CIRCUMFERENCE * (1 - result.score / 100);
  return (
    <div className={`health-score-ring tone-${tone}`} data-testid="health-ring">
      <div className="health-score-square" style={{ width: size, height: size }}>
        <svg width={size} height={size} viewBox="0 0 84 84" aria-hidden="true">
          <circle className="health-score-track" cx="42" cy="42" r={RADIUS} fill="none" strokeWidth="7" />
          <circle
            className="health-score-arc"
            data-testid="health-arc"
            cx="42"
            cy="42"
            r={RADIUS}
            fill="none"
            strokeWidth="7"
            strokeLinecap="round"
            strokeDasharray={CIRCUMFERENCE}
            strokeDashoffset={offset}
            transform="rotate(-90 42 42)"
            style={{ '--ring-empty': `${CIRCUMFERENCE}px` } as CSSProperties}
          />
        </svg>
        <div className="health-score-middle">
          <span className="health-score-value">{result.score}</span>
          <span className="health-score-caption">健康分</span>
        </div>
      </div>
      <div className="health-score-rating">
        <span className="health-score-label">{label}</span>
        <span className="health-score-note">
          {result.problems === 0 ? '没发现啥问题' : `${result.problems} 个问题待处理`}
        </span>
      </div>
    </div>
  );
}
