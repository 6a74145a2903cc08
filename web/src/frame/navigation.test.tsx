// The links walk: every address of the route table can be reached by clicking from "/" by a user who may see
// it, and every page leads back to a home page. Each edge of the walk is clicked in the real route table.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Suspense } from 'react';
import { HashRouter, matchPath } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, scriptedCore, type Answer, type FakeCore } from '../testing/fakeCore';
import { AppRoutes, ROUTES } from './routes';

type User = 'own' | 'none' | 'managed';

const common: Record<string, Answer> = {
  get_hardware_id: { value: 'hw-0123456789abcdef' },
  check_install_protocol: { value: true },
  get_device_name: { value: '书房电脑' },
  get_pricing: { value: { services: { pc_maintenance: { name: '电脑维护', kind: 'maintenance', body: 'pc' } } } },
  support_sessions: { value: { items: [] } },
  fetch_captcha: { value: { captcha_id: 'cap-1', svg: '<svg xmlns="http://www.w3.org/2000/svg"/>' } },
  sms_login_and_bind: { error: 'DEVICE_BOUND_CONFLICT' },
  pair_create_session: { value: { pair_code: '482913', poll_token: 'tok-1', expires_in_sec: 600 } },
  pair_poll_status: { value: { status: 'pending' } },
};

const logins: Record<User, Record<string, Answer>> = {
  own: {
    get_login_state: { value: { logged_in: true, managed: false, account_id: 'acc-1', device_id: 'dev-1' } },
    get_account_type: { value: 'business' },
    sync_account_type: { value: 'business' },
    run_diagnostics: { value: [] },
    get_billing_overview: { value: { tier_name: '白金', b_features: true, spendable: 10 } },
    list_my_devices: { value: [{ device_id: 'dev-1', device_name: '书房电脑', carrier: 'pc', status: 'active' }] },
    biz_list_teams: { value: [{ id: 't1', name: '运维部' }] },
  },
  none: { get_login_state: { value: { logged_in: false } } },
  managed: { get_login_state: { value: { logged_in: true, managed: true } } },
};

const HOMES = ['/', '/work', '/managed'];

interface Edge {
  user: User;
  from: string;
  /** The texts clicked in turn; none for an address that redirects on its own. */
  click?: string[];
  /** A text the page shows once it has loaded what decides where its links lead. */
  ready?: string;
  /** Done before the clicks, for an edge that needs a form filled. */
  fill?: () => void;
  to: string;
  /** Where the user was before `from`, for a way back through the history. */
  cameFrom?: { at: string; click: string };
}

