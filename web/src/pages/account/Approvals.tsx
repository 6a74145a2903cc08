// The approval centre: tasks the service holds until the owner approves or rejects them.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { localDateTime } from '../../shared/datetime';
import HelpDot from '../../shared/HelpDot';
import { errorText } from '../../shared/errors';
import { isLoggedOut, LoginNeeded } from '../../shared/LoginNeeded';
import { Badge, Card, ErrorLine, Page } from '../../shared/layout';
import { confirmationText, risk, rollbackText, stepNames } from './approvals';
import { LoginExpired } from './DeviceList';
import { carrierLabel, mentionsAny, playbookLabel, text, waitingTime } from './labels';
import styles from './account.module.css';

const SHIELD_TONE: Record<string, string> = {
  ok: styles.riskOk,
  warn: styles.riskWarn,
  error: styles.riskError,
  muted: styles.riskMuted,
};

export interface Gate {
  task_id: string;
  playbook: string;
  carrier: string;
  server_id?: unknown;
  danger_level: string;
  gate_reason?: string | null;
  created_at?: string | null;
}

interface ApprovalCard extends Gate {
  step_count: number;
  has_rollback: boolean;
  body_yaml: string;
}

const POLL_MS = 30_000;
const EXPIRED_GATES = ['账号凭证', '重新', '短信'];
const EXPIRED_CARD = ['账号凭证', '过期', '登录'];

type CardState = { card?: ApprovalCard; error?: string; loading?: boolean };

