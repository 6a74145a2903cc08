import { useEffect, useState } from 'react';
import { invoke } from './bridge';

type CoreState =
  | { status: 'loading' }
  | { status: 'ready'; version: string }
  | { status: 'failed'; error: string };

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export default function App() {
  const [core, setCore] = useState<CoreState>({ status: 'loading' });

  useEffect(() => {
    let live = true;
    invoke<string>('plugin:app|version').then(
      (version) => live && setCore({ status: 'ready', version: String(version) }),
      (error: unknown) => live && setCore({ status: 'failed', error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="app">
      <h1>Kelpwise</h1>
      <p className="core-line">
        {core.status === 'loading' && 'Loading...'}
        {core.status === 'ready' && (
          <>
            Core <span data-testid="core-version">{core.version}</span>
          </>
        )}
        {core.status === 'failed' && (
          <span className="error" data-testid="core-error">
            {core.error}
          </span>
        )}
      </p>
    </main>
  );
}
