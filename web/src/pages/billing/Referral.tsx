// The account's invite code with its QR code, the invite figures, and binding a friend's code.
import { useEffect, useRef, useState } from 'react';
import QRCode from 'qrcode';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import HelpDot from '../../shared/HelpDot';
import { isLoggedOut, LoginNeeded } from '../../shared/LoginNeeded';
import { Card, Page } from '../../shared/layout';
import { PORTAL_ORIGIN } from '../../shared/portal';
import { isLostLogin, isNumber } from './labels';
import styles from './billing.module.css';

interface ReferralMine {
  invite_code?: string;
  registered_count?: number;
  first_pay_count?: number | null;
  reward_total?: number;
}

/** The portal address a friend's phone opens from the QR code. */
export function inviteAddress(code: string): string {
  return `${PORTAL_ORIGIN}/invite/?ref=${encodeURIComponent(code)}`;
}

function InviteQr({ code }: { code: string }) {
  const [src, setSrc] = useState('');
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    setSrc('');
    setFailed(false);
    QRCode.toString(inviteAddress(code), { type: 'svg', width: 120, margin: 1 }).then(
      (svg) => live && setSrc(`data:image/svg+xml;utf8,${encodeURIComponent(svg)}`),
      (error: unknown) => {
        console.warn('[referral] qrcode render failed:', error);
        if (live) setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [code]);
  // The picture's place is kept while it is drawn, so that the form below it stays where it is.
  if (failed) return null;
  return (
    <div className={styles.inviteCard}>
      {src ? <img src={src} width={120} height={120} alt="邀请二维码" /> : <span style={{ width: 120, height: 120, flex: 'none' }} />}
      <div>
        <strong>扫码分享更方便</strong>
        <p className="muted">朋友用手机浏览器扫码 → 下载 APP 注册 → 自动绑定你的邀请</p>
      </div>
    </div>
  );
}

export function LostLogin({ what }: { what: string }) {
  const navigate = useNavigate();
  return (
    <Card>
      <strong>账号凭证已过期</strong>
      <p className="muted">{what}需要账号登录态。请回到主页面用手机号 + 短信验证码重新登录。</p>
      <button type="button" className="primary" onClick={() => void navigate('/account')}>
        前往账号登录
      </button>
    </Card>
  );
}

export default function Referral() {
  const navigate = useNavigate();
  const [mine, setMine] = useState<ReferralMine | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [code, setCode] = useState('');
  const [binding, setBinding] = useState(false);
  const [message, setMessage] = useState('');

  useEffect(() => {
    let live = true;
    setMine(null);
    setError(null);
    invoke<ReferralMine>('get_referral_mine').then(
      (answer) => live && setMine(answer ?? {}),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [attempt]);

  useEffect(
    () => () => {
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    },
    [],
  );

  const copy = (text: string) => {
    navigator.clipboard?.writeText(text).then(
      () => {
        setCopied(true);
        if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
        copiedTimer.current = setTimeout(() => setCopied(false), 2000);
      },
      () => undefined,
    );
  };

  const bind = async () => {
    const inviteCode = code.trim();
    if (!inviteCode) return;
    setBinding(true);
    setMessage('');
    try {
      await invoke('bind_referral_code', { inviteCode });
      setMessage('绑定成功，邀请人已记下你的注册关系');
      setCode('');
    } catch (e) {
      setMessage(errorText(e) || '绑定失败，请稍后再试');
    } finally {
      setBinding(false);
    }
  };

  let body;
  if (error !== null && isLoggedOut(error)) {
    body = <LoginNeeded text={error} />;
  } else if (error !== null && isLostLogin(error)) {
    body = <LostLogin what="查看邀请码" />;
  } else if (error !== null) {
    body = (
      <Card>
        <p className="error">{error || '加载失败'}</p>
        <button type="button" onClick={() => setAttempt((n) => n + 1)}>
          重试
        </button>
      </Card>
    );
  } else if (mine === null) {
    body = <div className="loading">正在加载邀请信息…</div>;
  } else {
    const inviteCode = mine.invite_code ?? '';
    body = (
      <>
        <Card brand>
          <span className="muted">我的专属邀请码</span>
          <div className={styles.sectionHead}>
            <strong className={styles.inviteCode}>{inviteCode}</strong>
            <button type="button" onClick={() => copy(inviteCode)}>
              {copied ? '已复制' : '复制'}
            </button>
          </div>
          <p className="muted">把这个码分享给还没注册的朋友，TA 注册时填写即可。</p>
          {inviteCode && <InviteQr code={inviteCode} />}
        </Card>
        <div className={`${styles.figures} ${styles.figures3}`}>
          <Card className={styles.figure}>
            <span className="muted">已注册好友</span>
            <strong>{isNumber(mine.registered_count) ? mine.registered_count : 0} 人</strong>
          </Card>
          <Card className={styles.figure}>
            <span className="muted">其中已首订</span>
            <strong>{isNumber(mine.first_pay_count) ? mine.first_pay_count : 0} 人</strong>
          </Card>
          <Card className={styles.figure}>
            <span className="muted">累计奖励额度</span>
            <strong>¥{(isNumber(mine.reward_total) ? mine.reward_total : 0).toFixed(2)}</strong>
          </Card>
        </div>
        <Card>
          <strong>规则说清楚</strong>
          <ul>
            <li>仅未注册的新用户计入，老用户绑定无效。</li>
            <li>朋友注册 → 邀请人得邀请额度；朋友首订 → 邀请人按首订金额 1:1 得额度。</li>
            <li>奖励额度可正常消费，但不计入会员累计、不改变会员等级。</li>
          </ul>
        </Card>
        <Card>
          <strong>我有朋友的邀请码</strong>
          <div className={styles.sectionHead}>
            <input
              className={`${styles.upper} field-input`}
              aria-label="邀请码"
              value={code}
              onChange={(event) => setCode(event.target.value)}
            />
            <button type="button" className="primary" disabled={binding || !code.trim()} onClick={() => void bind()}>
              {binding ? '绑定中…' : '绑定'}
            </button>
          </div>
          {message && <p className={message.includes('成功') ? 'ok' : 'warn'}>{message}</p>}
        </Card>
      </>
    );
  }

  return (
    <Page
      back={{ text: '返回设置', onClick: () => void navigate('/settings') }}
      title={
        <>
          邀请好友 <HelpDot ctx="referral" tip="奖励规则不清楚？问问托维莫" />
        </>
      }
    >
      {body}
    </Page>
  );
}
