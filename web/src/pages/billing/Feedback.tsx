// Feature requests and bug reports, with an optional picture, and the account's earlier feedback.
import { useEffect, useRef, useState, type ChangeEvent } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { localDateTime } from '../../shared/datetime';
import { errorText } from '../../shared/errors';
import { isLoggedOut, LoginNeeded } from '../../shared/LoginNeeded';
import { Badge, Card, Page } from '../../shared/layout';
import { isLostLogin } from './labels';
import { LostLogin } from './Referral';
import { IMAGE_LIMIT, dataUrlBytes, shrinkImage } from './shrinkImage';
import styles from './billing.module.css';

type FeedbackType = 'feature' | 'bug';

interface FeedbackItem {
  id?: string | number;
  type?: string;
  title?: string;
  content?: string;
  status?: string;
  rewarded?: boolean;
  review_note?: string | null;
  created_at?: string | null;
}

interface Picture {
  dataUrl: string;
  name: string;
  size: number;
}

const STATUSES: Record<string, { text: string; tone: string }> = {
  pending: { text: '待审核', tone: 'warn' },
  adopted: { text: '已采纳', tone: 'ok' },
  verified: { text: '已核实', tone: 'ok' },
  rejected: { text: '未采纳', tone: 'muted' },
};

const PLACEHOLDERS: Record<FeedbackType, { title: string; content: string }> = {
  feature: { title: '一句话说清你想要的功能', content: '什么场景下用、希望它怎么工作…' },
  bug: { title: '一句话说清遇到的问题', content: '怎么操作出现的、什么时候出现、看到了什么提示…' },
};

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

/** The picture to upload from a chosen file, or the text that refuses it. */
export async function pictureFromFile(file: File): Promise<Picture | string> {
  if (!file.type.startsWith('image/')) return '请选择图片文件';
  let dataUrl = await readAsDataUrl(file);
  if (file.size > IMAGE_LIMIT || dataUrlBytes(dataUrl) > IMAGE_LIMIT) dataUrl = await shrinkImage(dataUrl);
  const size = dataUrlBytes(dataUrl);
  if (size > IMAGE_LIMIT) return '图片过大，请先压缩到 2.5MB 以下再上传';
  return { dataUrl, name: file.name || `screenshot-${Date.now()}.jpg`, size };
}

