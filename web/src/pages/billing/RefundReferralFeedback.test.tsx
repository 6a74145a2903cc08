import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderAt } from '../identity/testRouter';
import { scriptedCore, sent, type Answer, type FakeCore } from '../../testing/fakeCore';
import Refund from './Refund';
import Referral, { inviteAddress } from './Referral';
import Feedback, { pictureFromFile } from './Feedback';
import { dataUrlBytes, reencodeUnder } from './shrinkImage';

const qr = vi.hoisted(() => ({ texts: [] as string[], fail: false }));
vi.mock('qrcode', () => ({
  default: {
    toString: (text: string) => {
      qr.texts.push(text);
      return qr.fail ? Promise.reject(new Error('too long')) : Promise.resolve('<svg/>');
    },
  },
}));

let core: FakeCore | undefined;
afterEach(() => {
  cleanup();
  core?.stop();
  vi.restoreAllMocks();
  qr.texts = [];
  qr.fail = false;
});

const DAY = 86_400_000;
const iso = (msAgo: number) => new Date(Date.now() - msAgo).toISOString();

// The first render of a page loads its module, which is slow on a busy machine.
describe('refund page', () => {
  const purchases = {
    purchases: [
      { id: 'pay-old', service_key: 'pc_maintenance', period: 'year', status: 'active', start_at: iso(10 * DAY), paid_amount: 199 },
      { id: 'pay-refunded', service_key: 'pc_reinstall', status: 'refunded', start_at: iso(DAY) },
      { id: 'pay-new', service_key: 'link_location', period: 'month', status: 'active', start_at: iso(2 * DAY + 60_000), paid_amount: 19.9 },
    ],
    trials: [],
  };
  const base: Record<string, Answer> = {
    get_hardware_id: { value: 'hw-1' },
    get_billing_purchases: { value: purchases },
    check_refund_eligibility: { value: { eligible: true, reason: '符合 7 天退款条件', days_since_purchase: 2, reinstall_used: false } },
    request_refund: { value: 'rf-9' },
  };

  it('names the purchase the user picks, with its own time, and never a made-up payment', async () => {
    core = scriptedCore(base);
    renderAt('/refund', <Refund />);
    await screen.findByText('已订阅 10 天 (≤ 7 天可退)');
    const options = screen.getAllByRole('option').map((o) => (o as HTMLOptionElement).value);
    expect(options).toEqual(['pay-old', 'pay-new']);
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'pay-new' } });
    await screen.findByText('已订阅 2 天 (≤ 7 天可退)');
    await screen.findByText('✓ 符合退款条件');
    const checks = sent(core!, 'check_refund_eligibility');
    const last = checks[checks.length - 1].args;
    const expected = Math.floor(Date.parse(purchases.purchases[2].start_at) / 1000);
    expect(last).toEqual({ purchaseAt: expected, reinstallUsed: false });
    fireEvent.click(screen.getByText('申请退款 (1-3 个工作日到账)'));
    await screen.findByText('退款单号: rf-9 · 1-3 个工作日到账');
    expect(sent(core!, 'request_refund').map((r) => r.args)).toEqual([
      { hardwareId: 'hw-1', paymentId: 'pay-new', reason: 'within_7_days' },
    ]);
    expect(screen.queryByText(/开发模拟/)).toBeNull();
    expect(screen.queryByRole('slider')).toBeNull();
  });

  it('reads the reinstall flag from the chosen purchase: a reinstall that has run is crossed', async () => {
    const reinstall = { id: 'pay-reinstall', service_key: 'pc_reinstall', status: 'finished', start_at: iso(DAY), paid_amount: 99 };
    const unused = { ...reinstall, id: 'pay-reinstall-unused', status: 'active' };
    core = scriptedCore({
      ...base,
      get_billing_purchases: { value: { purchases: [reinstall, unused] } },
      check_refund_eligibility: { value: { eligible: false, reason: '已使用一键重装系统服务，不符合退款条件' } },
    });
    renderAt('/refund', <Refund />);
    await screen.findByText('已使用一键重装');
    const marks = () => Array.from(document.querySelectorAll('.checkRow')).map((row) => row.firstElementChild?.textContent);
    expect(marks()).toEqual(['✓', '✗', '✓']);
    await waitFor(() => expect(sent(core!, 'check_refund_eligibility').map((r) => r.args.reinstallUsed)).toEqual([true]));

    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'pay-reinstall-unused' } });
    await screen.findByText('未使用一键重装', { selector: '.muted' });
    expect(marks()).toEqual(['✓', '✓', '✓']);
    await waitFor(() => expect(sent(core!, 'check_refund_eligibility').map((r) => r.args.reinstallUsed)).toEqual([true, false]));
  });

  it('refuses when the account has no purchase to refund', async () => {
    core = scriptedCore({ ...base, get_billing_purchases: { value: { purchases: [purchases.purchases[1]], trials: [] } } });
    renderAt('/refund', <Refund />);
    await screen.findByText('没有可退款的购买记录');
    expect(screen.queryByText('申请退款 (1-3 个工作日到账)')).toBeNull();
    expect(sent(core!, 'check_refund_eligibility')).toHaveLength(0);
    expect(sent(core!, 'request_refund')).toHaveLength(0);
  });

  it('shows a list that could not be read as a failure with a retry, not as an empty list', async () => {
    const answers: Record<string, Answer> = { ...base, get_billing_purchases: { error: '网络连接失败' } };
    core = scriptedCore(answers);
    renderAt('/refund', <Refund />);
    await screen.findByText('网络连接失败');
    expect(screen.queryByText('没有可退款的购买记录')).toBeNull();
    answers.get_billing_purchases = { value: { purchases: [purchases.purchases[1]], trials: [] } };
    fireEvent.click(screen.getByText('重试'));
    await screen.findByText('没有可退款的购买记录');
    expect(screen.queryByText('网络连接失败')).toBeNull();
  });

  it('crosses the lifetime row, keeps the button off when not eligible, and shows a failed request', async () => {
    core = scriptedCore({
      ...base,
      get_billing_purchases: { value: { purchases: [purchases.purchases[0]] } },
      check_refund_eligibility: { error: '该电脑终身仅可退款 1 次' },
    });
    renderAt('/refund', <Refund />);
    await screen.findByText('✗ 该电脑终身仅可退款 1 次');
    expect(screen.queryByRole('combobox')).toBeNull();
    const button = screen.getByText('申请退款 (1-3 个工作日到账)') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    const marks = Array.from(document.querySelectorAll('.checkRow')).map((row) => row.firstElementChild?.textContent);
    expect(marks).toEqual(['✗', '✓', '✗']);
  });

  it('at exactly seven days crosses the row while the core may still allow the refund', async () => {
    core = scriptedCore({
      ...base,
      get_billing_purchases: { value: { purchases: [{ ...purchases.purchases[0], start_at: iso(7 * DAY + 60_000) }] } },
      request_refund: { error: '服务端错误 409 Conflict' },
    });
    renderAt('/refund', <Refund />);
    await screen.findByText('✓ 符合退款条件');
    expect(document.querySelector('.checkRow')?.firstElementChild?.textContent).toBe('✗');
    fireEvent.click(screen.getByText('申请退款 (1-3 个工作日到账)'));
    await screen.findByText('错误: 服务端错误 409 Conflict');
  });
});

