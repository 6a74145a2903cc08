// The home page. For now it shows the product and the core's version; its content comes later.
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { ErrorLine, Page } from '../../shared/layout';

type CoreState = { status: 'loading' } | { status: 'ready'; version: string } | { status: 'failed'; error: string };

export default function Home() {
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
    <Page title="Kelpwise">
      {core.status === 'loading' && <p className="core-line">Loading...</p>}
      {core.status === 'ready' && (
        <p className="core-line">
          Core <span data-testid="core-version">{core.version}</span>
        </p>
      )}
      {core.status === 'failed' && <ErrorLine error={core.error} testId="core-error" />}
    </Page>
  );
}