const edges: Edge[] = [
  // From the home pages.
  { user: 'own', from: '/', click: ['⚙️ 设置'], to: '/settings' },
  { user: 'own', from: '/', click: ['一键重装系统 →'], to: '/reinstall' },
  { user: 'own', from: '/', click: ['详情 ›'], to: '/rootcause/1' },
  { user: 'none', from: '/', to: '/work' },
  { user: 'none', from: '/work', click: ['⚙️ 设置'], to: '/settings' },
  { user: 'none', from: '/work', click: ['管理登录（自己用）'], to: '/login' },
  { user: 'none', from: '/work', click: ['由家人托管（显示配对码）'], to: '/pairing' },
  { user: 'none', from: '/work', click: ['介绍 ›'], to: '/service/pc_maintenance' },
  { user: 'managed', from: '/', to: '/managed' },
  { user: 'managed', from: '/managed', click: ['⚙️ 设置'], to: '/settings' },
  { user: 'managed', from: '/managed', click: ['💬 问托维莫'], to: '/support' },
  // From the settings page.
  { user: 'own', from: '/settings', click: ['管理我的订阅 / 账号'], to: '/account' },
  { user: 'own', from: '/settings', click: ['查看设备列表 →'], to: '/devices' },
  { user: 'own', from: '/settings', click: ['进入企业车队 →'], to: '/biz' },
  { user: 'own', from: '/settings', click: ['查看我的邀请码与成果统计 →'], to: '/referral' },
  { user: 'own', from: '/settings', click: ['问托维莫 →'], to: '/support' },
  { user: 'own', from: '/settings', click: ['前往意见反馈 →'], to: '/feedback' },
  { user: 'own', from: '/settings', click: ['硬件信息 →'], to: '/hardware' },
  { user: 'own', from: '/settings', click: ['软件管理 →'], to: '/software' },
  { user: 'own', from: '/settings', click: ['Kelpwise 进化 →'], to: '/skills' },
  { user: 'own', from: '/settings', click: ['互传备份 →'], to: '/transfer' },
  { user: 'own', from: '/settings', click: ['设备位置 →'], to: '/locations' },
  // Deeper.
  { user: 'own', from: '/account', click: ['申请退款'], to: '/refund' },
  { user: 'own', from: '/account', click: ['审批中心'], to: '/approvals' },
  { user: 'own', from: '/account', click: ['电脑维护'], to: '/service/pc_maintenance' },
  { user: 'own', from: '/devices', click: ['书房电脑'], to: '/devices/dev-1' },
  { user: 'own', from: '/biz', click: ['运维部'], to: '/biz/teams/t1' },
  {
    user: 'none',
    from: '/login',
    fill: () => {
      fireEvent.change(screen.getByLabelText('手机号'), { target: { value: '13800138000' } });
      fireEvent.change(screen.getByLabelText('图片验证码'), { target: { value: 'ab12' } });
      fireEvent.change(screen.getByLabelText('短信验证码'), { target: { value: '123456' } });
      fireEvent.click(screen.getByRole('checkbox'));
    },
    click: ['登录 / 注册'],
    to: '/bound-conflict',
  },
  // Back.
  { user: 'own', from: '/settings', click: ['‹ 返回首页'], to: '/' },
  { user: 'own', from: '/account', click: ['‹ 返回首页'], to: '/' },
  { user: 'own', from: '/refund', click: ['‹ 返回账号'], to: '/account' },
  { user: 'own', from: '/approvals', click: ['‹ 返回首页'], to: '/' },
  { user: 'own', from: '/devices', click: ['‹ 返回设置'], to: '/settings' },
  { user: 'own', from: '/devices/dev-1', click: ['‹ 返回设备列表'], to: '/devices' },
  { user: 'own', from: '/locations', click: ['‹ 返回首页'], to: '/' },
  { user: 'own', from: '/biz', click: ['‹ 返回设置'], to: '/settings' },
  { user: 'own', from: '/biz/teams/t1', click: ['‹ 返回企业车队'], to: '/biz' },
  { user: 'own', from: '/referral', click: ['‹ 返回设置'], to: '/settings' },
  { user: 'own', from: '/feedback', click: ['‹ 返回设置'], to: '/settings' },
  { user: 'own', from: '/support', cameFrom: { at: '/settings', click: '问托维莫 →' }, click: ['‹ 返回'], to: '/settings' },
  // Pages opened from several places lead back where the user came from, and home when the window opened there.
  { user: 'own', from: '/hardware', cameFrom: { at: '/settings', click: '硬件信息 →' }, click: ['‹ 返回'], to: '/settings' },
  { user: 'own', from: '/software', cameFrom: { at: '/settings', click: '软件管理 →' }, click: ['‹ 返回'], to: '/settings' },
  { user: 'own', from: '/skills', cameFrom: { at: '/settings', click: 'Kelpwise 进化 →' }, click: ['‹ 返回'], to: '/settings' },
  { user: 'own', from: '/transfer', cameFrom: { at: '/settings', click: '互传备份 →' }, click: ['‹ 返回'], to: '/settings' },
  { user: 'own', from: '/hardware', click: ['‹ 返回'], to: '/' },
  { user: 'own', from: '/software', click: ['‹ 返回'], to: '/' },
  { user: 'own', from: '/skills', click: ['‹ 返回'], to: '/' },
  { user: 'own', from: '/transfer', click: ['‹ 返回首页'], to: '/' },
  { user: 'own', from: '/reinstall', click: ['‹ 返回'], to: '/' },
  { user: 'own', from: '/rootcause/1', click: ['‹ 返回'], to: '/' },
  { user: 'none', from: '/service/pc_maintenance', ready: '功能介绍', click: ['‹ 返回'], to: '/work' },
  { user: 'own', from: '/service/pc_maintenance', ready: '功能介绍', click: ['‹ 返回'], to: '/account' },
  { user: 'managed', from: '/managed', click: ['电脑维护 介绍 ›'], to: '/service/pc_maintenance' },
  { user: 'managed', from: '/service/pc_maintenance', ready: '功能介绍', click: ['‹ 返回'], to: '/managed' },
  { user: 'none', from: '/settings', click: ['‹ 返回首页'], to: '/work' },
  { user: 'none', from: '/login', click: ['‹ 返回首页'], to: '/work' },
  { user: 'none', from: '/pairing', click: ['‹ 返回重选'], to: '/work' },
  { user: 'none', from: '/bound-conflict', click: ['‹ 返回登录'], to: '/login' },
  { user: 'managed', from: '/settings', click: ['‹ 返回首页'], to: '/managed' },
  { user: 'managed', from: '/support', cameFrom: { at: '/managed', click: '💬 问托维莫' }, click: ['‹ 返回'], to: '/managed' },
];