describe('referral page', () => {
  const mine = { invite_code: 'AB12cd', registered_count: 3, first_pay_count: null, reward_total: 12.5 };

  it('shows the code, its QR address and the figures, and binds a trimmed code as typed', async () => {
    core = scriptedCore({ get_referral_mine: { value: mine }, bind_referral_code: { value: null } });
    renderAt('/referral', <Referral />);
    await screen.findByText('AB12cd');
    expect(screen.getByText('3 人')).toBeTruthy();
    expect(screen.getByText('0 人')).toBeTruthy();
    expect(screen.getByText('¥12.50')).toBeTruthy();
    await screen.findByText('扫码分享更方便');
    expect(qr.texts).toEqual([inviteAddress('AB12cd')]);
    expect(inviteAddress('AB12cd')).toMatch(/^https:\/\/[^/]+\/invite\/\?ref=AB12cd$/);
    expect(inviteAddress('a&b=c')).toMatch(/\/invite\/\?ref=a%26b%3Dc$/);

    const button = screen.getByText('绑定') as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText('邀请码'), { target: { value: '   ' } });
    expect(button.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('邀请码'), { target: { value: '  xY9z  ' } });
    fireEvent.click(button);
    await screen.findByText('绑定成功，邀请人已记下你的注册关系');
    expect(sent(core!, 'bind_referral_code').map((r) => r.args)).toEqual([{ inviteCode: 'xY9z' }]);
    expect((screen.getByLabelText('邀请码') as HTMLInputElement).value).toBe('');
  });

  it('leaves out only the QR code when it cannot be drawn', async () => {
    qr.fail = true;
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    core = scriptedCore({ get_referral_mine: { value: mine } });
    renderAt('/referral', <Referral />);
    await screen.findByText('AB12cd');
    await waitFor(() => expect(console.warn).toHaveBeenCalled());
    expect(screen.queryByText('扫码分享更方便')).toBeNull();
    expect(screen.getByText('规则说清楚')).toBeTruthy();
  });

  it.each([
    ['账号凭证已过期或失效，请重新用手机号 + 验证码登录后再查看', '账号凭证已过期'],
    ['服务端错误 500 Internal Server Error', '服务端错误 500 Internal Server Error'],
  ])('a rejection "%s" shows "%s"', async (error, text) => {
    core = scriptedCore({ get_referral_mine: { error } });
    renderAt('/referral', <Referral />);
    await screen.findByText(text);
  });
});

