// What the login and binding-conflict pages share: the captcha, the SMS countdown and the input rules.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../bridge';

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
