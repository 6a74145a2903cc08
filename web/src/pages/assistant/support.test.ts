import { describe, expect, it } from 'vitest';
import {
  bodyWithAmount,
  cardPage,
  changeStatement,
  isPackageId,
  linkPath,
  orderSummary,
  panelAddresses,
  readSession,
  versionPin,
  withSessionTitle,
} from './support';

const ORIGIN = 'https://www.kelpwise.cn';

describe('assistant rules', () => {
  it('takes links on the portal domain or its subdomains, and bare paths', () => {
    const cases: [unknown, string | null][] = [
      ['https://www.kelpwise.cn/portal/credit', '/portal/credit'],
      ['  HTTPS://WWW.KELPWISE.CN?x=1 ', '/?x=1'],
      ['https://m.www.kelpwise.cn#top', '/#top'],
      ['https://www.kelpwise.cn', '/'],
      ['https://www.kelpwise.cn.evil.com/portal/', null],
      ['https://evilwww.kelpwise.cn/', null],
      ['http://www.kelpwise.cn/portal/credit', null],
      ['/portal/credit', '/portal/credit'],
      ['//evil.com/x', null],
      ['javascript:alert(1)', null],
      [42, null],
    ];
    for (const [text, path] of cases) expect(linkPath(text, ORIGIN), String(text)).toBe(path);
  });

  it('keeps the one-time ticket in the frame address only', () => {
    expect(panelAddresses(ORIGIN, '/portal/credit', 'a b&c')).toEqual({
      frame: 'https://www.kelpwise.cn/portal/#/credit?ticket=a%20b%26c&embed=1',
      window: 'https://www.kelpwise.cn/portal/#/credit?embed=1',
    });
    expect(panelAddresses(ORIGIN, '/portal/#/x?embed=1', null)).toEqual({
      frame: 'https://www.kelpwise.cn/portal/#/x?embed=1',
      window: 'https://www.kelpwise.cn/portal/#/x?embed=1',
    });
    expect(panelAddresses(ORIGIN, '/portal/orders?id=3', 't').frame).toBe(
      'https://www.kelpwise.cn/portal/#/orders?id=3&ticket=t&embed=1',
    );
  });

  it('puts the chosen amount in place of whole occurrences of the action amount', () => {
    expect(bodyWithAmount('充 50 元，共 50.5 和 150，50', 50, 100)).toBe('充 100 元，共 50.5 和 150，100');
    expect(bodyWithAmount('充 50 元', 50, undefined)).toBe('充 50 元');
  });

  it('sums up a purchase', () => {
    expect(orderSummary({ action: { device_ids: ['a', 'b'], period: 'half_year', total_price: 59.9, discount_rate: 0.85 } })).toBe(
      '订单摘要：2 台设备 · 半年 · 合计 ¥59.90（8.5 折）',
    );
    expect(orderSummary({ action: { period: 'weekly' } })).toBe('订单摘要：1 台设备 · weekly');
    expect(orderSummary({ action: { service_key: 'x' } })).toBeNull();
  });

  it('checks package ids and version pins', () => {
    for (const id of ['Git.Git', '7zip.7zip', 'Microsoft.VisualStudioCode', 'a_b-c.d']) expect(isPackageId(id), id).toBe(true);
    for (const id of ['git', '.Git', 'Git.', 'Git.-x', 'Git Git.x', 'a;b.c', '', null]) expect(isPackageId(id), String(id)).toBe(false);
    expect(versionPin('1.2.3')).toBe('1.2.3');
    expect(versionPin('x'.repeat(65))).toBeNull();
    expect(versionPin('-1')).toBeNull();
  });

  it('states a dry or a real run from what will be sent, not from the card text', () => {
    expect(changeStatement({ kind: 'local_treatment', body: '将真正修改', action: { module: 'm3_disk' } })).toEqual({
      text: '试运行：只预览要做的修复，不会改动这台电脑',
      needsConsent: false,
    });
    expect(changeStatement({ kind: 'local_treatment', body: '只是预览', action: { module: 'm3_disk', dry_run: false } })).toEqual({
      text: '我确认：这次会真正修改这台电脑',
      needsConsent: true,
    });
    expect(changeStatement({ kind: 'local_install', action: { package: 'Git.Git' } })).toEqual({
      text: '我确认：这次会在这台电脑上安装 Git.Git',
      needsConsent: true,
    });
    expect(changeStatement({ kind: 'purchase' })).toBeNull();
  });

  it('finds each card kind its page', () => {
    expect(cardPage({ kind: 'start_trial', action: { device_id: 'd/1' } })).toBe('/devices/d%2F1');
    expect(cardPage({ kind: 'rename_device', action: {} })).toBe('/devices');
    expect(cardPage({ kind: 'ops_task', action: { playbook_name: 'pc_patch_check' } })).toBe('/rootcause/7');
    expect(cardPage({ kind: 'local_treatment', action: { module: 'm10_browser' } })).toBe('/rootcause/10');
    expect(cardPage({ kind: 'password_reset_guide' })).toBeNull();
    expect(cardPage({ kind: 'whatever' })).toBeNull();
  });

  it('reads a stored session with its settled cards', () => {
    const { messages, states } = readSession({
      messages: [
        { role: 'user', content: '你好' },
        { role: 'assistant', answer: '好的', cards: [{ id: 'c1', status: 'confirmed' }, { id: 'c2', status: 'pending' }] },
        { role: 'assistant', text: '' },
      ],
      cards: [{ id: 'c3', kind: 'topup' }],
    });
    expect(messages.map((m) => [m.role, m.text])).toEqual([
      ['user', '你好'],
      ['assistant', '好的'],
    ]);
    expect(messages[1].cards?.map((c) => c.id)).toEqual(['c1', 'c2', 'c3']);
    expect(states).toEqual({ c1: { state: 'done' }, c2: { state: 'cancelled' }, c3: { state: 'cancelled' } });
  });

  it('names a session in the list, or puts it on top', () => {
    expect(withSessionTitle([{ session_id: 's1', title: 'a' }], 's1', 'b')).toEqual([{ session_id: 's1', title: 'b' }]);
    expect(withSessionTitle([{ id: 's1' }], 's2', 'n')).toEqual([{ id: 's2', title: 'n' }, { id: 's1' }]);
    expect(withSessionTitle([], 's2', 'n')).toEqual([]);
  });
});
