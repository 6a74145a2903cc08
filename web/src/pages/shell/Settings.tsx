// The settings page: account and binding, this computer, start-up, the pop-up guard, the member tier,
// links to the account pages, the assistant mode, the agreement and the update check.
import styles from './settings.module.css';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../../bridge';
import { apply_brand } from '../../shared/brand';
import AgreementDialog, { AGREEMENT_VERSION } from '../../frame/AgreementDialog';
import UpdateDialog, { check_for_update, type UpdateOffer } from '../../frame/UpdateDialog';
import { errorText } from '../../shared/errors';
import { open_external } from '../../shared/external';
import { format_discount } from '../../shared/format';
import { ErrorLine, Page, Switch } from '../../shared/layout';
import TovimoPicture from '../../shared/TovimoPicture';
import { PORTAL_ORIGIN } from '../../shared/portal';
import { read_tovimo_mode, write_tovimo_mode } from '../../shared/tovimoMode';
import { SettingsRow, SettingsSection } from './SettingsSection';

interface LoginState {
  logged_in: boolean;
  account_id?: string | null;
  device_id?: string | null;
  token_remaining_sec?: number | null;
  managed?: boolean;
}

interface BillingOverview {
  tier_name?: string;
  discount?: number | null;
  cumulative_12m?: number;
  next_tier?: { name?: string; threshold?: number; gap?: number } | null;
  b_features?: boolean | null;
}

interface PopupRecord {
  at?: string;
  process?: string;
  title?: string;
  key: string;
}

interface PopupGuardState {
  supported: boolean;
  enabled: boolean;
  rules_count: number;
  records: PopupRecord[];
  whitelist: string[];
}

const CREDIT_PAGE = `${PORTAL_ORIGIN}/portal/#/credit`;
const SHOWN_RECORDS = 8;

export const shortId = (id: string | null | undefined) => (id ? `${id.slice(0, 8)}…` : '—');

export const tokenDays = (seconds: number | null | undefined) => Math.max(0, Math.floor((seconds ?? 0) / 86_400));

/** The tier bar's fill in per cent; a threshold of 0 counts as 1 so the bar never divides by zero. */
export function tierProgress(cumulative: number, threshold: number): number {
  const base = threshold > 0 ? threshold : 1;
  return Math.max(0, Math.min(100, Math.round((cumulative / base) * 100)));
}

/** A whitelist entry is "process|title"; it is shown by its title, or by its process without one. */
export function whitelistLabel(entry: string): string {
  const parts = entry.split('|');
  return parts[1] ? parts[1] : parts[0];
}

const money = (value: number | undefined) => (value ?? 0).toFixed(2);

