// The one-click reinstall: choose the target system, start the task, follow the automatic steps as the
// engine pushes them, resume a task that stopped while running, or cancel it with a full refund.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke, listen, type CoreEvent } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Card, ErrorLine, Page, SectionTitle } from '../../shared/layout';
import { isRecord, str } from '../../shared/values';
import styles from './reinstall.module.css';

const TARGETS = [
  { value: 'win10_ltsc_2021', label: 'Windows 10 LTSC 2021' },
  { value: 'win11_22h2', label: 'Windows 11 22H2' },
];

const AUTO_STEPS = [
  { step: 'Step1_PreCheck', title: '预检', description: '硬件评估 + 兼容性检查（真实硬检查）' },
  { step: 'Step2_BackupConfirm', title: '备份确认', description: 'L1 必备份目录确认' },
  { step: 'Step3_DataBackup', title: '数据备份', description: '真实复制 + 逐文件 sha256 校验' },
  { step: 'Step7_ImageDownload', title: '镜像预下载', description: '官方镜像断点续传 + 校验通过后落盘' },
];

const MANUAL_STEPS = ['PE 环境启动', '试装预览', '驱动匹配', '系统安装', 'OEM 激活', '首次启动', '客户端恢复', '完成验证'];

const STATUS_HEADINGS: Record<string, string> = {
  running: '⟳ 正在执行',
  waiting_manual: '✓ 准备阶段已完成，等待人工接管',
  failed: '✗ 重装失败',
  aborted: '已取消',
  completed: '✓ 重装完成',
};

const CANCEL_QUESTION = '确定取消重装吗？已支付的额度将即时全额退回。';

interface StepRecord {
  step: string;
  success: boolean;
}

/** What the page shows of the core's reinstall state. */
export interface Task {
  status: string;
  message: string;
  currentStep: string;
  history: StepRecord[];
  refund: { status: string; detail: string } | null;
  supportSessionId: string | null;
}

/** The task in a state from the core, or null when the value is not a well-formed state. */
export function readTask(value: unknown): Task | null {
  if (!isRecord(value) || !isRecord(value.ctx) || !Array.isArray(value.history)) return null;
  const status = str(value.status);
  if (!(status in STATUS_HEADINGS)) return null;
  const history = value.history
    .filter(isRecord)
    .filter((r) => typeof r.step === 'string' && typeof r.success === 'boolean')
    .map((r) => ({ step: str(r.step), success: r.success === true }));
  const refund = isRecord(value.refund) ? { status: str(value.refund.status), detail: str(value.refund.detail) } : null;
  const session = str(value.support_session_id);
  return {
    status,
    message: str(value.message),
    currentStep: str(value.ctx.current_step),
    history,
    refund,
    supportSessionId: session || null,
  };
}

export type StepState = 'done' | 'failed' | 'active' | 'pending';

const STEP_LOOK: Record<string, string> = { done: styles.stepDone, active: styles.stepActive, failed: styles.stepFailed };

const STATUS_LOOK: Record<string, string> = {
  waiting_manual: styles.statusWaitingManual,
  failed: styles.statusFailed,
  aborted: styles.statusFailed,
  completed: styles.statusCompleted,
};

export function stepState(task: Task | null, step: string): StepState {
  if (!task) return 'pending';
  if (task.history.some((r) => r.step === step && r.success)) return 'done';
  if (task.history.find((r) => !r.success)?.step === step) return 'failed';
  if (task.status === 'running' && task.currentStep === step) return 'active';
  return 'pending';
}

const STEP_MARKS: Record<StepState, string> = { done: '✓ ', active: '⟳ ', failed: '✗ ', pending: '' };

function onMac(): boolean {
  return /Macintosh|Mac OS/.test(navigator.userAgent);
}

