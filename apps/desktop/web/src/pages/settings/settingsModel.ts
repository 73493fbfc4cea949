// The settings page's rules that do not need a window: readiness of a section, the port text, the
// bypass list editor, notice titles and the software-update row.
import type { SettingsSection } from '../../shell/navigation';

export type LoadItem =
  | 'engine'
  | 'ui'
  | 'activity'
  | 'autostart'
  | 'tun'
  | 'logs'
  | 'updates'
  | 'binary'
  | 'actual-binary';

export const SECTION_ITEMS: Record<SettingsSection, LoadItem[]> = {
  network: ['engine', 'tun', 'binary'],
  general: ['ui', 'autostart', 'activity'],
  app: ['logs', 'updates'],
};

export function sectionReady(section: SettingsSection, loaded: ReadonlySet<string>, failed: ReadonlySet<string>): boolean {
  return SECTION_ITEMS[section].every((item) => loaded.has(item) && !failed.has(item));
}

export function sectionFailed(section: SettingsSection, failed: ReadonlySet<string>): boolean {
  return SECTION_ITEMS[section].some((item) => failed.has(item));
}

export const MIN_PORT = 1024;
export const MAX_PORT = 65535;

// The port typed by the user, or null when it is not a whole number in range.
export function parsePort(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= MIN_PORT && port <= MAX_PORT ? port : null;
}

// Titles of the setting changes' notices.
export function settingTitleKey(key: string): string {
  switch (key) {
    case 'logs':
      return 'settings.logsSave';
    case 'retention':
      return 'settings.logsRetention';
    case 'auto-check':
      return 'settings.autoCheck';
    case 'auto-download':
      return 'settings.autoDownload';
    default:
      return `settings.${key}`;
  }
}

export const BYPASS_MAX_ENTRIES = 128;
export const BYPASS_MAX_LENGTH = 253;
const LOCAL = '<local>';

export function parseBypassEntries(text: string): string[] {
  const seen = new Set<string>();
  const entries: string[] = [];
  for (const piece of text.split(/[\r\n,，;；]/)) {
    let entry = piece.trim();
    if (entry === '') continue;
    if (entry.toLowerCase() === LOCAL) entry = LOCAL;
    const folded = entry.toLowerCase();
    if (seen.has(folded)) continue;
    seen.add(folded);
    entries.push(entry);
  }
  return entries;
}

export interface TextProblem {
  key: string;
  params: Record<string, string | number>;
}

export function validateBypass(entries: readonly string[]): TextProblem | null {
  if (entries.length > BYPASS_MAX_ENTRIES) return { key: 'settings.bypass.errTooMany', params: { max: BYPASS_MAX_ENTRIES } };
  for (const entry of entries) {
    if (entry.length > BYPASS_MAX_LENGTH) return { key: 'settings.bypass.errTooLong', params: { max: BYPASS_MAX_LENGTH } };
  }
  for (const entry of entries) {
    if (entry === LOCAL) continue;
    if (entry.startsWith('-') || entry.toLowerCase() === 'empty' || !/^[A-Za-z0-9._:*[\]/-]+$/.test(entry)) {
      return { key: 'settings.bypass.errInvalid', params: { value: entry } };
    }
  }
  return null;
}

export function sameEntries(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((entry, index) => entry === b[index]);
}

export interface UpdateState {
  version: string;
  notes?: string | null;
  downloaded: boolean;
  progress: [number, number] | null;
}

export function asUpdateState(value: unknown): UpdateState | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as Record<string, unknown>;
  if (typeof record.version !== 'string') return null;
  const progress = Array.isArray(record.progress) && record.progress.length === 2 ? (record.progress as [number, number]) : null;
  return { version: record.version, notes: (record.notes as string | null) ?? null, downloaded: record.downloaded === true, progress };
}

export function downloadPercent(progress: [number, number] | null): number | null {
  if (!progress) return null;
  const [done, total] = progress;
  if (!(total > 0)) return null;
  return Math.min(100, Math.floor((done / total) * 100));
}

// The hint of the software-update row, as a text key and its parameters (or none).
export function updateHint(state: UpdateState | null, checkedNothing: boolean): TextProblem | null {
  if (state?.downloaded) return { key: 'settings.updateReady', params: {} };
  const percent = downloadPercent(state?.progress ?? null);
  if (state && percent !== null) return { key: 'settings.updateProgress', params: { percent } };
  if (state) return { key: 'settings.newVersion', params: { v: state.version } };
  if (checkedNothing) return { key: 'settings.upToDate', params: {} };
  return null;
}

export const RETENTION_DAYS = [1, 3, 5, 7, 15, 30];

export const ENGINE_CHOICES = [
  { value: 'mihomo', label: 'mihomo (Clash Meta)' },
  { value: 'singbox', label: 'sing-box' },
];

