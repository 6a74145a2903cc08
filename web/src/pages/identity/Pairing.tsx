// Pairing with a family member's account: a pair code the owner approves on the phone or in the portal.
import styles from './identity.module.css';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import QRCode from 'qrcode';
import { invoke } from '../../bridge';
import { apply_brand } from '../../shared/brand';
import { errorText } from '../../shared/errors';
import HelpDot from '../../shared/HelpDot';
import { Card, PageHeader } from '../../shared/layout';
import { PORTAL_ORIGIN } from '../../shared/portal';

interface PairSession {
  pair_code: string;
  poll_token: string;
  expires_in_sec: number;
}

type Phase = 'loading' | 'pending' | 'expired' | 'rejected' | 'error';

const POLL_MS = 3000;
// The core's refusal of every poll of a code made before the login changed: no later poll of it can pair. A copy
// of the core's text, held to it by coreTexts.test.ts.
export const PAIRING_CHANGED =
  '配对期间本机的登录状态已改变（已有其他登录或已退出登录），本次配对未保存；如仍要配对，请重新获取配对码';
const DEFAULT_EXPIRY_SEC = 600;

const twoDigits = (n: number) => String(n).padStart(2, '0');

function PairQr({ code }: { code: string }) {
  const [src, setSrc] = useState('');
  useEffect(() => {
    let live = true;
    setSrc('');
    QRCode.toString(`${PORTAL_ORIGIN}/pair?code=${code}`, { type: 'svg', width: 168, margin: 1 }).then(
      (svg) => live && setSrc(`data:image/svg+xml;utf8,${encodeURIComponent(svg)}`),
      (error: unknown) => console.warn('[pairing] qrcode render failed, fallback to numeric code:', error),
    );
    return () => {
      live = false;
    };
  }, [code]);
  return src ? <img className={styles.pairQr} src={src} width={168} height={168} alt="配对二维码" /> : null;
}

export default function Pairing() {
  const navigate = useNavigate();
  const [session, setSession] = useState<PairSession | null>(null);
  const [phase, setPhase] = useState<Phase>('loading');
  const [remaining, setRemaining] = useState(0);
  const [error, setError] = useState('');
  const countdownTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const pollTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const live = useRef(true);
  // Each start gets a number, so answers that belong to an earlier session are dropped.
  const round = useRef(0);

  const stopTimers = () => {
    if (countdownTimer.current !== null) clearInterval(countdownTimer.current);
    if (pollTimer.current !== null) clearInterval(pollTimer.current);
    countdownTimer.current = null;
    pollTimer.current = null;
  };

  const start = async () => {
    stopTimers();
    const mine = ++round.current;
    setPhase('loading');
    setError('');
    setSession(null);
    let created: PairSession;
    try {
      created = await invoke<PairSession>('pair_create_session');
    } catch (failure) {
      if (!live.current || mine !== round.current) return;
      setError(errorText(failure) || '获取配对码失败');
      setPhase('error');
      return;
    }
    if (!live.current || mine !== round.current) return;
    setSession(created);
    let left = created.expires_in_sec || DEFAULT_EXPIRY_SEC;
    setRemaining(left);
    setPhase('pending');
    countdownTimer.current = setInterval(() => {
      if (left <= 1) {
        stopTimers();
        setPhase('expired');
        return;
      }
      left -= 1;
      setRemaining(left);
    }, 1000);
    pollTimer.current = setInterval(() => {
      invoke<{ status: string }>('pair_poll_status', { pollToken: created.poll_token }).then(
        (answer) => {
          if (!live.current || mine !== round.current) return;
          switch (answer?.status) {
            case 'approved':
              stopTimers();
              // A managed computer wears the home colours, whatever account was logged in before.
              apply_brand('home');
              navigate('/managed');
              break;
            case 'rejected':
              stopTimers();
              setPhase('rejected');
              break;
            case 'expired':
              stopTimers();
              setPhase('expired');
              break;
            default:
              break;
          }
        },
        (failure: unknown) => {
          if (errorText(failure) !== PAIRING_CHANGED) return console.warn('[pairing] poll failed:', failure);
          if (!live.current || mine !== round.current) return;
          stopTimers();
          setError(PAIRING_CHANGED);
          setPhase('error');
        },
      );
    }, POLL_MS);
  };

  useEffect(() => {
    live.current = true;
    void start();
    return () => {
      live.current = false;
      round.current += 1;
      stopTimers();
    };
    // Started once per visit; the buttons restart it.
  }, []);

  return (
    <div className={`page ${styles.pageCentred}`}>
      <Card className={styles.authCard}>
        <PageHeader
          back={{ text: '返回重选', onClick: () => navigate('/work') }}
          title={
            <span className={styles.authHead}>
              <span>家人托管配对</span>
              <HelpDot ctx="pairing" tip="配对是什么意思、安全吗？问问托维莫" />
            </span>
          }
        />
        <p className="muted small">
          请家人用手机 Kelpwise APP 扫码，或在浏览器打开 {PORTAL_ORIGIN}/portal
          <br />
          输入下面 6 位配对码批准，这台电脑就开始工作了。
        </p>

        {phase === 'loading' && <p className="loading">正在获取配对码…</p>}
        {phase === 'error' && (
          <div>
            <p className="error">{error}</p>
            <button type="button" onClick={() => void start()}>
              重试
            </button>
          </div>
        )}
        {phase === 'pending' && session && (
          <div className={styles.pairPending}>
            <div className={styles.pairCode} data-testid="pair-code">
              {session.pair_code}
            </div>
            <PairQr code={session.pair_code} />
            <p className="muted small">用手机 Kelpwise APP 扫一扫，免输码直接绑定</p>
            <p className="small">
              等待家人批准中 · 配对码{' '}
              <span className={remaining < 60 ? 'warn' : undefined} data-testid="pair-remaining">
                {twoDigits(Math.floor(remaining / 60))}:{twoDigits(remaining % 60)}
              </span>{' '}
              后过期
            </p>
          </div>
        )}
        {phase === 'expired' && (
          <div>
            <p className="error">配对码已过期</p>
            <button type="button" onClick={() => void start()}>
              点这里重新获取
            </button>
          </div>
        )}
        {phase === 'rejected' && (
          <div>
            <p className="error">主人已拒绝这次配对</p>
            <button type="button" onClick={() => void start()}>
              重新获取配对码
            </button>
          </div>
        )}
      </Card>
    </div>
  );
}
