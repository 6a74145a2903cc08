import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import Software, { matchingApps, type InstalledApp } from './Software';
import { flush, scriptedCore, sent, startFakeCore, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
});

const ready = { value: { supported: true, available: true, version: 'v1.6.3482' } };

const app = (n: number, extra: Partial<InstalledApp> = {}): InstalledApp => ({
  id: `Vendor.App${n}`,
  name: `App ${n}`,
  version: `${n}.0`,
  publisher: '',
  suspicious: false,
  ...extra,
});

const upgrades = [
  { id: 'Git.Git', name: 'Git', version: '2.43.0', available: '2.44.0' },
  { id: '7zip.7zip', name: '7-Zip', version: '23.01', available: '24.01' },
];

function start(answers: Record<string, Answer>) {
  core = scriptedCore(answers);
  render(
    <MemoryRouter>
      <Software />
    </MemoryRouter>,
  );
}

describe('software page', () => {
  it('says why it cannot manage software, and asks for no list then', async () => {
    const cases: [Answer, string][] = [
      [{ value: { supported: true, available: false, version: null } }, '未检测到 Windows 应用安装器（winget）'],
      [{ value: { supported: false, available: false, version: null } }, '软件管理目前仅支持 Windows 设备'],
      [{ error: 'boom' }, '软件管理目前仅支持 Windows 设备'],
    ];
    for (const [status, text] of cases) {
      start({ winget_status: status });
      expect(screen.getByText('⏳ 正在检测软件管理环境...')).toBeTruthy();
      await screen.findByText(text);
      expect(sent(core!, 'winget_list_upgrades')).toHaveLength(0);
      expect(sent(core!, 'winget_list_installed')).toHaveLength(0);
      cleanup();
      core!.stop();
    }
  });

  it('shows the upgrades first with their counts, and a failed list as an empty one', async () => {
    start({
      winget_status: { value: { supported: true, available: true, version: '' } },
      winget_list_upgrades: { value: upgrades },
      winget_list_installed: { error: 'winget 退出码 1：x' },
    });
    await screen.findByText('可升级（2）');
    expect(screen.getByText('已安装（0）')).toBeTruthy();
    expect(screen.getByText(/基于 Windows 官方 winget（已就绪）/)).toBeTruthy();
    expect(screen.getAllByTestId('upgrade-row').map((row) => row.textContent)).toEqual([
      'Git 2.43.0 → 2.44.0升级',
      '7-Zip 23.01 → 24.01升级',
    ]);
    fireEvent.click(screen.getByText('已安装（0）'));
    expect(screen.getByText('暂无数据')).toBeTruthy();
  });

  it('shows at most 200 programs and filters by name, id or publisher', async () => {
    const apps = Array.from({ length: 250 }, (_, i) => app(i));
    apps[7] = app(7, { publisher: 'Tencent' });
    apps[8] = app(8, { name: 'TENCENT QQ' });
    apps[9] = app(9, { id: 'tencent.wechat', suspicious: true });
    start({ winget_status: ready, winget_list_upgrades: { value: [] }, winget_list_installed: { value: apps } });
    fireEvent.click(await screen.findByText('已安装（250）'));
    expect(screen.getAllByTestId('installed-row')).toHaveLength(200);
    expect(screen.getByText('仅显示前 200 条，请用搜索缩小范围')).toBeTruthy();

    fireEvent.change(screen.getByPlaceholderText('搜索软件名 / 发布者...'), { target: { value: '  tencent ' } });
    const rows = screen.getAllByTestId('installed-row');
    expect(rows.map((row) => row.textContent)).toEqual([
      'App 7 7.0 · Tencent卸载',
      'TENCENT QQ 8.0卸载',
      'App 9 风险软件 9.0卸载',
    ]);
    expect(screen.queryByText('仅显示前 200 条，请用搜索缩小范围')).toBeNull();
    expect(rows[2].querySelector('button')!.className).toBe('danger');

    fireEvent.change(screen.getByPlaceholderText('搜索软件名 / 发布者...'), { target: { value: 'nothing' } });
    expect(screen.getByText('没有匹配的软件')).toBeTruthy();
  });

  it('upgrades after confirming and fetches the upgrades again', async () => {
    let upgradeCalls = 0;
    core = startFakeCore((req, fake) => {
      if (req.cmd === 'winget_status') fake.resolve(req.id, ready.value);
      if (req.cmd === 'winget_list_installed') fake.resolve(req.id, []);
      if (req.cmd === 'winget_list_upgrades') fake.resolve(req.id, upgradeCalls++ === 0 ? upgrades : upgrades.slice(1));
      // The upgrade is answered by the test, so that the running state can be seen.
    });
    render(
      <MemoryRouter>
        <Software />
      </MemoryRouter>,
    );
    await screen.findByText('可升级（2）');
    fireEvent.click(screen.getAllByText('升级')[0]);
    expect(screen.getByRole('dialog').textContent).toContain('确认升级「Git」？');
    expect(screen.getByText('将通过 winget 下载并安装最新版本，过程中该软件可能会被重启。')).toBeTruthy();
    fireEvent.click(screen.getByText('再想想'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(sent(core, 'winget_upgrade_one')).toHaveLength(0);

    fireEvent.click(screen.getAllByText('升级')[0]);
    fireEvent.click(screen.getByText('确认升级'));
    await flush();
    const [request] = sent(core, 'winget_upgrade_one');
    expect(request.args).toEqual({ id: 'Git.Git' });
    expect(screen.getByText('升级中...')).toBeTruthy();
    // Every action waits while one runs.
    for (const button of screen.getAllByRole('button', { name: /升级/ })) expect((button as HTMLButtonElement).disabled).toBe(true);

    act(() => core!.resolve(request.id, { ok: true, id: 'Git.Git', message: 'Successfully installed' }));
    await screen.findByText('可升级（1）');
    expect(screen.getByTestId('op-message').textContent).toBe('Successfully installed');
  });

  it('keeps the list when an uninstall fails, and shows why', async () => {
    start({
      winget_status: ready,
      winget_list_upgrades: { value: [] },
      winget_list_installed: { value: [app(1, { publisher: 'Acme' })] },
      winget_uninstall_one: { value: { ok: false, id: 'Vendor.App1', message: 'winget 退出码 -1978335212：No package found' } },
    });
    fireEvent.click(await screen.findByText('已安装（1）'));
    fireEvent.click(screen.getByText('卸载'));
    expect(screen.getByRole('dialog').textContent).toContain('确认卸载「App 1」？');
    expect(screen.getByText('卸载后该软件及其数据将被移除。如有重要数据请先自行备份。')).toBeTruthy();
    fireEvent.click(screen.getByText('确认卸载'));
    await waitFor(() =>
      expect(screen.getByTestId('op-message').textContent).toBe('winget 退出码 -1978335212：No package found'),
    );
    expect(sent(core!, 'winget_list_installed')).toHaveLength(1);
  });

  it('shows a rejected operation as a failure line', async () => {
    start({
      winget_status: ready,
      winget_list_upgrades: { value: upgrades },
      winget_list_installed: { value: [] },
      winget_upgrade_one: { error: 'pool gone' },
    });
    fireEvent.click((await screen.findAllByText('升级'))[1]);
    fireEvent.click(screen.getByText('确认升级'));
    await waitFor(() => expect(screen.getByTestId('op-message').textContent).toBe('操作失败：pool gone'));
  });

  it('matches the search text ignoring case and surrounding blanks', () => {
    const apps = [app(1, { publisher: 'Microsoft Corporation' }), app(2)];
    expect(matchingApps(apps, ' MICROSOFT ')).toEqual([apps[0]]);
    expect(matchingApps(apps, 'vendor.app2')).toEqual([apps[1]]);
    expect(matchingApps(apps, '   ')).toEqual(apps);
  });
});
