// Command and event client: every view reaches the backend through `api` (one method per UI
// command, one subscription per backend event) or through the two primitives below.
import { bridge, BRIDGE_MISSING, type KorvalenBridge } from './bridge';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// An event as the page's listeners see it.
export interface EventRecord<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;
type Handler = (record: EventRecord) => void;

function parseJsonText(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Texts that hold JSON are parsed; anything else, including a text that is not JSON, is kept.
export function parseMaybeJson(value: unknown): unknown {
  return typeof value === 'string' ? parseJsonText(value) : value;
}

// A rejection of the bridge carries the JSON text of the error value, as an Error's message or
// as a bare text.
function errorValue(reason: unknown): unknown {
  if (reason instanceof Error) return parseJsonText(reason.message);
  if (typeof reason === 'string') return parseJsonText(reason);
  return reason;
}

export async function invoke<T = unknown>(command: string, args: object = {}): Promise<T> {
  const door = bridge();
  if (!door) throw BRIDGE_MISSING;
  let reply: string;
  try {
    reply = await door.invoke(command, JSON.stringify(args));
  } catch (reason) {
    throw errorValue(reason);
  }
  if (reply === undefined || reply === null || reply === '') return null as T;
  return parseJsonText(reply) as T;
}

// Local listener registry over the bridge's single event sink.
const listeners = new Map<string, Map<number, Handler>>();
let nextListenerId = 1;
let sinkOwner: KorvalenBridge | undefined;

function deliver(event: string, payloadJson: string): void {
  const handlers = listeners.get(event);
  if (!handlers || handlers.size === 0) return;
  const payload = typeof payloadJson === 'string' ? parseJsonText(payloadJson) : payloadJson;
  for (const [id, handler] of [...handlers]) {
    try {
      handler({ event, id, payload });
    } catch (error) {
      console.error(`event handler for ${event} failed`, error);
    }
  }
}

export function listen<T = unknown>(
  event: string,
  handler: (record: EventRecord<T>) => void,
): Promise<Unlisten> {
  const door = bridge();
  if (!door) return Promise.reject(BRIDGE_MISSING);
  try {
    if (sinkOwner !== door) {
      door.subscribe(deliver);
      sinkOwner = door;
    }
  } catch (error) {
    return Promise.reject(error);
  }
  const id = nextListenerId++;
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  handlers.set(id, handler as Handler);
  const unlisten = () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(id);
    if (current.size === 0) listeners.delete(event);
  };
  return Promise.resolve(unlisten);
}

export function unlistenLater(registration: Promise<Unlisten>): void {
  registration.then(
    (unlisten) => {
      try {
        unlisten();
      } catch {
        // Forgetting a listener that is already gone is not an error.
      }
    },
    () => undefined,
  );
}

// Views register in their set-up and call the returned cleanup when they unmount.
export function listenerCleanup(registration: Promise<Unlisten>): () => void {
  registration.catch(() => undefined);
  return () => unlistenLater(registration);
}

// Error of core_start: the backend answers {kind, message, port}.
export class CoreStartError extends Error {
  readonly kind?: string;
  readonly port?: number;
  [field: string]: unknown;
  constructor(fields: Record<string, unknown>) {
    super(String(fields.message));
    Object.assign(this, fields);
    this.message = String(fields.message);
  }
}

type Receive = 'payload' | 'parsed' | 'record';

function subscription<T>(event: string, receive: Receive) {
  return (handler: (value: T) => void): Promise<Unlisten> =>
    listen(event, (record) => {
      if (receive === 'record') handler(record as T);
      else if (receive === 'parsed') handler(parseMaybeJson(record.payload) as T);
      else handler(record.payload as T);
    });
}

const call =
  <T = unknown>(command: string) =>
  (): Promise<T> =>
    invoke<T>(command, {});

export const ROUTING_MODES = ['direct', 'rule', 'global'] as const;
export type RoutingMode = (typeof ROUTING_MODES)[number];
export type Engine = 'mihomo' | 'singbox';

