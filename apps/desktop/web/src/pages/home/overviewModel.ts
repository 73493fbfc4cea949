// What the overview page derives from its reads: headings, hints, the path state, the current
// first-connection step, the trend chart and the terminal proxy commands.
import type { PlatformCapabilities } from '../types';

export type CoreState = 'Stopped' | 'Starting' | 'Running' | 'Crashed' | string;
export type ReadKey = 'core' | 'profiles' | 'active' | 'proxy' | 'tun' | 'mode' | 'engine' | 'outbound';
export type SetupStep = 'import' | 'download' | 'start' | 'takeover' | 'verify' | null;
export type PathState = 'ok' | 'warn' | 'bad' | 'idle';

export interface EngineSettings {
  engine?: string;
  mixed_port?: number;
  core_installed?: boolean;
  core_folders?: string[];
}

export interface RateSample {
  up: number;
  down: number;
}

export interface OverviewFacts {
  loaded: ReadonlySet<ReadKey>;
  failed: ReadonlySet<ReadKey>;
  coreState: CoreState;
  sysproxy: boolean;
  tun: boolean;
  activeProfileId: string | null;
  activeProfileKnown: boolean;
  engine: EngineSettings | null;
  capabilities: PlatformCapabilities | null;
}

const READY_KEYS: ReadKey[] = ['profiles', 'active', 'core', 'proxy', 'tun'];

export function isReady(f: Pick<OverviewFacts, 'loaded' | 'failed'>): boolean {
  return READY_KEYS.every((key) => f.loaded.has(key) && !f.failed.has(key));
}

export const coreUp = (state: CoreState) => state === 'Running' || state === 'Starting';
export const takeoverOn = (f: Pick<OverviewFacts, 'sysproxy' | 'tun'>) => f.sysproxy || f.tun;

export function engineLabelOf(engine: EngineSettings | null): string | null {
  if (!engine) return null;
  return engine.engine === 'singbox' ? 'sing-box' : 'mihomo';
}

// A start that never brought a core up (`startFailed`) is no crash of a core that ran.
export function coreStatusKey(state: CoreState, startFailed = false): string {
  if (state === 'Crashed') return startFailed ? 'home.coreStartFailedShort' : 'home.coreCrashedShort';
  if (state === 'Running') return 'home.coreRunning';
  if (state === 'Starting') return 'home.coreStarting';
  return 'home.coreStopped';
}

export function pathState(f: OverviewFacts): PathState {
  if (!isReady(f)) return 'idle';
  const on = takeoverOn(f);
  const up = coreUp(f.coreState);
  if (on && !up) return 'bad';
  if (up && !on) return 'warn';
  return on ? 'ok' : 'idle';
}

export function headingKey(f: OverviewFacts): string {
  if (!isReady(f)) return f.failed.size > 0 ? 'home.stateReadFailed' : 'home.statePending';
  if (f.coreState === 'Starting') return 'home.coreStarting';
  if (takeoverOn(f) && !coreUp(f.coreState)) return 'home.takeoverCoreStopped';
  if (f.tun) return f.sysproxy ? 'home.tunAndSysproxyOn' : 'home.tunOn';
  if (f.sysproxy) return 'home.sysproxyOn';
  return 'home.sysproxyOff';
}

// The hint under the heading, or null when none is shown.
export function hintKey(f: OverviewFacts, step: SetupStep): string | null {
  if (f.failed.size > 0) return 'home.stateReadHint';
  if (step === 'import' || step === 'download' || step === 'start') return null;
  const ready = isReady(f);
  const on = takeoverOn(f);
  const up = coreUp(f.coreState);
  if (ready && f.activeProfileId && up && on) return null;
  if (!ready) return 'home.statePendingHint';
  if (!f.activeProfileId) return 'studio.noSource';
  if (on && !up) return 'studio.coreUnavailable';
  if (f.tun && f.sysproxy) return 'studio.bothHint';
  if (f.tun) return 'studio.tunHint';
  if (f.sysproxy) return 'studio.proxyHint';
  return 'studio.enableHint';
}

export function setupStep(f: OverviewFacts, progress: string | null): SetupStep {
  if (f.activeProfileKnown && !f.failed.has('active') && f.activeProfileId === null) return 'import';
  if (!isReady(f) || !f.capabilities || f.failed.has('engine') || !f.engine) return null;
  if (progress !== 'pending') return null;
  if (f.coreState === 'Starting') return 'start';
  if (f.coreState !== 'Running') return f.engine.core_installed === true ? 'start' : 'download';
  if ((f.capabilities.system_proxy || f.capabilities.tun) && !takeoverOn(f)) return 'takeover';
  return 'verify';
}

