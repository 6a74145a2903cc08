// One service of the catalogue: what it does, what it costs, and how this computer gets it.
import { useEffect, useState } from 'react';
import { useNavigate, useParams } from 'react-router';
import { invoke } from '../../bridge';
import { errorText } from '../../shared/errors';
import { Badge, Card, Page, SectionTitle } from '../../shared/layout';
import { SERVICE_KINDS, isNumber } from './labels';
import PayModal, { type PurchaseOutcome } from './PayModal';
import styles from './billing.module.css';

interface Service {
  name?: string;
  kind?: string;
  price?: number;
  unit?: string;
  prices?: Record<string, unknown>;
  standalone_sale?: boolean;
  note?: string;
  free_tier?: string;
  trial_days?: number;
}

interface Bundle {
  name?: string;
  price?: number;
  unit?: string;
  price_cents?: number;
}

type Role = 'managed' | 'account' | 'guest';

const DESCRIPTIONS: Record<string, string> = {
  mobile_patrol: '定期检查手机的存储、电量与安全状态，发现异常及时提醒家人处理。',
  pc_maintenance: '开机变慢、磁盘告急、驱动异常都由托维莫自动体检并修复，重要操作先征得你的同意。',
  pc_reinstall: '一键备份资料并重装系统，装好后自动恢复常用软件与设置，电脑焕然一新。',
  server_ops: '服务器的日常巡检、补丁与告警处理，异常时自动处置并留下完整记录。',
  server_checkup: '全面检查服务器的资源占用、服务状态与配置隐患，给出可执行的优化建议。',
  server_security_audit: '检查账号、端口、补丁与登录记录中的安全风险，逐条给出加固方案。',
  server_deploy: '按你的需求自动部署常用服务，部署过程可回看，出问题可回滚。',
  server_recover: '服务器故障或数据损坏时，按快照与备份尽快恢复业务。',
  link_location: '在名下设备之间查看位置，找不到设备时可远程呼叫响铃。',
  link_sync_backup: '名下设备之间互传文件，并自动备份重要资料。',
};

// Back to the page that lists the services for that role: a guest came from the work home, an account from its page.
const BACK: Record<Role, string> = { managed: '/managed', account: '/account', guest: '/work' };

function priceText(service: Service): string {
  if (service.kind === 'one_shot' && isNumber(service.price)) {
    return `¥${service.price.toFixed(2)}/${service.unit || '次'}`;
  }
  const prices = service.prices ?? {};
  for (const [key, suffix] of [
    ['year', '/年'],
    ['half_year', '/半年'],
    ['month', '/月'],
  ] as const) {
    const value = prices[key];
    if (isNumber(value)) return `¥${value.toFixed(2)}${suffix}`;
  }
  return '价格以配置为准';
}

function description(key: string, service: Service): string {
  if (Object.hasOwn(DESCRIPTIONS, key)) return DESCRIPTIONS[key];
  if (service.note) return service.note;
  if (service.free_tier) return `免费版含：${service.free_tier}`;
  return '开通后可在对应设备上使用。';
}

