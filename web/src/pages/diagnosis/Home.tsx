// The home page: the checkup of the ten causes, a card per cause, the treatment dialog and its result.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke, listen, type UnlistenFn } from '../../bridge';
import { localDateTime } from '../../shared/datetime';
import { errorText } from '../../shared/errors';
import { Badge, ErrorLine, Page } from '../../shared/layout';
import SettingsEntry from '../../shared/SettingsEntry';
import { isRecord, type Rec } from '../../shared/values';
import TodoCard, { useTodos } from '../account/TodoCard';
import {
  CAUSES,
  mergeResult,
  planLines,
  resultNumber,
  unitText,
  type CauseCard,
  type DiagnosticsResult,
  type TreatmentResult,
} from './causes';
import styles from './home.module.css';

const COUNT_STEPS = 30;

const CARD_STATE = {
  unchecked: styles.causeUnchecked,
  critical: styles.causeCritical,
  detected: styles.causeDetected,
  normal: '',
};
const COUNT_STEP_MS = 40;
// How long the page waits for its opening reads (the core's version, one quick read of the service for the to-dos)
// before it draws its body without them.
const OPENING_WAIT_MS = 1000;

function CountUp({ target }: { target: number }) {
  const [step, setStep] = useState(0);
  useEffect(() => {
    let reached = 0;
    setStep(0);
    const timer = setInterval(() => {
      reached += 1;
      setStep(reached);
      if (reached >= COUNT_STEPS) clearInterval(timer);
    }, COUNT_STEP_MS);
    return () => clearInterval(timer);
  }, [target]);
  return <div className={styles.resultNumber} data-testid="result-number">{Math.round((target * step) / COUNT_STEPS)}</div>;
}

function CauseCardView({
  card,
  checked,
  onOpen,
  onPage,
}: {
  card: CauseCard;
  checked: boolean;
  onOpen: (card: CauseCard) => void;
  onPage: (card: CauseCard) => void;
}) {
  const critical = checked && card.detected === true && card.severity === 'critical';
  const state = !checked ? 'unchecked' : critical ? 'critical' : card.detected ? 'detected' : 'normal';
  const open = () => {
    if (card.fixable) onOpen(card);
  };
  const treat = card.consentRequired ? '查看治疗方案' : '立即治疗';
  return (
    <div className={`card ${styles.causeCard} ${CARD_STATE[state]}`} data-testid="cause-card" onClick={open}>
      <div className={styles.causeHead}>
        <span className={styles.causeId}>{card.id}</span>
        <div className={styles.causeTitles}>
          <div className={styles.causeTitle}>{card.humanName}</div>
          <div className="muted">{card.name}</div>
        </div>
        <div className={styles.causeBadges}>
          {!checked ? (
            <Badge>未检查</Badge>
          ) : card.detected ? (
            <Badge tone="error">检测到</Badge>
          ) : (
            <Badge tone="ok">正常</Badge>
          )}
          {critical && <Badge tone="error">严重</Badge>}
        </div>
      </div>
      <p className={styles.causeSummary}>{card.summary}</p>
      <a
        className={styles.causePage}
        href="#"
        onClick={(event) => {
          event.preventDefault();
          event.stopPropagation();
          onPage(card);
        }}
      >
        详情 ›
      </a>
      {/* Every card keeps the room of its detected form from the start, so that the checkup's answer changes
          what the cards say and never where they stand. */}
      <div className={styles.causeEvidence}>
        {checked &&
          card.detected &&
          card.evidence.map((line, index) => <div key={index}>{`· ${line}`}</div>)}
      </div>
      <div className={styles.causeActions}>
        {checked && card.fixable && card.detected ? (
          <>
            <button
              className="primary"
              onClick={(event) => {
                event.stopPropagation();
                open();
              }}
            >
              {treat}
            </button>
            <button onClick={(event) => event.stopPropagation()}>暂不处理</button>
          </>
        ) : (
          <>
            <span className={styles.buttonRoom} data-text={treat} aria-hidden="true" />
            <span className={styles.buttonRoom} data-text="暂不处理" aria-hidden="true" />
          </>
        )}
      </div>
    </div>
  );
}