export default function Approvals() {
  const navigate = useNavigate();
  const [gates, setGates] = useState<Gate[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [expired, setExpired] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [cards, setCards] = useState<Record<string, CardState>>({});
  const [sending, setSending] = useState<{ taskId: string; approve: boolean } | null>(null);
  const [told, setTold] = useState<{ text: string; ok: boolean } | null>(null);
  const sendingRef = useRef(false);

  useEffect(() => {
    let live = true;
    const load = () =>
      invoke<Gate[]>('get_pending_gates').then(
        (list) => {
          if (!live) return;
          setGates(Array.isArray(list) ? list : []);
          setError(null);
        },
        (e: unknown) => {
          if (!live) return;
          const t = errorText(e);
          if (mentionsAny(t, EXPIRED_GATES)) setExpired(true);
          setError(t);
        },
      );
    void load();
    const timer = setInterval(() => void load(), POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [attempt]);

  const loadCard = (taskId: string) => {
    setCards((c) => ({ ...c, [taskId]: { loading: true } }));
    invoke<ApprovalCard>('get_approval_card', { taskId }).then(
      (card) => setCards((c) => ({ ...c, [taskId]: { card } })),
      (e: unknown) => {
        const t = errorText(e);
        if (mentionsAny(t, EXPIRED_CARD)) setExpired(true);
        setCards((c) => ({ ...c, [taskId]: { error: t || '审批详情加载失败' } }));
      },
    );
  };

  const toggle = (taskId: string) => {
    const next = new Set(open);
    if (next.has(taskId)) next.delete(taskId);
    else {
      next.add(taskId);
      if (!cards[taskId]) loadCard(taskId);
    }
    setOpen(next);
  };

  const decide = async (gate: Gate, approve: boolean) => {
    if (sendingRef.current) return;
    const card = cards[gate.task_id]?.card;
    const label = playbookLabel(gate.playbook);
    const question = confirmationText(approve, card?.danger_level ?? gate.danger_level, label, card?.has_rollback === true);
    if (!window.confirm(question)) return;
    sendingRef.current = true;
    setSending({ taskId: gate.task_id, approve });
    try {
      await invoke('approve_task', { taskId: gate.task_id, approved: approve });
      setGates((list) => (list ?? []).filter((g) => g.task_id !== gate.task_id));
      setTold({ text: approve ? '已批准，Kelpwise 开始执行' : '已拒绝，该操作不会执行', ok: true });
    } catch (e) {
      setTold({ text: errorText(e) || '操作失败，请稍后再试', ok: false });
    } finally {
      sendingRef.current = false;
      setSending(null);
    }
  };

  const loggedOut = gates === null && error !== null && isLoggedOut(error);
  let body;
  if (loggedOut) {
    body = <LoginNeeded text={error} />;
  } else if (expired) {
    body = <LoginExpired body="审批需要账号登录态。请在主页面用手机号 + 短信验证码重新登录后，再回到这里处理。" />;
  } else if (gates === null && error !== null) {
    body = (
      <Card>
        <ErrorLine error={error || '加载失败'} />
        <button type="button" onClick={() => setAttempt((n) => n + 1)}>
          重试
        </button>
      </Card>
    );
  } else if (gates === null) {
    body = <div className="loading">正在拉取待审批列表…</div>;
  } else if (gates.length === 0) {
    body = (
      <Card>
        <div className={styles.emptyMark}>✅</div>
        <h3>没有待审批的操作</h3>
        <p className="muted">Kelpwise 会自动处理常规问题；有风险的动作会先出现在这里，等你批准。</p>
      </Card>
    );
  } else {
    body = gates.map((gate) => {
      const state = cards[gate.task_id];
      const card = state?.card;
      const r = risk(card?.danger_level ?? gate.danger_level);
      const waited = waitingTime(gate.created_at);
      const hasServer = gate.server_id !== undefined && gate.server_id !== null && gate.server_id !== '';
      const reason = text(card?.gate_reason ?? gate.gate_reason);
      return (
        <Card key={gate.task_id} className="gate-card">
          <div className={styles.gateHead} data-testid="gate" onClick={() => toggle(gate.task_id)}>
            <span className={`${styles.shield} ${SHIELD_TONE[r.tone] ?? styles.riskMuted}`}>🛡️</span>
            <strong>{playbookLabel(gate.playbook)}</strong>
            <Badge tone={r.tone}>{r.label}</Badge>
            <p className="muted">
              {carrierLabel(gate.carrier)}
              {hasServer ? ` #${text(gate.server_id)}` : ''}
              {waited ? ` · ${waited}` : ''}
            </p>
            {reason && <p className="muted">{reason}</p>}
          </div>
          {open.has(gate.task_id) && (
            <GateDetail
              state={state}
              retry={() => loadCard(gate.task_id)}
              sending={sending}
              taskId={gate.task_id}
              decide={(approve) => void decide(gate, approve)}
            />
          )}
        </Card>
      );
    });
  }

  return (
    <Page
      back={{ text: '返回首页', onClick: () => void navigate('/') }}
      title={
        <>
          审批中心 <HelpDot ctx="approvals" tip="不明白风险等级或批准后果？问问托维莫" />
        </>
      }
      subtitle="有风险的运维动作，Kelpwise 会先等你点头再执行"
    >
      {told && !expired && !loggedOut && <p className={told.ok ? 'ok' : 'error'}>{told.text}</p>}
      {body}
    </Page>
  );
}

function GateDetail({
  state,
  retry,
  sending,
  taskId,
  decide,
}: {
  state: CardState | undefined;
  retry: () => void;
  sending: { taskId: string; approve: boolean } | null;
  taskId: string;
  decide: (approve: boolean) => void;
}) {
  if (!state || state.loading) return <div className="loading">加载审批详情…</div>;
  if (state.error !== undefined || !state.card) {
    return (
      <div>
        <ErrorLine error={state.error || '审批详情加载失败'} />
        <button type="button" onClick={retry}>
          重试
        </button>
      </div>
    );
  }
  const card = state.card;
  const names = stepNames(card.body_yaml);
  return (
    <div className="gate-detail">
      <p>{`Kelpwise 要做的操作（共 ${card.step_count} 步）`}</p>
      {names.length === 0 ? (
        <p className="muted">剧本步骤未提供，批准后服务端会按剧本模板执行。</p>
      ) : (
        <>
          <ol className="gate-steps">
            {names.slice(0, 6).map((name, i) => (
              <li key={i}>{name}</li>
            ))}
          </ol>
          {names.length > 6 && <p className="muted">{`…其余 ${names.length - 6} 步`}</p>}
        </>
      )}
      {card.gate_reason && <p>{`⚠️ ${card.gate_reason}`}</p>}
      <p>{`↩️ ${rollbackText(card.has_rollback === true)}`}</p>
      <p className="muted">{`发起于 ${localDateTime(card.created_at)} · 任务 ${taskId.slice(0, 8)}…`}</p>
      <div className="modal-actions">
        <button type="button" disabled={sending !== null} onClick={() => decide(true)}>
          {sending?.taskId === taskId && sending.approve ? '批准中…' : '批准执行'}
        </button>
        <button type="button" disabled={sending !== null} onClick={() => decide(false)}>
          {sending?.taskId === taskId && !sending.approve ? '拒绝中…' : '拒绝'}
        </button>
      </div>
    </div>
  );
}
