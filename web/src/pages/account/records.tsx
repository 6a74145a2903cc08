// The device page's treatment record, fault postmortems, task log and task report.
import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Badge, Card, ErrorLine } from '../../shared/layout';
import { localDateTime } from '../../shared/datetime';
import { asArray, isRecord, playbookLabel, supportLink, taskStateLabel, text } from './labels';
import styles from './account.module.css';

type Rec = Record<string, unknown>;

export const TREATMENT_POLL_MS = 10_000;
const FINAL_STATES = ['done', 'failed', 'cancelled', 'rolled_back', 'stale', 'escalated'];
const STAGES = ['排队', '预检', '快照', '执行', '验证'];
const STAGE_OF: Record<string, number> = { queued: 0, precheck: 1, snapshot: 2, gate: 2, running: 3, rolling_back: 3, verifying: 4 };
const SEVERITY_TONE: Record<string, string> = { 高危: 'error', 中危: 'warn', 低危: 'ok' };

function bySeq(entries: unknown): Rec[] {
  return asArray(entries)
    .filter((e) => isRecord(e) && e.state)
    .sort((a, b) => Number(a.seq ?? 0) - Number(b.seq ?? 0));
}

function GoApprovals({ children }: { children: string }) {
  const navigate = useNavigate();
  return (
    <a
      href="#"
      onClick={(e) => {
        e.preventDefault();
        void navigate('/approvals');
      }}
    >
      {children}
    </a>
  );
}

export function Treatments({ deviceId }: { deviceId: string }) {
  const [items, setItems] = useState<Rec[] | null>(null);

  useEffect(() => {
    let live = true;
    const load = () =>
      invoke<unknown>('get_device_treatments', { deviceId }).then(
        (answer) => live && setItems(asArray(isRecord(answer) ? answer.treatments : undefined)),
        () => live && setItems(null),
      );
    void load();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') void load();
    }, TREATMENT_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [deviceId]);

  if (items === null) return null;
  return (
    <Card>
      <h3>治疗病历</h3>
      <p className="muted">发现的问题 → 自动处理过程 → 结果，都记在这里</p>
      {items.length === 0 && <p className="empty">暂无可自动处理的问题——体检发现可自动修复的问题会出现在这里</p>}
      {items.map((item, i) => (
        <TreatmentItem key={text(item.id) || i} item={item} />
      ))}
    </Card>
  );
}

function TreatmentItem({ item }: { item: Rec }) {
  const task = isRecord(item.task) ? item.task : {};
  const state = text(task.state);
  const severity = text(item.severity);
  const result = isRecord(item.result) ? item.result : {};
  let progress;
  if (state === 'awaiting_approval') {
    progress = (
      <p>
        ⏸ 等待你批准 <GoApprovals>去审批 →</GoApprovals>
      </p>
    );
  } else if (!FINAL_STATES.includes(state)) {
    const stage = STAGE_OF[state] ?? 0;
    progress = (
      <div>
        <ol className={styles.stages} data-testid="stages">
          {STAGES.map((s, i) => (
            <li key={s} className={i === stage ? styles.stageCurrent : undefined}>
              {i < stage ? `✓ ${s}` : s}
            </li>
          ))}
        </ol>
        {state === 'running' && task.current_step != null && task.total_steps != null && (
          <p>{`第 ${text(task.current_step)}/${text(task.total_steps)} 步`}</p>
        )}
        <p className="muted">{taskStateLabel(state)}</p>
      </div>
    );
  } else {
    const history = bySeq(task.history);
    const tone = state === 'failed' || state === 'stale' ? 'error' : 'warn';
    progress = (
      <div>
        {state === 'done' ? (
          <p className="ok">✅ 已完成</p>
        ) : state === 'escalated' ? (
          <p className="warn">已转人工处理</p>
        ) : (
          <p className={tone}>{taskStateLabel(state)}</p>
        )}
        <details>
          <summary>处理步骤时间线</summary>
          {history.length === 0 ? (
            <p className="muted">还没有步骤记录</p>
          ) : (
            <ul>
              {history.map((h, i) => (
                <li key={i}>{line(timeOf(h.at), taskStateLabel(h.state), text(h.note))}</li>
              ))}
            </ul>
          )}
        </details>
      </div>
    );
  }
  return (
    <div className={`list-item ${styles.treatment}`} data-testid="treatment">
      <p>
        <span className={SEVERITY_TONE[severity] ?? 'muted'}>●</span> <strong>{text(item.issue_title) || '待处理问题'}</strong>{' '}
        <span className="muted">{`${severity} ${localDateTime(item.discovered_at)}`}</span>
      </p>
      {progress}
      {task.summary_text ? <p>{text(task.summary_text)}</p> : null}
      {result.root_cause ? <p>{`根因：${text(result.root_cause)}`}</p> : null}
      {result.prevention ? <p>{`预防建议：${text(result.prevention)}`}</p> : null}
    </div>
  );
}