// get_engine_config names the engine by its display label ("sing-box"); everywhere else, and in
// every command that takes an engine, it is its stored name ("singbox").
function withStoredEngineName(reply: unknown): unknown {
  if (reply !== null && typeof reply === 'object' && (reply as { engine?: unknown }).engine === 'sing-box') {
    return { ...(reply as Record<string, unknown>), engine: 'singbox' };
  }
  return reply;
}

export const api = {
  // Profiles and sources
  listProfiles: call('list_profiles'),
  activeProfileId: call<string | null>('active_profile_id'),
  profileStatuses: call('profile_statuses'),
  importProfileUrl: (url: string, name?: string | null) =>
    invoke('import_profile_url', { url, name: name ?? null }),
  importProfileContent: (name: string, content: string) =>
    invoke('import_profile_content', { name, content }),
  importProfileFile: (path: string) => invoke('import_profile_file', { path }),
  // A file the page read: `bytes` is its content in Base64, byte for byte.
  importProfileFileBytes: (name: string, file: string, bytes: string) =>
    invoke('import_profile_file', { name, file, bytes }),
  inspectProfileImport: (content: string) => invoke('inspect_profile_import', { content }),
  updateProfile: (id: string) => invoke('update_profile', { id }),
  setProfileInterval: (id: string, intervalMin: number) =>
    invoke('set_profile_interval', { id, intervalMin }),
  renameProfile: (id: string, name: string) => invoke('rename_profile', { id, name }),
  setActiveProfile: (id: string) => invoke('set_active_profile', { id }),
  removeProfile: (id: string) => invoke('remove_profile', { id }),

  // Overrides
  listOverrides: call('list_overrides'),
  createOverride: (name: string, kind: 'script' | 'merge') =>
    invoke('create_override', { name, kind }),
  updateOverride: (id: string, content?: string | null, name?: string | null) =>
    invoke('update_override', { id, content: content ?? null, name: name ?? null }),
  removeOverride: (id: string) => invoke('remove_override', { id }),
  toggleOverrideBinding: (profileId: string, overrideId: string, enabled: boolean) =>
    invoke('toggle_override_binding', { profileId, overrideId, enabled }),
  setOverrideEnabled: (id: string, enabled: boolean) =>
    invoke('set_override_enabled', { id, enabled }),
  validateOverrides: call('validate_overrides'),
  applyOverrides: call('apply_overrides'),

  // Routing rules, rule sets and custom groups
  userRules: call('user_rules_get'),
  setUserRules: (expected: unknown, rules: unknown) => invoke('user_rules_set', { expected, rules }),
  processRules: call('process_rules_get'),
  setProcessRule: (id: string | undefined, process: string, target: string) =>
    invoke('process_rule_set', { id: id ?? '', process, target }),
  removeProcessRule: (id: string) => invoke('process_rule_remove', { id }),
  ruleSets: call('rule_sets_get'),
  saveRuleSet: (draft: unknown) => invoke('rule_set_save', { draft }),
  updateRuleSet: (id: string) => invoke('rule_set_update', { id }),
  changeRuleSet: (id: string, action: 'enable' | 'disable' | 'up' | 'down' | 'remove') =>
    invoke('rule_set_change', { id, action }),
  customGroups: call('custom_groups_get'),
  previewCustomGroup: (draft: unknown, sourceContext: string) =>
    invoke('preview_custom_group', { draft, sourceContext }),
  setCustomGroups: (expected: unknown, groups: unknown, sourceContext: string) =>
    invoke('custom_groups_set', { expected, groups, sourceContext }),

  // Core and engine
  coreStatus: call('core_status'),
  // Where no tray shows Korvalen's icon, the window offers the tray's Quit.
  windowQuitOffered: call<boolean>('window_quit_offered'),
  quitApp: call('quit_app'),
  coreStart: async (): Promise<void> => {
    try {
      await invoke('core_start', {});
    } catch (reason) {
      if (
        reason !== null &&
        typeof reason === 'object' &&
        typeof (reason as { message?: unknown }).message === 'string'
      ) {
        throw new CoreStartError(reason as Record<string, unknown>);
      }
      throw reason;
    }
  },
  coreStop: call('core_stop'),
  coreRestart: call('core_restart'),
  coreMode: call<RoutingMode>('core_mode'),
  setCoreMode: (mode: RoutingMode) => invoke('set_core_mode', { mode }),
  getEngineConfig: (): Promise<unknown> => invoke('get_engine_config', {}).then(withStoredEngineName),
  setEngine: (engine: Engine) => invoke('set_engine', { engine }),
  enginePreflight: (engine: Engine) => invoke('engine_preflight', { engine }),
  coreInstall: (engine: Engine) => invoke('core_install', { engine }),
  coreBinaryInfoFor: (engine: Engine | string) => invoke('core_binary_info_for', { engine }),
  appVersion: (): Promise<string> => {
    const door = bridge();
    return door ? door.appVersion() : Promise.reject(BRIDGE_MISSING);
  },

  // System proxy, TUN and network
  sysproxyStatus: call('sysproxy_status'),
  sysproxyToggle: call('sysproxy_toggle'),
  setProxyBypass: (entries: string[]) => invoke('set_proxy_bypass', { entries }),
  sysproxyFaultEvidence: call('sysproxy_fault_evidence'),
  tunStatus: call('tun_status'),
  setTun: (enable: boolean) => invoke('set_tun', { enable }),
  setMixedPort: (port: number) => invoke('set_mixed_port', { port }),
  setAllowLan: (enabled: boolean) => invoke('set_allow_lan', { enabled }),
  lanAddresses: call('lan_addresses'),
  setLinuxWireguardCoexist: (enabled: boolean) =>
    invoke('set_linux_wireguard_coexist', { enabled }),
  getDnsSettings: call('get_dns_settings'),
  setDnsSettings: (settings: unknown) => invoke('set_dns_settings', { settings }),
  coexistDetect: call('coexist_detect'),
  testSite: (id: 'youtube' | 'x' | 'google' | 'github') => invoke('test_site', { id }),
  currentOutbound: call('current_outbound'),

  // Proxies and delay tests
  proxiesSnapshot: call('proxies_snapshot'),
  selectProxy: (group: string, name: string) => invoke('select_proxy', { group, name }),
  resetProxySelection: (group: string) => invoke('reset_proxy_selection', { group }),
  testGroupDelay: (group: string) => invoke('test_group_delay', { group }),
  proxiesTestSnapshot: call('proxies_test_snapshot'),
  beginNodeDelayTest: (context: unknown, nodeCount: number) =>
    invoke('begin_node_delay_test', { context, nodeCount }),
  testNodeDelayStructured: (taskId: string, node: string) =>
    invoke('test_node_delay_structured', { taskId, node }),
  endNodeDelayTest: (taskId: string) => invoke('end_node_delay_test', { taskId }),

  // Live data, statistics and logs
  subscribeTraffic: (subscriber: string) => invoke('subscribe_traffic', { subscriber }),
  unsubscribeTraffic: (subscriber: string) => invoke('unsubscribe_traffic', { subscriber }),
  trafficHistory: call('traffic_history'),
  subscribeConnections: (subscriber: string, includeProcesses?: boolean) =>
    invoke('subscribe_connections', { subscriber, includeProcesses: includeProcesses ?? false }),
  unsubscribeConnections: (subscriber: string) =>
    invoke('unsubscribe_connections', { subscriber }),
  closeConnection: (id: string) => invoke('close_connection', { id }),
  trafficStats: (days: number) => invoke('traffic_stats', { days }),
  trafficStatsControl: call('traffic_stats_control'),
  setTrafficStatsPaused: (paused: boolean) => invoke('traffic_stats_set_paused', { paused }),
  clearTrafficStats: call('traffic_stats_clear'),
  subscribeLogs: (subscriber: string) => invoke('subscribe_logs', { subscriber }),
  unsubscribeLogs: (subscriber: string) => invoke('unsubscribe_logs', { subscriber }),
  clearLogs: call('clear_logs'),
  logsSettings: call('logs_settings'),
  setLogsSave: (enabled: boolean) => invoke('set_logs_save', { enabled }),
  setLogsRetention: (days: number) => invoke('set_logs_retention', { days }),
  openLogsDir: call('open_logs_dir'),
  redactLogLines: (lines: string[]) => invoke<string>('redact_log_lines', { lines }),
  exportLogLines: (lines: string[]) => invoke<boolean>('export_log_lines', { lines }),

  // Diagnosis
  runDiagnosis: (runId: string) => invoke('run_diagnosis', { runId }),
  openDiagnosisGuide: (url: string) => invoke('open_diagnosis_guide', { url }),
  diagnoseDns: (domain: string, recordType: 'A' | 'AAAA') =>
    invoke('diagnose_dns', { domain, recordType }),
  diagnosisEnableSysproxy: call('diagnosis_enable_sysproxy'),
  diagnosisDisableSysproxy: call('diagnosis_disable_sysproxy'),

  // Snapshots and configuration packages
  configSnapshots: call('config_snapshots'),
  restoreConfigSnapshot: (id: string) => invoke('restore_config_snapshot', { id }),
  exportConfigPackage: call('export_config_package'),
  previewConfigPackage: call('preview_config_package'),
  cancelConfigPackage: (id: string) => invoke('cancel_config_package', { id }),
  importConfigPackage: (id: string) => invoke('import_config_package', { id }),

  // Settings, updates and the rest
  platformCapabilities: call('platform_capabilities'),
  getUiSettings: call('get_ui_settings'),
  setTheme: (theme: 'system' | 'light' | 'dark') => invoke('set_theme', { theme }),
  setLang: (lang: string) => invoke('set_lang', { lang }),
  setDeepLinkImportConfirm: (enabled: boolean) =>
    invoke('set_deep_link_import_confirm', { enabled }),
  setLightweightClose: (enabled: boolean) => invoke('set_lightweight_close', { enabled }),
  getActivityReporting: call<boolean>('get_activity_reporting'),
  setActivityReporting: (enabled: boolean) => invoke('set_activity_reporting', { enabled }),
  autostartStatus: call<boolean>('autostart_status'),
  autostartSet: (enable: boolean) => invoke('autostart_set', { enable }),
  updateStateGet: call('update_state_get'),
  updateSettingsGet: call('update_settings_get'),
  setUpdateAutoCheck: (enabled: boolean) => invoke('set_update_auto_check', { enabled }),
  setUpdateAutoDownload: (enabled: boolean) => invoke('set_update_auto_download', { enabled }),
  updateCheckNow: call<string | null>('update_check_now'),
  updateStartDownload: call('update_start_download'),
  updateInstall: call('update_install'),
  openFeedbackPage: call('open_feedback_page'),

  // Events. Three of them are signals whose handler gets the whole record.
  onCoreStatus: subscription<unknown>('core://status', 'payload'),
  onCoreMode: subscription<unknown>('core://mode', 'payload'),
  onEngineChanged: subscription<unknown>('engine://changed', 'payload'),
  onSysproxyStatus: subscription<unknown>('sysproxy://status', 'payload'),
  onTunStatus: subscription<unknown>('tun://status', 'payload'),
  onFaultEvidenceUpdated: subscription<EventRecord>('sysproxy://fault-updated', 'record'),
  onProfileSwitched: subscription<unknown>('profile://switched', 'parsed'),
  onProfileSwitching: subscription<unknown>('profile://switching', 'parsed'),
  onProfileUpdated: subscription<unknown>('profile://updated', 'payload'),
  onRuleSetsUpdated: subscription<EventRecord>('rulesets://updated', 'record'),
  onProxySelectionChanged: subscription<EventRecord>('proxy://selection-changed', 'record'),
  onDiagnosisProgress: subscription<unknown>('diagnosis://progress', 'parsed'),
  onTraffic: subscription<unknown>('traffic://data', 'parsed'),
  onConnections: subscription<unknown>('connections://data', 'parsed'),
  onLogs: subscription<unknown>('logs://data', 'parsed'),
  onLogsStatus: subscription<unknown>('logs://status', 'parsed'),
  onUpdateState: subscription<unknown>('update://state', 'parsed'),
  onGoto: subscription<unknown>('ui://goto', 'parsed'),
  onTheme: subscription<unknown>('ui://theme', 'payload'),
  onLang: subscription<unknown>('ui://lang', 'payload'),
};

export type Api = typeof api;