function TreatmentDialog({
  card,
  onClose,
  onRun,
}: {
  card: CauseCard;
  onClose: () => void;
  onRun: (dryRun: boolean) => void;
}) {
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-label={card.humanName}>
        <h2>{card.humanName}</h2>
        <p>{card.summary}</p>
        <p>我将帮您做这些：</p>
        <ul className={styles.planLines}>
          {planLines(card.id).map((line) => (
            <li key={line}>{`✓ ${line}`}</li>
          ))}
        </ul>
        <p className="muted">{`预计耗时：${card.estimatedTimeSec} 秒 · 期间可以正常使用电脑`}</p>
        <p className="muted">🛡️ 您的文件、照片、聊天记录都不会被改动或删除</p>
        <div className="modal-actions">
          <button onClick={onClose}>
            暂不处理
          </button>
          {card.estimatedTimeSec > 0 && (
            <button onClick={() => onRun(true)}>
              先看看会改什么
            </button>
          )}
          <button className="primary" onClick={() => onRun(false)}>
            立即开始
          </button>
        </div>
      </div>
    </div>
  );
}

function ResultDialog({ result, onClose }: { result: TreatmentResult; onClose: () => void }) {
  const number = resultNumber(result);
  return (
    <div className="modal-backdrop">
      <div className={`modal ${styles.resultDialog}`} role="dialog" aria-label="搞定！">
        <div className={styles.resultCheck}>✓</div>
        <h2>搞定！</h2>
        {number !== null && (
          <>
            <CountUp target={number} />
            <div className="muted" data-testid="result-unit">
              {unitText(result.cause_id)}
            </div>
          </>
        )}
        <p data-testid="result-message">{result.message || '您的电脑现在好了一些。'}</p>
        <p>这次做了什么：</p>
        <div className={styles.resultLines}>
          {result.actions_taken.map((line, index) => (
            <div key={index}>{`· ${line}`}</div>
          ))}
        </div>
        <div className="modal-actions">
          <button className="primary" onClick={onClose}>
            知道了
          </button>
        </div>
      </div>
    </div>
  );
}

const texts = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];

interface SevereHit {
  names: string[];
  autoTreated: boolean;
  treated: string[];
}

const SHOWN_NAMES = 5;
const SHOWN_LINES = 4;
const SHOWN_RUNS = 5;

function severeHit(payload: unknown): SevereHit | null {
  if (!isRecord(payload) || !Array.isArray(payload.names)) return null;
  return { names: texts(payload.names), autoTreated: payload.auto_treated === true, treated: texts(payload.treated) };
}

const eventPayload = (message: unknown): unknown => (isRecord(message) ? message.payload : undefined);

