// The connection table's data: snapshots as the stream sends them, filtering, sorting, grouping
// by application and the fields of the details dialog.

export interface ConnectionRow {
  id: string;
  host: string;
  network: string;
  kind: string;
  rule: string;
  chains: string;
  process: string;
  process_path: string;
  up: number | null;
  down: number | null;
  elapsed_ms: number | null;
}

export interface ConnectionSnapshot {
  rows: ConnectionRow[];
  upload_total: number | null;
  download_total: number | null;
  memory: number | null;
  truncated?: number;
}

export const EMPTY_CONNECTIONS: ConnectionSnapshot = { rows: [], upload_total: null, download_total: null, memory: null };

export type SortMode = 'default' | 'down' | 'up' | 'age';
export const SORT_MODES: SortMode[] = ['default', 'down', 'up', 'age'];

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const numberOrNull = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// The stream's payload as the view keeps it; anything unreadable becomes an empty snapshot.
export function asSnapshot(value: unknown): ConnectionSnapshot {
  if (!value || typeof value !== 'object') return EMPTY_CONNECTIONS;
  const record = value as Record<string, unknown>;
  const rows = Array.isArray(record.rows)
    ? record.rows
        .filter((row): row is Record<string, unknown> => !!row && typeof row === 'object')
        .map((row) => ({
          id: String(row.id ?? ''),
          host: text(row.host),
          network: text(row.network),
          kind: text(row.kind),
          rule: text(row.rule),
          chains: text(row.chains),
          process: text(row.process),
          process_path: text(row.process_path),
          up: numberOrNull(row.up),
          down: numberOrNull(row.down),
          elapsed_ms: numberOrNull(row.elapsed_ms),
        }))
    : [];
  const snapshot: ConnectionSnapshot = {
    rows,
    upload_total: numberOrNull(record.upload_total),
    download_total: numberOrNull(record.download_total),
    memory: numberOrNull(record.memory),
  };
  const truncated = numberOrNull(record.truncated);
  if (truncated !== null) snapshot.truncated = truncated;
  return snapshot;
}

const sortValue: Record<Exclude<SortMode, 'default'>, (row: ConnectionRow) => number> = {
  down: (row) => row.down ?? -1,
  up: (row) => row.up ?? -1,
  age: (row) => row.elapsed_ms ?? -1,
};

export function sortConnections(rows: readonly ConnectionRow[], mode: SortMode): ConnectionRow[] {
  if (mode === 'default') return [...rows];
  const value = sortValue[mode];
  return [...rows].sort((a, b) => value(b) - value(a) || a.id.localeCompare(b.id));
}

export function filterConnections(rows: readonly ConnectionRow[], filter: string): ConnectionRow[] {
  const needle = filter.trim().toLowerCase();
  if (!needle) return [...rows];
  return rows.filter((row) =>
    [row.host, row.rule, row.chains, row.process].some((field) => field.toLowerCase().includes(needle)),
  );
}

export interface AppGroup {
  process: string;
  count: number;
  up: number;
  down: number;
  maxElapsed: number | null;
}

export function groupConnectionsByApp(rows: readonly ConnectionRow[]): AppGroup[] {
  const groups = new Map<string, AppGroup>();
  for (const row of rows) {
    const process = row.process || ' ';
    let group = groups.get(process);
    if (!group) {
      group = { process, count: 0, up: 0, down: 0, maxElapsed: null };
      groups.set(process, group);
    }
    group.count += 1;
    group.up += row.up ?? 0;
    group.down += row.down ?? 0;
    if (row.elapsed_ms !== null) group.maxElapsed = Math.max(group.maxElapsed ?? row.elapsed_ms, row.elapsed_ms);
  }
  // Array.prototype.sort is stable: equal sums keep the order of their first row.
  return [...groups.values()].sort((a, b) => b.up + b.down - (a.up + a.down));
}

export type FieldName = 'Target' | 'Network' | 'Type' | 'Rule' | 'Chain' | 'Process' | 'ID';

export interface DetailField {
  name: FieldName;
  labelKey: string;
  value: string;
}

export function connectionFields(row: ConnectionRow): DetailField[] {
  return [
    { name: 'Target', labelKey: 'col.target', value: row.host },
    { name: 'Network', labelKey: 'workflow.network', value: row.network },
    { name: 'Type', labelKey: 'workflow.type', value: row.kind },
    { name: 'Rule', labelKey: 'col.rule', value: row.rule },
    { name: 'Chain', labelKey: 'col.chains', value: row.chains },
    { name: 'Process', labelKey: 'col.process', value: row.process_path || row.process },
    { name: 'ID', labelKey: 'workflow.id', value: row.id },
  ];
}

export function detailsJson(row: ConnectionRow): string {
  const record: Record<string, unknown> = {};
  for (const field of connectionFields(row)) record[field.name] = field.value;
  record.upload = row.up;
  record.download = row.down;
  record.elapsed_ms = row.elapsed_ms;
  return JSON.stringify(record, null, 2);
}

export function withoutConnection(snapshot: ConnectionSnapshot, id: string): ConnectionSnapshot {
  return { ...snapshot, rows: snapshot.rows.filter((row) => row.id !== id) };
}
