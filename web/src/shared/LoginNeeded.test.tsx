import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import type { ReactElement } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Approvals from '../pages/account/Approvals';
import Locations from '../pages/account/Locations';
import Feedback from '../pages/billing/Feedback';
import Referral from '../pages/billing/Referral';
import Refund from '../pages/billing/Refund';
import Skills from '../pages/diagnosis/Skills';
import { renderAt } from '../pages/identity/testRouter';
import BizTeamDetail from '../pages/teams/BizTeamDetail';
import BizTeams from '../pages/teams/BizTeams';
import Transfer from '../pages/linkage/Transfer';
import { startFakeCore, type FakeCore } from '../testing/fakeCore';
import { NOT_LOGGED_IN } from './LoginNeeded';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
  vi.restoreAllMocks();
});

// A computer nobody is logged in to: the local commands answer, every account or device request is refused.
function loggedOut() {
  core = startFakeCore((req, c) => {
    if (req.cmd === 'get_hardware_id') c.resolve(req.id, 'hw-1');
    else if (req.cmd === 'get_login_state') c.resolve(req.id, { logged_in: false });
    else c.reject(req.id, NOT_LOGGED_IN);
  });
}

describe('a page that needs the account, while nobody is logged in', () => {
  it.each<[string, string, ReactElement, (string | RegExp)[]]>([
    ['/approvals', '/approvals', <Approvals />, ['没有待审批的操作']],
    ['/referral', '/referral', <Referral />, ['我的专属邀请码', '我有朋友的邀请码']],
    ['/skills', '/skills', <Skills />, ['已学会技能', '拉取失败：未登录，请先用手机号 + 验证码登录']],
    ['/biz', '/biz', <BizTeams />, ['新建团队', '还没有团队']],
    ['/biz/teams/:teamId', '/biz/teams/t1', <BizTeamDetail />, ['成员（0）', '正在加载团队详情…']],
    ['/refund', '/refund', <Refund />, ['没有可退款的购买记录', '三条件实时校验']],
    ['/feedback', '/feedback', <Feedback />, ['提交反馈', '我的反馈', '选择图片']],
    ['/transfer', '/transfer', <Transfer />, ['启用互传', '🔗 发起互传', '手动发起（兜底）', /心跳/, /拉取失败/]],
    ['/locations', '/locations', <Locations />, [/登录已过期/, '还没有绑定的设备']],
  ])('%s offers the login and nothing else', async (_route, path, page, absent) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    loggedOut();
    renderAt(path, page);
    await screen.findByText(NOT_LOGGED_IN);
    expect(screen.queryByText('重试')).toBeNull();
    for (const text of absent) expect(screen.queryByText(text)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '去登录' }));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/login'));
  });
});
