// The diagnosis run's records and the texts built from them: staleness, the first blocker, the
// troubleshooting guide address, the shareable summary and the DNS check's text.

export const CHECKS = [
  { id: 'core_running', failure: 'Core process unavailable', anchor: 'engines' },
  { id: 'controller', failure: 'Core controller did not respond', anchor: 'engines' },
  { id: 'config_renders', failure: 'Active configuration could not be rendered', anchor: 'quick-start' },
  { id: 'listener', failure: 'Local mixed port could not be reached', anchor: 'ports' },
  { id: 'sysproxy', failure: 'Takeover settings or TUN could not be verified', anchor: 'proxy-vs-tun' },
  { id: 'proxied_traffic', failure: 'Explicit HTTP proxy connectivity check failed', anchor: 'proxy-vs-tun' },
  { id: 'dns_direct', failure: 'System DNS lookup failed', anchor: 'troubleshooting' },
] as const;

// Where the troubleshooting guide is published: a deployment value.
export const GUIDE_ORIGIN = 'https://guide.korvalen.invalid';
export const STALE_AFTER_MS = 60_000;

export interface DiagnosisRow {
  id: string;
  ok: boolean;
  skipped: boolean;
  detail?: string | null;
  fix?: string | null;
}

export interface DiagnosisContext {
  os?: string;
  os_version?: string;
  engine?: string;
  core_state?: string;
  core_version?: string;
  proxy?: string;
  tun?: string;
  mixed_port?: number | string;
}

export interface DiagnosisResult {
  rows: DiagnosisRow[];
  context: DiagnosisContext;
  completedAt: number;
  revision: number;
}

export const failedRow = (row: DiagnosisRow) => !row.ok && !row.skipped;
export const firstBlocker = (rows: readonly DiagnosisRow[]) => rows.find(failedRow);

export function isStale(result: DiagnosisResult, revisionNow: number, now: number): boolean {
  return result.revision !== revisionNow || now - result.completedAt >= STALE_AFTER_MS;
}

export function guideAddress(id: string, lang: string, context: DiagnosisContext | null | undefined): string {
  const check = CHECKS.find((c) => c.id === id);
  let anchor: string = check?.anchor ?? 'troubleshooting';
  if (id === 'sysproxy' && context?.os === 'windows' && (context.tun === 'inactive' || context.tun === 'unknown')) {
    anchor = 'windows';
  }
  return `${GUIDE_ORIGIN}${lang === 'zh' ? '/zh' : ''}/guide#${anchor}`;
}

const iso = (ms: number) => new Date(ms).toISOString();

export function diagnosisSummaryText(result: DiagnosisResult, appVersion: string, historical: boolean): string {
  const c = result.context ?? {};
  const failed = result.rows.filter(failedRow);
  const lines = [
    `Korvalen ${appVersion || 'unknown'}`,
    `System: ${c.os ?? ''} ${c.os_version || 'unknown'}`,
    `Core: ${c.engine ?? ''} ${c.core_version || 'unknown'} (${c.core_state ?? ''})`,
    `System proxy: ${c.proxy ?? ''}`,
    `TUN: ${c.tun ?? ''}`,
    `Mixed port: ${c.mixed_port ?? ''}`,
    `Checked at: ${iso(result.completedAt)}`,
    `Result: ${historical ? 'historical — check again' : failed.length > 0 ? 'issues found' : 'passed'}`,
    ...failed.map((row) => `- ${CHECKS.find((check) => check.id === row.id)?.failure ?? 'Unknown check'}`),
  ];
  return lines.join('\n');
}

export const DNS_STATES = ['ok', 'no_record', 'nxdomain', 'servfail', 'refused', 'timeout', 'error', 'unavailable'];
export const DNS_VERDICTS = ['both_ok', 'system_only', 'kernel_only', 'both_fail', 'kernel_unavailable'];

export interface DnsPath {
  state: string;
  ms: number;
  rcode?: string | number | null;
  answers: string[];
  ttl?: number | null;
  note?: string | null;
}

export interface DnsProbe {
  domain: string;
  record_type: string;
  at_ms: number;
  engine: string;
  core_version?: string | null;
  core_pid?: number | null;
  dns_mode: string;
  profile_id?: string | null;
  config_revision?: number | string | null;
  system: DnsPath;
  kernel: DnsPath;
  verdict: string;
  hosts_override: boolean;
  unknown_fields: string[];
}

export const pathState = (state: string) => (DNS_STATES.includes(state) ? state : 'error');
export const verdictOf = (verdict: string) => (DNS_VERDICTS.includes(verdict) ? verdict : 'both_fail');
export function verdictTone(verdict: string): 'ok' | 'warn' | 'bad' {
  const v = verdictOf(verdict);
  return v === 'both_ok' ? 'ok' : v === 'kernel_only' || v === 'kernel_unavailable' ? 'warn' : 'bad';
}

const present = (value: unknown) => value !== undefined && value !== null && value !== '';

function pathText(path: DnsPath): string {
  const parts: string[] = [];
  if (present(path.state)) parts.push(path.state);
  if (present(path.ms)) parts.push(`${path.ms}ms`);
  if (present(path.rcode)) parts.push(`rcode=${path.rcode}`);
  if (Array.isArray(path.answers) && path.answers.length > 0) parts.push(`answers=${path.answers.join(',')}`);
  if (present(path.ttl)) parts.push(`ttl=${path.ttl}`);
  return parts.join(' ');
}

export function dnsProbeText(probe: DnsProbe): string {
  const engine = [probe.engine, present(probe.core_version) ? `v${String(probe.core_version).replace(/^v/, '')}` : '', present(probe.core_pid) ? `pid=${probe.core_pid}` : '']
    .filter(Boolean)
    .join(' ');
  const lines = [
    'DNS resolution check',
    `Domain: ${probe.domain} ${probe.record_type}`,
    `At: ${iso(probe.at_ms)}`,
    `Engine: ${engine}`,
    `DNS mode: ${probe.dns_mode}`,
    `Profile: ${probe.profile_id || 'unknown'}; revision=${present(probe.config_revision) ? probe.config_revision : 'unknown'}`,
    `System: ${pathText(probe.system)}`,
    `Kernel: ${pathText(probe.kernel)}`,
    `Verdict: ${probe.verdict}`,
  ];
  if (probe.hosts_override) lines.push('Hosts override: yes');
  if (Array.isArray(probe.unknown_fields) && probe.unknown_fields.length > 0) lines.push(`Unknown fields: ${probe.unknown_fields.join(', ')}`);
  return lines.join('\n');
}
