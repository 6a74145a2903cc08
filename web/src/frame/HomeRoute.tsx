import { useEffect, useState, type ReactNode } from 'react';
import { Navigate, useSearchParams } from 'react-router';
import { invoke } from '../bridge';
import { read_tovimo_mode } from '../shared/tovimoMode';

type Decision = 'checking' | 'home' | 'assistant';

/** The start page: the assistant for a self-used login while the assistant mode is on, else the home page. */
export default function HomeRoute({ home }: { home: ReactNode }) {
  const [query] = useSearchParams();
  const queryText = query.toString();
  const direct = !read_tovimo_mode() || query.get('legacy') === '1';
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

  if (decision === 'assistant') return <Navigate to="/support" replace />;
  if (decision === 'checking') return <div className="loading">Loading...</div>;
  return <>{home}</>;
}