export default function ServiceDetail() {
  const navigate = useNavigate();
  const { serviceKey = '' } = useParams();
  const [role, setRole] = useState<Role>('guest');
  const [service, setService] = useState<Service | null>(null);
  const [bundle, setBundle] = useState<Bundle | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [attempt, setAttempt] = useState(0);
  const [requested, setRequested] = useState(false);
  const [notifying, setNotifying] = useState(false);
  const [notifyError, setNotifyError] = useState('');
  const [paying, setPaying] = useState(false);
  const [bought, setBought] = useState<{ renewed: boolean } | null>(null);

  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    void (async () => {
      try {
        const login = await invoke<{ logged_in?: boolean; managed?: boolean }>('get_login_state').catch(() => null);
        const nextRole: Role = login?.logged_in ? (login.managed ? 'managed' : 'account') : 'guest';
        if (!live) return;
        setRole(nextRole);
        const pricing = await invoke<{ services?: Record<string, Service>; bundles?: Record<string, Bundle> }>(
          'get_pricing',
        );
        if (!live) return;
        setBundle(pricing?.bundles?.home_guard ?? null);
        const found = pricing?.services && Object.hasOwn(pricing.services, serviceKey) ? pricing.services[serviceKey] : null;
        if (!found) {
          setError('服务信息不存在');
          return;
        }
        setService(found);
        if (nextRole === 'managed') {
          const requests = await invoke<{ service_key?: string; status?: string }[]>('list_device_service_requests').catch(
            () => [],
          );
          if (live && Array.isArray(requests)) {
            setRequested(requests.some((r) => r.service_key === serviceKey && r.status === 'pending'));
          }
        }
      } catch (e) {
        if (live) setError(errorText(e) || '加载失败');
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [serviceKey, attempt]);

  const notify = async () => {
    setNotifying(true);
    setNotifyError('');
    try {
      await invoke('notify_admin_service', { serviceKey });
      setRequested(true);
    } catch (e) {
      setNotifyError(errorText(e) || '通知失败，请稍后重试');
    } finally {
      setNotifying(false);
    }
  };

  const back = { text: '返回', onClick: () => void navigate(BACK[role]) };
  if (loading) {
    return (
      <Page back={back}>
        <div className="loading">正在加载服务信息…</div>
      </Page>
    );
  }
  if (error !== null || !service) {
    return (
      <Page back={back}>
        <Card>
          <p className="error">{error || '加载失败'}</p>
          <button type="button" onClick={() => setAttempt((n) => n + 1)}>
            重试
          </button>
        </Card>
      </Page>
    );
  }

  const name = service.name || serviceKey;
  const soldAlone = service.standalone_sale !== false;
  const bundleName = bundle?.name || '家庭守护版';
  const bundleYuan = bundle && isNumber(bundle.price_cents) ? bundle.price_cents / 100 : null;

  let guide;
  if (!soldAlone) {
    const bracket =
      bundle && isNumber(bundle.price)
        ? `（¥${bundle.price.toFixed(2)}${bundle.unit ? `/${bundle.unit}` : ''}）`
        : '';
    guide = `「${name}」已并入家庭守护版权益，不再单独售卖。开通家庭守护版${bracket}后即可使用；已订阅的存量权益不受影响，到期前继续有效。`;
  } else {
    guide = (
      <>
        {service.kind === 'one_shot' ? '随用随买，按次扣减额度' : '订阅期内不限次数使用'}。
        <br />
        开通后在这台电脑上即可使用对应功能，未开通时操作入口会提示加购。
      </>
    );
  }

  let actions;
  if (role === 'managed') {
    actions = requested ? (
      <p className="ok">已通知你的管理员，开通后本机自动生效</p>
    ) : (
      <>
        <button type="button" className="primary" disabled={notifying} onClick={() => void notify()}>
          {notifying ? '正在通知…' : '通知管理员开通'}
        </button>
        {notifyError && <p className="error">{notifyError}</p>}
      </>
    );
  } else if (role === 'account') {
    if (soldAlone) {
      actions = (
        <button type="button" className="primary" onClick={() => void navigate('/account')}>
          去订阅（额度池扣减）
        </button>
      );
    } else if (bought) {
      actions = (
        <p className="ok">
          ✓ {bundleName}
          {bought.renewed ? '已续费（时长累加一年）' : '已开通'}
          <br />
          互传与位置追踪权益已生效，名下设备（至多 5 台）自动可用
        </p>
      );
    } else if (bundleYuan !== null) {
      actions = (
        <button type="button" className="primary" onClick={() => setPaying(true)}>
          开通{bundleName} ¥{bundleYuan.toFixed(2).replace(/\.00$/, '')}/年
        </button>
      );
    } else {
      actions = (
        <button type="button" onClick={() => void navigate('/account')}>
          了解家庭守护版
        </button>
      );
    }
  } else {
    actions = (
      <>
        <p className="muted">这台电脑还没人托管。把电脑交给家人管起来后，想要的功能让管理员一键开通。</p>
        <button type="button" className="primary" onClick={() => void navigate('/pairing')}>
          把这台电脑交给家人管起来 →
        </button>
      </>
    );
  }

  return (
    <Page back={back} title={name}>
      <Card brand>
        <Badge tone="primary">{service.kind && Object.hasOwn(SERVICE_KINDS, service.kind) ? SERVICE_KINDS[service.kind] : '服务'}</Badge>
        {service.standalone_sale !== false && <div className={styles.servicePrice}>{priceText(service)}</div>}
      </Card>
      <Card>
        <SectionTitle>功能介绍</SectionTitle>
        <p>{description(serviceKey, service)}</p>
        {isNumber(service.trial_days) && <p>含 {service.trial_days} 天免费试用，试用到期后按订阅价扣减额度。</p>}
        {service.free_tier && <p className="muted">免费版能力：{service.free_tier}</p>}
      </Card>
      <Card>
        <SectionTitle>使用指南</SectionTitle>
        <p>{guide}</p>
      </Card>
      <Card>{actions}</Card>
      {paying && bundleYuan !== null && (
        <PayModal
          title={`开通${bundleName} · 年付`}
          amount={bundleYuan}
          note="套餐账号级生效：互传与位置追踪权益覆盖名下至多 5 台设备，从额度池扣一次；续费时长累加一年。"
          purchaseFn={() => invoke<PurchaseOutcome>('purchase_bundle', { bundleKey: 'home_guard' })}
          onSuccess={(data) => {
            setPaying(false);
            const renewed = typeof data === 'object' && data !== null && (data as { renewed?: unknown }).renewed === true;
            setBought({ renewed: renewed });
          }}
          onClose={() => setPaying(false)}
        />
      )}
    </Page>
  );
}
