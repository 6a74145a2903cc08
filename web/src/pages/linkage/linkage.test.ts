import { describe, expect, it } from 'vitest';
import { failedReceive, rememberReceive } from './linkage';

const offer = { task_id: 'in-1', root_label: '资料', file_count: 2, total_bytes: 300, source_device_name: '书房' };
const folder = '/home/me/收件';
const part = `${folder}/资料/sub/a.bin.0123456789abcdef.quillfen-part`;

// The transfer of a failed receive is offered again only where another folder could help: where writing into
// the chosen one failed. A refusal by the service, a failed download, what the sender sent failing its checks
// or a missing key end the receive with the reason shown and the transfer not offered again.
describe('a failed receive', () => {
  it.each([
    ['a folder another receive is writing into', `另一个接收任务正在写入 ${folder}/资料，请等它完成或选择其他保存目录`, true],
    ['the destination a link', `目标位置 ${folder}/资料 是链接，已拒绝写入`, true],
    ['a folder swapped for a link while receiving', `目标位置 ${folder}/资料/sub 已被换成链接，已拒绝接收`, true],
    ['the temporary name taken', `临时文件位置 ${part} 是目录，已拒绝写入`, true],
    ['the temporary file swapped', `临时文件位置 ${part} 已被换成其他文件，不是本次接收写入的文件，已拒绝接收`, true],
    ['a folder name taken by a file', `${folder}/资料/sub 已存在且不是目录`, true],
    ['the final name taken by a folder', `写入 ${folder}/资料/sub/a.bin 失败：Is a directory`, true],
    ['no permission for the temporary file', `写入 ${part} 失败：Permission denied`, true],
    ['no permission to create the save folder', `写入 ${folder} 失败：Permission denied`, true],
    ['a disk full on writing', `写入 ${part} 失败：No space left on device`, true],
    ['a disk full on creating a folder', `写入 ${folder}/资料/sub 失败：No space left on device`, true],
    ['a file too large', `写入 ${part} 失败：File too large`, true],
    ['a read-only disk', `写入 ${folder} 失败：Read-only file system`, true],
    ['the service ended the transfer', '块 3 下载被拒: 传输已被发送方取消（410 Gone）', false],
    ['the service refused the manifest', 'manifest 块下载被拒: 任务不存在（404 Not Found）', false],
    ['the confirmation refused after every file was written', 'finish-download 被拒: 服务端错误 500 Internal Server Error', false],
    ['the confirmation not sent after every file was written', "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", false],
    ['the line silent while downloading', 'nothing moved for more than 30000 ms', false],
    ['the line broken while downloading', 'Recv failure: Connection reset by peer', false],
    ['the login renewal failing on the network', '网络错误: Could not resolve host: api.example.com', false],
    ['the sender never uploading', '等待源端上传超时（2 小时）', false],
    ['a chunk failing its hash', '块 2 sha256 校验失败', false],
    ['a file failing its hash', '文件 sub/a.bin 哈希校验失败', false],
    ['a sender outside the account', '发送方公钥不属于本账号的其他设备，已拒绝接收', false],
    ['no key pair on this computer', '请先在「互传备份」页启用互传（生成密钥并上送公钥）', false],
  ])('%s is offered again: %s → %s', (_kind, error, again) => {
    rememberReceive(offer, folder);
    expect(failedReceive({ task_id: 'in-1', direction: 'recv', sent_bytes: 0, total_bytes: 0, status: 'error', error })).toEqual({
      offer,
      error,
      offerAgain: again,
    });
  });

  // The failures that name a place name it under the folder as the user typed it.
  it.each([
    ['/home/me/收件/', '/home/me/收件/资料 已存在且不是目录', true],
    ['/', '/资料/sub 已存在且不是目录', true],
    ['块', '块 3 下载被拒: 传输已被发送方取消（410 Gone）', false],
    ['/home/me/收件', '/home/me/收件2/资料 已存在且不是目录', false],
  ])('into %s, %s is offered again: %s', (saveDir, error, again) => {
    rememberReceive(offer, saveDir);
    expect(failedReceive({ task_id: 'in-1', direction: 'recv', sent_bytes: 0, total_bytes: 0, status: 'error', error })?.offerAgain).toBe(again);
  });

  it('ends once, and only for a receive started here', () => {
    rememberReceive(offer, folder);
    const running = { task_id: 'in-1', direction: 'recv', sent_bytes: 300, total_bytes: 300, status: 'running' } as const;
    expect(failedReceive(running)).toBeNull();
    expect(failedReceive({ ...running, task_id: 'other', status: 'error', error: 'Permission denied' })).toBeNull();
    expect(failedReceive({ ...running, direction: 'send', status: 'error', error: 'Permission denied' })).toBeNull();
    expect(failedReceive({ ...running, status: 'done' })).toBeNull();
    expect(failedReceive({ ...running, status: 'error', error: 'Permission denied' })).toBeNull();
  });
});
