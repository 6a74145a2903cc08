import { useState } from 'react';
import { Channel, invoke } from '../bridge';
import { localDateTime } from '../shared/datetime';
import { format_bytes } from '../shared/format';

export interface UpdateOffer {
  version: string;
  date?: string | null;
  body?: string | null;
  currentVersion?: string;
  rawJson?: unknown;
  rid?: number;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export async function check_for_update(): Promise<UpdateOffer | null> {
  const offer = await invoke<UpdateOffer | null>('plugin:updater|check', { timeout: 10000 });
  return offer ?? null;
}

type State = 'confirm' | 'downloading' | 'done' | 'error';

export function progressText(downloaded: number, total: number): string {
  if (total > 0) return `${format_bytes(downloaded)} / ${format_bytes(total)}`;
  return format_bytes(downloaded) || '准备中';
}

export default function UpdateDialog({ offer, onClose }: { offer: UpdateOffer | null; onClose: () => void }) {
  const [state, setState] = useState<State>('confirm');
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState(0);

  if (!offer) return null;

  const start = () => {
    setState('downloading');
    setDownloaded(0);
    setTotal(0);
    const onEvent = new Channel<DownloadEvent>((message) => {
      if (message.event === 'Started') {
        if (message.data.contentLength) setTotal(message.data.contentLength);
      } else if (message.event === 'Progress') {
        setDownloaded((sum) => sum + message.data.chunkLength);
      }
    });
    invoke('plugin:updater|download_and_install', { ...offer, onEvent }).then(
      () => {
        setState('done');
        setTimeout(() => void invoke('plugin:process|restart').catch(() => {}), 1200);
      },
      (error: unknown) => {
        console.error('[updater] download/install failed:', error);
        setState('error');
      },
    );
  };

  return (
    <div className="modal-backdrop">
      <div className="modal update-dialog" role="dialog">
        <h2>发现新版本 v{offer.version}</h2>
        {state === 'confirm' && (
          <>
            {offer.date && <p className="muted">发布于 {localDateTime(offer.date)}</p>}
            {offer.body && <div className="release-notes">{offer.body}</div>}
            <p>升级包将在下载校验签名后自动安装并重启客户端，当前操作不受影响。</p>
            <div className="modal-actions">
              <button type="button" onClick={onClose}>
                暂不升级
              </button>
              <button type="button" className="primary" onClick={start}>
                立即升级
              </button>
            </div>
          </>
        )}
        {state === 'downloading' && (
          <>
            <p>正在下载升级包...</p>
            <p className="muted" data-testid="update-progress">
              {progressText(downloaded, total)}
            </p>
          </>
        )}
        {state === 'done' && <p>安装完成，客户端即将自动重启；若未重启请手动关闭后重新打开。</p>}
        {state === 'error' && (
          <>
            <p className="error">下载或安装失败（可能是网络波动），当前版本不受影响，可稍后重试。</p>
            <div className="modal-actions">
              <button type="button" onClick={onClose}>
                关闭
              </button>
              <button type="button" className="primary" onClick={start}>
                重试
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