export default function Settings() {
  const navigate = useNavigate();
  const [hardwareId, setHardwareId] = useState<string | null>(null);
  const [protocolAccepted, setProtocolAccepted] = useState(false);
  const [version, setVersion] = useState('');
  const [login, setLogin] = useState<LoginState | null>(null);
  const [deviceName, setDeviceName] = useState('');
  const [billing, setBilling] = useState<BillingOverview | null>(null);
  const [autostart, setAutostart] = useState(false);
  const [popup, setPopup] = useState<PopupGuardState | null>(null);
  // Whether each part of the loading has answered (or failed): the awaited reads, the pop-up guard's state and
  // the billing overview. The blocks that wait for one are drawn below everything drawn before it, so a late
  // answer never moves a control the user may be reaching for.
  const [loaded, setLoaded] = useState(false);
  const [popupRead, setPopupRead] = useState(false);
  const [billingRead, setBillingRead] = useState(false);
  const [popupBusy, setPopupBusy] = useState(false);
  const [popupError, setPopupError] = useState('');
  const [bindingAction, setBindingAction] = useState<'rebind' | 'unbind' | null>(null);
  const [bindingOk, setBindingOk] = useState('');
  const [bindingError, setBindingError] = useState('');
  const [confirmUnbind, setConfirmUnbind] = useState(false);
  const [checking, setChecking] = useState(false);
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [tovimo, setTovimo] = useState(read_tovimo_mode);
  const [rereading, setRereading] = useState(false);
  const live = useRef(true);
  // Guards against a second click before the first one's state has been drawn.
  const busy = useRef({ binding: false, autostart: false, popup: false, update: false });

  const loadPopup = () =>
    invoke<PopupGuardState>('popup_guard_get_state').then((state) => {
      if (!live.current) return;
      setPopup(state && typeof state === 'object' ? state : null);
      setPopupError('');
      setPopupRead(true);
    });

  useEffect(() => {
    live.current = true;
    // The guard's panel is local and quick: it does not wait for the account and device calls below.
    loadPopup().catch((error: unknown) => {
      console.warn('[settings] popup guard state failed:', error);
      if (!live.current) return;
      setPopupError(errorText(error));
      setPopupRead(true);
    });
    const load = async () => {
      const id = await invoke<string>('get_hardware_id');
      if (!live.current) return;
      setHardwareId(typeof id === 'string' ? id : '');
      setProtocolAccepted((await invoke<boolean>('check_install_protocol')) === true);
      invoke<string>('plugin:app|version').then(
        (text) => live.current && setVersion(typeof text === 'string' ? text : ''),
        (error: unknown) => console.warn('[settings] getVersion failed:', error),
      );
      const state = await invoke<LoginState>('get_login_state');
      if (!live.current) return;
      setLogin(state);
      let name = '';
      try {
        name = await invoke<string>('get_device_name');
      } catch {
        name = '';
      }
      if (!live.current) return;
      setDeviceName(typeof name === 'string' ? name : '');
      // A managed computer has no wallet of its own: the family's account answers only on the phone.
      if (state?.managed !== true) {
        invoke<BillingOverview>('get_billing_overview')
          .then(
            (overview) => live.current && setBilling(overview && typeof overview === 'object' ? overview : null),
            (error: unknown) => console.warn('[settings] billing overview failed:', error),
          )
          .finally(() => live.current && setBillingRead(true));
      } else {
        setBillingRead(true);
      }
      invoke<boolean>('plugin:autostart|is_enabled').then(
        (on) => live.current && setAutostart(on === true),
        (error: unknown) => console.warn('[settings] autostart isEnabled failed:', error),
      );
    };
    load()
      .catch((error: unknown) => console.warn('[settings] load failed:', error))
      .finally(() => live.current && setLoaded(true));
    return () => {
      live.current = false;
    };
    // Loaded once per visit.
  }, []);

  const loggedIn = login?.logged_in === true;
  // The account's own pages (wallet, devices, fleet, invitations, feedback, locations) need the account's
  // login, which a managed computer does not hold.
  const managed = loggedIn && login?.managed === true;

  const logout = async () => {
    try {
      await invoke('logout');
      apply_brand('home');
    } catch (error) {
      console.warn('[settings] logout failed:', error);
    }
    if (live.current) navigate('/work');
  };

  const rebind = async () => {
    if (busy.current.binding) return;
    if (!window.confirm('换机重绑会把本机绑定刷新为当前硬件指纹，每台设备每年只有 1 次额度。确定继续？')) return;
    busy.current.binding = true;
    setBindingAction('rebind');
    setBindingOk('');
    setBindingError('');
    try {
      await invoke('device_rebind');
      if (live.current) setBindingOk('重绑成功，设备指纹已更新');
    } catch (error) {
      if (live.current) setBindingError(errorText(error));
    } finally {
      busy.current.binding = false;
      if (live.current) setBindingAction(null);
    }
  };

  const unbind = async () => {
    if (busy.current.binding) return;
    busy.current.binding = true;
    setBindingAction('unbind');
    try {
      await invoke('device_unbind');
      apply_brand('home');
      busy.current.binding = false;
      if (live.current) navigate('/work');
    } catch (error) {
      busy.current.binding = false;
      if (!live.current) return;
      setBindingError(errorText(error));
      setConfirmUnbind(false);
      setBindingAction(null);
    }
  };

  const toggleAutostart = async () => {
    if (busy.current.autostart) return;
    busy.current.autostart = true;
    try {
      await invoke(autostart ? 'plugin:autostart|disable' : 'plugin:autostart|enable');
      const on = await invoke<boolean>('plugin:autostart|is_enabled');
      if (live.current) setAutostart(on === true);
    } catch (error) {
      console.warn('[settings] autostart toggle failed:', error);
      window.alert(`开机自启设置失败：${errorText(error)}`);
    } finally {
      busy.current.autostart = false;
    }
  };

  const togglePopup = async () => {
    if (!popup || busy.current.popup) return;
    busy.current.popup = true;
    setPopupBusy(true);
    try {
      await invoke('popup_guard_set_enabled', { enabled: !popup.enabled });
      await loadPopup();
    } catch (error) {
      window.alert(`弹窗拦截设置失败：${errorText(error)}`);
    } finally {
      busy.current.popup = false;
      if (live.current) setPopupBusy(false);
    }
  };

  const popupAction = async (cmd: string, args: Record<string, unknown> = {}) => {
    try {
      const answer = await invoke<number>(cmd, args);
      if (cmd === 'popup_guard_refresh_rules') window.alert(`规则已更新，当前共 ${answer} 条`);
      await loadPopup();
    } catch (error) {
      console.warn('[settings] popup action failed:', error);
      window.alert(`操作失败：${errorText(error)}`);
    }
  };

  const checkUpdate = async () => {
    if (busy.current.update) return;
    busy.current.update = true;
    setChecking(true);
    try {
      const found = await check_for_update();
      if (!live.current) return;
      if (found) setOffer(found);
      else window.alert('当前已是最新版本');
    } catch (error) {
      console.warn('[settings] check update failed:', error);
      window.alert('检查更新失败，可能是网络问题，请稍后重试');
    } finally {
      busy.current.update = false;
      if (live.current) setChecking(false);
    }
  };

  const toggleTovimo = () => {
    write_tovimo_mode(!tovimo);
    setTovimo(!tovimo);
  };

  const records = popup ? popup.records.slice(-SHOWN_RECORDS).reverse() : [];
  const nextTier = billing?.next_tier;
  const tierName = billing?.tier_name || '免费';
  const discount = format_discount(billing?.discount);

  // The blocks above the late ones take their size from the local reads: the page waits for those.
  if (!loaded) {
    return (
      <Page back={{ text: '返回首页', onClick: () => navigate('/') }} title="设置">
        <div className="loading">加载中...</div>
      </Page>
    );
  }

  return (
    <Page back={{ text: '返回首页', onClick: () => navigate('/') }} title="设置">
      <div className={styles.settings}>
        <SettingsSection title="账号" hint="手机号 + 验证码登录, 设备绑定到账号名下">
          {loggedIn ? (
            <>
              <SettingsRow label="账号 ID" value={shortId(login?.account_id)} copyValue={login?.account_id ?? undefined} />
              <SettingsRow label="设备 ID" value={shortId(login?.device_id)} copyValue={login?.device_id ?? undefined} />
              <SettingsRow label="设备凭证" value={`剩余 ${tokenDays(login?.token_remaining_sec)} 天`} tone="ok" />
              <button type="button" onClick={() => void logout()}>
                退出登录
              </button>
            </>
          ) : (
            <button type="button" className="primary" onClick={() => navigate('/login')}>
              登录
            </button>
          )}
        </SettingsSection>

        <SettingsSection title="设备绑定" hint="本机与账号的绑定关系，换机/转让时在这里处理">
          {loggedIn ? (
            <>
              <SettingsRow label="绑定状态" value={login?.managed ? '已由家人托管' : '已绑定（自己用）'} />
              <SettingsRow label="设备名" value={deviceName || '—'} />
              <SettingsRow
                label="硬件指纹"
                value={hardwareId === null ? '加载中...' : shortId(hardwareId)}
                copyValue={hardwareId || undefined}
              />
              {login?.managed ? (
                <p className="muted small">托管设备的重绑/解绑由主人在手机或 Portal 上操作。</p>
              ) : (
                <>
                  {bindingOk && <p className="ok">{bindingOk}</p>}
                  {bindingError && <p className="error">{bindingError}</p>}
                  <div className="button-row">
                    <button type="button" disabled={bindingAction !== null} onClick={() => void rebind()}>
                      {bindingAction === 'rebind' ? '重绑中...' : '换机重绑（每年 1 次额度）'}
                    </button>
                    <button
                      type="button"
                      disabled={bindingAction !== null}
                      onClick={() => {
                        setBindingError('');
                        setConfirmUnbind(true);
                      }}
                    >
                      解绑此电脑
                    </button>
                  </div>
                </>
              )}
            </>
          ) : (
            <p className="muted">未绑定，请先登录或完成托管配对。</p>
          )}
        </SettingsSection>

        <SettingsSection title="本机信息">
          <SettingsRow
            label="硬件指纹"
            value={hardwareId ? `${hardwareId.slice(0, 16)}...` : hardwareId === null ? '加载中...' : '—'}
            copyValue={hardwareId || undefined}
          />
          <SettingsRow label="指纹类型" value="主板+CPU 序列号 SHA-256" />
        </SettingsSection>

        <SettingsSection title="开机自动启动" hint="开启后，开机登录时 Kelpwise 自动在后台开始守护">
          <div className={styles.settingsSwitch}>
            <div>
              <div>开机自动启动 Kelpwise</div>
              <div className="muted small">默认关闭。开启后每次开机自动启动，可随时在这里关掉</div>
            </div>
            <Switch on={autostart} label="开机自动启动 Kelpwise" onClick={() => void toggleAutostart()} />
          </div>
        </SettingsSection>

        <SettingsSection title="订阅">
          {managed ? (
            <p className="muted">缴费、订阅和设备管理都由家人在手机上完成。</p>
          ) : (
            <button type="button" onClick={() => navigate('/account')}>
              管理我的订阅 / 账号
            </button>
          )}
        </SettingsSection>

        {!managed && (
          <SettingsSection title="我的设备" hint="查看名下所有电脑/手机/服务器，点入详情可下发运维任务和看记录">
            <button type="button" onClick={() => navigate('/devices')}>
              查看设备列表 →
            </button>
          </SettingsSection>
        )}

        <SettingsSection
          title="更多功能"
          hint={managed ? '这台电脑的硬件、软件和学会的技能，设备之间的互传' : '这台电脑的硬件、软件和学会的技能，设备之间的互传与位置'}
        >
          <div className="button-row">
            <button type="button" onClick={() => navigate('/hardware')}>
              硬件信息 →
            </button>
            <button type="button" onClick={() => navigate('/software')}>
              软件管理 →
            </button>
            <button type="button" onClick={() => navigate('/skills')}>
              Kelpwise 进化 →
            </button>
            <button type="button" onClick={() => navigate('/transfer')}>
              互传备份 →
            </button>
            {!managed && (
              <button type="button" onClick={() => navigate('/locations')}>
                设备位置 →
              </button>
            )}
          </div>
        </SettingsSection>

        {!managed && (
          <SettingsSection title="邀请好友" hint="邀请奖励规则以官方 Portal 与客户端展示为准（运营可能调整）">
            <p className="small">
              您的专属邀请码与邀请成果统计在「邀请」页查看，奖励规则以本客户端「我的」页与官方定价页为准——奖的是额度不是现金。
            </p>
            <button type="button" onClick={() => navigate('/referral')}>
              查看我的邀请码与成果统计 →
            </button>
          </SettingsSection>
        )}

        <SettingsSection title="智能助理" hint="产品怎么用、审批/充值/订阅怎么选——问托维莫，答不上来可一键转人工">
          <button type="button" className="tovimo-button" onClick={() => navigate('/support')}>
            <TovimoPicture />
            问托维莫 →
          </button>
          <div className={styles.settingsSwitch}>
            <div>
              <div>
                托维莫模式 <span className="badge">实验</span>
              </div>
              <div className="muted small">
                开启后，登录账号访问首页将直接进入托维莫对话作为主界面，审批/试用/充值等操作在对话里点卡片确认完成
              </div>
            </div>
            <Switch on={tovimo} label="托维莫模式" onClick={toggleTovimo} />
          </div>
        </SettingsSection>

        {!managed && (
          <SettingsSection title="意见反馈" hint="提需求、报 BUG 都欢迎——核实或采纳后奖励 50 元额度（奖的是额度，不是现金）">
            <button type="button" onClick={() => navigate('/feedback')}>
              前往意见反馈 →
            </button>
          </SettingsSection>
        )}

        <SettingsSection title="服务协议">
          <SettingsRow
            label="协议状态"
            value={protocolAccepted ? '✓ 已同意' : '✗ 未同意'}
            tone={protocolAccepted ? 'ok' : 'warn'}
          />
          <SettingsRow label="当前版本" value={AGREEMENT_VERSION} />
          <button type="button" onClick={() => setRereading(true)}>
            重读服务协议
          </button>
        </SettingsSection>

        <SettingsSection title="关于 Kelpwise">
          <SettingsRow label="版本" value={version ? `V${version}` : '—'} />
          <SettingsRow label="客户端大小" value="< 15MB" />
          <SettingsRow label="CPU 占用" value="< 0.3% (空闲)" />
          <SettingsRow label="内存占用" value="< 35MB" />
          <button type="button" onClick={() => void checkUpdate()}>
            {checking ? '检查中...' : '检查更新'}
          </button>
        </SettingsSection>

        {/* Below every control drawn at once: the blocks whose size only their answers tell. */}
        {popupRead && (
          <>
            {popup === null && popupError && (
              <SettingsSection title="弹窗拦截">
                <ErrorLine error={`读取弹窗拦截状态失败：${popupError}`} testId="popup-error" />
              </SettingsSection>
            )}
            {popup?.supported === true && (
              <SettingsSection title="弹窗拦截" hint={`广告弹窗自动关闭 · 当前规则 ${popup.rules_count} 条`}>
                <div className={styles.settingsSwitch}>
                  <div>
                    <div>自动拦截广告弹窗</div>
                    <div className="muted small">
                      默认关闭。开启后命中规则的弹窗会被自动关闭并记录，误拦可点「不再拦截」
                    </div>
                  </div>
                  <Switch
                    on={popup.enabled}
                    label="自动拦截广告弹窗"
                    disabled={popupBusy}
                    onClick={() => void togglePopup()}
                  />
                </div>
                {popup.records.length > 0 && (
                  <div className={styles.popupList}>
                    <div className={styles.popupListHead}>
                      <span>最近拦截（{popup.records.length} 条）</span>
                      <button type="button" onClick={() => void popupAction('popup_guard_clear_records')}>
                        清空记录
                      </button>
                    </div>
                    {records.map((record, index) => (
                      <div className={`list-item ${styles.popupItem}`} key={`${record.key}-${index}`} data-testid="popup-record">
                        <span className={styles.popupTitle} title={`${record.process ?? ''} | ${record.title ?? ''}`}>
                          {record.title || record.process}
                        </span>
                        <button type="button" onClick={() => void popupAction('popup_guard_unblock', { key: record.key })}>
                          不再拦截
                        </button>
                      </div>
                    ))}
                  </div>
                )}
                {popup.whitelist.length > 0 && (
                  <div className={styles.popupList}>
                    <div className={styles.popupListHead}>
                      <span>不再拦截（{popup.whitelist.length} 条）</span>
                    </div>
                    {popup.whitelist.map((entry) => (
                      <div className={`list-item ${styles.popupItem}`} key={entry} data-testid="popup-whitelist">
                        <span className={styles.popupTitle} title={entry}>
                          {whitelistLabel(entry)}
                        </span>
                        <button type="button" onClick={() => void popupAction('popup_guard_reblock', { key: entry })}>
                          恢复拦截
                        </button>
                      </div>
                    ))}
                  </div>
                )}
                <button type="button" className={styles.popupRefresh} onClick={() => void popupAction('popup_guard_refresh_rules')}>
                  更新拦截规则
                </button>
              </SettingsSection>
            )}
          </>
        )}
        {popupRead && billingRead && (
          <>
            {loggedIn && !managed && billing && (
              <SettingsSection title="会员等级" hint="充值进额度池，近 12 个月累计实付达标自动升级">
                <SettingsRow label="当前等级" value={discount ? `${tierName}（${discount}计价）` : tierName} />
                {nextTier ? (
                  <>
                    <div className={styles.tierBar}>
                      <div
                        className={styles.tierBarFill}
                        data-testid="tier-bar"
                        style={{ width: `${tierProgress(billing.cumulative_12m ?? 0, nextTier.threshold ?? 0)}%` }}
                      />
                    </div>
                    <p className="muted small">
                      {`近 12 个月累计实付 ¥${money(billing.cumulative_12m)}， 再消费 ¥${money(nextTier.gap)} 升级 ${nextTier.name ?? ''}`}
                    </p>
                  </>
                ) : (
                  <p className="muted small">已是最高等级，感谢支持</p>
                )}
                <button type="button" onClick={() => open_external(CREDIT_PAGE)}>
                  升级会员（浏览器打开额度池充值）
                </button>
              </SettingsSection>
            )}
            {loggedIn &&
              !managed &&
              (billing && billing.b_features === false ? (
                <SettingsSection title="企业车队" hint="设备组管理、子账号协同、车队报表面向团队客户开放">
                  <p className="small">
                    {`🔒 企业功能，需白金及以上。你当前是${tierName}会员， 额度池充值累计达标即自动升级解锁。`}
                  </p>
                  <button type="button" onClick={() => open_external(CREDIT_PAGE)}>
                    去额度池充值升级
                  </button>
                </SettingsSection>
              ) : (
                <SettingsSection title="企业车队" hint="把公司的服务器和办公电脑编进团队，成员协同管理（白金及以上会员功能）">
                  <button type="button" onClick={() => navigate('/biz')}>
                    进入企业车队 →
                  </button>
                </SettingsSection>
              ))}
          </>
        )}
        <p className={`muted small ${styles.settingsFooter}`}>
          Kelpwise — 电脑自动修
          <br />© Kelpwise
        </p>
      </div>

      {confirmUnbind && (
        <div className="modal-backdrop">
          <div className="modal" role="dialog">
            <h2>确定解绑此电脑？</h2>
            <p>解绑后：</p>
            <p>· 这台电脑立即停止上报，客户端回到首屏</p>
            <p>· 订阅仍保留在您的账号上，不会丢失</p>
            <p>· 之后可以随时重新绑定这台电脑，服务自动恢复</p>
            <div className="modal-actions">
              <button type="button" disabled={bindingAction !== null} onClick={() => setConfirmUnbind(false)}>
                取消
              </button>
              <button type="button" className="primary" disabled={bindingAction !== null} onClick={() => void unbind()}>
                {bindingAction === 'unbind' ? '解绑中...' : '确认解绑'}
              </button>
            </div>
          </div>
        </div>
      )}
      {offer && <UpdateDialog offer={offer} onClose={() => setOffer(null)} />}
      {rereading && (
        <AgreementDialog
          hardwareId={hardwareId ?? ''}
          onAccepted={() => {
            setRereading(false);
            setProtocolAccepted(true);
          }}
          onBack={protocolAccepted ? () => setRereading(false) : undefined}
        />
      )}
    </Page>
  );
}
