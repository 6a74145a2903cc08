import type { ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { BackLink as Back, Heading } from '../../shared/layout';
import styles from './billing.module.css';

/** A back link to `to` whose text carries its own arrow. */
export default function BackLink({ to, text }: { to: string; text: string }) {
  const navigate = useNavigate();
  return <Back onClick={() => void navigate(to)}>{text}</Back>;
}

/** A page's back link above its title, for pages whose back text carries its own arrow. */
export function PageTop({ to, back, title, subtitle }: { to: string; back: string; title: ReactNode; subtitle?: ReactNode }) {
  return (
    <>
      <div className={styles.backRow}>
        <BackLink to={to} text={back} />
      </div>
      <Heading title={title} subtitle={subtitle} />
    </>
  );
}