export default function Feedback() {
  const navigate = useNavigate();
  const back = { text: '返回设置', onClick: () => void navigate('/settings') };
  const [items, setItems] = useState<FeedbackItem[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [lostLogin, setLostLogin] = useState(false);
  const [loggedOut, setLoggedOut] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [type, setType] = useState<FeedbackType>('feature');
  const [title, setTitle] = useState('');
  const [content, setContent] = useState('');
  const [contact, setContact] = useState('');
  const [picture, setPicture] = useState<Picture | null>(null);
  const [pictureError, setPictureError] = useState('');
  const fileInput = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);

  useEffect(() => {
    let live = true;
    setItems(null);
    setListError(null);
    invoke<{ items?: FeedbackItem[] }>('list_my_feedback').then(
      (answer) => live && setItems(Array.isArray(answer?.items) ? answer.items : []),
      (e: unknown) => {
        if (!live) return;
        const text = errorText(e);
        if (isLoggedOut(text)) setLoggedOut(text);
        else if (isLostLogin(text)) setLostLogin(true);
        else setListError(text);
      },
    );
    return () => {
      live = false;
    };
  }, [attempt]);

  const choose = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    event.target.value = '';
    if (!file) return;
    setPictureError('');
    try {
      const result = await pictureFromFile(file);
      if (typeof result === 'string') {
        setPicture(null);
        setPictureError(result);
      } else {
        setPicture(result);
      }
    } catch (e) {
      setPictureError(errorText(e));
    }
  };

  const submit = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await invoke('submit_feedback', {
        feedbackType: type,
        title: title.trim(),
        content: content.trim(),
        contact: contact.trim() || null,
        image: picture?.dataUrl ?? null,
      });
      setMessage({ ok: true, text: '感谢反馈！核实或采纳后奖励 50 元额度' });
      setTitle('');
      setContent('');
      setPicture(null);
      setAttempt((n) => n + 1);
    } catch (e) {
      const text = errorText(e);
      if (isLoggedOut(text)) setLoggedOut(text);
      else if (isLostLogin(text)) setLostLogin(true);
      else setMessage({ ok: false, text: text || '提交失败，请稍后再试' });
    } finally {
      setBusy(false);
    }
  };

  if (loggedOut !== null || lostLogin) {
    return (
      <Page back={back} title="意见反馈">
        {loggedOut !== null ? <LoginNeeded text={loggedOut} /> : <LostLogin what="提交反馈" />}
      </Page>
    );
  }

  let list;
  if (listError !== null) {
    list = (
      <>
        <p className="error">{listError || '加载失败'}</p>
        <button type="button" onClick={() => setAttempt((n) => n + 1)}>
          重试
        </button>
      </>
    );
  } else if (items === null) {
    list = <div className="loading">正在加载反馈记录…</div>;
  } else if (items.length === 0) {
    list = <p className="muted">还没有反馈记录——上面提交第一条试试</p>;
  } else {
    list = (
      <ul className={styles.plainList}>
        {items.map((item, index) => {
          const status = item.status ? STATUSES[item.status] : undefined;
          return (
            <li key={item.id ?? index} data-testid="feedback-item">
              <div className={styles.sectionHead}>
                {item.type === 'bug' ? <Badge tone="error">BUG</Badge> : <Badge>需求</Badge>}
                <strong>{item.title}</strong>
                <span className={status?.tone}>{status ? status.text : item.status}</span>
              </div>
              <p className={styles.clamp3}>{item.content}</p>
              <span className="muted">{localDateTime(item.created_at)}</span>
              {item.rewarded && <span className="ok"> 已奖励 50 元额度 ✓</span>}
              {item.review_note && <p className="muted">审核意见：{item.review_note}</p>}
            </li>
          );
        })}
      </ul>
    );
  }

  const canSubmit = title.trim() !== '' && content.trim() !== '' && !busy;
  return (
    <Page
      back={back}
      title="意见反馈"
      subtitle="提需求、报 BUG 都欢迎——核实或采纳后奖励 50 元额度（奖的是额度，不是现金）。"
    >
      <Card>
        <div className="chips">
          <button type="button" className={type === 'feature' ? 'chip chip-on' : 'chip'} onClick={() => setType('feature')}>
            💡 产品需求
          </button>
          <button type="button" className={type === 'bug' ? 'chip chip-on' : 'chip'} onClick={() => setType('bug')}>
            🐞 BUG 反馈
          </button>
        </div>
        <label className="form-field">
          <span>标题</span>
          <input
            className="field-input"
            maxLength={50}
            placeholder={PLACEHOLDERS[type].title}
            value={title}
            onChange={(event) => setTitle(event.target.value)}
          />
        </label>
        <label className="form-field">
          <span>详细描述</span>
          <textarea
            className="field-input"
            rows={6}
            maxLength={1000}
            placeholder={PLACEHOLDERS[type].content}
            value={content}
            onChange={(event) => setContent(event.target.value)}
          />
          <span className="muted">{content.length}/1000</span>
        </label>
        <label className="form-field">
          <span>联系方式（选填）</span>
          <input className="field-input" maxLength={64} value={contact} onChange={(event) => setContact(event.target.value)} />
        </label>
        <div className="form-field">
          <span>截图（选填）</span>
          {/* The system's own file button speaks the system's language; this one speaks the page's. */}
          <input ref={fileInput} type="file" accept="image/*" hidden aria-label="选择图片" onChange={(event) => void choose(event)} />
          <button type="button" onClick={() => fileInput.current?.click()}>
            {picture ? '换一张图片' : '选择图片'}
          </button>
        </div>
        {pictureError && <p className="warn">{pictureError}</p>}
        {picture && (
          <div>
            <span>
              已选 {picture.name}（{(picture.size / 1024).toFixed(1)} KB）
            </span>{' '}
            <button type="button" onClick={() => setPicture(null)}>
              移除
            </button>
            <img className={styles.feedbackPreview} src={picture.dataUrl} alt="截图预览" />
          </div>
        )}
        <button type="button" className="primary" disabled={!canSubmit} onClick={() => void submit()}>
          {busy ? '提交中…' : '提交反馈'}
        </button>
        {message && <p className={message.ok ? 'ok' : 'warn'}>{message.text}</p>}
      </Card>
      <Card>
        <strong>我的反馈</strong>
        {list}
      </Card>
    </Page>
  );
}
