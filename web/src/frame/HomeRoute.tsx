import { useEffect, useState, type ReactNode } from 'react';
import { Navigate, useSearchParams } from 'react-router';
import { invoke } from '../bridge';
import { read_tovimo_mode } from '../shared/tovimoMode';

// The assistant's page is not part of this build yet; until it is, "/" always shows the home page.
const ASSISTANT_ROUTE: string | null = null;

type Decision = 'checking' | 'home' | 'assistant';

export default function HomeRoute({ home }: { home: ReactNode }) {
  const [query] = useSearchParams();
  const queryText = query.toString();
  const direct = !ASSISTANT_ROUTE || !read_tovimo_mode() || query.get('legacy') === '1';
  const [decision, setDecision] = useState<Decision>(direct ? 'home' : 'checking');

  useEffect(() => {
    if (direct) {
      setDecision('home');
      return;
    }
    let live = true;
    setDecision('checking');
    invoke<{ logged_in?: boolean; managed?: boolean }>('get_login_state').then(
      (state) => live && setDecision(state?.logged_in === true && state.managed !== true ? 'assistant' : 'home'),
      () => live && setDecision('home'),
    );
    return () => {
      live = false;
    };
  }, [direct, queryText]);

  if (decision === 'assistant' && ASSISTANT_ROUTE) return <Navigate to={ASSISTANT_ROUTE} replace />;
  if (decision === 'checking') return <div className="loading">Loading...</div>;
  return <>{home}</>;
}
