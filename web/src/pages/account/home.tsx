// Pieces shared by the work home and the managed home: the health score ring and the service prices.
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge';
import { asArray, isRecord, text } from './labels';

const PROBLEM_WORDS = ['未完成', '检测到', '疑似', '缺失', '紧张', '超过', '异常'];

/** The health score of the guardian's latest lines; null when there is nothing to score. */
export function healthScore(state: unknown): { score: number; problems: number } | null {
  const rec = isRecord(state) ? state : {};
  const history = asArray(rec.history);
  const lines: unknown[] = history.length > 0 ? asArray<unknown>(history[history.length - 1].lines) : asArray<unknown>(rec.last_summary);
  if (history.length === 0 && lines.length === 0) return null;
  const problems = lines.filter(
    (l) => typeof l === 'string' && !l.includes('正常') && PROBLEM_WORDS.some((w) => l.includes(w)),
  ).length;
  if (problems === 0) return { score: 98, problems: 0 };
  return { score: Math.max(40, 95 - 10 * problems), problems };
}

export function grade(score: number): { label: string; tone: string } {
  if (score >= 90) return { label: '优秀', tone: 'ok' };
  if (score >= 70) return { label: '良好', tone: 'primary' };
  return { label: '需注意', tone: 'warn' };
}

const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function priceText(service: Record<string, unknown>): string {
  if (service.kind === 'one_shot' && num(service.price)) return `¥${service.price.toFixed(2)}/${text(service.unit) || '次'}`;
  const prices = isRecord(service.prices) ? service.prices : {};
  for (const [key, unit] of [['year', '年'], ['half_year', '半年'], ['month', '月']] as const) {
    const value = prices[key];
    if (num(value)) return `¥${value.toFixed(2)}/${unit}`;
  }
  return '';
}

/** The services a PC's owner may be offered, in the price list's order. */
export function pcServices(pricing: unknown): [string, Record<string, unknown>][] {
  const services = isRecord(pricing) && isRecord(pricing.services) ? pricing.services : {};
  return Object.entries(services).filter(
    (entry): entry is [string, Record<string, unknown>] => isRecord(entry[1]) && (entry[1].body === 'pc' || entry[1].body === 'linkage'),
  );
}

export function HealthRing({ size }: { size: number }) {
  const [result, setResult] = useState<{ score: number; problems: number } | null>(null);
  useEffect(() => {
    let live = true;
    invoke<unknown>('get_guardian_state').then(
      (state) => live && setResult(healthScore(state)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  if (!result) return null;
  const g = grade(result.score);
  const r = size / 2 - 6;
  const length = 2 * Math.PI * r;
  return (
    <div className="health-ring" data-testid="health-ring">
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden="true">
        <circle cx={size / 2} cy={size / 2} r={r} fill="none" stroke="#e5e7eb" strokeWidth="8" />
        <circle
          className={`ring-${g.tone}`}
          cx={size / 2}
          cy={size / 2}
          r={r}
          fill="none"
          strokeWidth="8"
          strokeDasharray={`${(length * result.score) / 100} ${length}`}
          transform={`rotate(-90 ${size / 2} ${size / 2})`}
        />
      </svg>
      <div className="health-ring-center">
        <strong>{result.score}</strong>
        <span>健康分</span>
      </div>
      <p className={g.tone}>
        {g.label} {result.problems === 0 ? '没发现啥问题' : `${result.problems} 个问题待处理`}
      </p>
    </div>
  );
}
