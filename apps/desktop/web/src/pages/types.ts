// What each page receives from the shell.
import type { NavigationTarget, PageId, ProfilesTab, SettingsSection } from '../shell/navigation';

export interface PlatformCapabilities {
  system_proxy: boolean;
  tun: boolean;
  app_update: boolean;
}

// One shared counter: it grows with every event that may change the connection state.
export interface ConnectionRevision {
  current: number;
}

export interface PageProps {
  page: PageId;
  capabilities: PlatformCapabilities | null;
  revision: ConnectionRevision;
  listenersReady: Promise<unknown>;
  appVersion: string;
  settingsSection: SettingsSection;
  profilesTab: ProfilesTab;
  pendingRequest: NavigationTarget | null;
  clearPendingRequest: () => void;
}
