// Pages, workspace tabs and navigation requests.

export const PAGE_IDS = [
  'home',
  'proxies',
  'connections',
  'logs',
  'diagnostics',
  'stats',
  'profiles',
  'settings',
] as const;
export type PageId = (typeof PAGE_IDS)[number];

export const MONITOR_PAGES = ['connections', 'logs', 'stats', 'diagnostics'] as const;
export type SettingsSection = 'general' | 'network' | 'app';
export type ProfilesTab = 'sources' | 'rules' | 'overrides';

export const ACCEPTED_CONTROLS = [
  'mixed-port',
  'kv-port-setting',
  'kv-update-status',
  'kv-setup-tun',
  'kv-core-download',
  'kv-log-search',
  'kv-profile-detail',
  'kv-config-recovery',
  'kv-import-profile',
  'kv-process-rule',
  'kv-user-rule',
  'kv-first-connection',
] as const;

export const ACCEPTED_CHECK_IDS = [
  'core_running',
  'controller',
  'config_renders',
  'listener',
  'sysproxy',
  'proxied_traffic',
  'dns_direct',
  'first-problem',
] as const;

export interface NavigationTarget {
  page: PageId;
  profileId?: string;
  settingSection?: SettingsSection;
  control?: string;
  checkId?: string;
  source?: string;
}

export function isPageId(value: unknown): value is PageId {
  return typeof value === 'string' && (PAGE_IDS as readonly string[]).includes(value);
}

export function isMonitorPage(page: PageId): boolean {
  return (MONITOR_PAGES as readonly string[]).includes(page);
}

function settingSectionOf(value: unknown): SettingsSection | undefined {
  if (value === 'logs') return 'app';
  if (value === 'appearance') return 'general';
  if (value === 'network' || value === 'general' || value === 'app') return value;
  return undefined;
}

// Text starting with "{" is a JSON target; any other text names a page.
export function parseNavigationTarget(input: unknown): NavigationTarget | null {
  let raw: unknown = input;
  if (typeof input === 'string') {
    if (input.startsWith('{')) {
      try {
        raw = JSON.parse(input);
      } catch {
        return null;
      }
    } else {
      raw = { page: input };
    }
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const fields = raw as Record<string, unknown>;
  if (!isPageId(fields.page)) return null;
  const target: NavigationTarget = { page: fields.page };
  const section = settingSectionOf(fields.settingSection);
  if (section) target.settingSection = section;
  if (typeof fields.profileId === 'string') target.profileId = fields.profileId;
  if (typeof fields.source === 'string') target.source = fields.source;
  if (typeof fields.control === 'string' && (ACCEPTED_CONTROLS as readonly string[]).includes(fields.control)) {
    target.control = fields.control;
  }
  if (typeof fields.checkId === 'string' && (ACCEPTED_CHECK_IDS as readonly string[]).includes(fields.checkId)) {
    target.checkId = fields.checkId;
  }
  return target;
}

export function profilesTabFor(target: NavigationTarget): ProfilesTab {
  return target.control === 'kv-user-rule' || target.control === 'kv-process-rule' ? 'rules' : 'sources';
}

// The id of the element a request asks to focus, or null when it names none.
export function focusTargetId(target: NavigationTarget): string | null {
  if (target.control) return target.control;
  if (target.checkId) return `kv-check-${target.checkId}`;
  return null;
}

export function firstPage(search: string): PageId {
  const goto = new URLSearchParams(search).get('goto');
  return isPageId(goto) ? goto : 'home';
}

export function isNotificationWindow(search: string): boolean {
  return new URLSearchParams(search).has('notifications');
}

// Any page asks the shell to navigate through this window event.
export function requestNavigation(target: NavigationTarget): void {
  window.dispatchEvent(new CustomEvent('kv:goto', { detail: JSON.stringify(target) }));
}

export function platformClass(userAgent: string): 'is-windows' | 'is-mac' | 'is-linux' {
  if (userAgent.includes('Windows')) return 'is-windows';
  if (userAgent.includes('Macintosh')) return 'is-mac';
  return 'is-linux';
}
