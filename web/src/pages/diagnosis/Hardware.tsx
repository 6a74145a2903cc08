// The hardware page: one read-only report of the disks, battery, memory, graphics and mainboard.
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge';
import { Card, Page, SectionTitle } from '../../shared/layout';
import { useBackToWhereFrom } from '../../shared/back';

export interface DiskHealth {
  name: string;
  media_type: string;
  bus_type: string;
  health_status: string;
  size_gb: number;
  power_on_hours: number | null;
  temperature_c: number | null;
  note: string;
}

export interface BatteryInfo {
  name: string;
  charge_percent: number | null;
  design_capacity_mwh: number | null;
  full_charge_capacity_mwh: number | null;
  wear_percent: number | null;
  note: string;
}

export interface HardwareReport {
  supported: boolean;
  disks: DiskHealth[];
  battery: BatteryInfo | null;
  memory: { slot: string; manufacturer: string; part_number: string; capacity_gb: number; speed_mhz: number }[];
  memory_total_gb: number;
  gpus: { name: string; vram_gb: number; driver_version: string; status: string }[];
  baseboard: { manufacturer: string; product: string } | null;
  warnings: string[];
  summary: string;
  notes: string[];
}

const WEAR_LIMIT = 30;

/** The colour of a disk's health: green for the good words, amber for a warning, else plain. */
export function healthTone(status: string): string | undefined {
  const lowered = status.toLowerCase();
  if (['健康', '良好', 'ok', 'good'].some((word) => lowered.includes(word))) return 'ok';
  if (['警告', 'warning'].some((word) => lowered.includes(word))) return 'warn';
  return undefined;
}

const dot = (parts: string[]) => parts.join(' · ');

export default function Hardware() {
  const back = useBackToWhereFrom();
  const [report, setReport] = useState<HardwareReport | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    invoke<HardwareReport>('get_hardware_health').then(setReport, () => setFailed(true));
  }, []);

  let body;
  if (failed) {
    body = <p className="error">硬件信息采集失败，请稍后重试</p>;
  } else if (report === null) {
    body = <p>⏳ 正在读取硬盘 SMART / 电池 / 内存信息...</p>;
  } else if (!report.supported) {
    body = <p>硬件深度检测目前仅支持 Windows 设备</p>;
  } else {
    const battery = report.battery;
    body = (
      <>
        <Card>
          <p>{`📋 ${report.summary}`}</p>
          {report.warnings.map((warning, i) => (
            <p key={i} className="warn">{`⚠️ ${warning}`}</p>
          ))}
          {report.notes.map((note, i) => (
            <p key={i} className="muted">{`· ${note}`}</p>
          ))}
        </Card>

        {report.disks.length > 0 && (
          <Card>
            <SectionTitle>💽 硬盘健康（SMART）</SectionTitle>
            {report.disks.map((disk, i) => (
              <div key={i} data-testid="disk">
                <strong>{disk.name}</strong>
                <p className="muted">
                  {dot([disk.media_type, ...(disk.bus_type !== '' ? [disk.bus_type] : []), `${disk.size_gb} GB`])}
                  {' · '}
                  <span className={healthTone(disk.health_status)} data-testid="health">
                    {disk.health_status}
                  </span>
                </p>
                <p className="muted">
                  {dot([
                    ...(disk.power_on_hours !== null ? [`通电 ${Math.round(disk.power_on_hours / 24)} 天`] : []),
                    ...(disk.temperature_c !== null ? [`${disk.temperature_c}°C`] : []),
                    ...(disk.note !== '' ? [disk.note] : []),
                  ])}
                </p>
              </div>
            ))}
          </Card>
        )}

        {battery && (
          <Card>
            <SectionTitle>🔋 电池</SectionTitle>
            <p>
              {battery.name}
              {battery.charge_percent !== null && ` 当前电量 ${battery.charge_percent}%`}
            </p>
            {battery.wear_percent === null ? (
              <p className="muted">容量数据读不到（部分机型不开放）</p>
            ) : (
              <p>
                <span className={battery.wear_percent > WEAR_LIMIT ? 'warn' : 'ok'} data-testid="wear">
                  {`损耗 ${battery.wear_percent}%`}
                </span>
                {battery.design_capacity_mwh !== null &&
                  battery.full_charge_capacity_mwh !== null &&
                  `（设计 ${Math.round(battery.design_capacity_mwh / 1000)}Wh → 现在满充 ${Math.round(
                    battery.full_charge_capacity_mwh / 1000,
                  )}Wh）`}
              </p>
            )}
          </Card>
        )}

        {report.memory.length > 0 && (
          <Card>
            <SectionTitle>{`🧠 内存（共 ${report.memory_total_gb} GB）`}</SectionTitle>
            {report.memory.map((stick, i) => (
              <p key={i}>
                {`插槽 ${stick.slot}：${stick.capacity_gb} GB`}
                {stick.speed_mhz !== 0 && ` @ ${stick.speed_mhz} MHz`}
                {stick.manufacturer !== '' && ` · ${stick.manufacturer}`}
                {stick.part_number !== '' && ` ${stick.part_number}`}
              </p>
            ))}
          </Card>
        )}

        {report.gpus.length > 0 && (
          <Card>
            <SectionTitle>🎮 显卡</SectionTitle>
            {report.gpus.map((gpu, i) => (
              <p key={i}>
                {gpu.name}
                {gpu.vram_gb !== 0 && `（${gpu.vram_gb} GB 显存）`}
                {gpu.driver_version !== '' && ` 驱动 ${gpu.driver_version}`}
                {gpu.status !== '' && gpu.status !== 'OK' && <span className="warn">{` ${gpu.status}`}</span>}
              </p>
            ))}
          </Card>
        )}

        {report.baseboard && (
          <Card>
            <SectionTitle>🖥️ 主板</SectionTitle>
            <p>{`${report.baseboard.manufacturer} ${report.baseboard.product}`}</p>
          </Card>
        )}
      </>
    );
  }

  return (
    <Page
      back={back}
      title="硬件信息"
      subtitle="硬盘 SMART、电池损耗、内存、显卡全只读采集，不会对您电脑做任何改动。"
    >
      {body}
    </Page>
  );
}
