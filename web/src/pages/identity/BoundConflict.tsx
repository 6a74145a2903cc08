// This computer is bound to another account: go back to the login, or prove ownership by SMS and rebind.
import styles from './identity.module.css';
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { apply_brand } from '../../shared/brand';
import { errorText } from '../../shared/errors';
import { Card, PageHeader } from '../../shared/layout';
import { PORTAL_ORIGIN } from '../../shared/portal';
import SmsFields from './SmsFields';
import { useSmsForm } from './sms';

export default function BoundConflict() {
  const navigate = useNavigate();
  const [appealing, setAppealing] = useState(false);
  const form = useSmsForm<'appealing'>();
  const { live, busy, setBusy, setError, setSuccess } = form;

  const openAppeal = () => {
    setAppealing(true);
    form.loadCaptcha(false);
  };

  const backToLogin = async () => {
    try {
      await invoke('logout');
      apply_brand('home');
    } catch {
      // Going back to the login does not depend on it.
    }
    if (live.current) navigate('/login');
  };

  const canAppeal = form.phoneOk && form.codeOk && busy === '';

  const appeal = async () => {
    if (!canAppeal) return;
    setError('');
    setSuccess('');
    setBusy('appealing');
    try {
      const result = await invoke<{ account_type?: string | null }>('appeal_and_rebind', {
        phone: form.phone.trim(),
        code: form.code.trim(),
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
      <div className={`page ${styles.pageCentred}`}>
        <Card className={styles.authCard}>
          <PageHeader
            back={{ text: '返回登录', onClick: () => void backToLogin() }}
            title={
              <span className={styles.authHead}>
                <span className={styles.warningSign} aria-hidden="true">
                  ⚠
                </span>
                <span>无法登录到这台设备</span>
              </span>
            }
          />
          <p>
            这台设备已绑定到另一个 Kelpwise 账号。原账号可以在手机 APP 或网页后台（{PORTAL_ORIGIN}/portal）解绑。
            如果你是这台设备的机主，也可以短信验证身份后强制解绑（原账号会立刻收到告警）。
          </p>
          <button type="button" className="primary" onClick={openAppeal}>
            我是机主，申请强制解绑
          </button>
        </Card>
      </div>
    );
  }

  return (
    <div className={`page ${styles.pageCentred}`}>
      <Card className={styles.authCard}>
        <PageHeader back={{ text: '返回', onClick: () => setAppealing(false) }} title="机主身份验证（短信）" />
        <SmsFields
          form={form}
          phoneLabel="机主手机号"
          sendLabel={busy === 'sending' ? '发送中...' : form.countdown > 0 ? `${form.countdown}s` : '获取验证码'}
          onRefreshCaptcha={() => form.loadCaptcha(false)}
          onSend={() => void form.sendCode()}
        />
        {form.error && <p className="error">{form.error}</p>}
        {form.success && <p className="ok">{form.success}</p>}
        <button type="button" className={`primary ${styles.wide}`} disabled={!canAppeal} onClick={() => void appeal()}>
          {busy === 'appealing' ? '验证解绑中...' : '验证身份并强制解绑'}
        </button>
        <p className="muted small">解绑会通知原账号；恶意申诉会被记录并可能被封禁</p>
      </Card>
    </div>
  );
}
