import { cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import Hardware, { healthTone, type HardwareReport } from './Hardware';
import { scriptedCore, sent, type Answer, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
});

const disk = (name: string, health: string, hours: number | null, temp: number | null, note = '') => ({
  name, media_type: 'SSD', bus_type: 'NVMe', health_status: health, size_gb: 477,
  power_on_hours: hours, temperature_c: temp, note,
});

const report: HardwareReport = {
  supported: true,
  disks: [disk('Samsung 980', 'Healthy', 1234, 41), disk('ST2000', 'Warning', null, null, '通电时长/温度读不到（该接口不支持时正常）'),
    { ...disk('Virtual', 'OK', 36, null), bus_type: '' }],
  battery: { name: 'BAT0', charge_percent: 87, design_capacity_mwh: 50000, full_charge_capacity_mwh: 34000, wear_percent: 32, note: '' },
  memory: [{ slot: 'DIMM A', manufacturer: 'Samsung', part_number: 'M471A1K43DB1-CWE', capacity_gb: 8, speed_mhz: 3200 },
    { slot: 'DIMM B', manufacturer: '', part_number: '', capacity_gb: 8, speed_mhz: 0 }],
  memory_total_gb: 16,
  gpus: [{ name: 'Intel Iris Xe', vram_gb: 1, driver_version: '31.0', status: 'OK' },
    { name: 'RX 580', vram_gb: 0, driver_version: '', status: 'Degraded' }],
  baseboard: { manufacturer: 'LENOVO', product: '21CB' },
  warnings: ['电池损耗 32%（超过 30%），续航会明显变短，建议考虑更换电池'],
  summary: '发现 1 项硬件告警，请查看下方详情',
  notes: ['内存信息读取失败'],
};

function start(answer: Answer) {
  core = scriptedCore({ get_hardware_health: answer });
  render(
    <MemoryRouter>
      <Hardware />
    </MemoryRouter>,
  );
}

describe('hardware page', () => {
  it('shows the summary, warnings, notes and every part', async () => {
    start({ value: report });
    expect(screen.getByText('⏳ 正在读取硬盘 SMART / 电池 / 内存信息...')).toBeTruthy();
    await screen.findByText('📋 发现 1 项硬件告警，请查看下方详情');
    expect(sent(core!, 'get_hardware_health')[0].args).toEqual({});
    expect(screen.getByText('⚠️ 电池损耗 32%（超过 30%），续航会明显变短，建议考虑更换电池').className).toBe('warn');
    expect(screen.getByText('· 内存信息读取失败')).toBeTruthy();

    const disks = screen.getAllByTestId('disk').map((d) => d.textContent);
    expect(disks).toEqual([
      'Samsung 980SSD · NVMe · 477 GB · Healthy通电 51 天 · 41°C',
      'ST2000SSD · NVMe · 477 GB · Warning通电时长/温度读不到（该接口不支持时正常）',
      'VirtualSSD · 477 GB · OK通电 2 天',
    ]);
    // Healthy holds none of the good words: plain. Warning is amber, OK green.
    expect(screen.getAllByTestId('health').map((h) => h.className)).toEqual(['', 'warn', 'ok']);

    expect(screen.getByText(/BAT0 当前电量 87%/)).toBeTruthy();
    expect(screen.getByTestId('wear').className).toBe('warn');
    expect(screen.getByTestId('wear').parentElement!.textContent).toBe('损耗 32%（设计 50Wh → 现在满充 34Wh）');

    expect(screen.getByText('🧠 内存（共 16 GB）')).toBeTruthy();
    expect(screen.getByText('插槽 DIMM A：8 GB @ 3200 MHz · Samsung M471A1K43DB1-CWE')).toBeTruthy();
    expect(screen.getByText('插槽 DIMM B：8 GB')).toBeTruthy();
    expect(screen.getByText('Intel Iris Xe（1 GB 显存） 驱动 31.0')).toBeTruthy();
    expect(screen.getByText('Degraded').className).toBe('warn');
    expect(screen.getByText('LENOVO 21CB')).toBeTruthy();
  });

  it('says so when the wear cannot be computed, and leaves out what is absent', async () => {
    start({
      value: {
        ...report, disks: [], memory: [], gpus: [], baseboard: null, warnings: [], notes: [],
        summary: '硬件信息读取完成',
        battery: { ...report.battery!, design_capacity_mwh: null, wear_percent: null, charge_percent: 55 },
      },
    });
    await screen.findByText('📋 硬件信息读取完成');
    expect(screen.getByText('容量数据读不到（部分机型不开放）')).toBeTruthy();
    expect(screen.getByText(/当前电量 55%/)).toBeTruthy();
    for (const heading of ['💽 硬盘健康（SMART）', '🎮 显卡', '🖥️ 主板']) expect(screen.queryByText(heading)).toBeNull();
    expect(screen.queryByText(/内存（共/)).toBeNull();
  });

  it('tells a failed read and an unsupported system apart', async () => {
    start({ error: 'boom' });
    await screen.findByText('硬件信息采集失败，请稍后重试');
    cleanup();
    core!.stop();
    start({ value: { ...report, supported: false } });
    await screen.findByText('硬件深度检测目前仅支持 Windows 设备');
  });

  it('colours a health status by its words, ignoring case', () => {
    expect(healthTone('Healthy')).toBeUndefined();
    expect(healthTone('ok')).toBe('ok');
    expect(healthTone('良好')).toBe('ok');
    expect(healthTone('WARNING')).toBe('warn');
    expect(healthTone('Unhealthy')).toBeUndefined();
  });
});
