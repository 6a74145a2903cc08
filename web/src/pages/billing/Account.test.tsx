import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Account from './Account';
import ServiceDetail from './ServiceDetail';
import { flush, scriptedCore, sent, startFakeCore, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;
let opened: string[];
beforeEach(() => {
  opened = [];
  vi.spyOn(window, 'open').mockImplementation((url) => {
    opened.push(String(url));
    return null;
  });
});
afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

const pricing = {
  services: {
    pc_maintenance: { name: '电脑维护', body: 'pc', kind: 'maintenance', prices: { month: 19.9, year: 199 } },
    server_ops: { name: '服务器运维', body: 'server', kind: 'maintenance' },
    cashier_guard: { name: '收银机守护', body: 'cashier' },
    link_location: { name: '设备位置追踪', kind: 'linkage', standalone_sale: false },
    ai_deep_diagnosis: { name: 'AI 深度诊断', kind: 'one_shot', price: 9.9, note: '按次诊断' },
  },
  bundles: { home_guard: { name: '家庭守护版', price: 99, unit: '年', price_cents: 9900 } },
};

const base: Record<string, Answer> = {
  get_login_state: { value: { logged_in: true, account_id: 'acct-1234567890', device_id: 'dev-abcdefghij', managed: false } },
  sync_account_type: { value: 'home' },
  get_device_name: { value: '书房电脑' },
  get_me_overview: {
    value: {
      account_id: 'acct-1234567890',
      phone: '138****0000',
      device_count: 2,
      has_active_subscription: true,
      active_subscription: { subscription_id: 's1', tier: 'yearly', expires_at: '2027-03-01T00:00:00Z' },
      latest_payment: { payment_id: 'p1', tier: 'yearly', amount_cny: 199, status: 'paid' },
    },
  },
  get_me_subscriptions: {
    value: { subscriptions: [{ subscription_id: 's1', tier: 'yearly', price_cny: 199, started_at: '2026-03-01T00:00:00Z', expires_at: '2027-03-01T00:00:00Z', active: true }] },
  },
  get_billing_purchases: {
    value: {
      purchases: [{ id: 'pu1', service_key: 'pc_maintenance', kind: 'maintenance', period: 'year', status: 'active', end_at: '2027-01-02T00:00:00Z' }],
      trials: [{ id: 't1', service_key: 'link_location', status: null, end_at: '2020-01-01T00:00:00Z' }],
    },
  },
  get_billing_ledger: { value: { total: 1, page: 1, size: 20, items: [{ id: 1, entry_type: 'pay', amount: 100, note: '充值', created_at: 'bad-time' }] } },
  get_billing_overview: {
    value: { spendable: 30, reward_balance: 5, tier_name: '白银', discount: 0.85, cumulative_12m: 300, next_tier: { tier: 'gold', name: '黄金', threshold: 1000, gap: 700 } },
  },
  get_pricing: { value: pricing },
};

function renderAt(path: string) {
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/account" element={<Account />} />
        <Route path="/service/:serviceKey" element={<ServiceDetail />} />
        <Route path="*" element={null} />
      </Routes>
      <Where />
    </MemoryRouter>,
  );
}

