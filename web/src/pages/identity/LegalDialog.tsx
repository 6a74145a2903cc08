// The user agreement or the privacy policy, loaded from the service's web address and shown as text.
import { useEffect, useState } from 'react';
import { PORTAL_ORIGIN } from '../../shared/portal';
import styles from './identity.module.css';

export type LegalKind = 'terms' | 'privacy';

interface LegalSection {
  title?: string;
  body?: string | string[];
}

interface LegalText {
  title?: string;
  updated?: string;
  sections?: LegalSection[];
}

const FALLBACK_TITLE: Record<LegalKind, string> = { terms: '用户协议', privacy: '隐私政策' };

function paragraphs(body: LegalSection['body']): string[] {
  if (Array.isArray(body)) return body.map(String);
  if (typeof body !== 'string') return [];
  return body.split(/\n+/).filter((line) => line.trim() !== '');
}

export default function LegalDialog({
  kind,
  onAccept,
  onClose,
}: {
  kind: LegalKind;
  onAccept: () => void;
  onClose: () => void;
}) {
  const [text, setText] = useState<LegalText | null>(null);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setText(null);
    setFailed(false);
    fetch(`${PORTAL_ORIGIN}/api/v1/legal/${kind}`)
      .then(async (response) => {
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        const body: unknown = await response.json();
        if (live) setText(body && typeof body === 'object' ? (body as LegalText) : {});
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [kind, attempt]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return (
    <div className="modal-backdrop" data-testid="legal-backdrop" onClick={onClose}>
      <div className="modal legal-dialog" role="dialog" onClick={(event) => event.stopPropagation()}>
        <h2>{text?.title || FALLBACK_TITLE[kind]}</h2>
        <div className={styles.legalText}>
          {failed ? (
            <div>
              <p className="error">内容加载失败，请检查网络后重试</p>
              <button type="button" onClick={() => setAttempt((n) => n + 1)}>
                重试
              </button>
            </div>
          ) : !text ? (
            <p className="loading">内容加载中…</p>
          ) : (
            <>
              {text.updated && <p className="muted">更新日期：{text.updated}</p>}
              {(Array.isArray(text.sections) ? text.sections : []).map((section, index) => (
                <section key={index}>
                  {section.title && <h3>{section.title}</h3>}
                  {paragraphs(section.body).map((line, n) => (
                    <p key={n}>{line}</p>
                  ))}
                </section>
              ))}
            </>
          )}
        </div>
        <div className="modal-actions">
          <button type="button" className="primary" onClick={onAccept}>
            我已阅读
          </button>
        </div>
      </div>
    </div>
  );
}
