// Local traffic statistics as the page shows them: period totals, one column per day of the range
// and the share of each ranking row.

export interface TrafficEntry {
  key: string;
  up: number;
  down: number;
}

export interface TrafficStatsReport {
  domains: TrafficEntry[];
  nodes: TrafficEntry[];
  daily: TrafficEntry[];
}

export const RANGES = [
  { days: 1, key: 'stats.rangeToday' },
  { days: 7, key: 'stats.range7d' },
  { days: 30, key: 'stats.range30d' },
] as const;

export const OTHER_BUCKET = '__other__';

const entries = (value: unknown): TrafficEntry[] =>
  Array.isArray(value)
    ? value
        .filter((item): item is Record<string, unknown> => !!item && typeof item === 'object')
        .map((item) => ({ key: String(item.key ?? ''), up: Number(item.up) || 0, down: Number(item.down) || 0 }))
    : [];

export function asReport(value: unknown): TrafficStatsReport {
  if (!value || typeof value !== 'object') throw new Error('unexpected answer');
  const record = value as Record<string, unknown>;
  return { domains: entries(record.domains), nodes: entries(record.nodes), daily: entries(record.daily) };
}

export function periodTotal(report: TrafficStatsReport) {
  let up = 0;
  let down = 0;
  for (const day of report.daily) {
    up += day.up;
    down += day.down;
  }
  return { up, down, total: up + down };
}

export function scaleTop(report: TrafficStatsReport): number {
  return Math.max(1, ...report.daily.map((day) => day.up + day.down));
}

const pad = (n: number) => String(n).padStart(2, '0');
export const dayKey = (date: Date) => `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;

export interface DayColumn extends TrafficEntry {
  missing: boolean;
}

// One column per day of the range, oldest first, ending today by the local calendar.
export function dayColumns(report: TrafficStatsReport, days: number, today: Date = new Date()): DayColumn[] {
  const byKey = new Map(report.daily.map((day) => [day.key, day]));
  const columns: DayColumn[] = [];
  for (let back = Math.max(1, days) - 1; back >= 0; back--) {
    const date = new Date(today.getFullYear(), today.getMonth(), today.getDate() - back);
    const key = dayKey(date);
    const found = byKey.get(key);
    columns.push(found ? { key, up: found.up, down: found.down, missing: false } : { key, up: 0, down: 0, missing: true });
  }
  return columns;
}

export function shownDay(columns: DayColumn[], selected: string | null): DayColumn {
  return columns.find((column) => column.key === selected) ?? columns[columns.length - 1]!;
}

export function share(entry: TrafficEntry, total: number): number {
  return total === 0 ? 0 : ((entry.up + entry.down) / total) * 100;
}

export const shortDate = (key: string) => key.slice(5).replace('-', '/');
