// The way back from a page that opens from several places.
import { useLocation, useNavigate } from 'react-router';

/**
 * Leads back to the page the user came from ("返回"). A page the window opened at directly has none to go back
 * to within the interface; its way back is `home` (by default "返回" to "/").
 */
export function useBackToWhereFrom(home: { text: string; to: string } = { text: '返回', to: '/' }) {
  const navigate = useNavigate();
  // The router gives the entry the window opened at the key "default"; every entry it pushed has its own.
  const cameFromAPage = useLocation().key !== 'default';
  return cameFromAPage
    ? { text: '返回', onClick: () => void navigate(-1) }
    : { text: home.text, onClick: () => void navigate(home.to) };
}