describe('feedback picture', () => {
  // An encoder whose output size falls with quality and scale, like a JPEG encoder's.
  const fakeEncoder = (bytesAt: (scale: number, q: number) => number, calls: [number, number][]) =>
    async (scale: number, q: number) => {
      calls.push([Number(scale.toFixed(4)), q]);
      return `data:image/jpeg;base64,${'A'.repeat(Math.ceil((bytesAt(scale, q) * 4) / 3))}`;
    };

  it('lowers the quality first, then the scale, and stops at the first result under the bound', async () => {
    const calls: [number, number][] = [];
    const result = await reencodeUnder(fakeEncoder((s, q) => 6_500 * s * s * q, calls), 2_621);
    expect(dataUrlBytes(result)).toBeLessThanOrEqual(2_621);
    expect(calls).toEqual([
      [1, 0.85],
      [1, 0.75],
      [1, 0.65],
      [1, 0.55],
      [1, 0.45],
      [0.85, 0.75],
      [0.85, 0.65],
      [0.85, 0.55],
    ]);
  });

  it('keeps the last result when even half the size does not fit', async () => {
    const calls: [number, number][] = [];
    const result = await reencodeUnder(fakeEncoder(() => 2010, calls), 2000);
    expect(dataUrlBytes(result)).toBeGreaterThan(2000);
    const last = calls[calls.length - 1];
    expect(last[0]).toBeLessThanOrEqual(0.5);
    expect(last[1]).toBeCloseTo(0.45);
    expect(calls.length).toBeLessThan(40);
  });

  it('refuses a file that is not a picture, and a 3 MB one that cannot be brought under the bound', async () => {
    expect(await pictureFromFile(new File(['x'], 'a.txt', { type: 'text/plain' }))).toBe('请选择图片文件');
    const big = new File([new Uint8Array(3 * 1024 * 1024)], 'big.png', { type: 'image/png' });
    // Without a canvas to draw on, the picture keeps the bytes read from the file.
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
    expect(await pictureFromFile(big)).toBe('图片过大，请先压缩到 2.5MB 以下再上传');
    const small = await pictureFromFile(new File([new Uint8Array(3000)], 'shot.png', { type: 'image/png' }));
    expect(small).toMatchObject({ name: 'shot.png', size: 3000 });
  });
});

