// The decisions waiting for the owner, on the home page.
import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { Card } from '../../shared/layout';
import { asArray, isRecord, text } from './labels';
import styles from './account.module.css';

interface Todo {
  kind: string;
  ref_id: string;
  title?: string | null;
  body?: string | null;
  device_name?: string | null;
}

const FIXED: Record<string, { button: string; to: string }> = {
  gate: { button: '去审批', to: '/approvals' },
  failed: { button: '查看设备', to: '/devices' },
  expiring: { button: '去续费', to: '/account' },
  location: { button: '看位置', to: '/locations' },
};

/** The owner's to-dos as read: `answered` once the first read has answered or failed. */
export interface Todos {
  view: { total: number; items: Todo[] } | null;
  requests: Record<string, unknown>[];
  answered: boolean;
  reload: () => void;
}

/** Reads the to-dos once `asked` holds; the page that shows them decides where, from when they came. */
export function useTodos(asked: boolean): Todos {
  const [view, setView] = useState<Todos['view']>(null);
  const [requests, setRequests] = useState<Record<string, unknown>[]>([]);
  const [answered, setAnswered] = useState(false);

  const load = useCallback(() => {
    invoke<unknown>('get_todos').then(
      (answer) => {
        const rec = isRecord(answer) ? answer : {};
        const total = typeof rec.total === 'number' ? rec.total : 0;
        setView(total > 0 ? { total, items: asArray<Todo>(rec.items) } : null);
        setAnswered(true);
        const counts = isRecord(rec.counts) ? rec.counts : {};
        if (total > 0 && typeof counts.request === 'number' && counts.request > 0) {
          invoke<unknown>('list_manager_service_requests').then(
            (list) => setRequests(asArray(list)),
            () => {},
          );
        }
      },
      () => {
        setView(null);
        setAnswered(true);
      },
    );
  }, []);

  useEffect(() => {
    if (asked) load();
  }, [asked, load]);

  return { view, requests, answered, reload: load };
}

export default function TodoCard({ todos }: { todos: Todos }) {
  const navigate = useNavigate();
  const { view, requests, reload } = todos;

  if (!view) return null;

  const requestTarget = (refId: string) => {
    const request = requests.find((r) => r.request_id === refId);
    return request?.device_id ? `/devices/${encodeURIComponent(text(request.device_id))}` : '/devices';
  };

  return (
    <Card brand className="todo-card">
      <h3>{`📌 需要你做决定的事（${view.total}）`}</h3>
      {view.items.map((item, i) => {
        const fixed = FIXED[item.kind];
        const button = fixed?.button ?? (item.kind === 'request' ? '去开通' : '去看看');
        const to = fixed?.to ?? requestTarget(item.ref_id);
        return (
          <div key={`${item.kind}-${item.ref_id}-${i}`} className={styles.todoRow} data-testid="todo">
            <strong>{text(item.title)}</strong>
            {item.body ? <p className="muted">{item.body}</p> : null}
            {item.device_name ? <p className="muted">{item.device_name}</p> : null}
            <button type="button" onClick={() => void navigate(to)}>
              {button}
            </button>
            {item.kind === 'request' && (
              <button
                type="button"
                onClick={() =>
                  void invoke('dismiss_service_request', { requestId: item.ref_id }).then(reload, () => {})
                }
              >
                忽略
              </button>
            )}
          </div>
        );
      })}
    </Card>
  );
}
