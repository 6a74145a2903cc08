// Login by SMS code: it registers a new account on first use and binds this computer to the account.
import styles from './identity.module.css';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { apply_brand } from '../../shared/brand';
import { errorText } from '../../shared/errors';
import { Card, PageHeader } from '../../shared/layout';
import LegalDialog, { type LegalKind } from './LegalDialog';
import SmsFields from './SmsFields';
import { inviteInput, useSmsForm } from './sms';

type AccountType = 'home' | 'business';

const AGREEMENT_TEXT = '请先阅读并同意《用户协议》和《隐私政策》';
const INVITE_BOUND_DELAY_MS = 1200;

const ACCOUNT_TYPES: { type: AccountType; name: string; scope: string }[] = [
  { type: 'home', name: 'Quillfen 家庭', scope: '电脑 · 手机 · 平板 · 电视' },
  { type: 'business', name: 'ZorvanBusiness 企业', scope: '家庭 4 类 + 服务器 · 收银机' },
];

export default function Login() {
  const navigate = useNavigate();
  const [accountType, setAccountType] = useState<AccountType>('home');
  const [invite, setInvite] = useState('');
  const [agreed, setAgreed] = useState(false);
  const [legal, setLegal] = useState<LegalKind | null>(null);
  const form = useSmsForm<'logging'>();
  const { phone, code, live, later, busy, setBusy, setError, setSuccess, phoneOk, codeOk } = form;

  useEffect(() => form.loadCaptcha(true), []);

  const canLogin = phoneOk && codeOk && busy === '' && agreed;

  const login = async () => {
    if (!phoneOk || !codeOk || busy !== '') return;
    setError('');
    setSuccess('');
    if (!agreed) return setError(AGREEMENT_TEXT);
    setBusy('logging');
    let result: { account_type?: string | null };
    try {
      result = await invoke('sms_login_and_bind', { phone: phone.trim(), code: code.trim(), accountType });
    } catch (failure) {
      if (!live.current) return;
      setBusy('');
      const text = errorText(failure);
      if (text.includes('DEVICE_BOUND_CONFLICT')) navigate('/bound-conflict');
      else setError(text);
      return;
    }
    apply_brand(result?.account_type);
    const inviteCode = invite.trim();
    if (inviteCode === '') return navigate('/');
    try {
      await invoke('bind_referral_code', { inviteCode });
    } catch {
      // A failed invite binding does not hold up the login.
      if (live.current) navigate('/');
      return;
    }
    if (!live.current) return;
    setSuccess('已绑定邀请人，你首订时邀请人会获得额度奖励');
    later(() => navigate('/'), INVITE_BOUND_DELAY_MS);
  };

  const sendLabel =
    busy === 'sending' ? '发送中...' : form.countdown > 0 ? `${form.countdown}s 后重发` : '获取验证码';

  return (
    <div className={`page ${styles.pageCentred}`}>
      <Card className={styles.authCard}>
        <PageHeader back={{ text: '返回首页', onClick: () => navigate('/') }} title="登录 Kelpwise" />
        <div className={styles.accountTypes} role="radiogroup">
          {ACCOUNT_TYPES.map((option) => (
            <button
              key={option.type}
              type="button"
              role="radio"
              aria-checked={accountType === option.type}
              className={accountType === option.type ? `${styles.accountType} ${styles.selected}` : styles.accountType}
              onClick={() => setAccountType(option.type)}
            >
              <strong>{option.name}</strong>
              <span className="muted">{option.scope}</span>
            </button>
          ))}
        </div>
        <p className="muted small">新账号选定后不可更改；老账号以原类型为准</p>

        <SmsFields
          form={form}
          phoneLabel="手机号"
          sendLabel={sendLabel}
          captchaFailedText="加载失败，点我重试"
          onRefreshCaptcha={() => form.loadCaptcha(true)}
          onSend={() => void form.sendCode(agreed ? undefined : AGREEMENT_TEXT)}
          onCodeEnter={() => void login()}
        />
        <input
          className={styles.field}
          placeholder="邀请码（选填）"
          aria-label="邀请码"
          maxLength={16}
          value={invite}
          onChange={(event) => setInvite(inviteInput(event.target.value))}
        />

        <div className={styles.agreementRow}>
          <label className={styles.agreementCheck}>
            <input type="checkbox" checked={agreed} onChange={(event) => setAgreed(event.target.checked)} />
            我已阅读并同意
          </label>
          <span className={styles.agreementLinks}>
            <a
              href="#"
              onClick={(event) => {
                event.preventDefault();
                setLegal('terms');
              }}
            >
              《用户协议》
            </a>
            和
            <a
              href="#"
              onClick={(event) => {
                event.preventDefault();
                setLegal('privacy');
              }}
            >
              《隐私政策》
            </a>
          </span>
        </div>

        {form.error && <p className="error">{form.error}</p>}
        {form.success && <p className="ok">{form.success}</p>}

        <button type="button" className={`primary ${styles.wide}`} disabled={!canLogin} onClick={() => void login()}>
          {busy === 'logging' ? '登录中...' : '登录 / 注册'}
        </button>
        <a
          className={styles.authLink}
          href="#"
          onClick={(event) => {
            event.preventDefault();
            navigate('/pairing');
          }}
        >
          这台电脑由家人托管？改用配对码 →
        </a>
        <p className="muted small">首次登录自动注册并把这台电脑绑定到您的账号 · 设备凭证有效期 30 天，下次启动免登录</p>
      </Card>
      {legal && (
        <LegalDialog
          kind={legal}
          onAccept={() => {
            setAgreed(true);
            setLegal(null);
          }}
          onClose={() => setLegal(null)}
        />
      )}
    </div>
  );
}
