import { useEffect, useState } from 'react';

/** The assistant's round picture at 16 px, beside its name. */
export default function TovimoPicture() {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    import('./tovimo').then(
      (module) => live && setSrc(module.default),
      (error: unknown) => console.warn('[tovimo] picture failed:', error),
    );
    return () => {
      live = false;
    };
  }, []);
  return src ? <img className="tovimo-picture" src={src} alt="" width={16} height={16} /> : null;
}
