// The assistant page: chat with streamed answers, earlier sessions, the assistant's action cards and portal
// pages in an embedded panel.
import { useCallback, useEffect, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { Channel, invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { open_external } from '../../shared/external';
import { ErrorLine, PageHeader } from '../../shared/layout';
import { PORTAL_ORIGIN } from '../../shared/portal';
import { read_tovimo_mode } from '../../shared/tovimoMode';
import { confirmationText, risk, rollbackText } from '../account/approvals';
import { playbookLabel } from '../account/labels';
import PayModal from '../billing/PayModal';
import {
  MODULES,
  NO_ANSWER,
  PREPARED,
  QUOTA_TEXT,
  SESSION_KEY,
  STREAM_CUT,
  action,
  assistantParts,
  bodyWithAmount,
  cardKey,
  cardPage,
  changeStatement,
  chatFailureText,
  isPackageId,
  isPortalPage,
  isRecord,
  linkPath,
  listOf,
  orderSummary,
  panelAddresses,
  readSession,
  refusalText,
  sessionId,
  sessionLabel,
  str,
  streamErrorText,
  treatmentDryRun,
  versionPin,
  withSessionTitle,
  type CardState,
  type Message,
  type Rec,
  type SessionRow,
  type SupportCard,
} from './support';
import styles from './support.module.css';

/** The payment dialog a top-up card opens; it reports whether the payment succeeded. */
export type PayDialogProps = { title: string; amount: number; onClose: (paid: boolean) => void };

function storeSession(id: string | null) {
  try {
    if (id) window.localStorage.setItem(SESSION_KEY, id);
    else window.localStorage.removeItem(SESSION_KEY);
  } catch {
    // Without storage the session lasts as long as the page.
  }
}

function storedSession(): string | null {
  try {
    return window.localStorage.getItem(SESSION_KEY);
  } catch {
    return null;
  }
}

function isCompact(): boolean {
  return window.innerWidth < 768 || window.innerHeight < 600;
}

function numberOf(value: unknown): number | undefined {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
  return undefined;
}

/** Runs a card's command; a failure is thrown (the core's text, or an Error raised by the checks here). */
async function runCard(card: SupportCard): Promise<void> {
  const a = action(card);
  switch (card.kind) {
    case 'purchase': {
      const outcome = await invoke<unknown>('purchase_service', {
        serviceKey: a.service_key,
        deviceIds: Array.isArray(a.device_ids) ? a.device_ids : [],
        period: a.period ?? null,
      });
      if (!isRecord(outcome) || outcome.ok !== true) {
        throw new Error(str(isRecord(outcome) ? outcome.detail : undefined) || '余额不足，请先充值');
      }
      return;
    }
    case 'start_trial':
      await invoke('start_trial', { serviceKey: a.service_key, deviceId: a.device_id ?? null });
      return;
    case 'rename_device':
      await invoke('rename_device', { deviceId: a.device_id, name: a.name });
      return;
    case 'linkage_switch': {
      const on = a.on === true;
      await invoke('put_linkage_settings', {
        deviceId: a.device_id ?? null,
        location: a.switch === 'location' ? on : null,
        ring: a.switch === 'ring' ? on : null,
        transfer: a.switch === 'transfer' ? on : null,
      });
      return;
    }
    case 'gate_decision':
      await invoke('approve_task', { taskId: a.gate_id, approved: a.decision === 'approve' });
      return;
    case 'ops_task': {
      const login = await invoke<unknown>('get_login_state');
      const mine = isRecord(login) ? str(login.device_id) : '';
      const target = str(a.device_id);
      if (mine && target && mine !== target) {
        throw new Error('该任务目标是名下另一台电脑，请在那台电脑上下发，或用 Portal/手机端远程下发');
      }
      await invoke('dispatch_pc_task', { playbookName: a.playbook_name });
      return;
    }
    case 'local_treatment': {
      const module = str(a.module);
      if (!MODULES.includes(module)) throw new Error(`未知的修复模块：${module || '空'}`);
      const result = await invoke<unknown>('support_local_treatment', { module, dryRun: treatmentDryRun(card) });
      if (!isRecord(result) || result.success !== true) {
        throw new Error(str(isRecord(result) ? result.message : undefined) || '修复未完成');
      }
      return;
    }
    case 'local_install': {
      if (!isPackageId(a.package)) throw new Error(`非法的软件包名：${str(a.package) || '空'}`);
      const result = await invoke<unknown>('winget_install_one', { id: a.package, version: versionPin(a.version_pin) });
      if (!isRecord(result) || result.ok !== true) {
        throw new Error(str(isRecord(result) ? result.message : undefined) || '安装失败');
      }
      return;
    }
    case 'password_reset_guide': {
      const url = str(a.url);
      if (!/^https:\/\//i.test(url)) throw new Error('重置链接无效，请联系团队管理员');
      open_external(url);
      return;
    }
    default:
      throw new Error(`暂不支持的操作类型：${str(card.kind) || '未知'}`);
  }
}

interface Panel {
  label: string;
  frame: string;
  window: string;
  collapsed: boolean;
  loaded: boolean;
}

export default function Support({ PayDialog = TopupDialog }: { PayDialog?: ComponentType<PayDialogProps> } = {}) {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const [tovimoMode] = useState(read_tovimo_mode);
  const [messages, setMessages] = useState<Message[]>([]);
  const [session, setSession] = useState<string | null>(null);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);
  const [escalating, setEscalating] = useState(false);
  const [quotaOut, setQuotaOut] = useState(false);
  const [loggedIn, setLoggedIn] = useState(false);
  const [sessions, setSessions] = useState<SessionRow[] | null>(null);
  const [listOpen, setListOpen] = useState(false);
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const [cardStates, setCardStates] = useState<Record<string, CardState>>({});
  const [amounts, setAmounts] = useState<Record<string, number>>({});
  const [consents, setConsents] = useState<Record<string, boolean>>({});
  const [paying, setPaying] = useState<{ key: string; card: SupportCard; amount: number } | null>(null);
  const [panel, setPanel] = useState<Panel | null>(null);
  const [compact, setCompact] = useState(isCompact);
  const sendingRef = useRef(false);
  const sessionRef = useRef<string | null>(null);
  const quotaRef = useRef(false);
  const asked = useRef(false);
  const conversation = useRef<HTMLDivElement>(null);

  const rememberSession = useCallback((id: string | null) => {
    sessionRef.current = id;
    setSession(id);
    storeSession(id);
  }, []);

  const setQuota = (on: boolean) => {
    quotaRef.current = on;
    setQuotaOut(on);
  };

  const loadSession = useCallback(
    async (id: string) => {
      const answer = await invoke<unknown>('support_session_messages', { sessionId: id });
      const { messages: loaded, states } = readSession(answer);
      setMessages(loaded);
      setCardStates(states);
      setAmounts({});
      rememberSession(str(isRecord(answer) ? answer.session_id : undefined) || id);
      setQuota(false);
    },
    [rememberSession],
  );

  // Streams one answer; resolves when it is complete, rejects with the reason it is not.
  const stream = (text: string, pageContext: string | null): Promise<void> => {
    setMessages((ms) => [...ms, { role: 'assistant', text: '', streaming: true }]);
    const patch = (change: (m: Message) => Message) =>
      setMessages((ms) => {
        const last = ms.length - 1;
        if (last < 0 || !ms[last].streaming) return ms;
        return [...ms.slice(0, last), change(ms[last])];
      });
    return new Promise<void>((resolve, reject) => {
      let settled = false;
      let received = '';
      // Pieces wait a moment and are drawn together: drawing the whole answer again for every piece makes a
      // fast stream's cost grow with the square of its length, until the page falls far behind the stream.
      // The wait grows with the answer, as each drawing of it does, so drawing keeps to a share of the time.
      let undrawn = '';
      let drawTimer: ReturnType<typeof setTimeout> | null = null;
      const draw = () => {
        if (drawTimer !== null) clearTimeout(drawTimer);
        drawTimer = null;
        if (undrawn === '') return;
        const piece = undrawn;
        undrawn = '';
        patch((m) => ({ ...m, text: m.text + piece }));
      };
      const finish = (error?: string) => {
        if (settled) return;
        settled = true;
        draw();
        if (error === undefined) resolve();
        else reject(error);
      };
      const channel = new Channel<unknown>((event) => {
        if (settled || !isRecord(event)) return;
        switch (event.type) {
          case 'start':
            if (typeof event.session_id === 'string' && event.session_id) {
              const id = event.session_id;
              rememberSession(id);
              setSessions((list) => withSessionTitle(list, id, event.title));
            }
            if (event.remaining_quota !== undefined) {
              const quota = numberOf(event.remaining_quota);
              patch((m) => ({ ...m, remaining_quota: quota }));
            }
            break;
          case 'delta':
            received += str(event.text);
            undrawn += str(event.text);
            drawTimer ??= setTimeout(draw, STREAM_DRAW_MS + received.length / STREAM_DRAWN_CHARS_PER_MS);
            break;
          case 'done': {
            draw();
            const answer = str(event.answer) || received || NO_ANSWER;
            patch((m) => ({ ...m, ...assistantParts(event), text: answer, streaming: false }));
            finish();
            break;
          }
          case 'rate_limited':
            setQuota(true);
            patch((m) => ({ ...m, text: QUOTA_TEXT, streaming: false }));
            finish();
            break;
          case 'error':
          case 'http_error':
            finish(streamErrorText(event));
            break;
          default:
            break;
        }
      });
      invoke('support_chat_stream', { sessionId: sessionRef.current, message: text, pageContext, onEvent: channel }).then(
        () => finish(STREAM_CUT),
        (error: unknown) => finish(errorText(error)),
      );
    });
  };

  const chat = async (text: string, pageContext: string | null) => {
    try {
      const answer = await invoke<unknown>('support_chat', { sessionId: sessionRef.current, message: text, pageContext });
      const a: Rec = isRecord(answer) ? answer : {};
      if (a.rate_limited === true) {
        setQuota(true);
        setMessages((ms) => [...ms, { role: 'assistant', text: QUOTA_TEXT }]);
        return;
      }
      if (typeof a.session_id === 'string' && a.session_id) {
        const id = a.session_id;
        rememberSession(id);
        setSessions((list) => withSessionTitle(list, id, a.title));
      }
      setMessages((ms) => [
        ...ms,
        { role: 'assistant', text: str(a.answer) || NO_ANSWER, ...assistantParts(a), remaining_quota: numberOf(a.remaining_quota) },
      ]);
    } catch (error) {
      setMessages((ms) => [...ms, { role: 'assistant', text: chatFailureText(error) }]);
    }
  };

  const send = async (given?: string, pageContext: string | null = null, label?: string) => {
    const text = (given ?? input).trim();
    if (!text || sendingRef.current || quotaRef.current) return;
    sendingRef.current = true;
    setSending(true);
    setInput('');
    setMessages((ms) => [...ms, { role: 'user', text: label ?? text }]);
    try {
      await stream(text, pageContext);
    } catch (reason) {
      console.warn('[support] stream failed, fallback to /chat:', reason);
      setMessages((ms) => (ms.length > 0 && ms[ms.length - 1].streaming ? ms.slice(0, -1) : ms));
      await chat(text, pageContext);
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  useEffect(() => {
    let live = true;
    invoke<unknown>('get_login_state').then(
      (state) => live && setLoggedIn(isRecord(state) && state.logged_in === true),
      () => {},
    );
    invoke<unknown>('support_sessions').then(
      (answer) => live && setSessions(listOf(answer, 'items', 'sessions').filter(isRecord) as SessionRow[]),
      () => live && setSessions(null),
    );
    const stored = storedSession();
    const opening = stored ? loadSession(stored).catch(() => {}) : Promise.resolve();
    if (!asked.current) {
      asked.current = true;
      const ask = params.get('ask');
      const ctx = params.get('ctx');
      const question = ask ?? (ctx !== null ? PREPARED[ctx] : undefined);
      if (question) void opening.then(() => send(question, ctx));
    }
    return () => {
      live = false;
    };
    // Once per visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const el = conversation.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages, sending]);

  useEffect(() => {
    const onResize = () => setCompact(isCompact());
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  useEffect(() => {
    if (!panel) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      setPanel((p) => (p && !p.collapsed ? { ...p, collapsed: true } : null));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [panel]);

  const openLink = async (target: unknown, label: unknown) => {
    const path = linkPath(target, PORTAL_ORIGIN);
    if (path === null) return;
    if (!isPortalPage(path)) {
      open_external(`${PORTAL_ORIGIN}${path}`);
      return;
    }
    let ticket: string | null = null;
    try {
      const answer = await invoke<unknown>('support_embed_ticket');
      if (isRecord(answer) && typeof answer.ticket === 'string' && answer.ticket) ticket = answer.ticket;
    } catch {
      // The panel opens without a ticket; the portal then asks the user to log in.
    }
    const addresses = panelAddresses(PORTAL_ORIGIN, path, ticket);
    setPanel({ label: str(label) || '功能页', ...addresses, collapsed: false, loaded: false });
  };

  const sendOutcome = (card: SupportCard, result: string) => {
    if (typeof card.id !== 'string' || card.id === '') return;
    invoke('support_card_outcome', { cardId: card.id, result }).catch((error: unknown) =>
      console.warn('[support] card outcome failed:', error),
    );
  };

  const setCard = (key: string, state: CardState) => setCardStates((s) => ({ ...s, [key]: state }));

  const confirmCard = async (card: SupportCard, key: string) => {
    const current = cardStates[key]?.state ?? 'idle';
    if (current === 'busy' || current === 'done' || current === 'cancelled') return;
    if (card.kind === 'topup') {
      const amount = amounts[key] ?? numberOf(action(card).amount) ?? 0;
      setPaying({ key, card, amount });
      return;
    }
    setCard(key, { state: 'busy' });
    try {
      await runCard(card);
      setCard(key, { state: 'done' });
      sendOutcome(card, 'confirmed');
    } catch (error) {
      setCard(key, { state: 'failed', error: refusalText(error) });
      sendOutcome(card, 'failed');
    }
  };

  const cancelCard = (card: SupportCard, key: string) => {
    const current = cardStates[key]?.state ?? 'idle';
    if (current === 'busy' || current === 'done' || current === 'cancelled') return;
    setCard(key, { state: 'cancelled' });
    sendOutcome(card, 'cancelled');
  };

  const escalate = async () => {
    if (!sessionRef.current || escalating) return;
    setEscalating(true);
    try {
      await invoke('support_escalate', { sessionId: sessionRef.current, reason: null });
      setMessages((ms) => {
        for (let i = ms.length - 1; i >= 0; i--) {
          if (ms[i].role === 'assistant') return [...ms.slice(0, i), { ...ms[i], escalated: true }, ...ms.slice(i + 1)];
        }
        return ms;
      });
    } catch (error) {
      window.alert(`转人工失败：${typeof error === 'string' && error ? error : '请稍后再试'}`);
    } finally {
      setEscalating(false);
    }
  };

  const newSession = () => {
    rememberSession(null);
    setMessages([]);
    setQuota(false);
    setCardStates({});
    setAmounts({});
    setConsents({});
  };

  const openSession = async (row: SessionRow) => {
    if (sendingRef.current) return;
    setListOpen(false);
    try {
      await loadSession(sessionId(row));
    } catch (error) {
      window.alert(`会话加载失败：${errorText(error)}`);
    }
  };

  const saveTitle = async () => {
    if (!renaming) return;
    const title = renaming.title.trim();
    if (!title) return;
    setSaving(true);
    try {
      const answer = await invoke<unknown>('support_rename_session', { sessionId: renaming.id, title });
      const newTitle = (isRecord(answer) ? str(answer.title) : '') || title;
      const id = renaming.id;
      setSessions((list) => list && list.map((row) => (sessionId(row) === id ? { ...row, title: newTitle } : row)));
      setRenaming(null);
    } catch (error) {
      window.alert(`重命名失败：${typeof error === 'string' && error ? error : '请稍后再试'}`);
    } finally {
      setSaving(false);
    }
  };

  const deleteSession = async (id: string) => {
    try {
      await invoke('support_delete_session', { sessionId: id });
      setSessions((list) => list && list.filter((row) => sessionId(row) !== id));
      if (sessionRef.current === id) {
        rememberSession(null);
        setMessages([]);
      }
    } catch (error) {
      window.alert(`删除失败：${errorText(error)}`);
    }
  };

  const lastAssistant = (() => {
    for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === 'assistant') return i;
    return -1;
  })();
  const waitingForBubble = sending && !(messages.length > 0 && messages[messages.length - 1].streaming);

  return (
    <div className={`page ${styles.supportPage}`}>
      {tovimoMode && (
        <div className={styles.supportModeBanner}>
          托维莫模式（实验）· 当前主界面{' '}
          <a
            href="#"
            onClick={(e) => {
              e.preventDefault();
              void navigate('/?legacy=1');
            }}
          >
            切回传统模式 ›
          </a>
        </div>
      )}
      <PageHeader
        back={{ text: '返回', onClick: () => void navigate(-1) }}
        title="托维莫 · 智能助理"
        subtitle="产品怎么用、它在你电脑上做了什么、开通订阅怎么选——都可以问。"
        actionClassName={styles.supportSessionButtons}
        action={
          <>
            {sessions && sessions.length > 0 ? (
              <button type="button" onClick={() => setListOpen((o) => !o)}>
                {listOpen ? '收起会话' : `历史会话（${sessions.length}）`}
              </button>
            ) : (
              // The sessions' button's room: the list comes late, and its button moves nothing as it shows.
              <span className={styles.buttonRoom} data-text="历史会话（0）" aria-hidden="true" />
            )}
            {/* Its place, below the sessions' button, is kept until a conversation's messages come. */}
            <button
              type="button"
              disabled={sending || messages.length === 0}
              onClick={newSession}
              style={messages.length > 0 ? undefined : { visibility: 'hidden' }}
              aria-hidden={messages.length === 0}
            >
              新会话
            </button>
          </>
        }
      />

      {listOpen && sessions && (
        <ul className={styles.supportSessions} data-testid="sessions">
          {sessions.map((row) => {
            const id = sessionId(row);
            if (renaming && renaming.id === id) {
              return (
                <li key={id}>
                  <input
                    autoFocus
                    placeholder="输入新标题"
                    maxLength={64}
                    value={renaming.title}
                    onChange={(e) => setRenaming({ id, title: e.target.value })}
                    onKeyDown={(e) => {
                      if (e.key === 'Escape') setRenaming(null);
                      if (e.key === 'Enter') void saveTitle();
                    }}
                  />
                  <button type="button" disabled={saving} onClick={() => void saveTitle()}>
                    {saving ? '…' : '保存'}
                  </button>
                  <button type="button" onClick={() => setRenaming(null)}>
                    取消
                  </button>
                </li>
              );
            }
            return (
              <li key={id} className={id === session ? styles.current : undefined}>
                <a
                  href="#"
                  onClick={(e) => {
                    e.preventDefault();
                    void openSession(row);
                  }}
                >
                  {sessionLabel(row)}
                </a>
                {loggedIn && (
                  <>
                    <button type="button" onClick={() => setRenaming({ id, title: str(row.title) })}>
                      重命名
                    </button>
                    <button type="button" onClick={() => void deleteSession(id)}>
                      删除
                    </button>
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}

      <div className={styles.supportConversation} ref={conversation} data-testid="conversation">
        {messages.length === 0 && (
          <div className={styles.supportWelcome}>
            <div className={styles.supportAvatar}>🐙</div>
            <h2>你好，我是托维莫。</h2>
            <p className="muted">比如问我：「Kelpwise 是什么」「怎么让家人帮我管这台电脑」「订阅多少钱」</p>
            <p className="muted">也可以直接对我说：批准待审批的操作、给这台电脑开通试用、充 100 额度</p>
            <div className={`modal-actions ${styles.supportWelcomeActions}`}>
              <button type="button" onClick={() => void navigate('/feedback')}>
                💡 提需求
              </button>
              <button type="button" onClick={() => void navigate('/feedback')}>
                🐛 报 BUG
              </button>
            </div>
          </div>
        )}
        {messages.map((message, index) =>
          message.role === 'user' ? (
            <div key={index} className={`${styles.supportMsg} ${styles.supportMsgUser}`} data-testid="msg-user">
              <div className={styles.supportText}>{message.text}</div>
            </div>
          ) : (
            <div key={index} className={`${styles.supportMsg} ${styles.supportMsgAssistant}`} data-testid="msg-assistant">
              <div className={styles.supportText}>{message.text}</div>
              {message.remaining_quota !== undefined && (
                <p className="muted support-quota">{`今日还可问 ${message.remaining_quota} 次`}</p>
              )}
              {(message.actions ?? []).some((a) => linkPath(a.url, PORTAL_ORIGIN) !== null) && (
                <div className={styles.supportRow}>
                  {(message.actions ?? [])
                    .filter((a) => linkPath(a.url, PORTAL_ORIGIN) !== null)
                    .map((a, i) => (
                      <button key={i} type="button" onClick={() => void openLink(a.url, a.label)}>
                        {str(a.label) || '查看'}
                      </button>
                    ))}
                </div>
              )}
              {(message.options ?? []).length > 0 && (
                <div className={styles.supportRow}>
                  {(message.options ?? []).map((o, i) => (
                    <button
                      key={i}
                      type="button"
                      disabled={sending}
                      onClick={() => {
                        const label = str(o.label);
                        void send(str(o.value) || label, null, label);
                      }}
                    >
                      {str(o.label)}
                    </button>
                  ))}
                </div>
              )}
              {(message.sources ?? []).length > 0 && (
                <div className={styles.supportSources}>
                  <span className="muted">{`参考资料（${(message.sources ?? []).length}）`}</span>
                  <ul>
                    {(message.sources ?? []).map((s, i) => {
                      const label = str(s.title) || str(s.ref) || '—';
                      return (
                        <li key={i}>
                          {linkPath(s.ref, PORTAL_ORIGIN) !== null ? (
                            <a
                              href="#"
                              onClick={(e) => {
                                e.preventDefault();
                                void openLink(s.ref, s.title);
                              }}
                            >
                              {label}
                            </a>
                          ) : (
                            label
                          )}
                        </li>
                      );
                    })}
                  </ul>
                </div>
              )}
              {message.escalated ? (
                <p className="ok">已转人工，工作人员会尽快跟进（可在「意见反馈」查看进度）</p>
              ) : (
                message.escalated_hint && (
                  <button type="button" disabled={escalating} onClick={() => void escalate()}>
                    {escalating && index === lastAssistant ? '转接中…' : '🙋 没解决？转人工'}
                  </button>
                )
              )}
              {(message.cards ?? []).map((card, i) => {
                const key = cardKey(card, i);
                return (
                  <ActionCard
                    key={key}
                    card={card}
                    state={cardStates[key] ?? { state: 'idle' }}
                    amount={amounts[key]}
                    consent={consents[key] === true}
                    onAmount={(n) => setAmounts((a) => ({ ...a, [key]: n }))}
                    onConsent={(on) => setConsents((c) => ({ ...c, [key]: on }))}
                    onConfirm={() => void confirmCard(card, key)}
                    onCancel={() => cancelCard(card, key)}
                    onPage={(path) => void navigate(path)}
                  />
                );
              })}
            </div>
          ),
        )}
        {waitingForBubble && <p className="muted support-thinking">托维莫 正在想…</p>}
      </div>

      <form
        className={styles.supportInput}
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <input
          value={input}
          maxLength={500}
          disabled={quotaOut}
          placeholder={quotaOut ? '今日次数已用完，明天再来' : '输入你的问题…'}
          onChange={(e) => setInput(e.target.value)}
        />
        <button type="submit" disabled={quotaOut || input.trim() === ''}>
          发送
        </button>
      </form>

      {paying && (
        <PayDialog
          title="额度充值"
          amount={paying.amount}
          onClose={(paid) => {
            setCard(paying.key, { state: paid ? 'done' : 'cancelled' });
            sendOutcome(paying.card, paid ? 'confirmed' : 'cancelled');
            setPaying(null);
          }}
        />
      )}

      {panel && (
        <PortalPanel
          panel={panel}
          compact={compact}
          onLoaded={() => setPanel((p) => p && { ...p, loaded: true })}
          onCollapse={(collapsed) => setPanel((p) => p && { ...p, collapsed })}
          onClose={() => setPanel(null)}
        />
      )}
    </div>
  );
}

/** The payment dialog of a top-up card: a top-up with no order; it reports whether the money arrived. */
function TopupDialog({ title, amount, onClose }: PayDialogProps) {
  const paid = useRef(false);
  return (
    <PayModal
      title={title}
      amount={amount}
      onSuccess={() => {
        paid.current = true;
      }}
      onClose={() => onClose(paid.current)}
    />
  );
}

function ActionCard({
  card,
  state,
  amount,
  consent,
  onAmount,
  onConsent,
  onConfirm,
  onCancel,
  onPage,
}: {
  card: SupportCard;
  state: CardState;
  amount: number | undefined;
  consent: boolean;
  onAmount: (amount: number) => void;
  onConsent: (on: boolean) => void;
  onConfirm: () => void;
  onCancel: () => void;
  onPage: (path: string) => void;
}) {
  const a = action(card);
  const settled = state.state === 'done' || state.state === 'cancelled';
  const busy = state.state === 'busy';
  const page = cardPage(card);
  const statement = changeStatement(card);
  const gate = useGateCard(card.kind === 'gate_decision' && !settled ? str(a.gate_id) : '');
  const options = card.kind === 'topup' && Array.isArray(card.options) ? card.options.map(numberOf).filter((n) => n !== undefined) : [];
  const body = card.kind === 'topup' ? bodyWithAmount(str(card.body), a.amount, amount) : str(card.body);
  const summary = card.kind === 'purchase' ? orderSummary(card) : null;
  const confirmReady =
    (!statement || !statement.needsConsent || consent) && (card.kind !== 'gate_decision' || gate.card !== undefined);

  const confirm = () => {
    if (card.kind === 'gate_decision' && gate.card) {
      const approve = a.decision === 'approve';
      const level = gate.card.danger_level;
      if (level === 'high') {
        const question = confirmationText(approve, level, playbookLabel(gate.card.playbook), gate.card.has_rollback === true);
        if (!window.confirm(question)) return;
      }
    }
    onConfirm();
  };

  let gateInfo: ReactNode = null;
  if (card.kind === 'gate_decision' && !settled) {
    if (gate.error !== undefined) {
      gateInfo = (
        <p className="error">
          {gate.error || '审批详情加载失败'}{' '}
          <button type="button" onClick={gate.retry}>
            重试
          </button>
        </p>
      );
    } else if (!gate.card) {
      gateInfo = <p className="muted">加载审批详情…</p>;
    } else {
      const r = risk(gate.card.danger_level);
      gateInfo = (
        <div className="support-gate" data-testid="gate-info">
          <p>
            <span className={`badge badge-${r.tone}`}>{r.label}</span>
            {` ${playbookLabel(gate.card.playbook)} · 共 ${gate.card.step_count ?? 0} 步`}
          </p>
          <p className="muted">{`↩️ ${rollbackText(gate.card.has_rollback === true)}`}</p>
        </div>
      );
    }
  }

  return (
    <div className={card.danger === true ? `${styles.supportCard} ${styles.supportCardDanger}` : styles.supportCard} data-testid="card">
      <strong>{str(card.title) || '操作确认'}</strong>
      {body && <div className={styles.supportText}>{body}</div>}
      {options.length > 0 && !settled && (
        <div className="chips">
          {options.map((n) => (
            <button
              key={n}
              type="button"
              className={(amount ?? numberOf(a.amount)) === n ? `chip chip-on ${styles.chipPicked}` : 'chip'}
              disabled={busy}
              onClick={() => onAmount(n!)}
            >
              {`¥${n}`}
            </button>
          ))}
        </div>
      )}
      {card.kind === 'local_install' && a.pre_approved === true && <p className="ok">✓ 企业已预批准，确认后直接安装</p>}
      {card.kind === 'password_reset_guide' && str(a.contact) && <p className="muted">{`自己搞不定？联系 ${str(a.contact)}`}</p>}
      {summary && <p className="muted">{summary}</p>}
      {gateInfo}
      {state.state === 'done' && <p className="ok">✓ 已完成</p>}
      {state.state === 'cancelled' && <p className="muted">已取消</p>}
      {!settled && (
        <>
          {statement &&
            (statement.needsConsent ? (
              <label className={styles.supportConsent}>
                <input type="checkbox" checked={consent} disabled={busy} onChange={(e) => onConsent(e.target.checked)} />
                {statement.text}
              </label>
            ) : (
              <p className={styles.supportConsent}>{statement.text}</p>
            ))}
          {state.state === 'failed' && <p className="error">{`失败：${state.error}`}</p>}
          <div className={styles.supportRow}>
            <button
              type="button"
              className={card.danger === true ? styles.danger : undefined}
              disabled={busy || !confirmReady}
              onClick={confirm}
            >
              {busy ? '执行中…' : str(card.confirm_label) || '确认执行'}
            </button>
            <button type="button" disabled={busy} onClick={onCancel}>
              取消
            </button>
            {page && (
              <button type="button" onClick={() => onPage(page)}>
                打开页面 ›
              </button>
            )}
          </div>
        </>
      )}
    </div>
  );
}

interface GateCard {
  playbook?: unknown;
  danger_level?: unknown;
  step_count?: unknown;
  has_rollback?: unknown;
}

// The approval card behind a gate decision, loaded before the decision can be confirmed.
function useGateCard(taskId: string): { card?: GateCard; error?: string; retry: () => void } {
  const [state, setState] = useState<{ card?: GateCard; error?: string }>({});
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!taskId) return;
    let live = true;
    setState({});
    invoke<unknown>('get_approval_card', { taskId }).then(
      (card) => live && setState(isRecord(card) ? { card } : { error: '' }),
      (error: unknown) => live && setState({ error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [taskId, attempt]);
  return { ...state, retry: () => setAttempt((n) => n + 1) };
}

/** How long the portal may take to show its page before the panel says it did not answer. */
export const PORTAL_TIMEOUT_MS = 20_000;
// How long a streamed piece may wait to be drawn with the ones after it, and how much longer for each
// character of the answer so far.
const STREAM_DRAW_MS = 50;
const STREAM_DRAWN_CHARS_PER_MS = 1000;

function PortalPanel({
  panel,
  compact,
  onLoaded,
  onCollapse,
  onClose,
}: {
  panel: Panel;
  compact: boolean;
  onLoaded: () => void;
  onCollapse: (collapsed: boolean) => void;
  onClose: () => void;
}) {
  const [timedOut, setTimedOut] = useState(false);
  useEffect(() => {
    setTimedOut(false);
    const timer = setTimeout(() => setTimedOut(true), PORTAL_TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, [panel.frame]);
  return (
    <>
      <div
        className="modal-backdrop support-panel-backdrop"
        hidden={panel.collapsed}
        onClick={(e) => {
          if (e.target === e.currentTarget) onCollapse(true);
        }}
      >
        <div className={compact ? `${styles.supportPanel} ${styles.supportPanelCompact}` : styles.supportPanel} role="dialog" aria-label={panel.label}>
          <div className={styles.supportPanelHead}>
            <strong>{panel.label}</strong>
            <span className={styles.supportRow}>
              <button type="button" onClick={() => open_external(panel.window)}>
                新窗口打开
              </button>
              <button type="button" onClick={() => onCollapse(true)}>
                收拢
              </button>
              <button type="button" onClick={onClose}>
                关闭
              </button>
            </span>
          </div>
          {!panel.loaded &&
            (timedOut ? (
              <ErrorLine error="页面没有响应，请检查网络后重试，或点「新窗口打开」在浏览器里查看" testId="portal-timeout" />
            ) : (
              <p className="muted">页面加载中…</p>
            ))}
          <iframe
            title={panel.label}
            src={panel.frame}
            sandbox="allow-scripts allow-same-origin allow-forms allow-popups"
            onLoad={onLoaded}
          />
        </div>
      </div>
      {panel.collapsed && (
        <button type="button" className={styles.supportPanelPill} onClick={() => onCollapse(false)}>
          {`${panel.label} · 点击展开`}
        </button>
      )}
    </>
  );
}
