import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ManagedHome, { activityLabel } from './ManagedHome';
import TodoCard, { useTodos } from './TodoCard';
import WorkHome from './WorkHome';
import { priceText } from './home';
import { scriptedCore, sent, startFakeCore, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;
afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function TodoAlone() {
  return <TodoCard todos={useTodos(true)} />;
}

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

// Renders the page at `path` alone, so that wherever it leads shows up in "where".
function renderAt(path: '/work' | '/managed' | '/todo') {
  const page = { '/work': <WorkHome />, '/managed': <ManagedHome />, '/todo': <TodoAlone /> }[path];
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path={path} element={page} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

const pricing = {
  services: {
    reinstall: { body: 'pc', name: '重装焕新', kind: 'one_shot', price: 29.9 },
    guard: { body: 'linkage', name: '家庭守护', prices: { half_year: 60, month: 12 }, free_tier: '位置' },
    server: { body: 'server', name: '服务器', prices: { year: 1 } },
  },
};

describe('prices and labels', () => {
  it('words the prices and the activity labels', () => {
    expect(priceText(pricing.services.reinstall)).toBe('¥29.90/次');
    expect(priceText({ kind: 'one_shot', price: 5, unit: '台' })).toBe('¥5.00/台');
    expect(priceText(pricing.services.guard)).toBe('¥60.00/半年');
    expect(priceText({ prices: {} })).toBe('');
    expect([activityLabel('pc_clean@2'), activityLabel('custom'), activityLabel(undefined)]).toEqual(['垃圾清理', 'custom', '运维任务']);
  });
});

describe('work home', () => {
  it.each([
    [{ logged_in: true, managed: true }, '/managed'],
    [{ logged_in: true, managed: false }, '/'],
  ])('sends a logged-in PC away (%o)', async (state, to) => {
    core = scriptedCore({ get_login_state: { value: state } });
    renderAt('/work');
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe(to));
  });

  it('shows the guard, the last run and the services of a PC nobody logged in to', async () => {
    core = scriptedCore({
      get_login_state: { value: { logged_in: false } },
      get_device_name: { value: '客厅电脑' },
      get_hardware_id: { value: '0123456789abcdef' },
      get_guardian_state: { value: { history: [{ at: 1_700_000_000, lines: ['清理了 1 GB', '检测到补丁缺失', '三', '四'] }] } },
      get_pricing: { value: pricing },
    });
    renderAt('/work');
    await waitFor(() => expect(screen.getByText('正在本机守护这台电脑（客厅电脑），无需登录。')).toBeTruthy());
    await waitFor(() => expect(screen.getByText('01234567…')).toBeTruthy());
    const ring = screen.getByTestId('health-ring');
    expect(within(ring).getByText('85')).toBeTruthy();
    expect(ring.querySelector('svg')?.getAttribute('width')).toBe('84');
    expect(within(ring).getByText('良好').nextElementSibling?.textContent).toBe('1 个问题待处理');
    expect(screen.getByText('守护状态').nextElementSibling?.textContent).toBe('运行中（每 60 秒心跳）');
    expect(screen.getByText('🛡️ 最近它悄悄做的事')).toBeTruthy();
    expect(screen.getByText('2023/11/15 06:13:20')).toBeTruthy();
    const lastRun = ['清理了 1 GB', '检测到补丁缺失', '三'].map((line) => screen.getByText(line));
    expect(lastRun.map((line) => line.style.animationDelay)).toEqual(['0ms', '70ms', '140ms']);
    expect(screen.queryByText('四')).toBeNull();
    expect(screen.getByText('¥29.90/次')).toBeTruthy();
    expect(screen.queryByText('服务器')).toBeNull();
    fireEvent.click(screen.getByText('家庭守护'));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/service/guard'));
  });

  // Whichever comes first, the last run and the services come below the buttons drawn at once, in that order.
  it.each([
    ['get_pricing', 'get_guardian_state'],
    ['get_guardian_state', 'get_pricing'],
  ])('draws the cards of late answers below its buttons, %s first', async (...order) => {
    core = scriptedCore({
      get_login_state: { value: { logged_in: false } },
      get_guardian_state: 'pending',
      get_pricing: 'pending',
    });
    renderAt('/work');
    await waitFor(() => expect(sent(core!, 'get_pricing')).toHaveLength(1));
    const drawn = screen.getAllByRole('button');
    const answers: Record<string, unknown> = { get_pricing: pricing, get_guardian_state: { history: [{ at: 1, lines: ['清理了 1 GB'] }] } };
    for (const cmd of order) {
      await act(async () => sent(core!, cmd).forEach((call) => core!.resolve(call.id, answers[cmd])));
      expect(screen.getAllByRole('button').slice(0, drawn.length)).toEqual(drawn);
    }
    const last = drawn[drawn.length - 1];
    for (const late of ['🛡️ 最近它悄悄做的事', '✨ 这台电脑还能做的事']) {
      expect(last.compareDocumentPosition(screen.getByText(late)) & Node.DOCUMENT_POSITION_FOLLOWING, late).toBeTruthy();
    }
    expect(screen.getByText('🛡️ 最近它悄悄做的事').compareDocumentPosition(screen.getByText('✨ 这台电脑还能做的事'))).toBe(
      Node.DOCUMENT_POSITION_FOLLOWING,
    );
  });

  it('leaves out the name and the ring when they are unknown', async () => {
    core = scriptedCore({ get_login_state: { value: { logged_in: false } }, get_hardware_id: 'pending' });
    renderAt('/work');
    await waitFor(() => expect(screen.getByText('正在本机守护这台电脑，无需登录。')).toBeTruthy());
    expect(screen.getByText('加载中...')).toBeTruthy();
    expect(screen.queryByTestId('health-ring')).toBeNull();
  });
});

describe('managed home', () => {
  const managed = {
    get_login_state: { value: { logged_in: true, managed: true } },
    get_device_name: { value: '奶奶的电脑' },
    get_hardware_id: { value: 'feedface00' },
    get_pricing: { value: pricing },
    list_device_service_requests: { value: [{ request_id: 'r1', service_key: 'reinstall', status: 'pending' }] },
    get_linkage_settings: { value: { location: true, ring: false, transfer: false } },
    get_device_activity: {
      value: [{ task_id: 't', playbook_name: 'pc_checkup@3', state: 'done', state_label: '已完成', summary: '<b>ok</b>', created_at: '2026-01-02T03:04:00' }],
    },
  } satisfies Record<string, Answer>;

  it('shows the managed PC, its activity and services, and notifies the administrator', async () => {
    core = scriptedCore({ ...managed, notify_admin_service: { error: '管理员不在线' } });
    renderAt('/managed');
    await waitFor(() => expect(screen.getByText('奶奶的电脑')).toBeTruthy());
    expect(screen.getByText('feedface…')).toBeTruthy();
    expect(screen.getByText(/位置追踪已开启/)).toBeTruthy();
    expect(screen.getByText('电脑体检')).toBeTruthy();
    expect(screen.getByText('<b>ok</b>')).toBeTruthy();
    expect(screen.getByText('1-02 03:04')).toBeTruthy();
    expect(sent(core, 'get_linkage_settings')[0].args).toEqual({ deviceId: null });
    expect(within(screen.getByTestId('service-reinstall')).getByText('已通知管理员')).toBeTruthy();
    expect(within(screen.getByTestId('service-reinstall')).queryByRole('button')).toBeNull();
    const guard = screen.getByTestId('service-guard');
    expect(within(guard).getByText('¥60.00/半年 · 免费版含：位置')).toBeTruthy();
    await act(async () => fireEvent.click(within(guard).getByText('通知管理员')));
    await waitFor(() => expect(within(guard).getByText('管理员不在线')).toBeTruthy());
    expect(within(guard).getByText('通知管理员')).toBeTruthy();
    expect(sent(core, 'notify_admin_service')[0].args).toEqual({ serviceKey: 'guard' });
  });

  it('marks a service once notified', async () => {
    core = scriptedCore({ ...managed, notify_admin_service: { value: null } });
    renderAt('/managed');
    const guard = await screen.findByTestId('service-guard');
    await act(async () => fireEvent.click(within(guard).getByText('通知管理员')));
    await waitFor(() => expect(within(guard).getByText('已通知管理员')).toBeTruthy());
  });

  it('names a task state without its own label as the task states do everywhere', async () => {
    core = scriptedCore({
      ...managed,
      get_device_activity: {
        value: [
          { task_id: 'a', playbook_name: 'pc_clean', state: 'running', state_label: null },
          { task_id: 'b', playbook_name: 'pc_checkup', state: 'awaiting_approval' },
          { task_id: 'c', playbook_name: 'pc_checkup', state: 'mystery' },
        ],
      },
    });
    renderAt('/managed');
    await waitFor(() => expect(screen.getAllByTestId('activity')).toHaveLength(3));
    const [a, b, c] = screen.getAllByTestId('activity');
    expect(within(a).getByText('执行中')).toBeTruthy();
    expect(within(b).getByText('等待批准')).toBeTruthy();
    expect(within(c).getByText('mystery')).toBeTruthy();
  });

  it('shows the empty activity note', async () => {
    core = scriptedCore({ ...managed, get_device_activity: { value: [] } });
    renderAt('/managed');
    await waitFor(() => expect(screen.getByText('还没有动静——Kelpwise 做的工作都会记在这里。')).toBeTruthy());
  });

  it.each([
    [{ logged_in: false }, '/work'],
    [{ logged_in: true, managed: false }, '/'],
  ])('sends a PC that is not managed away (%o)', async (state, to) => {
    core = scriptedCore({ get_login_state: { value: state } });
    renderAt('/managed');
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe(to));
  });

  it('re-checks the login every 30 s and goes to the work home once it is gone', async () => {
    vi.useFakeTimers();
    let state: unknown = { logged_in: true, managed: true };
    let fail = false;
    core = startFakeCore((req, c) => {
      if (req.cmd === 'get_login_state') {
        if (fail) c.reject(req.id, 'x');
        else c.resolve(req.id, state);
      } else c.reject(req.id, 'not found');
    });
    renderAt('/managed');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const checks = () => sent(core!, 'get_login_state').length;
    expect(checks()).toBe(1);
    fail = true;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30_000);
    });
    expect(checks()).toBe(2);
    expect(screen.queryByTestId('where')).toBeNull();
    fail = false;
    state = { logged_in: false };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30_000);
    });
    expect(screen.getByTestId('where').textContent).toBe('/work');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(120_000);
    });
    expect(checks()).toBe(3);
  });

  it('switches to own use by logging out', async () => {
    core = scriptedCore({ ...managed, logout: { value: null } });
    renderAt('/managed');
    await act(async () => fireEvent.click(await screen.findByText('切换为自己用')));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/work'));
  });
});

