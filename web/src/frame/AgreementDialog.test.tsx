import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { scriptedCore, sent, type Answer, type FakeCore } from '../testing/fakeCore';
import AgreementDialog from './AgreementDialog';

let core: FakeCore;
let onAccepted: ReturnType<typeof vi.fn>;

function show(answers: Record<string, Answer>) {
  core = scriptedCore(answers);
  onAccepted = vi.fn();
  render(<AgreementDialog hardwareId="hw-9" onAccepted={onAccepted} />);
}

const acceptButton = () => screen.getByRole('button', { name: '我已阅读并同意' }) as HTMLButtonElement;
const tick = (ms: number) => act(async () => vi.advanceTimersByTime(ms));

function scrollPane(leftBelow: number) {
  const pane = screen.getByTestId('agreement-text');
  Object.defineProperties(pane, {
    scrollHeight: { value: 1000, configurable: true },
    clientHeight: { value: 360, configurable: true },
  });
  pane.scrollTop = 1000 - 360 - leftBelow;
  fireEvent.scroll(pane);
}

beforeEach(() => vi.useFakeTimers());

afterEach(() => {
  cleanup();
  core.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('AgreementDialog', () => {
  it('enables accepting at 10 s without scrolling and sends the counter at the click', async () => {
    show({ save_protocol_acceptance: { value: null }, report_protocol_acceptance: { value: null } });
    expect(screen.getByText('请阅读至少 10 秒 或 滚动到底')).toBeTruthy();
    await tick(9_000);
    expect(acceptButton().disabled).toBe(true);
    await tick(1_000);
    expect(acceptButton().disabled).toBe(false);
    expect(screen.getByText('✓ 您已满足阅读要求')).toBeTruthy();
    await tick(3_000);
    expect(screen.getByTestId('agreement-meta').textContent).toBe('版本 v1.7 · 阅读时长 13 秒');

    await act(async () => fireEvent.click(acceptButton()));

    const args = { hardwareId: 'hw-9', durationSec: 13, scrolledToBottom: false };
    expect(sent(core, 'save_protocol_acceptance')[0].args).toEqual(args);
    expect(sent(core, 'report_protocol_acceptance')[0].args).toEqual(args);
    expect(onAccepted).toHaveBeenCalledTimes(1);
  });

  it('counts as read to the bottom only within 20 px of the end, and stays so', async () => {
    show({});
    await tick(2_000);
    scrollPane(20);
    expect(acceptButton().disabled).toBe(true);
    scrollPane(19);
    expect(acceptButton().disabled).toBe(false);
    scrollPane(600);
    expect(acceptButton().disabled).toBe(false);
    expect(screen.getByTestId('agreement-meta').textContent).toBe('版本 v1.7 · 阅读时长 2 秒 ✓ 已阅读到底');
  });

  it('keeps the dialog with an alert when saving fails, and reports nothing', async () => {
    show({ save_protocol_acceptance: { error: 'IO 错误：disk full' } });
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    await tick(10_000);
    await act(async () => fireEvent.click(acceptButton()));

    expect(alert).toHaveBeenCalledWith('保存协议状态失败：IO 错误：disk full');
    expect(sent(core, 'report_protocol_acceptance')).toHaveLength(0);
    expect(onAccepted).not.toHaveBeenCalled();
    expect(screen.getByText('Kelpwise 用户服务协议')).toBeTruthy();
  });

  it('refusing asks first, then exits with code 0; a failed exit closes the window', async () => {
    show({ 'plugin:process|exit': { error: 'not allowed' } });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    const close = vi.spyOn(window, 'close').mockImplementation(() => {});
    const refuse = screen.getByRole('button', { name: '不同意，退出安装' });

    await act(async () => fireEvent.click(refuse));
    expect(confirm).toHaveBeenCalledWith('不同意协议将退出安装，确定吗？');
    expect(sent(core, 'plugin:process|exit')).toHaveLength(0);

    await act(async () => fireEvent.click(refuse));
    expect(sent(core, 'plugin:process|exit')[0].args).toEqual({ code: 0 });
    expect(close).toHaveBeenCalledTimes(1);
  });
});
