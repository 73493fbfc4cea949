// What the sources tab derives from its profile records.
import { translate } from '../../i18n/i18n';
import { formatBytes, formatDate, formatDateTime } from '../../ui/format';

export interface ProfileTraffic {
  upload?: number;
  download?: number;
  total?: number;
  expire?: number | null;
}

export interface Profile {
  id: string;
  name: string;
  kind: 'remote' | 'local' | string;
  url?: string | null;
  last_updated?: number | null;
  traffic?: ProfileTraffic | null;
  update_interval_min?: number;
  override_ids?: string[];
}

export interface ProfileStatus {
  id: string;
  last_success?: number | null;
  next_update?: number | null;
  retry?: boolean;
  failure?: string | null;
  failure_at?: number | null;
}

export interface ImportInspection {
  engine: string;
  tested_version: string;
  status: string;
  node_count: number;
  capabilities: { protocol: string; mihomo: string; singbox: string }[];
}

export function relativeAge(t: number | null | undefined, nowSeconds: number): string {
  if (!t) return '—';
  const d = nowSeconds - t;
  if (d < 60) return translate('profiles.justNow');
  if (d < 3600) return translate('profiles.minAgo', { n: Math.floor(d / 60) });
  if (d < 86400) return translate('profiles.hourAgo', { n: Math.floor(d / 3600) });
  return formatDate(t * 1000);
}

// Byte amounts of the quota line: zero and negative amounts read "0 B".
export function quotaBytes(value: number | undefined): string {
  if (typeof value !== 'number' || !(value > 0)) return '0 B';
  return formatBytes(value);
}

export function quotaPercent(traffic: ProfileTraffic | null | undefined): number | null {
  if (!traffic || !traffic.total || traffic.total <= 0) return null;
  return Math.min(100, (((traffic.upload ?? 0) + (traffic.download ?? 0)) / traffic.total) * 100);
}

export function dateTime(seconds: number): string {
  return formatDateTime(seconds * 1000);
}

// The second line of the update policy: its label and its value.
export function nextUpdateLine(profile: Profile, status: ProfileStatus | undefined, nowSeconds: number) {
  const label = translate(status?.retry ? 'profiles.retryAt' : 'profiles.nextUpdate');
  let value: string;
  if (!profile.update_interval_min) value = translate('profiles.autoDisabled');
  else if (!status?.next_update || status.next_update <= nowSeconds) value = translate('profiles.due');
  else value = dateTime(status.next_update);
  return `${label}: ${value}`;
}

// "my.list.yaml" is imported under the name "my.list".
export function fileBaseName(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

export function inspectionStatusText(
  answer: ImportInspection | null,
  failed: boolean,
): string {
  if (failed) return translate('importCaps.failed');
  if (!answer) return translate('importCaps.checking');
  return translate(`importCaps.${answer.status}`, { count: answer.node_count });
}

export function protocolLabel(protocol: string): string {
  if (protocol === 'hy2') return 'Hy2';
  if (protocol === 'tuic') return 'TUIC';
  return 'REALITY / vision';
}

export function supportLevel(level: string): string {
  return level === 'unsupported' ? translate('importCaps.unsupportedTable') : translate(`importCaps.${level}`);
}

export const INTERVAL_CHOICES = [0, 360, 720, 1440] as const;
