import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { format_bytes } from '../shared/format';
import { scriptedCore, sent, type Answer, type FakeCore } from '../testing/fakeCore';
import UpdateDialog, { progressText } from './UpdateDialog';

let core: FakeCore;
const offer = { version: '1.2.0', date: '2026-12-01', body: '<b>修复</b>若干问题', rid: 3 };

function show(answers: Record<string, Answer>) {
  core = scriptedCore(answers);
  const onClose = vi.fn();
  const view = render(<UpdateDialog offer={offer} onClose={onClose} />);
  return { onClose, container: view.container };
}

afterEach(() => {
  cleanup();
  core?.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('format_bytes', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    [0, ''],
    [-5, ''],
    [1, '0 KB'],
    [1_000, '1 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [5_000_000, '4.8 MB'],
  ])('%s → "%s"', (bytes, text) => {
    expect(format_bytes(bytes)).toBe(text);
  });

  it.each([
    [1_048_576, 5_000_000, '1.0 MB / 4.8 MB'],
    [1_000, 0, '1 KB'],
    [0, 0, '准备中'],
  ])('download display %s of %s → "%s"', (downloaded, total, text) => {
    expect(progressText(downloaded, total)).toBe(text);
  });
});

describe('UpdateDialog', () => {
  it('shows the offer as text and closes on "暂不升级"', () => {
    const { onClose, container } = show({});
    expect(screen.getByText('发现新版本 v1.2.0')).toBeTruthy();
    expect(screen.getByText('发布于 2026/12/01')).toBeTruthy();
    expect(screen.getByText('<b>修复</b>若干问题')).toBeTruthy();
    expect(container.querySelector('b')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '暂不升级' }));
    expect(onClose).toHaveBeenCalled();
  });

  it('streams progress through the channel, then restarts 1.2 s after installing', async () => {
    show({ 'plugin:updater|download_and_install': 'pending', 'plugin:process|restart': { value: null } });
    vi.useFakeTimers();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '立即升级' })));
    expect(screen.getByText('正在下载升级包...')).toBeTruthy();
    expect(screen.getByTestId('update-progress').textContent).toBe('准备中');

    const req = sent(core, 'plugin:updater|download_and_install')[0];
    expect(req.args.rid).toBe(3);
    const channel = Number(String(req.args.onEvent).replace('__CHANNEL__:', ''));
    await act(async () => {
      core.push(channel, { event: 'Started', data: { contentLength: 5_000_000 } });
      core.push(channel, { event: 'Progress', data: { chunkLength: 1_000_000 } });
      core.push(channel, { event: 'Progress', data: { chunkLength: 48_576 } });
    });
    expect(screen.getByTestId('update-progress').textContent).toBe('1.0 MB / 4.8 MB');

    await act(async () => core.resolve(req.id, null));
    expect(screen.getByText('安装完成，客户端即将自动重启；若未重启请手动关闭后重新打开。')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1_199));
    expect(sent(core, 'plugin:process|restart')).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(sent(core, 'plugin:process|restart')).toHaveLength(1);
  });

  it('shows a refused signature as the error state and retries from the start', async () => {
    show({ 'plugin:updater|download_and_install': { error: 'signature verification failed' } });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '立即升级' })));

    expect(screen.getByText('下载或安装失败（可能是网络波动），当前版本不受影响，可稍后重试。')).toBeTruthy();
    expect(error).toHaveBeenCalledWith('[updater] download/install failed:', 'signature verification failed');
    expect(screen.getByRole('button', { name: '关闭' })).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '重试' })));
    expect(sent(core, 'plugin:updater|download_and_install')).toHaveLength(2);
  });
});
