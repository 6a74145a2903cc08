// The blocks the settings page is built from.
import type { ReactNode } from 'react';
import styles from './settings.module.css';

export function SettingsSection({ title, hint, children }: { title: string; hint?: ReactNode; children?: ReactNode }) {
  return (
    <section className={`card ${styles.settingsSection}`}>
      <h2 className="section-title">{title}</h2>
      {hint && <p className={styles.settingsHint}>{hint}</p>}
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
  tone?: 'ok' | 'warn';
  copyValue?: string;
}) {
  return (
    <div className={styles.settingsRow}>
      <span className={styles.settingsLabel}>{label}</span>
      <span className={tone ? `${styles.settingsValue} ${tone}` : styles.settingsValue}>
        {value}
        {copyValue && (
          <button type="button" className={styles.copyButton} onClick={() => void copy(copyValue)}>
            复制
          </button>
        )}
      </span>
    </div>
  );
}
