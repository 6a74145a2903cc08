// The back link and heading of the team pages.
export function BackLink({ text, onClick }: { text: string; onClick: () => void }) {
  return (
    <a
      className="page-back"
      href="#"
      onClick={(event) => {
        event.preventDefault();
        onClick();
      }}
    >
      {text}
    </a>
  );
}

export function Heading({ title, subtitle }: { title: string; subtitle?: string }) {
  return (
    <header className="page-header">
      <div className="page-heading">
        <h1 className="page-title">{title}</h1>
        {subtitle && <p className="page-subtitle">{subtitle}</p>}
      </div>
    </header>
  );
}
