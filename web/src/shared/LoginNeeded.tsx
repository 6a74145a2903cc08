// What a page that needs the account shows in place of its content while nobody is logged in.
import { useNavigate } from 'react-router';
import { Card } from './layout';

/** The core's answer to an account or device request made without a stored login. */
export const NOT_LOGGED_IN = '未登录，请先用手机号 + 验证码登录';

/** Whether a rejected command's text says that nobody is logged in on this computer. */
export function isLoggedOut(text: string): boolean {
  return text.includes('未登录');
}

export function LoginNeeded({ title, text = NOT_LOGGED_IN }: { title?: string; text?: string }) {
  const navigate = useNavigate();
  return (
    <Card className="login-needed">
      {title && <h3>{title}</h3>}
      <p>{text}</p>
      <button type="button" className="primary" onClick={() => void navigate('/login')}>
        去登录
      </button>
    </Card>
  );
}