describe('account page', () => {
  it('shows every section from its own command', async () => {
    core = scriptedCore(base);
    renderAt('/account');
    expect(screen.getByText('正在加载账号信息...')).toBeTruthy();
    await screen.findByText('当前 白银');
    expect(screen.getByText('8.5 折计价')).toBeTruthy();
    expect(screen.getByText('近 12 个月累计实付 ¥300.00， 再消费 ¥700.00 升级 黄金')).toBeTruthy();
    expect(screen.getByText('还需累计 ¥1000.00')).toBeTruthy();
    expect(screen.getByText('有效期至')).toBeTruthy();
    expect(screen.getAllByText('2027-03-01').length).toBeGreaterThan(0);
    expect(screen.getByText('年度 ¥199 · 已支付')).toBeTruthy();
    expect(screen.getByText('1 / 2 生效中')).toBeTruthy();
    fireEvent.click(screen.getByText('我的订阅'));
    expect(screen.getByText('2027-01-02 到期')).toBeTruthy();
    expect(screen.getByText('试用已结束')).toBeTruthy();
    fireEvent.click(screen.getByText('我的账单'));
    expect(screen.getByText('+100.00')).toBeTruthy();
    expect(screen.getByText('bad-time · 充值')).toBeTruthy();
    expect(screen.getByText('acct-123…')).toBeTruthy();
    expect(screen.getByText('2 台')).toBeTruthy();
    expect(screen.getByText('书房电脑')).toBeTruthy();
    expect(sent(core, 'get_billing_ledger')[0].args).toEqual({ size: 20 });
    // A home account sees no server or cashier services.
    await screen.findAllByText('介绍 ›');
    expect(screen.getAllByText('电脑维护').length).toBeGreaterThan(0);
    expect(screen.queryByText('服务器运维')).toBeNull();
    expect(screen.queryByText('收银机守护')).toBeNull();
    fireEvent.click(screen.getByText('在 Portal 管理（浏览器打开）'));
    expect(opened).toHaveLength(1);
    expect(opened[0]).toMatch(/^https:\/\/.*\/portal\/$/);
  });

  // The services listed above the page's buttons come from the pricing and the account type: the page waits
  // for both, so that a late one never moves a button.
  it.each(['get_pricing', 'sync_account_type'])('draws its buttons once %s has answered too', async (late) => {
    core = scriptedCore({ ...base, [late]: 'pending' });
    renderAt('/account');
    for (let i = 0; i < 8; i++) await act(flush);
    expect(screen.queryAllByRole('button').map((b) => b.textContent)).toEqual([]);
    const answers: Record<string, unknown> = { get_pricing: pricing, sync_account_type: 'home' };
    await act(async () => core!.resolve(sent(core!, late)[0].id, answers[late]));
    expect(screen.getByRole('button', { name: '我的设备' })).toBeTruthy();
    expect(screen.getAllByText('电脑维护').length).toBeGreaterThan(0);
  });

  it('keeps the other sections when some fail, and shows business services to a business account', async () => {
    core = scriptedCore({
      ...base,
      sync_account_type: { value: 'business' },
      get_billing_overview: { error: '服务端错误 500 Internal Server Error' },
      get_me_overview: { error: '账号凭证已过期或失效，请重新用手机号 + 验证码登录后再查看' },
      get_billing_ledger: { error: '超时' },
      get_device_name: { error: 'x' },
    });
    renderAt('/account');
    await screen.findByText('加载失败：服务端错误 500 Internal Server Error');
    expect(screen.getByText('暂时拿不到订阅信息：账号凭证已过期或失效，请重新用手机号 + 验证码登录后再查看')).toBeTruthy();
    expect(screen.getByText('年度')).toBeTruthy();
    fireEvent.click(screen.getByText('我的账单'));
    expect(screen.getByText('账单加载失败：超时')).toBeTruthy();
    await screen.findByText('服务器运维');
    expect(screen.getByText('收银机守护')).toBeTruthy();
    expect(screen.getByText('ZorvanBusiness 企业')).toBeTruthy();
    fireEvent.click(screen.getByText('重新登录'));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/login'));
  });

  it('goes to the login page when logged out', async () => {
    core = scriptedCore({ ...base, get_login_state: { value: { logged_in: false } } });
    renderAt('/account');
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/login'));
    expect(sent(core, 'get_billing_overview')).toHaveLength(0);
  });

  it('refuses an invalid amount and reports an order without a link', async () => {
    core = scriptedCore({ ...base, create_topup: { value: { order_id: 'o', out_trade_no: 't', amount: 5, status: 'failed', pay_url: '', error: '风控拦截' } } });
    renderAt('/account');
    await screen.findByText('去充值（支付宝）');
    fireEvent.change(screen.getByLabelText('其他金额（元）'), { target: { value: '0' } });
    fireEvent.click(screen.getByText('去充值（支付宝）'));
    expect(screen.getByText('请输入有效充值金额（元）')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('其他金额（元）'), { target: { value: '5' } });
    fireEvent.click(screen.getByText('去充值（支付宝）'));
    await screen.findByText('支付宝下单失败：风控拦截');
    expect(sent(core, 'create_topup').map((r) => r.args)).toEqual([{ amount: 5 }]);
  });

  // The dialog waits for the balance to rise above what it was before the order: the money may land before the
  // dialog's own first look at the balance, and the page's look before the order may fail.
  it.each([
    { when: 'with the order, before the dialog first reads the balance', readBeforeOrder: 'answers', money: 'with the order' },
    { when: 'after the dialog first read the balance, which the page could not read before the order', readBeforeOrder: 'fails', money: 'after a look' },
  ] as const)('makes one order per top-up, waits on it, and reloads when the money arrives $when', async (c) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let spendable = 30;
    let looks = 0;
    core = startFakeCore((req, fake) => {
      if (req.cmd === 'get_billing_overview') {
        looks += 1;
        // The first look is the page's own section; the second one comes from the click on the top-up.
        if (looks === 2 && c.readBeforeOrder === 'fails') fake.reject(req.id, '网络错误');
        else fake.resolve(req.id, { spendable, tier_name: '白银', discount: 1 });
      } else if (req.cmd === 'create_topup') {
        if (c.money === 'with the order') spendable = 230;
        fake.resolve(req.id, { order_id: 'o1', out_trade_no: 't1', amount: req.args.amount, status: 'pending', pay_url: 'https://pay.example/o1' });
      } else {
        const answer = base[req.cmd];
        if (answer && answer !== 'pending' && 'value' in answer) fake.resolve(req.id, answer.value);
        else fake.reject(req.id, 'no answer');
      }
    });
    renderAt('/account');
    await screen.findByText('去充值（支付宝）');
    expect(screen.getByText('¥100').className).toContain('chip-on');
    fireEvent.click(screen.getByText('¥200'));
    fireEvent.click(screen.getByText('去充值（支付宝）'));
    await screen.findByText('等待支付到账…');
    if (c.money === 'after a look') {
      await act(async () => vi.advanceTimersByTimeAsync(5000));
      expect(screen.getByText('等待支付到账…')).toBeTruthy();
      spendable = 230;
    }
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    expect(screen.queryByText('等待支付到账…')).toBeNull();
    await screen.findByText('当前 白银');
    expect(sent(core, 'create_topup').map((r) => r.args)).toEqual([{ amount: 200 }]);
    expect(screen.getByText('充值到账，余额已更新')).toBeTruthy();
    expect(sent(core, 'get_me_overview')).toHaveLength(2);
    // The core opened the order's cashier; the page does not open it a second time.
    expect(opened).toEqual([]);
  });

  it('opens the subscription panel from the address; another PC than this one cannot be bought for', async () => {
    core = scriptedCore({
      ...base,
      get_subscription_tiers: {
        value: { tiers: { yearly: { label: '年度', price_cny: 199, days: 365 }, monthly: { label: '月度', price_cny: 19.9, days: 30 } } },
      },
      list_my_devices: {
        value: [
          { device_id: 'phone-1', carrier: 'mobile', device_name: '手机' },
          { device_id: 'other-pc-1', carrier: 'pc', device_name: null },
          { device_id: 'dev-abcdefghij', carrier: 'pc', device_name: '书房电脑' },
        ],
      },
    });
    renderAt('/account?section=subscribe');
    await screen.findByText('收起订阅购买');
    await screen.findByText('书房电脑（本机）');
    expect(screen.getByText('电脑 other-')).toBeTruthy();
    expect(screen.queryByText('手机')).toBeNull();
    const tiers = screen.getAllByRole('button').filter((b) => b.className.startsWith('tier'));
    expect(tiers.map((b) => b.textContent)).toEqual(['月度¥19.930 天', '年度¥199365 天']);
    const buy = () => screen.getByText(/^购买 |^先选择档位$/) as HTMLButtonElement;
    expect(buy().disabled).toBe(true);
    fireEvent.click(tiers[1]);
    expect(buy().textContent).toBe('购买 年度 · ¥199');
    expect(buy().disabled).toBe(false);
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'other-pc-1' } });
    expect(screen.getByText('订阅须落实到具体设备；PC 客户端只能为本机下单，请到所选设备对应的客户端开通')).toBeTruthy();
    expect(buy().disabled).toBe(true);
  });

  it.each(['get_subscription_tiers', 'list_my_devices'])('draws the subscription panel once %s has answered too', async (late) => {
    core = scriptedCore({
      ...base,
      get_subscription_tiers: { value: { tiers: { monthly: { label: '月度', price_cny: 19.9, days: 30 } } } },
      list_my_devices: { value: [{ device_id: 'dev-abcdefghij', carrier: 'pc', device_name: '书房电脑' }] },
      [late]: 'pending',
    });
    renderAt('/account?section=subscribe');
    await screen.findByText('收起订阅购买');
    await act(flush);
    expect(screen.getByText('价格加载中…')).toBeTruthy();
    expect(screen.queryByText('先选择档位')).toBeNull();
    expect(screen.queryByRole('combobox')).toBeNull();
  });
});

