// The page shown for each page id.
import type { FunctionComponent } from 'preact';
import type { PageId } from '../shell/navigation';
import type { PageProps } from './types';
import { OverviewPage } from './home/OverviewPage';
import { ProfilesPage } from './profiles/ProfilesPage';
import { NodesPage } from './proxies/NodesPage';
import { ConnectionsView } from './connections/ConnectionsView';
import { LogsPage } from './logs/LogsPage';
import { TrafficStatsView } from './stats/TrafficStatsView';
import { DiagnosticsPage } from './diagnostics/DiagnosticsPage';
import { SettingsPage } from './settings/SettingsPage';

export const PAGES: Record<PageId, FunctionComponent<PageProps>> = {
  home: OverviewPage,
  proxies: NodesPage,
  connections: ConnectionsView,
  logs: LogsPage,
  diagnostics: DiagnosticsPage,
  stats: TrafficStatsView,
  profiles: ProfilesPage,
  settings: SettingsPage,
};