let core: FakeCore | undefined;

beforeEach(() => {
  window.localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(window, 'open').mockImplementation(() => null);
});

afterEach(() => {
  cleanup();
  core?.stop();
  vi.restoreAllMocks();
});

const address = () => window.location.hash.replace(/^#/, '').split('?')[0] || '/';

/** The innermost element whose whole text is `text`. */
const wholeText = (text: string) => (_content: string, element: Element | null) =>
  element?.textContent?.trim() === text && ![...element.children].some((child) => child.textContent?.trim() === text);

async function clickText(text: string) {
  const [target] = await screen.findAllByText(wholeText(text));
  await act(async () => {
    fireEvent.click(target);
    await flush();
  });
}

async function walk(edge: Edge) {
  core = scriptedCore({ ...common, ...logins[edge.user] });
  window.location.hash = `#${edge.cameFrom?.at ?? edge.from}`;
  render(
    <HashRouter>
      <Suspense fallback={<div className="loading">Loading...</div>}>
        <AppRoutes />
      </Suspense>
    </HashRouter>,
  );
  if (edge.cameFrom) {
    await clickText(edge.cameFrom.click);
    await waitFor(() => expect(address()).toBe(edge.from));
  }
  if (edge.ready) await screen.findByText(edge.ready);
  if (edge.fill) {
    await screen.findByLabelText('手机号');
    edge.fill();
  }
  for (const text of edge.click ?? []) await clickText(text);
  await waitFor(() => expect(address()).toBe(edge.to));
}

const routeOf = (path: string) => ROUTES.find((route) => matchPath(route.path, path))?.path;

describe('the links between the pages', () => {
  it.each(edges.map((edge) => [`${edge.user}: ${edge.from} → ${edge.to}`, edge] as const))('%s', async (_name, edge) => {
    await walk(edge);
  });

  it('reach every route from "/", and lead back to a home page from every page reached', () => {
    const reached = new Map<User, Set<string>>();
    for (const user of Object.keys(logins) as User[]) {
      const seen = new Set(['/']);
      for (let grew = true; grew; ) {
        grew = false;
        for (const edge of edges) {
          if (edge.user === user && seen.has(edge.from) && !seen.has(edge.to)) {
            seen.add(edge.to);
            grew = true;
          }
        }
      }
      reached.set(user, seen);
    }
    const routesReached = new Set([...reached.values()].flatMap((seen) => [...seen].map(routeOf)));
    expect(ROUTES.map((route) => route.path).filter((path) => !routesReached.has(path))).toEqual([]);

    for (const [user, seen] of reached) {
      for (const start of seen) {
        const back = new Set([start]);
        for (let grew = true; grew; ) {
          grew = false;
          for (const edge of edges) {
            if (edge.user === user && back.has(edge.from) && !back.has(edge.to)) {
              back.add(edge.to);
              grew = true;
            }
          }
        }
        expect(HOMES.some((home) => back.has(home)), `${user}: no way home from ${start}`).toBe(true);
      }
    }
  });
});