describe('service page', () => {
  it('sells a bundled service through the bundle and reports a renewal', async () => {
    core = scriptedCore({
      ...base,
      get_billing_overview: { value: { spendable: 500, discount: 1 } },
      purchase_bundle: { value: { ok: true, insufficient_balance: false, detail: '', data: { renewed: true } } },
    });
    renderAt('/service/link_location');
    await screen.findByText('设备位置追踪');
    expect(screen.getByText('跨设备联动')).toBeTruthy();
    expect(screen.getByText('「设备位置追踪」已并入家庭守护版权益，不再单独售卖。开通家庭守护版（¥99.00/年）后即可使用；已订阅的存量权益不受影响，到期前继续有效。')).toBeTruthy();
    fireEvent.click(screen.getByText('开通家庭守护版 ¥99/年'));
    await screen.findByText('开通家庭守护版 · 年付');
    fireEvent.click(screen.getByText('确认支付'));
    await screen.findByText(/已续费（时长累加一年）/);
    expect(sent(core, 'purchase_bundle')[0].args).toEqual({ bundleKey: 'home_guard' });
    // A logged-in account came from its account page, which lists the services.
    fireEvent.click(screen.getByText('‹ 返回'));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/account'));
  });

  it.each([
    ['ai_deep_diagnosis', '¥9.90/次', '按次服务'],
    ['pc_maintenance', '¥199.00/年', '订阅服务'],
  ])('%s is priced %s', async (key, price, kind) => {
    core = scriptedCore(base);
    renderAt(`/service/${key}`);
    await screen.findByText(price);
    expect(screen.getByText(kind)).toBeTruthy();
  });

  it('lets a managed computer ask its administrator, once', async () => {
    core = scriptedCore({
      ...base,
      get_login_state: { value: { logged_in: true, managed: true } },
      list_device_service_requests: { value: [] },
      notify_admin_service: { value: { id: 'r1' } },
    });
    renderAt('/service/pc_maintenance');
    fireEvent.click(await screen.findByText('通知管理员开通'));
    await screen.findByText('已通知你的管理员，开通后本机自动生效');
    expect(sent(core, 'notify_admin_service')[0].args).toEqual({ serviceKey: 'pc_maintenance' });
  });

  it('names a missing service and lets a guest go to pairing', async () => {
    core = scriptedCore({ ...base, get_login_state: { error: 'x' } });
    renderAt('/service/nope');
    await screen.findByText('服务信息不存在');
    cleanup();
    renderAt('/service/pc_maintenance');
    await screen.findByText('把这台电脑交给家人管起来 →');
  });
});