/** The guardian's news on the home page: a severe threat, a round just finished, and the record of rounds. */
function GuardianCards({ shown }: { shown: boolean }) {
  const [state, setState] = useState<Rec | null>(null);
  const [hit, setHit] = useState<SevereHit | null>(null);
  const [round, setRound] = useState<string[] | null>(null);

  useEffect(() => {
    let live = true;
    const stops: UnlistenFn[] = [];
    const fetchState = () =>
      invoke<unknown>('get_guardian_state').then(
        (answer) => live && setState(isRecord(answer) ? answer : {}),
        (error: unknown) => {
          if (!live) return;
          console.error('[home] guardian state unavailable:', error);
          setState(null);
        },
      );
    const follow = (event: string, handle: (payload: unknown) => void) =>
      listen<unknown>(event, (message) => {
        if (live) handle(eventPayload(message));
      }).then(
        (stop) => {
          if (live) stops.push(stop);
          else void stop().catch(() => {});
        },
        (error: unknown) => console.warn(`[home] listening to ${event} failed:`, error),
      );

    void fetchState();
    void follow('guardian-maintenance-done', (payload) => {
      setRound(texts(payload));
      void fetchState();
    });
    void follow('m4-severe-hit', (payload) => {
      const next = severeHit(payload);
      if (!next) return;
      setHit(next);
      void fetchState();
    });
    return () => {
      live = false;
      for (const stop of stops.splice(0)) void stop().catch(() => {});
    };
  }, []);

  const history = Array.isArray(state?.history) ? state.history : [];
  const runs = history.slice(-SHOWN_RUNS).reverse();
  // It listens from the first draw, so that news arriving before the page's body is drawn is kept until it shows.
  if (!shown) return null;

  return (
    <>
      {hit && (
        <div className={`card ${styles.guardianCard} ${styles.guardianDanger}`} data-testid="threat-card">
          <div className={styles.guardianCardHead}>
            <strong>{`⚠️ 威胁巡检发现高风险软件（${hit.names.length} 项）`}</strong>
            <button onClick={() => setHit(null)}>知道了</button>
          </div>
          <div>
            {hit.names.slice(0, SHOWN_NAMES).join('、')}
            {hit.names.length > SHOWN_NAMES && ` 等 ${hit.names.length} 项`}
          </div>
          {hit.autoTreated && hit.treated.length > 0 ? (
            hit.treated.slice(0, SHOWN_LINES).map((line, index) => <div key={index}>{line}</div>)
          ) : (
            <div>请到「体检」页复核后一键处理（未确认前不会自动卸载）</div>
          )}
        </div>
      )}
      {round && (
        <div className={`card ${styles.guardianCard} ${styles.guardianSuccess}`} data-testid="maintenance-card">
          <div className={styles.guardianCardHead}>
            <strong>🩺 刚刚完成了一轮自动维护</strong>
            <button onClick={() => setRound(null)}>知道了</button>
          </div>
          {round.slice(0, SHOWN_LINES).map((line, index) => (
            <div key={index}>{line}</div>
          ))}
        </div>
      )}
      {runs.length > 0 && (
        <div className={`card ${styles.guardianCard}`} data-testid="history-card">
          <div className={styles.guardianCardHead}>
            <strong>🛡️ 自动维护记录</strong>
            <span className="muted">不用您操心，我在后台悄悄治</span>
          </div>
          {runs.map((run, index) => {
            const entry = isRecord(run) ? run : {};
            return (
              <div key={index} className={styles.guardianRun} data-testid="guardian-run">
                <div className="muted">{localDateTime(entry.at)}</div>
                {texts(entry.lines)
                  .slice(0, SHOWN_LINES)
                  .map((line, lineIndex) => (
                    <div key={lineIndex}>{line}</div>
                  ))}
              </div>
            );
          })}
        </div>
      )}
    </>
  );
}

type LateItem = 'todos' | 'checkupError';

type Core = { status: 'loading' } | { status: 'ready'; version: string } | { status: 'failed'; error: string };