/** A time when there is one: a step's line leaves out what it does not have. */
function timeOf(value: unknown): string {
  return value === undefined || value === null || value === '' ? '' : localDateTime(value);
}

const line = (...parts: string[]) => parts.filter(Boolean).join(' ');

const TRIGGERS: Record<string, string> = { patrol: '自动巡检发现', alert: '告警自动处理', manual: '手动下发' };
const POSTMORTEM_STATES = ['done', 'failed', 'escalated', 'rolled_back'];

export function Postmortems({ deviceId }: { deviceId: string }) {
  const navigate = useNavigate();
  const [opened, setOpened] = useState(false);
  const [items, setItems] = useState<{ task: Rec; pm: Rec }[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    setError(null);
    setItems(null);
    try {
      const tasks = asArray(await invoke<unknown>('list_device_tasks', { deviceId })).filter((t) =>
        POSTMORTEM_STATES.includes(text(t.state)),
      );
      const answers = await Promise.all(
        tasks.map((task) =>
          invoke<Rec>('get_task_postmortem', { taskId: task.task_id }).then(
            (pm) => ({ task, pm: isRecord(pm) ? pm : {} }),
            () => null,
          ),
        ),
      );
      setItems(answers.filter((a): a is { task: Rec; pm: Rec } => a !== null));
    } catch (e) {
      setError(errorText(e) || '故障复盘加载失败');
    }
  }, [deviceId]);

  const ask = (e: { preventDefault: () => void }, ctx: string, question: string) => {
    e.preventDefault();
    void navigate(supportLink(ctx, question));
  };

  return (
    <Card>
      <details
        onToggle={(e) => {
          if ((e.target as HTMLDetailsElement).open && !opened) {
            setOpened(true);
            void load();
          }
        }}
      >
        <summary>故障复盘</summary>
        <p>
          <a href="#" onClick={(e) => ask(e, '设备详情', '这台设备最近状态怎么样？各项指标正常吗？')}>
            💬 问托维莫这台设备
          </a>{' '}
          <button type="button" onClick={() => void load()}>
            ↻
          </button>
        </p>
        {error !== null ? (
          <div>
            <ErrorLine error={error} />
            <button type="button" onClick={() => void load()}>
              重试
            </button>
          </div>
        ) : items === null ? (
          opened && <div className="loading">加载中…</div>
        ) : items.length === 0 ? (
          <p className="empty">这台设备还没有故障复盘——它一直很健康</p>
        ) : (
          items.map(({ task, pm }, i) => {
            const playbook = playbookLabel(pm.playbook ?? task.playbook ?? task.playbook_name, true);
            const outcome = text(pm.outcome ?? task.state);
            const outcomeText = outcome === 'done' ? '已解决' : outcome === 'failed' ? '未自动解决' : outcome;
            const time = localDateTime(pm.created_at ?? task.created_at);
            const trigger = TRIGGERS[text(pm.trigger)] ?? text(pm.trigger);
            const timeline = bySeq(pm.timeline);
            return (
              <details key={text(task.task_id) || i} className="list-item" data-testid="postmortem">
                <summary>
                  {playbook}{' '}
                  <Badge tone={outcome === 'done' ? 'ok' : outcome === 'failed' ? 'error' : undefined}>{outcomeText}</Badge>{' '}
                  <span className="muted">{time}</span>
                </summary>
                <p>{`${time}，${trigger}，Kelpwise 自动处置，结果：${outcomeText}。`}</p>
                <h4>🔍 根因</h4>
                <p>{text(pm.root_cause)}</p>
                <h4>🕘 处置过程</h4>
                <ul>
                  {timeline.map((t, j) => (
                    <li key={j} className={j === timeline.length - 1 ? styles.timelineLast : undefined}>
                      {line(taskStateLabel(t.state), timeOf(t.at), text(t.note))}
                    </li>
                  ))}
                </ul>
                <h4>💡 预防建议</h4>
                <p>{text(pm.prevention)}</p>
                <a href="#" onClick={(e) => ask(e, '故障复盘', `${time}那次${playbook}是怎么回事？根因是什么，以后怎么避免？`)}>
                  💬 问托维莫这次故障
                </a>
              </details>
            );
          })
        )}
      </details>
    </Card>
  );
}

