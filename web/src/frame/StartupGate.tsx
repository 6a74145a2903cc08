import { lazy, Suspense, useEffect, useState } from 'react';
import { HashRouter } from 'react-router';
import { invoke } from '../bridge';
import { apply_brand } from '../shared/brand';
import AgreementDialog from './AgreementDialog';
import OutsideLinkNotice from './OutsideLinkNotice';
import { AppRoutes } from './routes';
import UpdateDialog, { check_for_update, type UpdateOffer } from './UpdateDialog';

const LocatePingBanner = lazy(() => import('./LocatePingBanner'));
const IncomingTransferModal = lazy(() => import('./IncomingTransferModal'));

type Agreement = 'unknown' | 'accepted' | 'not_accepted';

async function load_brand(): Promise<void> {
  try {
    apply_brand(await invoke<string>('get_account_type'));
  } catch {
    apply_brand('home');
  }
  try {
    apply_brand(await invoke<string>('sync_account_type'));
  } catch {
    // The stored type stays.
  }
}

export default function StartupGate() {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [hardwareId, setHardwareId] = useState('');
  const [agreement, setAgreement] = useState<Agreement>('unknown');

  useEffect(() => {
    let live = true;
    void load_brand();
    check_for_update().then(
      (found) => live && setOffer(found),
      (error: unknown) => console.warn('[updater] startup check failed:', error),
    );
    invoke<string>('get_hardware_id').then(
      (id) => live && setHardwareId(typeof id === 'string' ? id : ''),
      () => {},
    );
    invoke<boolean>('check_install_protocol').then(
      (accepted) => live && setAgreement(accepted === true ? 'accepted' : 'not_accepted'),
      () => live && setAgreement('not_accepted'),
    );
    return () => {
      live = false;
    };
  }, []);

  if (agreement === 'not_accepted') {
    return <AgreementDialog hardwareId={hardwareId} onAccepted={() => setAgreement('accepted')} />;
  }

  return (
    <HashRouter>
      <Suspense fallback={null}>
        <LocatePingBanner />
      </Suspense>
      <Suspense fallback={<div className="loading">Loading...</div>}>
        <AppRoutes />
      </Suspense>
      <Suspense fallback={null}>
        <IncomingTransferModal />
      </Suspense>
      <OutsideLinkNotice />
      <UpdateDialog key={offer?.version ?? ''} offer={offer} onClose={() => setOffer(null)} />
    </HashRouter>
  );
}
