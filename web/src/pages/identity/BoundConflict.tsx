// This computer is bound to another account: go back to the login, or prove ownership by SMS and rebind.
import './identity.css';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { apply_brand } from '../../shared/brand';
import { errorText } from '../../shared/errors';
import { Card } from '../../shared/layout';
import { PORTAL_ORIGIN } from '../../shared/portal';
import {
  captchaInput,
  CAPTCHA_MISSING_TEXT,
  codeInput,
  fetchCaptcha,
  isValidCode,
  isValidPhone,
  phoneInput,
  SEND_OK_TEXT,
  useCountdown,
  type CaptchaImage,
} from './sms';

export default function BoundConflict() {
  const navigate = useNavigate();
  const [appealing, setAppealing] = useState(false);
  const [phone, setPhone] = useState('');
  const [captchaText, setCaptchaText] = useState('');
  const [code, setCode] = useState('');
  const [captcha, setCaptcha] = useState<CaptchaImage | null>(null);
  const [countdown, startCountdown] = useCountdown();
  const [busy, setBusy] = useState<'' | 'sending' | 'appealing'>('');
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const loadCaptcha = () => {
    fetchCaptcha().then(
      (image) => live.current && setCaptcha(image),
      () => {
        // The image area keeps saying it is loading; a click fetches again.
      },
    );
  };

  const openAppeal = () => {
    setAppealing(true);
    loadCaptcha();
  };

  const backToLogin = async () => {
    try {
      await invoke('logout');
    } catch {
      // Going back to the login does not depend on it.
    }
    if (live.current) navigate('/login');
  };

  const phoneOk = isValidPhone(phone);
  const codeOk = isValidCode(code);
  const canSend = phoneOk && countdown === 0 && busy === '';
  const canAppeal = phoneOk && codeOk && busy === '';

  const send = async () => {
    if (!canSend) return;
    setError('');
    setSuccess('');
    if (captchaText.trim() === '') return setError(CAPTCHA_MISSING_TEXT);
    setBusy('sending');
    try {
      await invoke('sms_send_code', {
        phone: phone.trim(),
        captchaId: captcha?.id ?? '',
        captchaCode: captchaText.trim(),
      });
      if (!live.current) return;
      setSuccess(SEND_OK_TEXT);
      startCountdown(60);
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setBusy('');
    }
  };

  const appeal = async () => {
    if (!canAppeal) return;
    setError('');
    setSuccess('');
    setBusy('appealing');
    try {
      const result = await invoke<{ account_type?: string | null }>('appeal_and_rebind', {
        phone: phone.trim(),
        code: code.trim(),
      });
      if (!live.current) return;
      apply_brand(result?.account_type);
      navigate('/');
    } catch (failure) {
      if (!live.current) return;
      setError(errorText(failure));
      setBusy('');
    }
  };

  if (!appealing) {
    return (
      <div className="page page-centred">
        <Card className="auth-card">
          <div className="warning-sign" aria-hidden="true">
            ⚠
          </div>
          <h1 className="page-title">无法登录到这台设备</h1>
          <p>
            这台设备已绑定到另一个 Kelpwise 账号。原账号可以在手机 APP 或网页后台（{PORTAL_ORIGIN}/portal）解绑。
            如果你是这台设备的机主，也可以短信验证身份后强制解绑（原账号会立刻收到告警）。
          </p>
          <div className="button-row">
            <button type="button" onClick={() => void backToLogin()}>
              返回登录
            </button>
            <button type="button" className="primary" onClick={openAppeal}>
              我是机主，申请强制解绑
            </button>
          </div>
        </Card>
      </div>
    );
  }

  return (
    <div className="page page-centred">
      <Card className="auth-card">
        <h1 className="page-title">机主身份验证（短信）</h1>
        <input
          className="field"
          type="tel"
          placeholder="机主手机号"
          aria-label="机主手机号"
          maxLength={11}
          value={phone}
          onChange={(event) => setPhone(phoneInput(event.target.value))}
        />
        <div className="field-row">
          <input
            className="field"
            placeholder="图片验证码"
            aria-label="图片验证码"
            maxLength={8}
            value={captchaText}
            onChange={(event) => setCaptchaText(captchaInput(event.target.value))}
          />
          <button
            type="button"
            className="captcha"
            data-testid="captcha"
            onClick={() => {
              setCaptchaText('');
              loadCaptcha();
            }}
          >
            {captcha ? <img src={captcha.src} alt="验证码" /> : '加载中…'}
          </button>
        </div>
        <div className="field-row">
          <input
            className="field"
            placeholder="短信验证码"
            aria-label="短信验证码"
            inputMode="numeric"
            maxLength={6}
            value={code}
            onChange={(event) => setCode(codeInput(event.target.value))}
          />
          <button type="button" disabled={!canSend} onClick={() => void send()}>
            {busy === 'sending' ? '发送中...' : countdown > 0 ? `${countdown}s` : '获取验证码'}
          </button>
        </div>
        {error && <p className="error">{error}</p>}
        {success && <p className="ok">{success}</p>}
        <button type="button" className="primary wide" disabled={!canAppeal} onClick={() => void appeal()}>
          {busy === 'appealing' ? '验证解绑中...' : '验证身份并强制解绑'}
        </button>
        <button type="button" className="wide" onClick={() => setAppealing(false)}>
          返回
        </button>
        <p className="muted small">解绑会通知原账号；恶意申诉会被记录并可能被封禁</p>
      </Card>
    </div>
  );
}