export default function Home() {
  const navigate = useNavigate();
  const [core, setCore] = useState<Core>({ status: 'loading' });
  const [hardwareId, setHardwareId] = useState('');
  // Whether this computer is its owner's home, whose to-dos the page shows; null until the login state is read.
  const [ownLogin, setOwnLogin] = useState<boolean | null>(null);
  const todos = useTodos(ownLogin === true);
  // The body is drawn once the opening reads have answered, or their wait is over: the to-dos answered by then
  // go at the top; later ones go below all that was drawn before them (see `late`).
  const [opened, setOpened] = useState<{ todosOnTop: boolean } | null>(null);
  const hardwareIdRef = useRef('');
  const [results, setResults] = useState<DiagnosticsResult[] | null>(null);
  const [checking, setChecking] = useState(false);
  const [checkupError, setCheckupError] = useState<string | null>(null);
  const [late, setLate] = useState<LateItem[]>([]);
  const [dialog, setDialog] = useState<CauseCard | null>(null);
  const [outcome, setOutcome] = useState<TreatmentResult | null>(null);
  const live = useRef(true);

  const runCheckup = useCallback(async () => {
    setChecking(true);
    try {
      const list = await invoke<DiagnosticsResult[]>('run_diagnostics', { hardwareId: hardwareIdRef.current });
      if (!live.current) return;
      setResults(Array.isArray(list) ? list : []);
      setCheckupError(null);
    } catch (error) {
      // The previous list stays; without one the cards stay "not checked".
      if (live.current) setCheckupError(errorText(error));
    } finally {
      if (live.current) setChecking(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    invoke<string>('plugin:app|version').then(
      (version) => live.current && setCore({ status: 'ready', version: String(version) }),
      (error: unknown) => live.current && setCore({ status: 'failed', error: errorText(error) }),
    );
    (async () => {
      try {
        const state = await invoke<{ logged_in?: boolean; managed?: boolean }>('get_login_state');
        const away = state?.logged_in !== true ? '/work' : state.managed === true ? '/managed' : null;
        if (away) {
          navigate(away, { replace: true });
          return;
        }
        // The to-dos are the account's: asked for only once this page is the computer's home.
        if (live.current) setOwnLogin(true);
        const id = await invoke<string>('get_hardware_id');
        hardwareIdRef.current = String(id ?? '');
        if (live.current) setHardwareId(hardwareIdRef.current);
      } catch (error) {
        console.error('[home] opening failed:', error);
        if (live.current) setOwnLogin((own) => own ?? false);
      }
      if (live.current) await runCheckup();
    })();
    return () => {
      live.current = false;
    };
  }, [navigate, runCheckup]);

  useEffect(() => {
    const timer = setTimeout(() => setOpened((was) => was ?? { todosOnTop: false }), OPENING_WAIT_MS);
    return () => clearTimeout(timer);
  }, []);
  const openingRead = core.status !== 'loading' && (ownLogin === false || (ownLogin === true && todos.answered));
  useEffect(() => {
    if (openingRead) setOpened((was) => was ?? { todosOnTop: true });
  }, [openingRead]);

  const startTreatment = (card: CauseCard, dryRun: boolean) => {
    setDialog(null);
    invoke<TreatmentResult>('request_treatment', { causeId: card.id, userConsent: true, dryRun }).then(
      (result) => live.current && setOutcome(result),
      (error: unknown) => window.alert(`治疗失败：${errorText(error)}`),
    );
  };

  // What shows only once the body is drawn (the to-dos that missed the wait, the checkup's error line), in the
  // order each first showed: each goes below the reinstall button and the guardian's cards and below what showed
  // before it, so it moves nothing that was drawn.
  const showsLate: LateItem[] = [];
  if (opened && !opened.todosOnTop && todos.view !== null) showsLate.push('todos');
  if (opened && checkupError !== null) showsLate.push('checkupError');
  const newlyLate = showsLate.filter((item) => !late.includes(item));
  if (newlyLate.length > 0) setLate([...late, ...newlyLate]);

  const checked = results !== null;
  const cards = CAUSES.map((card) => mergeResult(card, results?.find((result) => result.id === card.id)));

  return (
    <Page
      title="Kelpwise"
      // The line keeps its place until the fingerprint is known.
      subtitle={hardwareId ? `硬件指纹：${hardwareId.slice(0, 16)}...` : '\u00a0'}
      action={
        <>
          {!checking && (
            <button onClick={() => void runCheckup()} data-testid="recheck">
              🔍 重新体检
            </button>
          )}
          <SettingsEntry />
        </>
      }
    >
      {/* The core's first answer is not news to the user; it stays a mark the whole-program test waits for. */}
      {core.status === 'ready' && (
        <span hidden data-testid="core-version">
          {core.version}
        </span>
      )}
      {core.status === 'failed' && <ErrorLine error={core.error} testId="core-error" />}
      {/* The checkup's progress shows over the cards rather than above them, so it comes and goes moving nothing. */}
      {checking && (
        <div className={`card card-brand ${styles.checking}`} data-testid="checking">
          <div>⏳ 正在全面体检您的电脑...</div>
          <div className="muted">检查 10 个常见问题，预计 30 秒内完成</div>
        </div>
      )}
      {opened && (
        <>
          {opened.todosOnTop && <TodoCard todos={todos} />}
          <div className={styles.causeGrid}>
            {cards.map((card) => (
              <CauseCardView
                key={card.id}
                card={card}
                checked={checked}
                onOpen={setDialog}
                onPage={(page) => void navigate(`/rootcause/${page.id}`)}
              />
            ))}
          </div>
          <div className={styles.homeReinstall}>
            <button onClick={() => void navigate('/reinstall')}>一键重装系统 →</button>
          </div>
        </>
      )}
      {/* Drawn with the body, below the reinstall button; it listens from the first draw. */}
      <GuardianCards shown={opened !== null} />
      {late.map((item) =>
        item === 'todos' ? (
          <TodoCard key={item} todos={todos} />
        ) : (
          checkupError !== null && <ErrorLine key={item} error={`体检失败：${checkupError}`} testId="checkup-error" />
        ),
      )}
      {dialog && (
        <TreatmentDialog card={dialog} onClose={() => setDialog(null)} onRun={(dryRun) => startTreatment(dialog, dryRun)} />
      )}
      {outcome && (
        <ResultDialog
          result={outcome}
          onClose={() => {
            setOutcome(null);
            void runCheckup();
          }}
        />
      )}
    </Page>
  );
}
