// Rules of the approval centre that do not depend on the page.

export const RISKS: Record<string, { label: string; tone: string }> = {
  low: { label: '低风险', tone: 'ok' },
  medium: { label: '中风险', tone: 'warn' },
  high: { label: '高风险', tone: 'error' },
};

export function risk(level: unknown): { label: string; tone: string } {
  return RISKS[typeof level === 'string' ? level : ''] ?? { label: '未知风险', tone: 'muted' };
}

const STEP_NAME = /^\s*-?\s*name:\s+(.*)$/;

/** The step names of a playbook, taken from the `name:` lines of its YAML. */
export function stepNames(bodyYaml: unknown): string[] {
  if (typeof bodyYaml !== 'string') return [];
  const names: string[] = [];
  for (const line of bodyYaml.split(/\r?\n/)) {
    const match = STEP_NAME.exec(line);
    if (!match) continue;
    let value = match[1].trim();
    if (value.startsWith('"') || value.startsWith("'")) value = value.slice(1);
    if (value.endsWith('"') || value.endsWith("'")) value = value.slice(0, -1);
    names.push(value);
  }
  return names;
}

export function rollbackText(hasRollback: boolean): string {
  return hasRollback
    ? '有回滚方案：执行出问题可以回退到操作前的状态。'
    : '没有回滚方案：这个操作执行后无法自动撤销，请确认后再批准。';
}

/** The question asked before a decision is sent. */
export function confirmationText(approve: boolean, level: unknown, playbook: string, hasRollback: boolean): string {
  if (!approve) return `拒绝「${playbook}」？\n\n拒绝后该操作不会执行，任务直接取消。`;
  if (level === 'high') return `高危操作 · ${playbook}\n\n${rollbackText(hasRollback)}\n\n确认批准执行？`;
  return `批准「${playbook}」？\n\n批准后 Kelpwise 立即开始执行，全程留痕可追溯。`;
}
