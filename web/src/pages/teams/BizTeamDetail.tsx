// One team: its fleet report, members and devices; owners and admins invite, remove and assign.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate, useParams } from 'react-router';
import { invoke } from '../../bridge';
import { localDateTime } from '../../shared/datetime';
import { Badge, Card, ErrorLine, Page, SectionTitle } from '../../shared/layout';
import { isLoggedOut, LoginNeeded } from '../../shared/LoginNeeded';
import {
  carrierIcon,
  carrierLabel,
  isRecord,
  lastSeenText,
  maskPhone,
  mayManage,
  mayRemove,
  myRole,
  reason,
  roleIcon,
  roleLabel,
  statusLabel,
  str,
  type Rec,
} from './teams';
import styles from './teams.module.css';

const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function deviceName(device: Rec): string {
  return str(device.device_name) || `${carrierLabel(device.carrier) || str(device.carrier)}设备`;
}

export default function BizTeamDetail() {
  const navigate = useNavigate();
  const { teamId = '' } = useParams();
  const [team, setTeam] = useState<Rec | null>(null);
  const [devices, setDevices] = useState<Rec[]>([]);
  const [report, setReport] = useState<Rec | null>(null);
  const [me, setMe] = useState<string | null>(null);
  const [mine, setMine] = useState<Rec[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [phone, setPhone] = useState('');
  const [role, setRole] = useState<'member' | 'admin'>('member');
  const [inviting, setInviting] = useState(false);
  const [memberError, setMemberError] = useState<string | null>(null);
  const [deviceError, setDeviceError] = useState<string | null>(null);
  const [deviceBusy, setDeviceBusy] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const reload = useCallback(async () => {
    invoke<unknown>('biz_get_team_report', { teamId }).then(
      (r) => live.current && setReport(isRecord(r) ? r : null),
      () => live.current && setReport(null),
    );
    const [t, d] = await Promise.allSettled([
      invoke<unknown>('biz_get_team', { teamId }),
      invoke<unknown>('biz_list_team_devices', { teamId }),
    ]);
    if (!live.current) return;
    if (t.status === 'rejected' || d.status === 'rejected') {
      const failure = t.status === 'rejected' ? t.reason : (d as PromiseRejectedResult).reason;
      setLoadError(reason(failure, '加载失败，请稍后重试'));
      return;
    }
    setLoadError(null);
    setTeam(isRecord(t.value) ? t.value : {});
    setDevices(Array.isArray(d.value) ? d.value.filter(isRecord) : []);
  }, [teamId]);

  useEffect(() => {
    setTeam(null);
    setLoadError(null);
    void reload();
    invoke<unknown>('get_login_state').then(
      (login) => {
        if (!live.current) return;
        const id = isRecord(login) ? str(login.account_id) : '';
        setMe(id || null);
        if (!id) return;
        invoke<unknown>('list_my_devices').then(
          (list) => live.current && setMine(Array.isArray(list) ? list.filter(isRecord) : []),
          () => live.current && setMine([]),
        );
      },
      () => live.current && setMe(null),
    );
  }, [reload, attempt]);

  const back = { text: '返回企业车队', onClick: () => void navigate('/biz') };

  // A failed reload replaces what was shown: stale members and devices must not pass for the team.
  if (loadError !== null && isLoggedOut(loadError)) {
    return (
      <Page back={back}>
        <LoginNeeded text={loadError} />
      </Page>
    );
  }
  if (loadError !== null) {
    return (
      <Page back={back}>
        <Card>
          <ErrorLine error={loadError} />
          <button type="button" onClick={() => setAttempt((n) => n + 1)}>
            重试
          </button>
        </Card>
      </Page>
    );
  }
  if (team === null) {
    return (
      <Page back={back}>
        <div className="loading">正在加载团队详情…</div>
      </Page>
    );
  }

  const role_ = myRole(team, me);
  const manage = mayManage(role_);
  const members = Array.isArray(team.members) ? team.members.filter(isRecord) : [];
  const inTeam = new Set(devices.map((d) => str(d.id)));
  const assignable = mine.filter((d) => !inTeam.has(str(d.device_id)) && d.status !== 'unbound');

  const invite = async () => {
    const trimmed = phone.trim();
    if (!trimmed || inviting) return;
    setInviting(true);
    setMemberError(null);
    try {
      await invoke('biz_add_team_member', { teamId, phone: trimmed, role: role_ === 'owner' ? role : 'member' });
      setPhone('');
      setRole('member');
      await reload();
    } catch (e) {
      setMemberError(reason(e, '邀请失败，请稍后重试'));
    } finally {
      setInviting(false);
    }
  };

  const remove = async (member: Rec) => {
    setMemberError(null);
    try {
      await invoke('biz_remove_team_member', { teamId, accountId: str(member.account_id) });
      await reload();
    } catch (e) {
      setMemberError(reason(e, '移除失败，请稍后重试'));
    }
  };

  const deviceAction = async (cmd: string, deviceId: string, fallback: string) => {
    if (deviceBusy !== null) return;
    setDeviceBusy(deviceId);
    setDeviceError(null);
    try {
      await invoke(cmd, { teamId, deviceId });
      await reload();
    } catch (e) {
      setDeviceError(reason(e, fallback));
    } finally {
      setDeviceBusy(null);
    }
  };

  const roleNote = role_ === 'owner' ? ' · 你是团队主' : role_ === 'admin' ? ' · 你是管理员' : ' · 你是成员';
  const tasks = report && isRecord(report.tasks_30d) ? report.tasks_30d : {};
  const taskTotal = num(tasks.total);
  const carriers = report && isRecord(report.by_carrier) ? Object.entries(report.by_carrier) : [];

  return (
    <Page
      back={back}
      title={str(team.name)}
      subtitle={
        team.created_at !== undefined && team.created_at !== null
          ? `创建于 ${localDateTime(team.created_at)}${roleNote}`
          : roleNote.slice(3)
      }
    >

      {report && (
        <Card>
          <SectionTitle>车队概览</SectionTitle>
          <div className={styles.teamsFigures} data-testid="report">
            <div className={styles.teamsFigure}>
              <strong>{num(report.devices_total)}</strong>设备总数
            </div>
            <div className={styles.teamsFigure}>
              <strong>{num(report.devices_online_24h)}</strong>24h 在线
            </div>
            <div className={styles.teamsFigure}>
              <strong>{taskTotal}</strong>近30天任务
            </div>
            <div className={styles.teamsFigure}>
              <strong>{taskTotal > 0 ? `${Math.round((num(tasks.succeeded) / taskTotal) * 100)}%` : '—'}</strong>任务成功率
            </div>
          </div>
          <div className={styles.teamsBadges}>
            {carriers.length === 0 ? (
              <span className="muted">车队还没有设备</span>
            ) : (
              carriers.map(([carrier, count]) => <Badge key={carrier}>{`${carrierLabel(carrier)} × ${String(count)}`}</Badge>)
            )}
          </div>
          {taskTotal > 0 && (
            <p className="muted">
              {`近30天任务：成功 ${num(tasks.succeeded)} · 失败 ${num(tasks.failed)} · 执行中 ${num(tasks.running)} · 待审批 ${num(tasks.awaiting_approval)}`}
            </p>
          )}
        </Card>
      )}

      <Card>
        <SectionTitle>{`成员（${members.length}）`}</SectionTitle>
        {manage && (
          <div className={styles.teamsForm}>
            <input
              placeholder="成员手机号（需已注册 Kelpwise）"
              value={phone}
              onChange={(e) => setPhone(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void invite();
              }}
            />
            {role_ === 'owner' && (
              <select aria-label="角色" value={role} onChange={(e) => setRole(e.target.value === 'admin' ? 'admin' : 'member')}>
                <option value="member">成员</option>
                <option value="admin">管理员</option>
              </select>
            )}
            <button type="button" disabled={!phone.trim() || inviting} onClick={() => void invite()}>
              {inviting ? '邀请中…' : '邀请'}
            </button>
          </div>
        )}
        {memberError !== null && <ErrorLine error={memberError} />}
        {members.map((member, i) => (
          <div key={str(member.account_id) || i} className={styles.teamsLine} data-testid="member">
            <span>{roleIcon(member.role)}</span>
            <span className={styles.teamsGrow}>{maskPhone(member.phone)}</span>
            <Badge>{roleLabel(member.role)}</Badge>
            {mayRemove(role_, member, me, team) && (
              <button type="button" onClick={() => void remove(member)}>
                移除
              </button>
            )}
          </div>
        ))}
      </Card>

      <Card>
        <SectionTitle>{`车队（${devices.length} 台）`}</SectionTitle>
        {deviceError !== null && <ErrorLine error={deviceError} />}
        {devices.length === 0 && (
          <p className="muted">{manage ? '车队还没有设备，在下方把设备归入车队。' : '等团队主或管理员把设备归入车队。'}</p>
        )}
        {devices.map((device, i) => {
          const id = str(device.id);
          const kind = carrierLabel(device.carrier) || str(device.carrier) || '设备';
          const seen = device.last_seen_at === undefined || device.last_seen_at === null || device.last_seen_at === ''
            ? ' · 未上线'
            : ` · 最近在线 ${lastSeenText(device.last_seen_at)}`;
          return (
            <div key={id || i} className={styles.teamsLine} data-testid="device">
              <span>{carrierIcon(device.carrier)}</span>
              <span className={styles.teamsGrow}>
                <strong>{deviceName(device)}</strong> <Badge>{statusLabel(device.status)}</Badge>
                <br />
                <span className="muted">{`${kind}${seen}`}</span>
              </span>
              {manage && (
                <button type="button" disabled={deviceBusy !== null} onClick={() => void deviceAction('biz_unassign_team_device', id, '移出失败，请稍后重试')}>
                  {deviceBusy === id ? '移出中…' : '移出'}
                </button>
              )}
            </div>
          );
        })}
      </Card>

      {manage && assignable.length > 0 && (
        <Card>
          <SectionTitle>归入我的设备</SectionTitle>
          {assignable.map((device, i) => {
            const id = str(device.device_id);
            return (
              <div key={id || i} className={styles.teamsLine} data-testid="assignable">
                <span className={styles.teamsGrow}>{deviceName(device)}</span>
                <button type="button" disabled={deviceBusy !== null} onClick={() => void deviceAction('biz_assign_team_device', id, '归队失败，请稍后重试')}>
                  {deviceBusy === id ? '归队中…' : '归队'}
                </button>
              </div>
            );
          })}
        </Card>
      )}
    </Page>
  );
}
