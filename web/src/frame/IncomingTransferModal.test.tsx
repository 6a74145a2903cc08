import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import IncomingTransferModal from './IncomingTransferModal';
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

async function announce(payload: unknown) {
  await waitFor(() => expect(sent(core!, 'plugin:event|listen')).toHaveLength(1));
  const handler = sent(core!, 'plugin:event|listen')[0].args.handler as number;
  await act(async () => core!.push(handler, { event: 'incoming-transfer', id: 1, payload }));
}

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

  it('stays quiet on the transfer page, which shows the offer itself', async () => {
    start('/transfer');
    await announce(offer);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
