import { useEffect, useRef, useState } from 'react';
import useCoreEvent from '../shared/useCoreEvent';

const SHOWN_MS = 30_000;

export default function LocatePingBanner() {
  const [shown, setShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useCoreEvent('locate-ping', () => {
    clearTimeout(timer.current);
    setShown(true);
    timer.current = setTimeout(() => setShown(false), SHOWN_MS);
  });
  useEffect(() => () => clearTimeout(timer.current), []);

  if (!shown) return null;
  return (
    <div
      className="locate-ping-banner"
      role="alert"
      onClick={() => {
        clearTimeout(timer.current);
        setShown(false);
      }}
    >
      📍 你的账号正在远程呼叫这台电脑 —— 如果不是你本人操作，请检查账号安全（点击关闭）
    </div>
  );
}
