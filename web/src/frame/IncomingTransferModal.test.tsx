import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import IncomingTransferModal from './IncomingTransferModal';
import { rememberReceive } from '../pages/linkage/linkage';
import { scriptedCore, sent, type Answer, type FakeCore } from '../testing/fakeCore';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
  sessionStorage.clear();
  vi.restoreAllMocks();
});

const offer = { task_id: 't-1', root_label: '<b>照片</b>', file_count: 3, total_bytes: 10, source_device_name: null };

function start(path: string, answers: Record<string, Answer> = {}) {
  core = scriptedCore({ 'plugin:event|listen': { value: 1 }, 'plugin:event|unlisten': { value: null }, ...answers });
  render(
    <MemoryRouter initialEntries={[path]}>
      <IncomingTransferModal />
      <Routes>
        <Route path="/transfer" element={<p>transfer page</p>} />
        <Route path="*" element={<p>other page</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

async function push(event: string, payload: unknown) {
  await waitFor(() => expect(sent(core!, 'plugin:event|listen').some((r) => r.args.event === event)).toBe(true));
  const handler = sent(core!, 'plugin:event|listen').find((r) => r.args.event === event)!.args.handler as number;
  await act(async () => core!.push(handler, { event, id: 1, payload }));
}

const announce = (payload: unknown) => push('incoming-transfer', payload);

describe('IncomingTransferModal', () => {
  it('offers the transfer as text and hands it to the transfer page', async () => {
    start('/');
    await announce(offer);
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('📥 有人给你发来文件');
    expect(dialog.textContent).toContain('你的管理员 从电脑发给你「<b>照片</b>」（3 个文件），点这接收。');
    expect(dialog.querySelector('b b')).toBeNull();
    fireEvent.click(screen.getByText('接收'));
    expect(JSON.parse(sessionStorage.getItem('incoming-transfer')!)).toEqual(offer);
    expect(screen.getByText('transfer page')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('rejects through the core, and alerts when that fails', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    start('/', { linkage_reject: { error: '网络错误: down' } });
    await announce({ ...offer, source_device_name: '书房电脑', file_count: undefined });
    expect(screen.getByRole('dialog').textContent).toContain('书房电脑 从电脑发给你「<b>照片</b>」，点这接收。');
    await act(async () => fireEvent.click(screen.getByText('拒绝')));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('拒绝失败：网络错误: down'));
    expect(sent(core!, 'linkage_reject')[0].args).toEqual({ taskId: 't-1' });
    expect(screen.getByRole('dialog')).toBeTruthy();
    fireEvent.click(screen.getByText('忽略'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  // A managed computer has only its device login: refusing a transfer is an account request, the family's.
  it('offers a managed computer what the transfer page offers it, without a refusal', async () => {
    const accountRefused = '账号凭证已过期且无法自动续期，请重新用手机号 + 验证码登录（托管设备不能使用账号功能（403 Forbidden））';
    start('/managed', {
      get_login_state: { value: { logged_in: true, device_id: 'own-device', managed: true } },
      linkage_reject: { error: accountRefused },
    });
    await announce(offer);
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).queryByText('拒绝')).toBeNull();
    expect(dialog.textContent).not.toContain('拒绝');
    expect(dialog.textContent).toContain('确认来源无误再接收；不想收请点忽略。');
    fireEvent.click(within(dialog).getByText('接收'));
    expect(JSON.parse(sessionStorage.getItem('incoming-transfer')!)).toEqual(offer);
    expect(screen.getByText('transfer page')).toBeTruthy();
    expect(sent(core!, 'linkage_reject')).toEqual([]);
  });

  // The service announces a transfer once: one whose receive the transfer page started and that failed while
  // the user was elsewhere is offered again here.
  it('offers again a transfer whose receive failed, with the reason', async () => {
    start('/');
    rememberReceive({ ...offer, task_id: 'again-1' }, '/home/me/收件');
    await push('transfer-progress', { task_id: 'again-1', direction: 'recv', sent_bytes: 0, total_bytes: 0, status: 'running' });
    await push('transfer-progress', { task_id: 'other', direction: 'recv', sent_bytes: 0, total_bytes: 0, status: 'error', error: 'x' });
    expect(screen.queryByRole('dialog')).toBeNull();
    const refusal = '另一个接收任务正在写入 /home/me/收件/<b>照片</b>，请等它完成或选择其他保存目录';
    await push('transfer-progress', { task_id: 'again-1', direction: 'recv', sent_bytes: 0, total_bytes: 0, status: 'error', error: refusal });
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toContain('从电脑发给你「<b>照片</b>」（3 个文件），点这接收。');
    expect(dialog.textContent).toContain(`上次接收未成功：${refusal}`);
    fireEvent.click(within(dialog).getByText('接收'));
    expect(JSON.parse(sessionStorage.getItem('incoming-transfer')!)).toEqual({ ...offer, task_id: 'again-1' });
    expect(screen.getByText('transfer page')).toBeTruthy();
  });

  // Another folder cannot help a receive the service ended: the dialog says why, and offers nothing to receive.
  it('tells why a receive failed where another folder cannot help, without offering it again', async () => {
    start('/');
    rememberReceive({ ...offer, task_id: 'ended-1' }, '/home/me/收件');
    const ended = '块 2 下载被拒: 传输已被发送方取消（410 Gone）';
    await push('transfer-progress', { task_id: 'ended-1', direction: 'recv', sent_bytes: 0, total_bytes: 0, status: 'error', error: ended });
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toContain('「<b>照片</b>」');
    expect(dialog.textContent).toContain(ended);
    expect(within(dialog).queryByText('接收')).toBeNull();
    fireEvent.click(within(dialog).getByText('知道了'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(sessionStorage.getItem('incoming-transfer')).toBeNull();
  });

  it('stays quiet on the transfer page, which shows the offer itself', async () => {
    start('/transfer');
    await announce(offer);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
