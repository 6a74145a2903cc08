// The blocks the settings page is built from.
import type { ReactNode } from 'react';

export function SettingsSection({ title, hint, children }: { title: string; hint?: ReactNode; children?: ReactNode }) {
  return (
    <section className="card settings-section">
      <h2 className="section-title">{title}</h2>
      {hint && <p className="settings-hint">{hint}</p>}
      {children}
    </section>
  );
}

async function copy(value: string) {
  try {
    await navigator.clipboard.writeText(value);
    window.alert('已复制');
  } catch (error) {
    console.warn('[settings] copy failed:', error);
  }
}

export function SettingsRow({
  label,
  value,
  tone,
  copyValue,
}: {
  label: ReactNode;
  value: ReactNode;
  tone?: 'ok' | 'warning';
  copyValue?: string;
}) {
  return (
    <div className="settings-row">
      <span className="settings-label">{label}</span>
      <span className={tone ? `settings-value ${tone}` : 'settings-value'}>
        {value}
        {copyValue && (
          <button type="button" className="copy-button" onClick={() => void copy(copyValue)}>
            复制
          </button>
        )}
      </span>
    </div>
  );
}
