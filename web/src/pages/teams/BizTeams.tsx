// The business account's teams: the list, and a box to create one.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { localDateTime } from '../../shared/datetime';
import { open_external } from '../../shared/external';
import { Card, ErrorLine, Page } from '../../shared/layout';
import { isLoggedOut, LoginNeeded } from '../../shared/LoginNeeded';
import { PORTAL_ORIGIN } from '../../shared/portal';
import { isRecord, reason, str, type Rec } from './teams';
import styles from './teams.module.css';

export default function BizTeams() {
  const navigate = useNavigate();
  const [overview, setOverview] = useState<Rec | null | undefined>(undefined);
  const [teams, setTeams] = useState<Rec[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const [createError, setCreateError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke<unknown>('get_billing_overview').then(
      (o) => live && setOverview(isRecord(o) ? o : null),
      () => live && setOverview(null),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    setTeams(null);
    setError(null);
    invoke<unknown>('biz_list_teams').then(
      (list) => live && setTeams(Array.isArray(list) ? list.filter(isRecord) : []),
      (e: unknown) => live && setError(reason(e, '加载失败，请稍后重试')),
    );
    return () => {
      live = false;
    };
  }, [attempt]);

  const back = { text: '返回设置', onClick: () => void navigate('/settings') };

  if (overview && overview.b_features === false) {
    return (
      <Page back={back}>
        <Card className={styles.teamsLocked}>
          <div className={styles.teamsMark}>🔒</div>
          <h2>企业功能，需白金及以上</h2>
          <p className="muted">
            {`设备组管理、子账号协同、车队报表面向团队客户开放。 你当前是${str(overview.tier_name) || '免费'}会员，额度池充值累计达标即自动升级解锁。`}
          </p>
          <button type="button" onClick={() => open_external(`${PORTAL_ORIGIN}/portal/#/credit`)}>
            去额度池充值升级
          </button>
        </Card>
      </Page>
    );
  }

  if (error !== null && isLoggedOut(error)) {
    return (
      <Page back={back} title="企业车队">
        <LoginNeeded text={error} />
      </Page>
    );
  }

  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed || creating) return;
    setCreating(true);
    setCreateError(null);
    try {
      await invoke('biz_create_team', { name: trimmed });
      setName('');
      setAttempt((n) => n + 1);
    } catch (e) {
      setCreateError(reason(e, '创建失败，请稍后重试'));
    } finally {
      setCreating(false);
    }
  };

  let list;
  if (error !== null) {
    list = (
      <Card>
        <ErrorLine error={error} />
        <button type="button" onClick={() => setAttempt((n) => n + 1)}>
          重试
        </button>
      </Card>
    );
  } else if (teams === null) {
    list = <div className="loading">正在加载团队列表…</div>;
  } else if (teams.length === 0) {
    list = (
      <Card>
        <div className={styles.teamsMark}>👥</div>
        <h3>还没有团队</h3>
        <p className="muted">建一个团队，把设备归入车队，再邀请同事一起管理。</p>
      </Card>
    );
  } else {
    list = teams.map((team, i) => (
      <Card key={str(team.id) || i} className={styles.teamsRow} onClick={() => void navigate(`/biz/teams/${encodeURIComponent(str(team.id))}`)}>
        <strong>{str(team.name)}</strong>
        {team.created_at !== undefined && team.created_at !== null && (
          <p className="muted">{`创建于 ${localDateTime(team.created_at)}`}</p>
        )}
      </Card>
    ));
  }

  return (
    <Page back={back} title="企业车队" subtitle="把公司的服务器和办公电脑编进团队，成员协同管理">
      <Card>
        <h3>新建团队</h3>
        <div className={styles.teamsForm}>
          <input
            placeholder="团队名称，例如：运维部"
            maxLength={64}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void create();
            }}
          />
          <button type="button" disabled={!name.trim() || creating} onClick={() => void create()}>
            {creating ? '创建中…' : '创建'}
          </button>
        </div>
        {createError !== null && <ErrorLine error={createError} />}
      </Card>
      {list}
    </Page>
  );
}