function fallbackText(status: unknown): string | null {
  if (status === undefined || status === null) return null;
  if (status === 'done') return '人工兜底已处理完成';
  if (status === 'handling') return '人工兜底处理中';
  return '自动化未成功，人工兜底已介入';
}

export function TaskLog({ deviceId, reloadKey }: { deviceId: string; reloadKey: number }) {
  const [opened, setOpened] = useState(false);
  const [tasks, setTasks] = useState<Rec[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<string | null>(null);

  const load = useCallback(() => {
    setError(null);
    invoke<unknown>('list_device_tasks', { deviceId }).then(
      (list) => setTasks(asArray(list)),
      (e: unknown) => setError(errorText(e) || '运维记录加载失败'),
    );
  }, [deviceId]);

  useEffect(() => {
    if (opened) load();
  }, [opened, reloadKey, load]);

  return (
    <Card>
      <details onToggle={(e) => (e.target as HTMLDetailsElement).open && setOpened(true)}>
        <summary>运维记录</summary>
        <p className="muted">
          下发到这台设备的任务，最近的列在上面{' '}
          <button type="button" onClick={load}>
            刷新
          </button>
        </p>
        {error !== null && <ErrorLine error={error} />}
        {tasks !== null && tasks.length === 0 && <p className="empty">还没有运维记录——可以先点上方「电脑体检」跑一次。</p>}
        {(tasks ?? []).map((t, i) => {
          const ok = t.state === 'done' || t.state === 'success';
          const fallback = fallbackText(t.fallback_status);
          return (
            <div key={text(t.task_id) || i} className="list-item" data-testid="task">
              <Badge tone={ok ? 'ok' : undefined}>{text(t.state_label) || taskStateLabel(t.state)}</Badge>{' '}
              <strong>{playbookLabel(t.playbook ?? t.playbook_name)}</strong>{' '}
              {t.has_report === true && (
                <button type="button" onClick={() => setReport(text(t.task_id))}>
                  查看报告
                </button>
              )}{' '}
              <span className="muted">{localDateTime(t.created_at)}</span>
              <p>{text(t.summary_text) || text(t.gate_reason)}</p>
              {fallback && <p className="muted">{fallback}</p>}
            </div>
          );
        })}
      </details>
      {report !== null && <ReportDialog taskId={report} onClose={() => setReport(null)} />}
    </Card>
  );
}

function ReportDialog({ taskId, onClose }: { taskId: string; onClose: () => void }) {
  const [answer, setAnswer] = useState<Rec | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke<Rec>('get_device_task_report', { taskId }).then(
      (a) => live && setAnswer(isRecord(a) ? a : {}),
      (e: unknown) => live && setError(errorText(e) || '报告加载失败'),
    );
    return () => {
      live = false;
    };
  }, [taskId]);

  const report = answer && isRecord(answer.report) ? answer.report : {};
  const steps = asArray(report.steps);
  const summary = answer ? text(answer.summary_text) : '';
  return (
    <div className="modal-backdrop">
      <div className={`modal ${styles.report}`} role="dialog" aria-label="执行报告">
        <h3>执行报告</h3>
        {error !== null && <ErrorLine error={error} />}
        {answer === null && error === null && <div className="loading">加载中…</div>}
        {summary && <p>{summary}</p>}
        {steps.length > 0 && (
          <details>
            <summary>{`技术细节（${steps.length} 个步骤的命令输出，给懂技术的人看）`}</summary>
            {steps.map((s, i) => (
              <div key={i} className="report-step">
                <strong>{text(s.action)}</strong>{' '}
                <span>{Number(s.exit_code) === 0 ? '成功' : `退出码 ${text(s.exit_code)}`}</span>{' '}
                <span className="muted">{`${text(s.duration_ms)}ms`}</span>
                {s.stdout ? <pre>{text(s.stdout)}</pre> : null}
                {s.stderr ? <pre className="error">{text(s.stderr)}</pre> : null}
              </div>
            ))}
          </details>
        )}
        {answer !== null && steps.length === 0 && !summary && (
          <details>
            <summary>技术细节（原始报告数据）</summary>
            <pre>{JSON.stringify(answer, null, 2)}</pre>
          </details>
        )}
        <div className="modal-actions">
          <button type="button" onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}
