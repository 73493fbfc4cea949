// The page shown for each page id. A page that is not built yet shows UnbuiltPage.
import type { FunctionComponent } from 'preact';
import { translate } from '../i18n/i18n';
import type { PageId } from '../shell/navigation';
import { MONITOR_TABS, PROFILES_TABS, PRIMARY_ITEMS, SETTINGS_TABS } from '../shell/layout';
import type { PageProps } from './types';
import { OverviewPage } from './home/OverviewPage';
import { ProfilesPage } from './profiles/ProfilesPage';
import { NodesPage } from './proxies/NodesPage';
import { ConnectionsView } from './connections/ConnectionsView';
import { LogsPage } from './logs/LogsPage';
import { TrafficStatsView } from './stats/TrafficStatsView';
import { SettingsPage } from './settings/SettingsPage';
import { UnbuiltPage } from './UnbuiltPage';

function pageTitle(props: PageProps): string {
  if (props.page === 'profiles') {
    return translate(PROFILES_TABS.find((tab) => tab.id === props.profilesTab)!.labelKey);
  }
  if (props.page === 'settings') {
    return translate(SETTINGS_TABS.find((tab) => tab.id === props.settingsSection)!.labelKey);
  }
  const monitor = MONITOR_TABS.find((tab) => tab.id === props.page);
  if (monitor) return translate(monitor.labelKey);
  return translate(PRIMARY_ITEMS.find((item) => item.page === props.page)!.labelKey);
}

const Unbuilt: FunctionComponent<PageProps> = (props) => (
  <UnbuiltPage page={props.page} title={pageTitle(props)} />
);

export const PAGES: Record<PageId, FunctionComponent<PageProps>> = {
  home: OverviewPage,
  proxies: NodesPage,
  connections: ConnectionsView,
  logs: LogsPage,
  diagnostics: Unbuilt,
  stats: TrafficStatsView,
  profiles: ProfilesPage,
  settings: SettingsPage,
};
