// The header's primary navigation and the workspace tabs of the monitor, profiles and settings pages.
import type { UiTextKey } from '../i18n/uiTexts';
import type { PageId, ProfilesTab, SettingsSection } from './navigation';

export interface PrimaryItem {
  id: 'home' | 'proxies' | 'monitor' | 'profiles' | 'settings';
  page: PageId;
  labelKey: UiTextKey;
}

export const PRIMARY_ITEMS: PrimaryItem[] = [
  { id: 'home', page: 'home', labelKey: 'studio.connect' },
  { id: 'proxies', page: 'proxies', labelKey: 'studio.nodes' },
  { id: 'monitor', page: 'connections', labelKey: 'studio.monitor' },
  { id: 'profiles', page: 'profiles', labelKey: 'studio.config' },
  { id: 'settings', page: 'settings', labelKey: 'studio.settings' },
];

export interface WorkspaceTab<T extends string> {
  id: T;
  labelKey: UiTextKey;
  icon: string;
}

export const MONITOR_TABS: WorkspaceTab<'connections' | 'logs' | 'stats' | 'diagnostics'>[] = [
  { id: 'connections', labelKey: 'nav.connections', icon: 'cube' },
  { id: 'logs', labelKey: 'nav.logs', icon: 'lines' },
  { id: 'stats', labelKey: 'nav.stats', icon: 'activity' },
  { id: 'diagnostics', labelKey: 'nav.diagnostics', icon: 'pulse' },
];

export const PROFILES_TABS: WorkspaceTab<ProfilesTab>[] = [
  { id: 'sources', labelKey: 'studio.sources', icon: 'document' },
  { id: 'rules', labelKey: 'studio.routingRules', icon: 'sliders' },
  { id: 'overrides', labelKey: 'studio.overrides', icon: 'edit' },
];

export const SETTINGS_TABS: WorkspaceTab<SettingsSection>[] = [
  { id: 'general', labelKey: 'studio.general', icon: 'preferences' },
  { id: 'network', labelKey: 'studio.network', icon: 'globe' },
  { id: 'app', labelKey: 'studio.logsUpdates', icon: 'history' },
];

export function primaryItemActive(item: PrimaryItem, page: PageId): boolean {
  if (item.id === 'monitor') return ['connections', 'logs', 'diagnostics', 'stats'].includes(page);
  return item.page === page;
}

export type CoreStateName = 'Stopped' | 'Starting' | 'Running' | 'Crashed';

// A start that never brought a core up (`startFailed`) is no crash of a core that ran.
export function coreStateLabelKey(state: CoreStateName | null, startFailed = false): UiTextKey {
  switch (state) {
    case null:
      return 'home.statePending';
    case 'Crashed':
      return startFailed ? 'home.coreStartFailedShort' : 'home.coreCrashedShort';
    case 'Running':
      return 'home.coreRunning';
    case 'Starting':
      return 'home.coreStarting';
    default:
      return 'home.coreStopped';
  }
}

export function statusDot(state: CoreStateName | null): 'ok' | 'bad' | 'idle' {
  if (state === 'Running') return 'ok';
  if (state === 'Crashed') return 'bad';
  return 'idle';
}