// ---------------------------------------------------------------------------------------------
// Traffic trend chart: 640 × 120 units, newest sample at the right edge.

export const MAX_SAMPLES = 120;

export function chartTop(samples: readonly RateSample[]): number {
  let peak = 1024;
  for (const s of samples) peak = Math.max(peak, s.up, s.down);
  const step = 10 ** Math.floor(Math.log10(peak / 1024));
  return Math.ceil(peak / 1024 / step) * step * 1024;
}

const compact = new Intl.NumberFormat('en', { notation: 'compact', maximumSignificantDigits: 2 });

export function axisLabels(top: number): string[] {
  return [1, 2 / 3, 1 / 3, 0].map((fraction) => compact.format((top * fraction) / 1024));
}

export function curvePath(values: readonly number[], top: number): string {
  const n = values.length;
  if (n < 2) return '';
  const points = values.map((value, i) => ({
    x: ((i + MAX_SAMPLES - n) * 640) / 119,
    y: 120 - (value / top) * 110 - 4,
  }));
  const f = (v: number) => v.toFixed(1);
  let path = `M${f(points[0]!.x)},${f(points[0]!.y)}`;
  for (let i = 1; i < n; i++) {
    const a = points[i - 1]!;
    const b = points[i]!;
    const mid = (a.x + b.x) / 2;
    path += ` C${f(mid)},${f(a.y)} ${f(mid)},${f(b.y)} ${f(b.x)},${f(b.y)}`;
  }
  return path;
}

// ---------------------------------------------------------------------------------------------
// Terminal proxy commands

export const SHELLS = ['posix', 'fish', 'powershell', 'cmd'] as const;
export type TerminalShell = (typeof SHELLS)[number];
export const SHELL_LABELS: Record<TerminalShell, string> = {
  posix: 'bash / zsh',
  fish: 'fish',
  powershell: 'PowerShell',
  cmd: 'CMD',
};
export const SHELL_STORAGE_KEY = 'kv-terminal-shell';

export function initialShell(stored: string | null, userAgent: string): TerminalShell {
  if (stored && (SHELLS as readonly string[]).includes(stored)) return stored as TerminalShell;
  return userAgent.includes('Windows') ? 'powershell' : 'posix';
}

export function terminalCommand(shell: TerminalShell, port: number): string {
  const h = `http://127.0.0.1:${port}`;
  const s = `socks5://127.0.0.1:${port}`;
  switch (shell) {
    case 'posix':
      return `export https_proxy=${h} http_proxy=${h} all_proxy=${s}`;
    case 'fish':
      return `set -gx https_proxy ${h}; set -gx http_proxy ${h}; set -gx all_proxy ${s}`;
    case 'powershell':
      return `$env:HTTPS_PROXY="${h}"; $env:HTTP_PROXY="${h}"; $env:ALL_PROXY="${s}"`;
    case 'cmd':
      return `set https_proxy=${h} && set http_proxy=${h} && set all_proxy=${s}`;
  }
}

export function deviceOs(userAgent: string): string {
  if (userAgent.includes('Windows')) return 'Windows';
  if (userAgent.includes('Macintosh')) return 'macOS';
  return 'Linux';
}

// Connection count and core totals from a "connections://data" payload.
export function connectionFigures(payload: unknown): {
  count: number | null;
  down: number | null;
  up: number | null;
} {
  const p = (payload ?? {}) as Record<string, unknown>;
  const total = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);
  let count: number | null = null;
  if (p.truncated !== undefined && p.truncated !== null && typeof p.truncated === 'number') count = p.truncated;
  else if (Array.isArray(p.rows)) count = p.rows.length;
  return { count, down: total(p.download_total), up: total(p.upload_total) };
}

export const FIRST_CONNECTION_KEY = 'korvalen:first-connection';

export function readProgress(): 'pending' | 'complete' | null {
  try {
    const value = window.localStorage.getItem(FIRST_CONNECTION_KEY);
    return value === 'pending' || value === 'complete' ? value : null;
  } catch {
    return null;
  }
}

export function writeProgress(value: 'pending' | 'complete'): void {
  try {
    window.localStorage.setItem(FIRST_CONNECTION_KEY, value);
  } catch {
    // A web view without storage keeps the page's own copy only.
  }
}
