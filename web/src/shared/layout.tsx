// The pieces every page is built from. Texts passed in are rendered as text.
import type { ReactNode } from 'react';

export function Page({
  wide,
  back,
  title,
  subtitle,
  action,
  children,
}: {
  wide?: boolean;
  back?: { text: string; onClick: () => void };
  title?: ReactNode;
  subtitle?: ReactNode;
  action?: ReactNode;
  children?: ReactNode;
}) {
  const hasHeader = back || title || subtitle || action;
  return (
    <div className={wide ? 'page page-wide' : 'page'}>
      {hasHeader && <PageHeader back={back} title={title} subtitle={subtitle} action={action} />}
      {children}
    </div>
  );
}

/**
 * A page's header, the one form every page has: the way back beside the title, the line under the title,
 * and the page's own buttons at the end. `back.text` names where it leads ("返回设置"); the arrow is added.
 */
export function PageHeader({
  back,
  title,
  subtitle,
  action,
  actionClassName,
}: {
  back?: { text: string; onClick: () => void };
  title?: ReactNode;
  subtitle?: ReactNode;
  action?: ReactNode;
  actionClassName?: string;
}) {
  return (
    <header className="page-header">
      {back && (
        <BackLink onClick={back.onClick}>
          {'‹ '}
          {back.text}
        </BackLink>
      )}
      <div className="page-heading">
        {title && <h1 className="page-title">{title}</h1>}
        {subtitle && <p className="page-subtitle">{subtitle}</p>}
      </div>
      {action && <div className={actionClassName ? `page-action ${actionClassName}` : 'page-action'}>{action}</div>}
    </header>
  );
}

/** A link back to where the user came from. */
export function BackLink({ onClick, children }: { onClick: () => void; children?: ReactNode }) {
  return (
    <a
      className="page-back"
      href="#"
      onClick={(event) => {
        event.preventDefault();
        onClick();
      }}
    >
      {children}
    </a>
  );
}

export function Card({
  brand,
  valueReport,
  className,
  onClick,
  children,
}: {
  brand?: boolean;
  valueReport?: boolean;
  className?: string;
  onClick?: () => void;
  children?: ReactNode;
}) {
  const classes = ['card', brand && 'card-brand', valueReport && 'card-value-report', className].filter(Boolean);
  return (
    <div className={classes.join(' ')} onClick={onClick}>
      {children}
    </div>
  );
}

export function Badge({ tone, children }: { tone?: string; children?: ReactNode }) {
  return <span className={tone ? `badge badge-${tone}` : 'badge'}>{children}</span>;
}

export function Empty({ text = '暂无数据' }: { text?: ReactNode }) {
  return <div className="empty">{text}</div>;
}

export function KV({ k, v }: { k: ReactNode; v: ReactNode }) {
  return (
    <div className="kv">
      <span className="kv-k">{k}</span>
      <span className="kv-v">{v}</span>
    </div>
  );
}

export function SectionTitle({ children }: { children?: ReactNode }) {
  return <h2 className="section-title">{children}</h2>;
}

/** A rejected command, shown as the page's error line. */
export function ErrorLine({ error, testId }: { error: string; testId?: string }) {
  return (
    <p className="error" data-testid={testId}>
      {error}
    </p>
  );
}

/** An on/off switch; `label` names what it switches. */
export function Switch({
  on,
  label,
  onClick,
  disabled = false,
}: {
  on: boolean;
  label: string;
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      className={on ? 'switch switch-on' : 'switch'}
      onClick={onClick}
    >
      <span className="switch-knob" />
    </button>
  );
}
