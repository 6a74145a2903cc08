import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Transfer from './Transfer';
import { formatSize } from './linkage';
import { scriptedCore, sent, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
  sessionStorage.clear();
  vi.restoreAllMocks();
});

const enabledKey = { enabled: true, fingerprint: 'cdef', fingerprint_long: '0123456789abcdef', pubkey_b64: 'PUB=' };
const devices = [
  { device_id: 'own-device', device_name: '本机', linkage_pubkey: 'OWN=', pubkey_fingerprint: 'aaaa', pubkey_fingerprint_long: 'aaaaaaaaaaaaaaaa' },
  { device_id: 'target-device-1', device_name: '书房', linkage_pubkey: 'TGT=', pubkey_fingerprint: 'bbbb', pubkey_fingerprint_long: '1111222233334444' },
  { device_id: 'nokey-device-2', device_name: null, linkage_pubkey: null, pubkey_fingerprint: null },
];
const pendingTask = {
  task_id: 'p-1', root_label: '文档', file_count: 2, total_bytes: 2048, status: 'approved',
  target_device_id: 'target-device-1', target_pubkey: 'TGT=',
};

function start(answers: Record<string, Answer> = {}) {
  core = scriptedCore({
    'plugin:event|listen': { value: 1 },
    'plugin:event|unlisten': { value: null },
    linkage_status: { value: enabledKey },
    linkage_pending_send: { value: [] },
    get_login_state: { value: { logged_in: true, device_id: 'own-device' } },
    linkage_list_devices: { value: devices },
    ...answers,
  });
  render(
    <MemoryRouter>
      <Transfer />
    </MemoryRouter>,
  );
}

async function push(event: string, payload: unknown) {
  await waitFor(() => expect(sent(core!, 'plugin:event|listen').some((r) => r.args.event === event)).toBe(true));
  const handler = sent(core!, 'plugin:event|listen').find((r) => r.args.event === event)!.args.handler as number;
  await act(async () => core!.push(handler, { event, id: 1, payload }));
}

