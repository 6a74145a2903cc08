// The home of a PC nobody has logged in to: what the guardian does here and how to hand the PC over.
import { useEffect, useState } from 'react';
import { Navigate, useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { localDateTime } from '../../shared/datetime';
import { Card, KV, Page } from '../../shared/layout';
import HealthScoreRing from '../../shared/HealthScoreRing';
import SettingsEntry from '../../shared/SettingsEntry';
import { pcServices, priceText } from './home';
import { asArray, isRecord, text } from './labels';
import styles from './account.module.css';

type Login = { logged_in?: boolean; managed?: boolean };

const LINE_FADE_STEP_MS = 70;

export default function WorkHome() {
  const navigate = useNavigate();
  const [redirect, setRedirect] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [hardwareId, setHardwareId] = useState<string | null>(null);
  const [lastRun, setLastRun] = useState<Record<string, unknown> | null>(null);
  const [services, setServices] = useState<[string, Record<string, unknown>][]>([]);
  // The two cards that wait for an answer sit below every control drawn at once, the second drawn only once the
  // first is settled, so that neither answer moves a control when it comes late.
  const [guardianRead, setGuardianRead] = useState(false);

  useEffect(() => {
    let live = true;
    invoke<Login>('get_login_state').then(
      (state) => {
        if (!live) return;
        if (state?.logged_in === true) {
          setRedirect(state.managed === true ? '/managed' : '/');
          return;
        }
        loadIdentity();
      },
      () => live && loadIdentity(),
    );
    const loadIdentity = () => {
      invoke<string>('get_device_name').then(
        (n) => live && setName(text(n)),
        () => {},
      );
      invoke<string>('get_hardware_id').then(
        (id) => live && setHardwareId(text(id)),
        () => live && setHardwareId(''),
      );
    };
    invoke<unknown>('get_guardian_state')
      .then(
        (state) => {
          const history = asArray(isRecord(state) ? state.history : undefined);
          if (live && history.length > 0) setLastRun(history[history.length - 1]);
        },
        () => {},
      )
      .finally(() => live && setGuardianRead(true));
    invoke<unknown>('get_pricing').then(
      (pricing) => live && setServices(pcServices(pricing)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  if (redirect) return <Navigate to={redirect} replace />;

  return (
    <Page action={<SettingsEntry />}>
      <div className="work-hero">
        <h1 className="page-title">Kelpwise</h1>
        <p>能自我进化的高级运维专家！</p>
        <p className="muted">
          正在本机守护这台电脑{name ? `（${name}）` : ''}，无需登录。
        </p>
      </div>
      <Card>
        <div className={styles.homeGuard}>
          <HealthScoreRing size={84} />
          <div>
            <h3>Kelpwise 正在守护这台电脑</h3>
            <p className="muted">体检、垃圾清理、开机项审计都在后台自动做，不需要你操作。</p>
            <KV k="守护状态" v={<span className="ok">运行中（每 60 秒心跳）</span>} />
            <KV k="硬件指纹" v={hardwareId === null ? '加载中...' : `${hardwareId.slice(0, 8)}…`} />
            <KV k="托管状态" v="尚未接入托管" />
          </div>
        </div>
      </Card>
      <div className={styles.noteDashed}>
        尚未接入托管：目前只在这台电脑上本地工作。登录账号或让家人扫码托管后， 才能在手机 / 网页上看到这台电脑的状态并远程管理；
        接入后这里还会记录 Kelpwise 为这台电脑做过的每一件事。
      </div>
      <Card>
        <h3>把这台电脑交给家人管起来</h3>
        <p className="muted">
          家人扫码或输配对码后，就能在手机上看到这台电脑的状态、帮你处理问题； 缴费订阅都由家人操心，你只管用得顺手。
        </p>
        <button type="button" onClick={() => void navigate('/pairing')}>
          显示配对码 →
        </button>
      </Card>
      <p>
        <a
          href="#"
          onClick={(e) => {
            e.preventDefault();
            void navigate('/support');
          }}
        >
          💬 有问题？问托维莫（智能助理）
        </a>
      </p>
      <div className="modal-actions">
        <button type="button" onClick={() => void navigate('/login')}>
          管理登录（自己用）
        </button>
        <button type="button" onClick={() => void navigate('/pairing')}>
          由家人托管（显示配对码）
        </button>
      </div>
      {lastRun && (
        <Card>
          <h3>🛡️ 最近它悄悄做的事</h3>
          <p className="muted">{localDateTime(lastRun.at)}</p>
          <ul className={styles.lastRunLines}>
            {asArray<unknown>(lastRun.lines)
              .slice(0, 3)
              .map((line, i) => (
                <li key={i} className={styles.fadeInLine} style={{ animationDelay: `${i * LINE_FADE_STEP_MS}ms` }}>
                  {text(line)}
                </li>
              ))}
          </ul>
        </Card>
      )}
      {guardianRead && services.length > 0 && (
        <Card>
          <h3>✨ 这台电脑还能做的事</h3>
          {services.map(([key, s]) => (
            <div key={key} className={styles.serviceRow} onClick={() => void navigate(`/service/${key}`)}>
              <strong>{text(s.name)}</strong> <span className="muted">{priceText(s)}</span> <span>介绍 ›</span>
            </div>
          ))}
        </Card>
      )}
    </Page>
  );
}
