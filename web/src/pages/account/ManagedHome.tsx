// The home of a PC a family member manages: its health, what was done for it, and services to ask for.
import { useEffect, useRef, useState } from 'react';
import { Navigate, useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { apply_brand } from '../../shared/brand';
import { errorText } from '../../shared/errors';
import { Card, KV, Page } from '../../shared/layout';
import LinkageAuthSection from '../linkage/LinkageAuthSection';
import HealthScoreRing from '../../shared/HealthScoreRing';
import SettingsEntry from '../../shared/SettingsEntry';
import { pcServices, priceText } from './home';
import { localMonthDay } from '../../shared/datetime';
import { asArray, isRecord, taskStateLabel, text } from './labels';
import styles from './account.module.css';

type Login = { logged_in?: boolean; managed?: boolean };

export const LOGIN_CHECK_MS = 30_000;

const ACTIVITY_LABELS: Record<string, string> = {
  pc_checkup: '电脑体检',
  pc_clean: '垃圾清理',
  pc_reinstall: '重装焕新',
  pc_startup_audit: '开机项审计',
  pc_patch_check: '补丁检查',
  server_checkup: '服务器体检',
  server_security_audit: '安全审计',
  patrol_readonly: '只读巡检',
};

export function activityLabel(playbook: unknown): string {
  if (typeof playbook !== 'string' || playbook === '') return '运维任务';
  const name = playbook.split('@')[0];
  return ACTIVITY_LABELS[name] ?? playbook;
}

export default function ManagedHome() {
  const navigate = useNavigate();
  const [redirect, setRedirect] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [hardwareId, setHardwareId] = useState('');
  const [services, setServices] = useState<[string, Record<string, unknown>][]>([]);
  const [pending, setPending] = useState<Set<string>>(new Set());
  const [notified, setNotified] = useState<Set<string>>(new Set());
  const [notifying, setNotifying] = useState<string | null>(null);
  const [notifyErrors, setNotifyErrors] = useState<Record<string, string>>({});
  const [locationOn, setLocationOn] = useState(false);
  const [activity, setActivity] = useState<Record<string, unknown>[] | null>(null);
  // The buttons come first. What loads on its own sits below them, each part drawn once the parts above it are
  // settled, so that no answer moves a control when it comes late: the ring (whose card it sizes), the activity,
  // then the services, then the switches (their card loads its own answer once it is drawn, last).
  const [activityRead, setActivityRead] = useState(false);
  const [servicesRead, setServicesRead] = useState({ pricing: false, requests: false });
  const [linkageRead, setLinkageRead] = useState(false);
  const [ringRead, setRingRead] = useState(false);
  const inFlight = useRef(false);

  useEffect(() => {
    let live = true;
    invoke<Login>('get_login_state').then(
      (state) => {
        if (!live) return;
        if (state?.logged_in !== true) setRedirect('/work');
        else if (state.managed !== true) setRedirect('/');
        else {
          invoke<string>('get_device_name').then(
            (n) => live && setName(text(n)),
            () => {},
          );
          invoke<string>('get_hardware_id').then(
            (id) => live && setHardwareId(text(id)),
            () => {},
          );
        }
      },
      () => {},
    );
    invoke<unknown>('get_pricing')
      .then(
        (pricing) => live && setServices(pcServices(pricing)),
        () => {},
      )
      .finally(() => live && setServicesRead((read) => ({ ...read, pricing: true })));
    invoke<unknown>('list_device_service_requests')
      .then(
        (list) =>
          live && setPending(new Set(asArray(list).filter((r) => r.status === 'pending').map((r) => text(r.service_key)))),
        () => {},
      )
      .finally(() => live && setServicesRead((read) => ({ ...read, requests: true })));
    invoke<unknown>('get_linkage_settings', { deviceId: null })
      .then(
        (s) => live && setLocationOn(isRecord(s) && s.location === true),
        () => {},
      )
      .finally(() => live && setLinkageRead(true));
    invoke<unknown>('get_device_activity')
      .then(
        (list) => live && setActivity(asArray(list)),
        () => {},
      )
      .finally(() => live && setActivityRead(true));
    const timer = setInterval(() => {
      invoke<Login>('get_login_state').then(
        (state) => {
          if (live && state?.logged_in !== true) {
            clearInterval(timer);
            setRedirect('/work');
          }
        },
        () => {},
      );
    }, LOGIN_CHECK_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  if (redirect) return <Navigate to={redirect} replace />;
  const servicesShown = ringRead && activityRead && servicesRead.pricing && servicesRead.requests;

  const notify = async (key: string) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setNotifying(key);
    setNotifyErrors(({ [key]: _, ...rest }) => rest);
    try {
      await invoke('notify_admin_service', { serviceKey: key });
      setNotified((s) => new Set(s).add(key));
    } catch (e) {
      setNotifyErrors((errors) => ({ ...errors, [key]: errorText(e) }));
    } finally {
      inFlight.current = false;
      setNotifying(null);
    }
  };

  const switchToOwnUse = async () => {
    try {
      await invoke('logout');
      apply_brand('home');
      void navigate('/work');
    } catch (e) {
      console.error('[managed] switch failed:', e);
    }
  };

  return (
    <Page
      title="🛡️ 已由家人托管 · 运行正常"
      subtitle="这台电脑不需要登录。缴费、订阅和设备管理都由家人在手机上完成。"
      action={<SettingsEntry />}
    >
      <div className={styles.managedActions}>
        <button type="button" onClick={() => void navigate('/support')}>
          💬 问托维莫
        </button>
        <button type="button" onClick={() => void navigate('/login')}>
          管理登录
        </button>
        <button type="button" onClick={() => void switchToOwnUse()}>
          切换为自己用
        </button>
      </div>
      <Card>
        <div className={styles.homeGuard}>
          <HealthScoreRing size={96} onRead={() => setRingRead(true)} />
          <div>
            <KV k="设备名" v={name || '—'} />
            <KV k="硬件指纹" v={hardwareId ? `${hardwareId.slice(0, 8)}…` : '—'} />
            <KV k="守护状态" v={<span className="ok">运行中（每 60 秒心跳上报）</span>} />
          </div>
        </div>
      </Card>
      {ringRead && activityRead && activity !== null && (
        <Card>
          <h3>🧠 Kelpwise 为这台电脑做过的事</h3>
          {activity.length === 0 ? (
            <p className="empty">还没有动静——Kelpwise 做的工作都会记在这里。</p>
          ) : (
            activity.slice(0, 10).map((item, i) => (
              <div key={text(item.task_id) || i} className="list-item" data-testid="activity">
                <strong>{activityLabel(item.playbook_name)}</strong> <span>{text(item.state_label) || taskStateLabel(item.state)}</span>{' '}
                <span className="muted">{localMonthDay(item.created_at)}</span>
                {item.summary ? <p className="muted">{text(item.summary)}</p> : null}
              </div>
            ))
          )}
        </Card>
      )}
      {servicesShown && services.length > 0 && (
        <Card>
          <h3>✨ 这台电脑还能做的事</h3>
          {services.map(([key, s]) => {
            const done = pending.has(key) || notified.has(key);
            return (
              <div key={key} className={styles.serviceRow} data-testid={`service-${key}`}>
                <a
                  href="#"
                  onClick={(e) => {
                    e.preventDefault();
                    void navigate(`/service/${key}`);
                  }}
                >
                  <strong>{text(s.name)}</strong> 介绍 ›
                </a>
                <span className="muted">
                  {priceText(s)}
                  {s.free_tier ? ` · 免费版含：${text(s.free_tier)}` : ''}
                </span>
                {done ? (
                  <span className="ok">已通知管理员</span>
                ) : (
                  <button type="button" disabled={notifying !== null} onClick={() => void notify(key)}>
                    {notifying === key ? '通知中…' : '通知管理员'}
                  </button>
                )}
                {notifyErrors[key] !== undefined && <p className="error">{notifyErrors[key]}</p>}
              </div>
            );
          })}
        </Card>
      )}
      {servicesShown && linkageRead && (
        <>
          {locationOn && (
            <p className={styles.notice}>📍 位置追踪已开启，你的管理员可以看到本机大概位置。不想被看到可在下方「联动授权」里关掉。</p>
          )}
          <LinkageAuthSection />
        </>
      )}
    </Page>
  );
}