describe('feedback page', () => {
  const items = [
    { id: 'f1', type: 'bug', title: '闪退', content: '打开就退出', status: 'adopted', rewarded: true, created_at: '2026-12-01T08:30:00Z', review_note: '已修复' },
    { id: 'f2', type: 'feature', title: '深色模式', content: '<b>想要</b>', status: 'weird', rewarded: false, created_at: null, review_note: null },
  ];

  it('lists earlier feedback and submits trimmed fields with an empty contact as null', async () => {
    core = scriptedCore({ list_my_feedback: { value: { items } }, submit_feedback: { value: { id: 'f3', status: 'pending', reward_eligible: true } } });
    renderAt('/feedback', <Feedback />);
    await waitFor(() => expect(screen.getAllByTestId('feedback-item')).toHaveLength(2));
    expect(screen.getByText('BUG')).toBeTruthy();
    expect(screen.getByText('已采纳')).toBeTruthy();
    expect(screen.getByText('weird')).toBeTruthy();
    expect(screen.getByText('2026/12/01 16:30:00')).toBeTruthy();
    expect(screen.getByText('—')).toBeTruthy();
    // The picture is picked with the page's own button; the system's file button stays out of sight.
    const picker = screen.getByLabelText('选择图片') as HTMLInputElement;
    expect(picker.hidden).toBe(true);
    const click = vi.spyOn(picker, 'click');
    fireEvent.click(screen.getByRole('button', { name: '选择图片' }));
    expect(click).toHaveBeenCalledTimes(1);
    expect(screen.getByText('审核意见：已修复')).toBeTruthy();
    expect(screen.getByText('<b>想要</b>')).toBeTruthy();

    const submit = screen.getByText('提交反馈') as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.click(screen.getByText('🐞 BUG 反馈'));
    const [title, contact] = screen.getAllByRole('textbox').filter((e) => e.tagName === 'INPUT');
    fireEvent.change(title, { target: { value: '  卡顿  ' } });
    fireEvent.change(screen.getByRole('textbox', { name: /详细描述/ }), { target: { value: ' 开机很慢 ' } });
    fireEvent.change(contact, { target: { value: '   ' } });
    expect(screen.getByText('6/1000')).toBeTruthy();
    fireEvent.click(submit);
    await screen.findByText('感谢反馈！核实或采纳后奖励 50 元额度');
    expect(sent(core!, 'submit_feedback').map((r) => r.args)).toEqual([
      { feedbackType: 'bug', title: '卡顿', content: '开机很慢', contact: null, image: null },
    ]);
    expect((title as HTMLInputElement).value).toBe('');
    await waitFor(() => expect(sent(core!, 'list_my_feedback')).toHaveLength(2));
  });

  it('switches to the login prompt when the account login is gone', async () => {
    core = scriptedCore({ list_my_feedback: { value: { items: [] } }, submit_feedback: { error: '账号凭证已过期或失效，请重新用手机号 + 验证码登录后再操作' } });
    renderAt('/feedback', <Feedback />);
    await screen.findByText('还没有反馈记录——上面提交第一条试试');
    fireEvent.change(screen.getAllByRole('textbox')[0], { target: { value: 't' } });
    fireEvent.change(screen.getByRole('textbox', { name: /详细描述/ }), { target: { value: 'c' } });
    await act(async () => fireEvent.click(screen.getByText('提交反馈')));
    await screen.findByText('账号凭证已过期');
    expect(screen.getByText('提交反馈需要账号登录态。请回到主页面用手机号 + 短信验证码重新登录。')).toBeTruthy();
  });
});
