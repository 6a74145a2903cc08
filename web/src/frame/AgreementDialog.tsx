import { useEffect, useRef, useState, type UIEvent } from 'react';
import { invoke } from '../bridge';
import { errorText } from '../shared/errors';
import { AGREEMENT_ARTICLES } from './agreementText';

export const AGREEMENT_VERSION = 'v1.7';
const MIN_READ_SECS = 10;
const BOTTOM_SLACK_PX = 20;

/** The agreement to read and accept. With `onBack` (a user who has accepted it already and reads it again) it
 *  lies over the page it was opened from and leads back there instead of asking again. */
export default function AgreementDialog({
  hardwareId,
  onAccepted,
  onBack,
}: {
  hardwareId: string;
  onAccepted: () => void;
  onBack?: () => void;
}) {
  const [seconds, setSeconds] = useState(0);
  const [scrolledToBottom, setScrolledToBottom] = useState(false);
  const saving = useRef(false);

  useEffect(() => {
    const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, []);

  useEffect(() => {
    if (!onBack) return;
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && onBack();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onBack]);

  const onScroll = (event: UIEvent<HTMLDivElement>) => {
    const pane = event.currentTarget;
    if (pane.scrollHeight - pane.scrollTop - pane.clientHeight < BOTTOM_SLACK_PX) setScrolledToBottom(true);
  };

  const ready = seconds >= MIN_READ_SECS || scrolledToBottom;

  const accept = async () => {
    if (saving.current) return;
    saving.current = true;
    const args = { hardwareId, durationSec: seconds, scrolledToBottom };
    try {
      await invoke('save_protocol_acceptance', args);
    } catch (error) {
      saving.current = false;
      window.alert(`保存协议状态失败：${errorText(error)}`);
      return;
    }
    try {
      await invoke('report_protocol_acceptance', args);
    } catch (error) {
      console.warn('[protocol] 服务端上报失败（不影响本地安装）：', error);
    }
    onAccepted();
  };

  const refuse = async () => {
    if (!window.confirm('不同意协议将退出安装，确定吗？')) return;
    try {
      await invoke('plugin:process|exit', { code: 0 });
    } catch {
      window.close();
    }
  };

  return (
    <div className={onBack ? 'agreement agreement-overlay' : 'agreement'}>
      <div className="agreement-dialog" role="dialog" aria-modal={onBack ? true : undefined}>
        <h1>Kelpwise 用户服务协议</h1>
        <p className="muted" data-testid="agreement-meta">
          版本 {AGREEMENT_VERSION} · 阅读时长 {seconds} 秒{scrolledToBottom && <span className="ok"> ✓ 已阅读到底</span>}
        </p>
        <div className="agreement-text" data-testid="agreement-text" onScroll={onScroll}>
          {AGREEMENT_ARTICLES.map((article) => (
            <section key={article.title}>
              <h3>{article.title}</h3>
              <p>{article.text}</p>
            </section>
          ))}
        </div>
        {onBack ? (
          <div className="agreement-footer">
            <span className="ok">✓ 您已同意本协议</span>
            <div className="modal-actions">
              <button type="button" className="primary" onClick={onBack}>
                返回
              </button>
            </div>
          </div>
        ) : (
          <div className="agreement-footer">
            <span className={ready ? 'ok' : 'muted'}>
              {ready ? '✓ 您已满足阅读要求' : `请阅读至少 ${MIN_READ_SECS} 秒 或 滚动到底`}
            </span>
            <div className="modal-actions">
              <button type="button" onClick={refuse}>
                不同意，退出安装
              </button>
              <button type="button" className="primary" disabled={!ready} onClick={accept}>
                我已阅读并同意
              </button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