export default function Reinstall() {
  const navigate = useNavigate();
  const [target, setTarget] = useState('win11_22h2');
  const [task, setTask] = useState<Task | null>(null);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState('');
  const live = useRef(true);

  // Takes a command's answer or an event's payload as the task when it is a state.
  const take = (value: unknown) => {
    const next = readTask(value);
    if (next && live.current) setTask(next);
  };

  useEffect(() => {
    live.current = true;
    invoke('get_reinstall_state').then(
      (answer) => {
        if (answer !== null) take(answer);
      },
      (e: unknown) => console.error('[reinstall] init failed:', errorText(e)),
    );
    let unlisten: (() => Promise<void>) | undefined;
    listen('reinstall-progress', (event: CoreEvent<unknown>) => {
      if (isRecord(event)) take(event.payload);
    }).then(
      (stop) => {
        if (live.current) unlisten = stop;
        else void stop().catch(() => {});
      },
      (e: unknown) => console.warn('[reinstall] listen failed:', errorText(e)),
    );
    return () => {
      live.current = false;
      void unlisten?.().catch(() => {});
    };
  }, []);

  const run = async (cmd: string, args: Record<string, unknown> = {}) => {
    setError('');
    try {
      take(await invoke(cmd, args));
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };

  const start = async () => {
    setStarting(true);
    await run('start_reinstall', { targetOs: target });
    if (live.current) setStarting(false);
  };

  const cancel = () => {
    if (!window.confirm(CANCEL_QUESTION)) return;
    void run('cancel_reinstall');
  };

  const mac = onMac();
  const unfinished = task !== null && (task.status === 'running' || task.status === 'waiting_manual');

  return (
    <Page
      back={{ text: '返回', onClick: () => void navigate('/') }}
      title="一键重装系统"
      subtitle="自动完成备份与镜像准备，PE 安装阶段由人工工程师远程接管 · 失败自动全额退款"
    >
      <Card>
        <label className={styles.reinstallTarget}>
          <span>目标系统</span>
          <select
            value={target}
            disabled={starting || task?.status === 'running'}
            onChange={(event) => setTarget(event.target.value)}
          >
            {TARGETS.map((t) => (
              <option key={t.value} value={t.value}>
                {t.label}
              </option>
            ))}
          </select>
        </label>
      </Card>

      <SectionTitle>
        自动执行阶段 <span className={`muted ${styles.reinstallNote}`}>（真实执行，进度由引擎实时推送）</span>
      </SectionTitle>
      <div className={styles.reinstallSteps}>
        {AUTO_STEPS.map((s, i) => {
          const state = stepState(task, s.step);
          return (
            <Card key={s.step} className={`${styles.reinstallStep} ${STEP_LOOK[state] ?? ''}`}>
              <div className={`muted ${styles.reinstallStepNo}`}>{`Step ${i + 1}`}</div>
              <div className={styles.reinstallStepTitle} data-testid={`step-${i + 1}`} data-state={state}>
                {STEP_MARKS[state]}
                {s.title}
              </div>
              <div className={`muted ${styles.reinstallStepText}`}>{s.description}</div>
            </Card>
          );
        })}
      </div>

      <SectionTitle>
        人工接管阶段 <span className={`muted ${styles.reinstallNote}`}>（PE 安装尚未支持全自动，由工程师远程完成）</span>
      </SectionTitle>
      <Card className={styles.reinstallManual}>{MANUAL_STEPS.join(' → ')}</Card>

      {task && (
        <Card className={`${styles.reinstallStatus} ${STATUS_LOOK[task.status] ?? ''}`}>
          <h3 className={styles.reinstallStatusHeading}>{STATUS_HEADINGS[task.status]}</h3>
          <p>{task.message}</p>
          {task.supportSessionId && (
            <p>
              {`已为您创建人工服务会话并转接工程师，请到「托维莫」客服页继续沟通（会话 ${Array.from(task.supportSessionId)
                .slice(0, 8)
                .join('')}…）`}
            </p>
          )}
          {task.refund && (
            <p className={task.refund.status === 'completed' ? 'ok' : 'error'} data-testid="refund-detail">
              {task.refund.detail}
            </p>
          )}
          {unfinished && (
            <div className={styles.reinstallActions}>
              {task.status === 'running' && (
                <button type="button" className="primary" onClick={() => void run('resume_reinstall')}>
                  继续执行
                </button>
              )}
              <button type="button" onClick={cancel}>
                取消并全额退款
              </button>
            </div>
          )}
        </Card>
      )}

      {mac ? (
        <Card>
          <p className="muted">一键重装系统仅支持 Windows 设备，当前设备不可用该功能。</p>
        </Card>
      ) : (
        !task && (
          <Card>
            <button type="button" className="primary" disabled={starting} onClick={() => void start()}>
              {starting ? '正在启动…' : '开始一键重装'}
            </button>
          </Card>
        )
      )}

      {error && <ErrorLine error={`错误: ${error}`} />}
    </Page>
  );
}