describe('to-do card', () => {
  const todos = {
    total: 3,
    counts: { request: 2 },
    items: [
      { kind: 'gate', ref_id: 'g', title: '批准重装' },
      { kind: 'request', ref_id: 'r-known', title: '开通守护', device_name: '奶奶的电脑' },
      { kind: 'request', ref_id: 'r-unknown', title: '开通清理' },
    ],
  };

  it('hides the card when the total is 0, whatever the items', async () => {
    core = scriptedCore({ get_todos: { value: { ...todos, total: 0 } } });
    renderAt('/todo');
    await waitFor(() => expect(sent(core!, 'get_todos')).toHaveLength(1));
    expect(screen.queryByText(/需要你做决定的事/)).toBeNull();
    expect(sent(core!, 'list_manager_service_requests')).toHaveLength(0);
  });

  it.each([
    [0, '/approvals'],
    [1, '/devices/dev%201'],
    [2, '/devices'],
  ])('leads item %i to %s', async (index, to) => {
    core = scriptedCore({
      get_todos: { value: todos },
      list_manager_service_requests: { value: [{ request_id: 'r-known', device_id: 'dev 1', service_key: 'guard' }] },
    });
    renderAt('/todo');
    await waitFor(() => expect(screen.getByText('📌 需要你做决定的事（3）')).toBeTruthy());
    await waitFor(() => expect(sent(core!, 'list_manager_service_requests')).toHaveLength(1));
    const row = screen.getAllByTestId('todo')[index];
    fireEvent.click(within(row).getByText(index === 0 ? '去审批' : '去开通'));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe(to));
  });

  it('dismisses a request and reloads', async () => {
    core = scriptedCore({ get_todos: { value: todos }, list_manager_service_requests: { value: [] }, dismiss_service_request: { value: null } });
    renderAt('/todo');
    await waitFor(() => expect(screen.getAllByText('忽略')).toHaveLength(2));
    await act(async () => fireEvent.click(screen.getAllByText('忽略')[0]));
    await waitFor(() => expect(sent(core!, 'get_todos')).toHaveLength(2));
    expect(sent(core!, 'dismiss_service_request')[0].args).toEqual({ requestId: 'r-known' });
  });
});
