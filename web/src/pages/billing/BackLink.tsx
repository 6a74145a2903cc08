import type { ReactNode } from 'react';
import { useNavigate } from 'react-router';

/** A back link whose text carries its own arrow. */
export default function BackLink({ to, text }: { to: string; text: string }) {
  const navigate = useNavigate();
  return (
    <a
      className="page-back"
      href="#"
      onClick={(event) => {
        event.preventDefault();
        void navigate(to);
      }}
    >
      {text}
    </a>
  );
}

/** A page's back link above its title, for pages whose back text carries its own arrow. */
export function PageTop({ to, back, title, subtitle }: { to: string; back: string; title: ReactNode; subtitle?: ReactNode }) {
  return (
    <>
      <div className="back-row">
        <BackLink to={to} text={back} />
      </div>
      <header className="page-header">
        <div className="page-heading">
          <h1 className="page-title">{title}</h1>
          {subtitle && <p className="page-subtitle">{subtitle}</p>}
        </div>
      </header>
    </>
  );
}
