import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import PayModal, { MAX_TICKS, POLL_MS, suggestedTopup, type PurchaseOutcome } from './PayModal';
import { sent, startFakeCore, type FakeCore } from '../../testing/fakeCore';
import { invoke } from '../../bridge';

let core: FakeCore | undefined;
let opened: string[];
beforeEach(() => {
  vi.useFakeTimers();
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

// A wallet whose balance the test moves; orders answer from a queue of outcomes.
function wallet(start: { spendable: number; outcomes?: PurchaseOutcome[]; topup?: unknown }) {
  const state = { spendable: start.spendable, outcomes: [...(start.outcomes ?? [])] };
  core = startFakeCore((req, c) => {
    if (req.cmd === 'get_billing_overview') c.resolve(req.id, { spendable: state.spendable, discount: 0.85, tier_name: '白银' });
    else if (req.cmd === 'create_topup')
      c.resolve(req.id, start.topup ?? { order_id: 'o1', out_trade_no: 't1', amount: req.args.amount, status: 'pending', pay_url: 'https://pay.example/o1' });
    else if (req.cmd === 'purchase_subscription') c.resolve(req.id, state.outcomes.shift());
    else c.reject(req.id, `no answer scripted for ${req.cmd}`);
  });
  return state;
}

const settle = () => act(async () => vi.advanceTimersByTimeAsync(0));
const tick = (n = 1) => act(async () => vi.advanceTimersByTimeAsync(POLL_MS * n));

function open(props: Partial<Parameters<typeof PayModal>[0]>) {
  const onSuccess = vi.fn();
  const onClose = vi.fn();
  render(<PayModal title="订阅 · 月度" onSuccess={onSuccess} onClose={onClose} {...props} />);
  return { onSuccess, onClose };
}

const order = () => invoke<PurchaseOutcome>('purchase_subscription', { tier: 'monthly' });

describe('suggested top-up', () => {
  it.each([
    [68, 12.5, 100],
    [258, 0, 258],
    [30, 50, 50],
    [undefined, 0, 50],
    [68, null, 50],
    [45, 0, 50],
  ])('order %s with balance %s suggests %s', (amount, spendable, expected) =>
    expect(suggestedTopup(amount, spendable)).toBe(expected));
});

describe('pay dialog', () => {
  it('confirms an order with the balance and discount, and finishes with the outcome data', async () => {
    wallet({ spendable: 80, outcomes: [{ ok: true, insufficient_balance: false, detail: '', data: { id: 's1' } }] });
    const { onSuccess } = open({ amount: 68, purchaseFn: order, note: '续费顺延' });
    await settle();
    expect(screen.getByText('¥68.00')).toBeTruthy();
    expect(screen.getByText('¥80.00')).toBeTruthy();
    expect(screen.getByText('白银 · 8.5 折')).toBeTruthy();
    expect(screen.getByText('续费顺延')).toBeTruthy();
    fireEvent.click(screen.getByText('确认支付'));
    await settle();
    expect(screen.getByText('✓ 支付成功')).toBeTruthy();
    expect(onSuccess).toHaveBeenCalledWith({ id: 's1' });
  });

  it.each([
    ['answered with a discount', (id: number) => core!.resolve(id, { spendable: 80, discount: 0.85, tier_name: '白银' }), '白银 · 8.5 折'],
    ['failed', (id: number) => core!.reject(id, 'overview down'), null],
  ])('draws its buttons only once the balance has %s, so a discount row never moves them', async (_, answer, discount) => {
    core = startFakeCore();
    open({ amount: 68, purchaseFn: order });
    await settle();
    expect(screen.getByText('查询中…')).toBeTruthy();
    expect(screen.queryByText('取消')).toBeNull();
    expect(screen.queryByText('确认支付')).toBeNull();
    answer(sent(core, 'get_billing_overview')[0].id);
    await settle();
    expect(screen.getByText('取消')).toBeTruthy();
    expect(screen.getByText('确认支付')).toBeTruthy();
    expect(screen.queryByText('会员折扣')?.nextElementSibling?.textContent ?? null).toBe(discount);
  });

  it('tops up when the order is not covered, waits for the money, and sends the same order again', async () => {
    const w = wallet({
      spendable: 12.5,
      outcomes: [
        { ok: false, insufficient_balance: true, detail: '额度池余额不足（402 Payment Required）' },
        { ok: true, insufficient_balance: false, detail: '', data: { renewed: false } },
      ],
    });
    const { onSuccess } = open({ amount: 68, purchaseFn: order });
    await settle();
    fireEvent.click(screen.getByText('确认支付'));
    await settle();
    expect(screen.getByText('额度池余额不足（402 Payment Required）')).toBeTruthy();
    // need 56: the ¥100 chip is the one chosen
    expect(screen.getByText('¥100').className).toContain('chip-on');
    fireEvent.click(screen.getByText('去充值'));
    await settle();
    expect(sent(core!, 'create_topup').map((r) => r.args)).toEqual([{ amount: 100 }]);
    // The core opened the cashier with the order; the page opens it again only on a click.
    expect(opened).toEqual([]);
    expect(screen.getByText('等待支付到账…')).toBeTruthy();
    fireEvent.click(screen.getByText('重新打开收银台'));
    expect(opened).toEqual(['https://pay.example/o1']);

    await tick(3);
    expect(sent(core!, 'purchase_subscription')).toHaveLength(1);
    w.spendable = 112.5;
    await tick();
    expect(sent(core!, 'purchase_subscription')).toHaveLength(2);
    expect(screen.getByText('✓ 支付成功')).toBeTruthy();
    expect(onSuccess).toHaveBeenCalledWith({ renewed: false });
    // Polling has ended with the arrival.
    const looks = sent(core!, 'get_billing_overview').length;
    await tick(5);
    expect(sent(core!, 'get_billing_overview')).toHaveLength(looks);
    expect(sent(core!, 'create_topup')).toHaveLength(1);
  });

  it.each([
    [100, 50, '¥100', ''],
    [30, 0, '¥30', ''],
    [500, 50, null, '500'],
  ])('a top-up of ¥%s with a balance of ¥%s opens on that amount and orders it', async (amount, spendable, chipText, typed) => {
    wallet({ spendable });
    open({ title: '额度充值', amount });
    await settle();
    const on = document.querySelectorAll('.chip-on');
    expect([...on].map((c) => c.textContent)).toEqual(chipText === null ? [] : [chipText]);
    expect((screen.getByLabelText('充值金额（元）') as HTMLInputElement).value).toBe(typed);
    fireEvent.click(screen.getByText('去充值'));
    await settle();
    expect(sent(core!, 'create_topup').map((r) => r.args)).toEqual([{ amount }]);
  });

  it('waits on an order the page already made without creating another, and gives up after ten minutes', async () => {
    const w = wallet({ spendable: 10 });
    const { onSuccess } = open({ title: '额度充值', amount: 100, payUrl: 'https://pay.example/page-order' });
    await settle();
    expect(opened).toEqual([]);
    expect(screen.getByText('等待支付到账…')).toBeTruthy();
    await tick(MAX_TICKS - 1);
    expect(screen.getByText('等待支付到账…')).toBeTruthy();
    await tick();
    expect(screen.getByText('暂未检测到到账')).toBeTruthy();
    const looks = sent(core!, 'get_billing_overview').length;
    w.spendable = 110;
    await tick(10);
    expect(sent(core!, 'get_billing_overview')).toHaveLength(looks);
    expect(onSuccess).not.toHaveBeenCalled();

    fireEvent.click(screen.getByText('我已支付 · 刷新'));
    await settle();
    expect(sent(core!, 'get_billing_overview')).toHaveLength(looks + 1);
    expect(onSuccess).toHaveBeenCalledWith({ topped_up: true });
    expect(sent(core!, 'create_topup')).toHaveLength(0);
  });

  it('detects money that arrives after nine minutes', async () => {
    const w = wallet({ spendable: 10 });
    const { onSuccess } = open({ payUrl: 'https://pay.example/o9' });
    await settle();
    await tick(108);
    w.spendable = 40;
    await tick();
    expect(onSuccess).toHaveBeenCalledWith({ topped_up: true });
  });

  it('stops polling when it is closed by the overlay, but not by a click inside', async () => {
    wallet({ spendable: 10 });
    const onClose = vi.fn();
    const { unmount } = render(<PayModal title="额度充值" payUrl="https://pay.example/o" onSuccess={vi.fn()} onClose={onClose} />);
    await settle();
    fireEvent.click(screen.getByText('等待支付到账…'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('pay-overlay'));
    expect(onClose).toHaveBeenCalledTimes(1);
    await tick(2);
    unmount();
    const looks = sent(core!, 'get_billing_overview').length;
    await tick(10);
    expect(sent(core!, 'get_billing_overview')).toHaveLength(looks);
  });

  it.each([
    [{ pay_url: '', error: '渠道维护' }, '支付宝下单失败：渠道维护'],
    [{ pay_url: '' }, '支付宝下单失败，请稍后重试'],
  ])('a top-up answer without a link (%j) ends in the error step', async (topup, text) => {
    wallet({ spendable: 0, topup });
    open({ title: '额度充值' });
    await settle();
    fireEvent.change(screen.getByLabelText('充值金额（元）'), { target: { value: '-3' } });
    fireEvent.click(screen.getByText('去充值'));
    expect(screen.getByText('请输入有效充值金额')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('充值金额（元）'), { target: { value: '' } });
    fireEvent.click(screen.getByText('去充值'));
    await settle();
    expect(sent(core!, 'create_topup').map((r) => r.args)).toEqual([{ amount: 50 }]);
    expect(screen.getByText(text)).toBeTruthy();
    expect(opened).toEqual([]);
    fireEvent.click(screen.getByText('返回重试'));
    expect(screen.getByText('去充值')).toBeTruthy();
  });

  it('shows a refused order and a failed order in the error step, and goes back to confirm', async () => {
    wallet({ spendable: 0, outcomes: [{ ok: false, insufficient_balance: false, detail: '' }] });
    open({ purchaseFn: order });
    await settle();
    expect(screen.getByText('以服务端计价为准')).toBeTruthy();
    fireEvent.click(screen.getByText('确认支付'));
    await settle();
    expect(screen.getByText('支付失败')).toBeTruthy();
    fireEvent.click(screen.getByText('返回重试'));
    expect(screen.getByText('确认支付')).toBeTruthy();
  });
});
