// The phone, captcha and SMS-code fields of the pages that verify a phone.
import { captchaInput, codeInput, phoneInput, type SmsForm } from './sms';
import styles from './identity.module.css';

interface Props {
  form: SmsForm;
  phoneLabel: string;
  sendLabel: string;
  /** Shown in the image's place when the captcha could not be fetched; without it the image keeps loading. */
  captchaFailedText?: string;
  /** A click on the image: the typed text is cleared and a new image fetched. */
  onRefreshCaptcha: () => void;
  onSend: () => void;
  onCodeEnter?: () => void;
}

export default function SmsFields({ form, phoneLabel, sendLabel, captchaFailedText, onRefreshCaptcha, onSend, onCodeEnter }: Props) {
  const captchaContent = form.captcha ? (
    <img src={form.captcha.src} alt="验证码" />
  ) : form.captchaFailed && captchaFailedText ? (
    captchaFailedText
  ) : (
    '加载中…'
  );
  return (
    <>
      <input
        className={styles.field}
        type="tel"
        placeholder={phoneLabel}
        aria-label={phoneLabel}
        maxLength={11}
        value={form.phone}
        onChange={(event) => form.setPhone(phoneInput(event.target.value))}
      />
      <div className={styles.fieldRow}>
        <input
          className={styles.field}
          placeholder="图片验证码"
          aria-label="图片验证码"
          maxLength={8}
          value={form.captchaText}
          onChange={(event) => form.setCaptchaText(captchaInput(event.target.value))}
        />
        <button
          type="button"
          className={styles.captcha}
          data-testid="captcha"
          onClick={() => {
            form.setCaptchaText('');
            onRefreshCaptcha();
          }}
        >
          {captchaContent}
        </button>
      </div>
      <div className={styles.fieldRow}>
        <input
          className={styles.field}
          placeholder="短信验证码"
          aria-label="短信验证码"
          inputMode="numeric"
          maxLength={6}
          value={form.code}
          onChange={(event) => form.setCode(codeInput(event.target.value))}
          onKeyDown={(event) => {
            if (event.key === 'Enter') onCodeEnter?.();
          }}
        />
        <button type="button" disabled={!form.canSend} onClick={onSend}>
          {sendLabel}
        </button>
      </div>
    </>
  );
}
