// What the login and binding-conflict pages share: the captcha, the SMS countdown and the input rules.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';

export interface Captcha {
  captcha_id: string;
  svg: string;
}

export interface CaptchaImage {
  id: string;
  src: string;
}

/** The service's SVG as an image source: it is only ever shown through <img>, never inserted as markup. */
export function captchaImage(captcha: Captcha): CaptchaImage {
  return { id: captcha.captcha_id, src: `data:image/svg+xml;utf8,${encodeURIComponent(captcha.svg)}` };
}

export async function fetchCaptcha(): Promise<CaptchaImage> {
  return captchaImage(await invoke<Captcha>('fetch_captcha'));
}

export const isValidPhone = (phone: string) => /^1\d{10}$/.test(phone.trim());
export const isValidCode = (code: string) => /^\d{4,6}$/.test(code.trim());

// How each field cleans what is typed.
export const phoneInput = (text: string) => text.replace(/\D/g, '').slice(0, 11);
export const captchaInput = (text: string) => text.trim().slice(0, 8);
export const codeInput = (text: string) => text.replace(/\D/g, '').slice(0, 6);
export const inviteInput = (text: string) => text.toUpperCase().slice(0, 16);

export const SEND_OK_TEXT = '验证码已发送，请注意查收短信';
export const CAPTCHA_MISSING_TEXT = '请先填写右边图片里的字符';

/** A countdown of whole seconds that ticks once a second and stops when the page is left. */
export function useCountdown(): [number, (seconds: number) => void] {
  const [seconds, setSeconds] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const stop = () => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  };
  const start = useCallback((from: number) => {
    stop();
    setSeconds(from);
    timer.current = setInterval(() => {
      setSeconds((left) => {
        if (left <= 1) {
          stop();
          return 0;
        }
        return left - 1;
      });
    }, 1000);
  }, []);
  useEffect(() => stop, []);
  return [seconds, start];
}

const CAPTCHA_RETRY_MS = 1500;

/**
 * The state of the phone, captcha and SMS-code fields and the sending of a code, shared by the pages that
 * verify a phone. `Busy` names the page's own long actions besides sending.
 */
export function useSmsForm<Busy extends string = never>() {
  const [phone, setPhone] = useState('');
  const [captchaText, setCaptchaText] = useState('');
  const [code, setCode] = useState('');
  const [captcha, setCaptcha] = useState<CaptchaImage | null>(null);
  const [captchaFailed, setCaptchaFailed] = useState(false);
  const [countdown, startCountdown] = useCountdown();
  const [busy, setBusy] = useState<'' | 'sending' | Busy>('');
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');
  const live = useRef(true);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      timers.current.forEach(clearTimeout);
      timers.current = [];
    };
  }, []);

  /** Runs `fn` after `ms` unless the page has been left. */
  const later = useCallback((fn: () => void, ms: number) => {
    timers.current.push(setTimeout(() => live.current && fn(), ms));
  }, []);

  /** Fetches a captcha; with `retry`, a failure is tried once more before the image says it failed. */
  const loadCaptcha = useCallback(
    function load(retry: boolean) {
      fetchCaptcha().then(
        (image) => {
          if (!live.current) return;
          setCaptcha(image);
          setCaptchaFailed(false);
        },
        () => {
          if (!live.current) return;
          if (retry) later(() => load(false), CAPTCHA_RETRY_MS);
          else setCaptchaFailed(true);
        },
      );
    },
    [later],
  );

  const phoneOk = isValidPhone(phone);
  const codeOk = isValidCode(code);
  const canSend = phoneOk && countdown === 0 && busy === '';

  /** Sends the code; `refusal` is the page's own reason not to, checked before the captcha text. */
  const sendCode = async (refusal?: string) => {
    if (!canSend) return;
    setError('');
    setSuccess('');
    if (refusal) return setError(refusal);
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

  return {
    phone,
    setPhone,
    captchaText,
    setCaptchaText,
    code,
    setCode,
    captcha,
    captchaFailed,
    countdown,
    busy,
    setBusy,
    error,
    setError,
    success,
    setSuccess,
    live,
    later,
    loadCaptcha,
    phoneOk,
    codeOk,
    canSend,
    sendCode,
  };
}

/** What the shared fields read and set of the form. */
export type SmsForm = Pick<
  ReturnType<typeof useSmsForm>,
  'phone' | 'setPhone' | 'captchaText' | 'setCaptchaText' | 'code' | 'setCode' | 'captcha' | 'captchaFailed' | 'canSend'
>;