describe('Transfer page', () => {
  it('formats sizes', () => {
    expect([null, 0, 1023, 1024, 1536, 1024 ** 2 * 5.25, 1024 ** 3 * 2.5].map(formatSize)).toEqual([
      '-', '0 B', '1023 B', '1.0 KB', '1.5 KB', '5.3 MB', '2.50 GB',
    ]);
  });

  it('enables the key and shows the long fingerprint', async () => {
    start({ linkage_status: { value: { enabled: false } }, linkage_enable: { value: enabledKey } });
    await waitFor(() => expect(screen.getByText('启用互传')).toBeTruthy());
    expect(screen.getByText('需先在上方启用本机互传密钥')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText('启用互传')));
    await waitFor(() => expect(screen.getByTestId('own-fingerprint').textContent).toBe('0123456789abcdef'));
    expect(screen.getByText('PUB=')).toBeTruthy();
  });

  it('creates a transfer, approves it and follows its progress', async () => {
    start({
      linkage_create_transfer: { value: { id: 'task-12345678', root_label: '照片', file_count: 4, total_bytes: 3 * 1024 ** 2 } },
      linkage_accept: { value: null },
      linkage_send: { value: null },
    });
    const select = (await screen.findByRole('combobox')) as HTMLSelectElement;
    await waitFor(() => expect(select.options).toHaveLength(3));
    expect([...select.options].map((o) => [o.textContent, o.disabled])).toEqual([
      ['选择目标设备…', false],
      ['书房（公钥指纹 …1111222233334444）', false],
      ['nokey-de（未启用互传密钥）', true],
    ]);
    fireEvent.change(screen.getAllByLabelText('要发送的本机目录（含子目录）')[0], { target: { value: ' /home/me/照片 ' } });
    fireEvent.change(select, { target: { value: 'target-device-1' } });
    expect(screen.getByText('1111222233334444')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText('创建传输任务')));
    expect(sent(core!, 'linkage_create_transfer')[0].args).toEqual({ targetDeviceId: 'target-device-1', dir: '/home/me/照片' });
    const created = await screen.findByTestId('created-task');
    expect(created.textContent).toContain('照片 · 4 个文件 · 3.0 MB');
    expect(created.textContent).toContain('发送到：书房');

    await act(async () => fireEvent.click(screen.getByText('批准并开始加密发送')));
    await waitFor(() => expect(sent(core!, 'linkage_send')).toHaveLength(1));
    expect(sent(core!, 'linkage_accept')[0].args).toEqual({ taskId: 'task-12345678' });
    expect(sent(core!, 'linkage_send')[0].args).toEqual({ taskId: 'task-12345678', dir: '/home/me/照片', targetPubkey: 'TGT=' });
    const entry = await screen.findByTestId('progress-task-12345678');
    expect(entry.textContent).toContain('⬆️ 发送中 task-123');
    expect(screen.queryByTestId('created-task')).toBeNull();

    await push('transfer-progress', { task_id: 'task-12345678', direction: 'send', sent_bytes: 1024 ** 2, total_bytes: 3 * 1024 ** 2, status: 'running' });
    expect(within(entry).getByTestId('progress-state').textContent).toMatch(/^1\.0 MB \/ 3\.0 MB · .*\/s$/);
    expect((within(entry).getByTestId('progress-bar') as HTMLElement).style.width).toMatch(/^33\.33/);
    await push('transfer-progress', { task_id: 'task-12345678', direction: 'send', sent_bytes: 0, total_bytes: 0, status: 'error', error: '<i>块 1 上传被拒</i>' });
    expect(within(entry).getByTestId('progress-state').textContent).toBe('❌ <i>块 1 上传被拒</i>');
    await push('transfer-progress', { task_id: 'task-12345678', direction: 'send', sent_bytes: 5, total_bytes: 5, status: 'done' });
    expect(within(entry).getByTestId('progress-state').textContent).toBe('✅ 完成');
    expect((within(entry).getByTestId('progress-bar') as HTMLElement).style.width).toBe('100%');
  });

  it('alerts the failures of creating with the texts the checks and the core give', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    start({ linkage_create_transfer: { error: '目录里没有可传文件' } });
    const select = (await screen.findByRole('combobox')) as HTMLSelectElement;
    await waitFor(() => expect(select.options).toHaveLength(3));
    fireEvent.change(screen.getAllByLabelText('要发送的本机目录（含子目录）')[0], { target: { value: '/x' } });
    fireEvent.change(select, { target: { value: 'target-device-1' } });
    await act(async () => fireEvent.click(screen.getByText('创建传输任务')));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('创建任务失败：目录里没有可传文件'));
  });

  it('starts and aborts pending sends', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    start({ linkage_pending_send: { value: [pendingTask] }, linkage_send: { value: null }, linkage_abort: { value: null } });
    const task = await screen.findByTestId('pending-p-1');
    expect(task.textContent).toContain('文档 · 2 个文件 · 2.0 KB');
    expect(task.textContent).toContain('目标设备：target-d');
    expect(task.textContent).toContain('已取得目标公钥 ✓');
    const sendButton = within(task).getByText('开始加密发送') as HTMLButtonElement;
    expect(sendButton.disabled).toBe(true);
    // The folder field is named by a label the user sees, not only by its accessible name.
    const folder = within(task).getByLabelText('要发送的本机目录');
    expect(folder.closest('label')?.textContent).toBe('要发送的本机目录');
    fireEvent.change(folder, { target: { value: '/docs ' } });
    await act(async () => fireEvent.click(sendButton));
    expect(sent(core!, 'linkage_send')[0].args).toEqual({ taskId: 'p-1', dir: '/docs', targetPubkey: 'TGT=' });
    await act(async () => fireEvent.click(within(task).getByText('中止')));
    expect(window.confirm).toHaveBeenCalledWith('确定中止「文档」的传输吗？已上传的暂存会立即清除。');
    expect(sent(core!, 'linkage_abort')[0].args).toEqual({ taskId: 'p-1' });
    await waitFor(() => expect(sent(core!, 'linkage_pending_send')).toHaveLength(2));
  });

  // The cards take their size from the first answers; drawn before the last of them, they would move.
  it.each(['linkage_status', 'linkage_list_devices', 'linkage_pending_send'])(
    'draws its cards once %s has answered too',
    async (late) => {
      start({ [late]: 'pending', linkage_pending_send: late === 'linkage_pending_send' ? 'pending' : { value: [pendingTask] } });
      await waitFor(() => expect(sent(core!, late)).toHaveLength(1));
      await act(async () => undefined);
      expect(screen.queryAllByRole('button').map((b) => b.textContent)).toEqual([]);
      expect(screen.getByText('加载中…')).toBeTruthy();
      const answers: Record<string, unknown> = { linkage_status: enabledKey, linkage_list_devices: devices, linkage_pending_send: [pendingTask] };
      await act(async () => core!.resolve(sent(core!, late)[0].id, answers[late]));
      expect(screen.getByTestId('pending-p-1')).toBeTruthy();
      expect(screen.getByText('创建传输任务')).toBeTruthy();
    },
  );

  it('shows why the pending list failed and replaces it when the heartbeat sends one', async () => {
    start({ linkage_pending_send: { error: '未绑定或凭证已过期' } });
    await waitFor(() => expect(screen.getByText('拉取失败：未绑定或凭证已过期（心跳也会自动重试）')).toBeTruthy());
    await push('pending-send', [pendingTask]);
    expect(screen.getByTestId('pending-p-1')).toBeTruthy();
    await push('pending-send', { not: 'a list' });
    expect(screen.getByText(/^暂无待发送任务。/)).toBeTruthy();
  });

  it('offers the transfer the dialog stored and receives it into the chosen folder', async () => {
    sessionStorage.setItem('incoming-transfer', JSON.stringify({ task_id: 'in-1', root_label: '资料', file_count: 1, total_bytes: 100, source_device_name: null }));
    start({ linkage_receive: { value: null } });
    await waitFor(() => expect(screen.getByText('📥 有待接收的传输')).toBeTruthy());
    expect(sessionStorage.getItem('incoming-transfer')).toBeNull();
    expect(screen.getByText('未知设备')).toBeTruthy();
    const accept = screen.getByText('接受并开始接收') as HTMLButtonElement;
    expect(accept.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('保存到目录'), { target: { value: '/home/me/收件' } });
    await act(async () => fireEvent.click(accept));
    expect(sent(core!, 'linkage_receive')[0].args).toEqual({ taskId: 'in-1', saveDir: '/home/me/收件' });
    const entry = await screen.findByTestId('progress-in-1');
    expect(entry.textContent).toContain('⬇️ 接收中 in-1');
    expect(screen.queryByText('📥 有待接收的传输')).toBeNull();
  });

  // The announcement came once: a receive that fails (another one is writing into that folder, say) offers
  // its transfer again, so that it can go into another folder.
  it('offers a transfer again when its receive fails, and receives it into another folder', async () => {
    sessionStorage.setItem('incoming-transfer', JSON.stringify({ task_id: 'in-5', root_label: '资料', file_count: 1, total_bytes: 100, source_device_name: '书房' }));
    start({ linkage_receive: { value: null } });
    fireEvent.change(await screen.findByLabelText('保存到目录'), { target: { value: '/home/me/收件' } });
    await act(async () => fireEvent.click(screen.getByText('接受并开始接收')));
    await waitFor(() => expect(screen.queryByText('📥 有待接收的传输')).toBeNull());
    // Progress of other transfers offers nothing.
    await push('transfer-progress', { task_id: 'send-1', direction: 'send', sent_bytes: 0, total_bytes: 0, status: 'error', error: 'x' });
    await push('transfer-progress', { task_id: 'in-5', direction: 'recv', sent_bytes: 0, total_bytes: 0, status: 'running' });
    expect(screen.queryByText('📥 有待接收的传输')).toBeNull();

    const refusal = '另一个接收任务正在写入 /home/me/收件/资料，请等它完成或选择其他保存目录';
    await push('transfer-progress', { task_id: 'in-5', direction: 'recv', sent_bytes: 0, total_bytes: 0, status: 'error', error: refusal });
    expect(screen.getByText('📥 有待接收的传输')).toBeTruthy();
    expect(screen.getByText('书房')).toBeTruthy();
    expect(screen.getByText(`上次接收未成功：${refusal}`)).toBeTruthy();
    fireEvent.change(screen.getByLabelText('保存到目录'), { target: { value: '/home/me/别处' } });
    await act(async () => fireEvent.click(screen.getByText('接受并开始接收')));
    expect(sent(core!, 'linkage_receive').map((r) => r.args)).toEqual([
      { taskId: 'in-5', saveDir: '/home/me/收件' },
      { taskId: 'in-5', saveDir: '/home/me/别处' },
    ]);
    await waitFor(() => expect(screen.queryByText('📥 有待接收的传输')).toBeNull());
    await push('transfer-progress', { task_id: 'in-5', direction: 'recv', sent_bytes: 100, total_bytes: 100, status: 'done' });
    expect(screen.queryByText('📥 有待接收的传输')).toBeNull();
  });

  it('offers the transfer again when its receive fails before the command has answered', async () => {
    sessionStorage.setItem('incoming-transfer', JSON.stringify({ task_id: 'in-6', root_label: '资料', file_count: 1, total_bytes: 100, source_device_name: null }));
    start({ linkage_receive: 'pending' });
    fireEvent.change(await screen.findByLabelText('保存到目录'), { target: { value: '/home/me/收件' } });
    await act(async () => fireEvent.click(screen.getByText('接受并开始接收')));
    await waitFor(() => expect(sent(core!, 'linkage_receive')).toHaveLength(1));
    const refusal = '另一个接收任务正在写入 /home/me/收件/资料，请等它完成或选择其他保存目录';
    await push('transfer-progress', { task_id: 'in-6', direction: 'recv', sent_bytes: 0, total_bytes: 0, status: 'error', error: refusal });
    await act(async () => core!.resolve(sent(core!, 'linkage_receive')[0].id, null));
    await waitFor(() => expect((screen.getByText('接受并开始接收') as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByText(`上次接收未成功：${refusal}`)).toBeTruthy();
    expect(within(screen.getByTestId('progress-in-6')).getByTestId('progress-state').textContent).toBe(`❌ ${refusal}`);
  });

  // Another folder cannot help a receive the service ended: the offer goes, and the progress says why.
  it.each(['before', 'after'])('withdraws the offer when its receive fails where another folder cannot help, %s the command answers', async (when) => {
    sessionStorage.setItem('incoming-transfer', JSON.stringify({ task_id: 'in-7', root_label: '资料', file_count: 1, total_bytes: 100, source_device_name: null }));
    start({ linkage_receive: 'pending' });
    fireEvent.change(await screen.findByLabelText('保存到目录'), { target: { value: '/home/me/收件' } });
    await act(async () => fireEvent.click(screen.getByText('接受并开始接收')));
    await waitFor(() => expect(sent(core!, 'linkage_receive')).toHaveLength(1));
    const answer = () => act(async () => core!.resolve(sent(core!, 'linkage_receive')[0].id, null));
    if (when === 'after') await answer();
    const ended = '块 1 下载被拒: 传输已被发送方取消（410 Gone）';
    await push('transfer-progress', { task_id: 'in-7', direction: 'recv', sent_bytes: 0, total_bytes: 0, status: 'error', error: ended });
    if (when === 'before') await answer();
    await waitFor(() => expect(screen.queryByText('📥 有待接收的传输')).toBeNull());
    expect(screen.queryByText('接受并开始接收')).toBeNull();
    expect(within(screen.getByTestId('progress-in-7')).getByTestId('progress-state').textContent).toBe(`❌ ${ended}`);
  });

  // Opened from the dialog's 接收, the page starts at the offer; drawn once the first answers are in, it
  // scrolls once the offer is there.
  it('brings the offer the dialog handed over into view once it is drawn', async () => {
    const scrolled = vi.spyOn(Element.prototype, 'scrollIntoView');
    sessionStorage.setItem('incoming-transfer', JSON.stringify({ task_id: 'in-8', root_label: '资料', file_count: 1, total_bytes: 100, source_device_name: null }));
    start({ linkage_pending_send: 'pending' });
    await waitFor(() => expect(sent(core!, 'linkage_pending_send')).toHaveLength(1));
    await act(async () => undefined);
    expect(scrolled).not.toHaveBeenCalled();
    await act(async () => core!.resolve(sent(core!, 'linkage_pending_send')[0].id, [pendingTask]));
    await screen.findByText('📥 有待接收的传输');
    expect(scrolled).toHaveBeenCalledTimes(1);
    const block = scrolled.mock.contexts[0] as HTMLElement;
    expect(block.contains(screen.getByLabelText('保存到目录'))).toBe(true);
    expect(block.contains(screen.getByText('接受并开始接收'))).toBe(true);
    expect(block.contains(screen.getByTestId('pending-p-1'))).toBe(false);
  });

  it('leaves an ordinary visit where it is, also when a transfer is announced', async () => {
    const scrolled = vi.spyOn(Element.prototype, 'scrollIntoView');
    start();
    await screen.findByText('创建传输任务');
    await push('incoming-transfer', { task_id: 'in-9', root_label: '资料', file_count: 1, total_bytes: 100, source_device_name: null });
    expect(screen.getByText('📥 有待接收的传输')).toBeTruthy();
    expect(scrolled).not.toHaveBeenCalled();
  });

  // A managed computer has only its device login: the account's device list, creating a transfer, refusing
  // one and aborting a send are the family's, done from their own device.
  it('shows a managed computer what it can do and makes no account call', async () => {
    sessionStorage.setItem('incoming-transfer', JSON.stringify({ task_id: 'in-2', root_label: '照片', file_count: 3, total_bytes: 300, source_device_name: '妈妈的手机' }));
    const accountRefused = '账号凭证已过期且无法自动续期，请重新用手机号 + 验证码登录（托管设备不能使用账号功能（403 Forbidden））';
    start({
      get_login_state: { value: { logged_in: true, device_id: 'own-device', managed: true } },
      linkage_pending_send: { value: [pendingTask] },
      linkage_list_devices: { error: accountRefused },
      linkage_create_transfer: { error: accountRefused },
      linkage_reject: { error: accountRefused },
      linkage_abort: { error: accountRefused },
    });
    await screen.findByText('发往这台电脑的互传，由家人在他们自己的设备上发起。');
    expect(screen.getByTestId('own-fingerprint').textContent).toBe('0123456789abcdef');
    expect(screen.getByTestId('pending-p-1')).toBeTruthy();
    expect(screen.getByText('接受并开始接收')).toBeTruthy();
    for (const gone of ['创建传输任务', '拒绝', '中止', '去登录']) expect(screen.queryByText(gone)).toBeNull();
    expect(screen.getByText('确认来源无误后接受；不想收请点忽略。')).toBeTruthy();
    expect(document.body.textContent).not.toContain('拒绝');
    expect(document.body.textContent).not.toMatch(/登录|403|Forbidden/);
    expect(sent(core!, 'linkage_list_devices')).toEqual([]);
  });
});
