// The home page's own list of the ten causes: what a card shows before and beside the checkup's answer.

export interface CauseCard {
  id: number;
  name: string;
  humanName: string;
  summary: string;
  fixable: boolean;
  consentRequired: boolean;
  estimatedTimeSec: number;
  evidence: string[];
  detected?: boolean;
  severity?: string;
}

/** One cause of a checkup, as `run_diagnostics` answers it. */
export interface DiagnosticsResult {
  id: number;
  name: string;
  detected: boolean;
  severity: string;
  summary: string;
  evidence: string[];
  fixable: boolean;
  requires_user_consent: boolean;
  estimated_time_sec: number;
  boot_seconds?: number;
  startup_items?: number;
}

/** The answer of `request_treatment`. */
export interface TreatmentResult {
  success: boolean;
  cause_id: number;
  message: string;
  actions_taken: string[];
  rollback_available: boolean;
  metric_before?: Record<string, unknown>;
  metric_after?: Record<string, unknown>;
}

export const CAUSES: CauseCard[] = [
  {
    id: 1,
    name: '开机自启泛滥',
    humanName: '开机慢',
    summary: '您电脑开机时偷偷启动了一堆软件，像 5 个人同时抢一扇门，谁都进不去。',
    fixable: true,
    consentRequired: true,
    estimatedTimeSec: 30,
    evidence: ['开机自启项较多'],
  },
  {
    id: 2,
    name: '后台进程偷资源',
    humanName: '用着用着卡',
    summary: '有些软件表面关了，实际还在后台吃 CPU 和内存，像房间里有看不见的人在用电。',
    fixable: true,
    consentRequired: true,
    estimatedTimeSec: 20,
    evidence: ['后台进程占用较高'],
  },
  {
    id: 3,
    name: 'C 盘爆红',
    humanName: 'C 盘红了',
    summary: 'C 盘快满了，电脑会变得很卡。我们可以帮您把大文件搬到 D 盘。',
    fixable: true,
    consentRequired: true,
    estimatedTimeSec: 60,
    evidence: ['C 盘剩余空间不足'],
  },
  {
    id: 4,
    name: '流氓软件',
    humanName: '装了不该装的',
    summary: '您的电脑上有一些不该装的软件，可能会弹广告或偷数据。',
    fixable: true,
    consentRequired: true,
    estimatedTimeSec: 60,
    evidence: ['发现可疑软件'],
  },
  {
    id: 5,
    name: '老电脑跑新系统',
    humanName: '电脑老了',
    summary: '您的电脑硬件跑这个新系统比较吃力，建议您考虑升级硬件或换 Win10。',
    fixable: false,
    consentRequired: false,
    estimatedTimeSec: 0,
    evidence: ['硬件评分偏低'],
  },
  {
    id: 6,
    name: '散热老化',
    humanName: '电脑很烫',
    summary: '电脑温度过高，可能需要清灰或换硅脂。',
    fixable: false,
    consentRequired: false,
    estimatedTimeSec: 0,
    evidence: ['温度偏高'],
  },
  {
    id: 7,
    name: '驱动/系统小故障',
    humanName: '系统小毛病',
    summary: '您的电脑系统有些小问题，可能是驱动或系统更新引起的。',
    fixable: true,
    consentRequired: true,
    estimatedTimeSec: 30,
    evidence: ['最近有驱动或系统错误'],
  },
  {
    id: 8,
    name: '网络问题',
    humanName: '上不了网',
    summary: '您的电脑网络可能有问题，DNS 配置或网卡驱动可能异常。',
    fixable: true,
    consentRequired: true,
    estimatedTimeSec: 20,
    evidence: ['网络连接异常'],
  },
  {
    id: 9,
    name: '外设问题',
    humanName: '打印机/U 盘/键鼠',
    summary: '您的外设（打印机/U 盘/键鼠）可能有问题，驱动或识别异常。',
    fixable: true,
    consentRequired: true,
    estimatedTimeSec: 30,
    evidence: ['外设识别异常'],
  },
  {
    id: 10,
    name: '浏览器劫持',
    humanName: '浏览器被改',
    summary: '您的浏览器首页或插件被改了，可能装了恶意扩展。',
    fixable: true,
    consentRequired: true,
    estimatedTimeSec: 30,
    evidence: ['浏览器首页被修改'],
  },
];

const PLANS: Record<number, string[]> = {
  1: ['扫描所有开机自启项', '识别哪些是您装的、哪些是偷偷塞进来的', '禁用偷偷塞的第三方项（先备份，可恢复）', '系统和安全软件项一律不动'],
  2: ['扫描后台进程', '识别高占用进程', '关掉非必要进程（系统关键进程受保护）', '保留您正在用的程序'],
  3: ['扫描磁盘占用', '清理临时文件（安全）', '列出大文件并给出搬运建议', '不自动删除您的个人文件'],
  4: ['扫描可疑软件', '列出可疑进程和软件', '引导用 Windows Defender 查杀', '不自动卸载，避免误删'],
  7: ['检查最近的系统变更', '识别可疑更新或驱动', '给出回退/系统还原指引', '驱动不自动改动，更安全'],
  8: ['检查 DNS 配置', '刷新 DNS 缓存（安全）', '重新注册 DNS', '网卡驱动不动，只给建议'],
  9: ['检测外设连接', '检查驱动状态', '给出驱动回退/换口等指引', '清理打印队列等安全操作'],
  10: ['检查浏览器配置', '恢复被劫持的首页（先备份）', '可疑扩展给出手动移除指引', '不自动改动浏览器其他设置'],
};

export function planLines(id: number): string[] {
  return PLANS[id] ?? ['诊断问题', '执行修复', '验证结果'];
}

const UNITS: Record<number, string> = {
  1: '秒（开机快了）',
  2: '%（CPU 占用下降）',
  3: 'GB（C 盘释放）',
  4: '个（清理了流氓软件）',
  7: '个（修复了系统问题）',
  8: 'ms（网络延迟降低）',
  9: '个（外设已修复）',
  10: '个（清理了恶意扩展）',
};

export function unitText(id: number): string {
  return UNITS[id] ?? '（问题已解决）';
}

/** The result dialog's number: the first run of digits in the action lines, read in order (a dry run's
 *  "试装：" lines too); null when no line has a digit. */
export function resultNumber(result: TreatmentResult): number | null {
  for (const line of result.actions_taken) {
    const digits = /\d+/.exec(line);
    if (digits) return Number(digits[0]);
  }
  return null;
}

/** The page's card merged with the checkup's result of the same cause. */
export function mergeResult(card: CauseCard, result: DiagnosticsResult | undefined): CauseCard {
  if (!result) return card;
  return {
    ...card,
    name: result.name,
    summary: result.summary,
    evidence: result.evidence,
    fixable: result.fixable,
    detected: result.detected,
    severity: result.severity,
  };
}
