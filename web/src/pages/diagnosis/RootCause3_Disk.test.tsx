import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import RootCause3_Disk, { formatBytes } from './RootCause3_Disk';
import { scriptedCore, sent, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
  vi.restoreAllMocks();
});

const category = (id: string, name: string, size: number, autoSafe: boolean, needsConfirm = false, note = '') => ({
  id, name, size_bytes: size, file_count: 3, auto_safe: autoSafe, needs_confirm: needsConfirm, note,
});

const scan = {
  categories: [
    category('temp', '系统临时文件', 2 * 1048576, true, false, '临时'),
    category('browser_cache', '浏览器缓存', 1536, true),
    category('recycle_bin', '回收站', 3 * 1073741824, false, true),
  ],
  total_cleanable_bytes: 3 * 1073741824 + 2 * 1048576 + 1536,
  large_files: [{ path: '/home/u/Downloads/movie.mkv', size_mb: 2048 }],
  notes: ['发现 1 个超过 500 MB 的大文件，建议搬到其他盘（我们只提示，不自动搬）'],
};

function start(answers: Record<string, Answer> = {}) {
  core = scriptedCore({ scan_disk_cleanup: { value: scan }, ...answers });
  render(
    <MemoryRouter>
      <RootCause3_Disk />
    </MemoryRouter>,
  );
}

describe('disk page', () => {
  it('formats sizes by one rule', () => {
    expect(formatBytes(3 * 1073741824)).toBe('3.0 GB');
    expect(formatBytes(2 * 1048576)).toBe('2 MB');
    expect(formatBytes(1536)).toBe('2 KB');
    expect(formatBytes(1023)).toBe('1023 B');
  });

  it('lists the categories and selects the safe ones after a scan', async () => {
    start();
    await screen.findByText('系统临时文件');
    expect(screen.getByTestId('total').textContent).toBe('3.0 GB');
    expect((screen.getByLabelText('系统临时文件') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('回收站') as HTMLInputElement).checked).toBe(false);
    expect(screen.getByText('不可恢复')).toBeTruthy();
    expect(screen.getByText('3 个文件 · 临时')).toBeTruthy();
    expect(screen.getByText('清理所选（2 MB）')).toBeTruthy();
    expect(screen.getByText('2048 MB')).toBeTruthy();
    expect(screen.getByTitle('/home/u/Downloads/movie.mkv')).toBeTruthy();
  });

  it('cleans what was confirmed, with the recycle bin only when it is selected, and scans again', async () => {
    start({
      clean_disk_categories: {
        value: { results: [{ id: 'temp', name: '系统临时文件', freed_bytes: 2048, files_removed: 2, note: '' },
          { id: 'recycle_bin', name: '回收站', freed_bytes: 0, files_removed: 0, note: '回收站已清空（不可恢复）' }],
        total_freed_bytes: 2048 },
      },
    });
    await screen.findByText('系统临时文件');
    fireEvent.click(screen.getByLabelText('浏览器缓存'));
    fireEvent.click(screen.getByLabelText('回收站'));
    fireEvent.click(screen.getByText(/^清理所选/));
    expect(screen.getByText('确认清理 2 类？')).toBeTruthy();
    expect(screen.getByText('✓ 回收站（3.0 GB）')).toBeTruthy();
    expect(screen.getByText('不可恢复', { selector: 'strong' })).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText('我已确认，开始清理')));
    await waitFor(() => expect(screen.getByText('✅ 清理完成，共释放 2 KB')).toBeTruthy());
    expect(sent(core!, 'clean_disk_categories')[0].args).toEqual({
      categoryIds: ['temp', 'recycle_bin'],
      recycleConfirmed: true,
    });
    expect(screen.getByText('· 回收站：释放 0 B（0 个文件） — 回收站已清空（不可恢复）')).toBeTruthy();
    await waitFor(() => expect(sent(core!, 'scan_disk_cleanup').length).toBe(2));
    await waitFor(() => expect(screen.getByText('清理所选（0 B）')).toBeTruthy());
  });

  it('a click outside the confirm dialog closes it without cleaning', async () => {
    start();
    await screen.findByText('系统临时文件');
    fireEvent.click(screen.getByText(/^清理所选/));
    expect(screen.getByText('开始清理')).toBeTruthy();
    fireEvent.click(screen.getByTestId('confirm-backdrop'));
    expect(screen.queryByText('开始清理')).toBeNull();
    expect(sent(core!, 'clean_disk_categories')).toEqual([]);
  });

  it('shows a failed scan as its note and a failed clean as an alert', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    start({ scan_disk_cleanup: { error: '磁盘不可读' } });
    expect(await screen.findByText('· 扫描失败：磁盘不可读')).toBeTruthy();
    cleanup();
    core?.stop();
    start({ clean_disk_categories: { error: '拒绝' } });
    await screen.findByText('系统临时文件');
    fireEvent.click(screen.getByText(/^清理所选/));
    await act(async () => fireEvent.click(screen.getByText('开始清理')));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('清理失败：拒绝'));
    expect(screen.getByText('系统临时文件')).toBeTruthy();
  });
});
