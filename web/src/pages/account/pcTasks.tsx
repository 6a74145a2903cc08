// The device page's PC actions and their dispatch dialog.
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge';
import { Card } from '../../shared/layout';
import type { Device } from './DeviceList';
import { DispatchDialog, useDispatchSend } from './dispatch';
import styles from './account.module.css';

const PC_ACTIONS: { key: string; title: string; hint: string; danger?: boolean }[] = [
  { key: 'pc_checkup', title: '电脑体检', hint: '全面只读体检（系统 / 资源 / 磁盘 / 启动项 / 安全补丁），不动文件' },
  { key: 'pc_clean', title: '垃圾清理', hint: '清理系统和用户临时文件，释放磁盘空间；不碰个人文件' },
  { key: 'pc_startup_audit', title: '开机项审计', hint: '盘点开机自启项，标出第三方软件偷偷塞的（只读，不自动禁用）' },
  { key: 'pc_patch_check', title: '补丁检查', hint: '检查系统补丁，已装数量 + 上次更新时间（超 30 天提醒，但不自动装）' },
  { key: 'pc_reinstall', title: '重装焕新', hint: '把电脑重装成干净系统（约 20 分钟），按次服务（额度池扣减）', danger: true },
];

export function PcActions({ onClosed }: { onClosed: () => void }) {
  const [open, setOpen] = useState<(typeof PC_ACTIONS)[number] | null>(null);
  return (
    <Card>
      <h3>电脑操作</h3>
      <p className="muted">下发到Kelpwise代理，电脑上线后自动执行；高危动作会自动进审批中心</p>
      {PC_ACTIONS.map((a) => (
        <button key={a.key} type="button" className={a.danger ? `${styles.pcAction} ${styles.danger}` : styles.pcAction} onClick={() => setOpen(a)}>
          <strong>{a.title}</strong>
          <span className="muted">{a.hint}</span>
        </button>
      ))}
      {open && (
        <PcDispatchDialog
          action={open}
          onClose={() => {
            setOpen(null);
            onClosed();
          }}
        />
      )}
    </Card>
  );
}

function PcDispatchDialog({ action, onClose }: { action: (typeof PC_ACTIONS)[number]; onClose: () => void }) {
  const [ownId, setOwnId] = useState<string | null>(null);
  const [pcs, setPcs] = useState<Device[]>([]);
  const [target, setTarget] = useState<string>('');
  const dispatch = useDispatchSend();

  useEffect(() => {
    let live = true;
    void Promise.all([
      invoke<{ device_id?: string | null }>('get_login_state').then(
        (s) => s?.device_id ?? null,
        () => null,
      ),
      invoke<Device[]>('list_my_devices').then(
        (l) => (Array.isArray(l) ? l.filter((d) => d.carrier === 'pc') : []),
        () => [] as Device[],
      ),
    ]).then(([own, list]) => {
      if (!live) return;
      setOwnId(own);
      setPcs(list);
      setTarget(own && list.some((d) => d.device_id === own) ? own : (list[0]?.device_id ?? ''));
    });
    return () => {
      live = false;
    };
  }, []);

  const isOwn = target !== '' && target === ownId;

  return (
    <DispatchDialog
      title={action.title}
      dispatch={dispatch}
      doneText="✓ 任务已下发。电脑下次心跳时自动执行，完成后在「运维记录」里看报告。"
      billingLabel={(failure) => (failure.includes('订阅') ? '去订阅 / 充值' : '前往额度池')}
      confirmLabel="确认下发"
      sendingLabel="创建中…"
      canConfirm={isOwn}
      onConfirm={() => void dispatch.send('dispatch_pc_task', { playbookName: action.key })}
      onClose={onClose}
    >
      <select aria-label="目标电脑" value={target} onChange={(e) => setTarget(e.target.value)}>
        {pcs.map((d) => (
          <option key={d.device_id} value={d.device_id}>
            {(d.device_name || `电脑 ${d.device_id.slice(0, 6)}`) + (d.device_id === ownId ? '（本机）' : '')}
          </option>
        ))}
      </select>
      <p className="muted">电脑不在线也没关系——任务会排队，等电脑上线后自动执行。</p>
      {target !== '' && !isOwn && (
        <p className="error">任务只能下发到本机（当前硬件）；如需操作其他电脑，请到那台电脑的客户端执行</p>
      )}
    </DispatchDialog>
  );
}
