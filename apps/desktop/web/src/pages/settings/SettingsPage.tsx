// The settings page: engine and core installation, listen port, LAN access, bypass list and DNS
// ("network"); appearance and system behaviour ("general"); logs, maintenance and updates ("app").
// Every control sends its change at once; a failed change reloads so the stored values show again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, listenerCleanup, type Engine } from '../../api/client';
import { noticeRef, noticeText, textRef, useTranslate } from '../../i18n/i18n';
import { errorText, notifier } from '../../notifications/notifier';
import { currentSnapshot, watchSnapshot } from '../../notifications/store';
import { engineDisplayName, offlineCoreHint } from '../../shell/engineLabel';
import type { SettingsSection } from '../../shell/navigation';
import { Button, Select, SettingRow, Spinner, Switch } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import type { PageProps } from '../types';
import { DnsDialog } from './DnsDialog';
import { dnsSummary, type DnsSettings, type DnsSummary } from './dnsModel';
import {
  asUpdateState,
  ENGINE_CHOICES,
  parseBypassEntries,
  parsePort,
  RETENTION_DAYS,
  sameEntries,
  sectionFailed,
  sectionReady,
  settingTitleKey,
  updateHint,
  validateBypass,
  type LoadItem,
  type UpdateState,
} from './settingsModel';

interface EngineConfig {
  engine: Engine;
  mixed_port: number;
  allow_lan: boolean;
  proxy_bypass: string[];
  core_installed?: boolean;
  core_folders?: string[];
}
interface BinaryInfo {
  path: string;
  source: 'data' | 'builtin' | 'missing';
  version: string;
}
interface UiSettings {
  theme: 'system' | 'light' | 'dark';
  lang: string;
  lightweight_close: boolean;
  deep_link_import_confirm: boolean;
}
type Preflight = { state: 'idle' | 'checking' | 'ok' } | { state: 'error'; message: string };
interface LanAddress {
  interface: string;
  address: string;
}

const CORE_DOWNLOAD = 'core-download';

// An answer that is not a record counts as a failed read, so the page keeps its last values.
function asRecord<T>(value: unknown): T {
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('unexpected answer');
  return value as T;
}

function coreDownloadNotice() {
  const notice = currentSnapshot().history.find((n) => n.operationId === CORE_DOWNLOAD || n.source === CORE_DOWNLOAD);
  return notice && notice.kind === 'progress' && notice.resolvedAt === null ? notice : undefined;
}

export function SettingsPage(props: PageProps) {
  const t = useTranslate();
  const section: SettingsSection = props.settingsSection;
  const caps = props.capabilities;
  const mounted = useRef(true);
  const loadToken = useRef(0);
  const itemTokens = useRef(new Map<string, number>());

  const [engineCfg, setEngineCfg] = useState<EngineConfig | null>(null);
  const [chosen, setChosen] = useState<Engine>('mihomo');
  const chosenTouched = useRef(false);
  const chosenRef = useRef<Engine>('mihomo');
  chosenRef.current = chosen;
  const [binary, setBinary] = useState<BinaryInfo | null>(null);
  const [actualBinary, setActualBinary] = useState<BinaryInfo | null>(null);
  const [ui, setUi] = useState<UiSettings>({ theme: 'system', lang: 'zh', lightweight_close: false, deep_link_import_confirm: true });
  const [autostart, setAutostart] = useState(false);
  const [activity, setActivity] = useState(false);
  const [tun, setTun] = useState<{ enabled: boolean; ready: boolean }>({ enabled: false, ready: false });
  const tunEvent = useRef<boolean | null>(null);
  const [logs, setLogs] = useState({ save_enabled: true, retention_days: 7 });
  const [updates, setUpdates] = useState({ auto_check: true, auto_download: false });
  const [updateState, setUpdateState] = useState<UpdateState | null>(null);
  const [checkedNothing, setCheckedNothing] = useState(false);
  const [checking, setChecking] = useState(false);
  const [dns, setDns] = useState<DnsSummary>({ mode: 'inherit', count: 0 });
  const [loaded, setLoaded] = useState<Set<string>>(new Set());
  const [failed, setFailed] = useState<Set<string>>(new Set());
  const [running, setRunning] = useState<Set<string>>(new Set());
  const runningKeys = useRef(new Set<string>());
  const [portEditing, setPortEditing] = useState(false);
  const [portText, setPortText] = useState('');
  const portTyped = useRef(false);
  const [portInvalid, setPortInvalid] = useState(false);
  const [portApplying, setPortApplying] = useState(false);
  const editButton = useRef<HTMLButtonElement>(null);
  const [preflight, setPreflight] = useState<Preflight>({ state: 'idle' });
  const [install, setInstall] = useState<'none' | 'downloading' | 'activating'>('none');
  const installing = useRef(false);
  const [downloadNotice, setDownloadNotice] = useState(coreDownloadNotice());
  const [bypassOpen, setBypassOpen] = useState(false);
  const [dnsOpen, setDnsOpen] = useState(false);
  const [lanList, setLanList] = useState<{ state: 'loading' | 'ok' | 'failed'; items: LanAddress[] }>({ state: 'loading', items: [] });
  const [copied, setCopied] = useState<string | null>(null);

  const mark = (item: LoadItem, ok: boolean) => {
    setLoaded((s) => new Set(s).add(item));
    setFailed((s) => {
      const next = new Set(s);
      if (ok) next.delete(item);
      else next.add(item);
      return next;
    });
  };

  // Each item's answer is applied only when it belongs to the newest load and the newest read of it.
  async function read<T>(item: LoadItem, token: number, call: () => Promise<T>, apply: (value: T) => void): Promise<boolean> {
    const mine = (itemTokens.current.get(item) ?? 0) + 1;
    itemTokens.current.set(item, mine);
    try {
      const value = await call();
      if (!mounted.current || token !== loadToken.current || itemTokens.current.get(item) !== mine) return true;
      apply(value);
      mark(item, true);
      return true;
    } catch {
      if (!mounted.current || token !== loadToken.current || itemTokens.current.get(item) !== mine) return true;
      mark(item, false);
      return false;
    }
  }

  async function load(): Promise<void> {
    const token = ++loadToken.current;
    let active: Engine = 'mihomo';
    const results = await Promise.all([
      read('engine', token, () => api.getEngineConfig().then(asRecord<EngineConfig>), (cfg) => {
        setEngineCfg(cfg);
        active = cfg.engine;
        if (!portTyped.current) setPortText(String(cfg.mixed_port));
        if (!chosenTouched.current) setChosen(cfg.engine);
      }),
      read('ui', token, () => api.getUiSettings().then(asRecord<UiSettings>), (value) => setUi(value)),
      read('activity', token, () => api.getActivityReporting(), (value) => setActivity(value === true)),
      read('autostart', token, () => api.autostartStatus(), (value) => setAutostart(value === true)),
      read('tun', token, () => api.tunStatus().then(asRecord<{ enabled: boolean; ready: boolean }>), (value) =>
        setTun({ enabled: tunEvent.current ?? value.enabled === true, ready: value.ready === true }),
      ),
      read('logs', token, () => api.logsSettings().then(asRecord<typeof logs>), (value) => setLogs(value)),
      read('updates', token, () => api.updateSettingsGet().then(asRecord<typeof updates>), (value) => setUpdates(value)),
    ]);
    if (!mounted.current || token !== loadToken.current) return;
    const engineOk = results[0];
    const target = chosenTouched.current ? chosenRef.current : active;
    const same = !engineOk || active === target;
    const binaries = [
      read('binary', token, () => api.coreBinaryInfoFor(target).then(asRecord<BinaryInfo>), (info) => {
        setBinary(info);
        if (same) setActualBinary(info);
      }),
    ];
    if (!same) {
      binaries.push(read('actual-binary', token, () => api.coreBinaryInfoFor(active).then(asRecord<BinaryInfo>), setActualBinary));
    }
    const binaryResults = await Promise.all(binaries);
    if (!mounted.current || token !== loadToken.current) return;
    if ([...results, ...binaryResults].some((ok) => !ok)) {
      void notifier.error(textRef('settings.readFailed'), 'settings-read', textRef('settings.readFailed'));
    } else {
      void notifier.resolve('settings-read');
    }
    api.updateStateGet().then(
      (value) => mounted.current && token === loadToken.current && setUpdateState(asUpdateState(value)),
      (error) => void notifier.error(error, 'update-state-read'),
    );
    api
      .getDnsSettings()
      .then(asRecord<DnsSettings>)
      .then(
        (value) => mounted.current && token === loadToken.current && setDns(dnsSummary(value)),
        () => undefined,
      );
  }
  const loadRef = useRef(load);
  loadRef.current = load;

  useEffect(() => {
    mounted.current = true;
    void loadRef.current();
    const cleanups = [
      listenerCleanup(
        api.onTunStatus((value) => {
          tunEvent.current = value === true;
          setTun((current) => ({ ...current, enabled: value === true }));
        }),
      ),
      listenerCleanup(api.onUpdateState((value) => setUpdateState(asUpdateState(value)))),
    ];
    let wasDownloading = coreDownloadNotice() !== undefined;
    const stopWatch = watchSnapshot(() => {
      const notice = coreDownloadNotice();
      setDownloadNotice(notice);
      if (wasDownloading && !notice && !installing.current) void loadRef.current();
      wasDownloading = notice !== undefined;
    });
    return () => {
      mounted.current = false;
      loadToken.current += 1;
      itemTokens.current.clear();
      stopWatch();
      cleanups.forEach((cleanup) => cleanup());
    };
  }, []);

  const ready = sectionReady(section, loaded, failed);
  const readFailed = sectionFailed(section, failed);
  const busy = running.size > 0;

  // The setting change every control goes through.
  async function change(key: string, action: () => Promise<unknown>, onSuccess?: () => void): Promise<boolean> {
    if (runningKeys.current.has(key)) return false;
    runningKeys.current.add(key);
    setRunning(new Set(runningKeys.current));
    const result = await notifier.run(`setting-${key}`, textRef(settingTitleKey(key)), action, undefined, {
      feedback: 'error-only',
      titleKey: settingTitleKey(key),
    });
    runningKeys.current.delete(key);
    if (!mounted.current) return result.ok;
    setRunning(new Set(runningKeys.current));
    if (result.ok) onSuccess?.();
    else void loadRef.current();
    return result.ok;
  }

  // --- engine ----------------------------------------------------------------------------------
  const activeEngine = engineCfg?.engine ?? null;
  const binaryMissing = binary?.source === 'missing';
  const downloading = install !== 'none' || downloadNotice !== undefined;

  function chooseEngine(value: string) {
    const engine = value as Engine;
    chosenTouched.current = true;
    setChosen(engine);
    setPreflight({ state: 'idle' });
    api.coreBinaryInfoFor(engine).then(asRecord<BinaryInfo>).then(
      (info) => mounted.current && chosenRef.current === engine && setBinary(info),
      (error) => void notifier.error(error, 'engine-info'),
    );
  }

  const preflightRun = useRef(0);
  function runPreflight() {
    const mine = ++preflightRun.current;
    const engine = chosen;
    setPreflight({ state: 'checking' });
    api.enginePreflight(engine).then(
      () => mounted.current && mine === preflightRun.current && setPreflight({ state: 'ok' }),
      (error) =>
        mounted.current && mine === preflightRun.current && setPreflight({ state: 'error', message: errorText(error) }),
    );
  }
  const wantsPreflight =
    section === 'network' && ready && binary !== null && !binaryMissing && activeEngine !== null && chosen !== activeEngine;
  useEffect(() => {
    if (wantsPreflight) runPreflight();
  }, [wantsPreflight, chosen, binary?.path]);

  async function activateEngine() {
    const engine = chosen;
    const ok = await change('engine', () => api.setEngine(engine));
    if (ok && mounted.current) {
      chosenTouched.current = false;
      await loadRef.current();
    }
  }

  async function installCore() {
    if (installing.current || downloading) return;
    installing.current = true;
    const engine = chosen;
    setInstall('downloading');
    try {
      const info = (await api.coreInstall(engine)) as BinaryInfo;
      if (!mounted.current) return;
      setBinary(info);
      setInstall('activating');
      if (await change('engine', () => api.setEngine(engine))) chosenTouched.current = false;
      await loadRef.current();
    } catch (error) {
      void notifier.error(error, CORE_DOWNLOAD, noticeRef('core.installFailed'));
    } finally {
      installing.current = false;
      if (mounted.current) {
        setInstall('none');
        await loadRef.current();
      }
    }
  }

  const downloadLabel =
    install === 'activating'
      ? t('settings.activatingCore')
      : downloading
        ? noticeText(downloadNotice?.description ? `stage.${downloadNotice.description}` : 'stage.preparing')
        : t('settings.downloadCore');

  // --- port ------------------------------------------------------------------------------------
  const port = engineCfg?.mixed_port ?? null;
  async function applyPort() {
    const value = parsePort(portText);
    if (value === null) {
      setPortInvalid(true);
      void notifier.error(textRef('settings.invalidPort'), 'setting-port', textRef('settings.port'));
      return;
    }
    setPortInvalid(false);
    if (value === port) {
      setPortEditing(false);
      portTyped.current = false;
      return;
    }
    setPortApplying(true);
    const ok = await change('port', () => api.setMixedPort(value), () => {
      setEngineCfg((cfg) => (cfg ? { ...cfg, mixed_port: value } : cfg));
      setPortEditing(false);
      portTyped.current = false;
      requestAnimationFrame(() => editButton.current?.focus());
    });
    if (mounted.current) setPortApplying(false);
    void ok;
  }
  function discardPort() {
    setPortText(port === null ? '' : String(port));
    portTyped.current = false;
    setPortInvalid(false);
    setPortEditing(false);
    requestAnimationFrame(() => editButton.current?.focus());
  }

  // --- LAN addresses ---------------------------------------------------------------------------
  const lanShown = section === 'network' && engineCfg?.allow_lan === true && port !== null;
  // A TUN core runs for this device alone (the service writes allow-lan off into it): its
  // addresses are no way in for another device, so the panel says so instead of listing them.
  const lanOffUnderTun = lanShown && tun.enabled;
  const lanListed = lanShown && !lanOffUnderTun;
  const lanReads = useRef(0);
  async function readLan() {
    const mine = ++lanReads.current;
    setLanList((current) => ({ ...current, state: 'loading' }));
    try {
      const items = (await api.lanAddresses()) as LanAddress[];
      if (mounted.current && mine === lanReads.current) setLanList({ state: 'ok', items: Array.isArray(items) ? items : [] });
    } catch (error) {
      if (!mounted.current || mine !== lanReads.current) return;
      setLanList({ state: 'failed', items: [] });
      void notifier.error(error, 'lan-addresses', textRef('settings.lanReadFailed'));
    }
  }
  useEffect(() => {
    if (!lanListed) return;
    void readLan();
    const onFocus = () => void readLan();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [lanListed]);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>();
  async function copyAddress(text: string) {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(text);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => mounted.current && setCopied(null), 1500);
    } catch (error) {
      void notifier.error(error, 'lan-copy');
    }
  }

  // --- updates ---------------------------------------------------------------------------------
  async function checkNow() {
    if (checking) return;
    setChecking(true);
    try {
      const version = await api.updateCheckNow();
      const state = asUpdateState(await api.updateStateGet());
      if (!mounted.current) return;
      const next = state ?? (typeof version === 'string' && version ? { version, notes: null, downloaded: false, progress: null } : null);
      setUpdateState(next);
      setCheckedNothing(next === null);
      void notifier.resolve('update-check');
    } catch (error) {
      const text = errorText(error);
      void notifier.error(
        text === 'UPDATE_CHECK_TIMEOUT' ? textRef('settings.updateTimeout') : text,
        'update-check',
        textRef('settings.updateFailed'),
      );
    } finally {
      if (mounted.current) setChecking(false);
    }
  }

  // --- focus target ----------------------------------------------------------------------------
  const focused = useRef<string | null>(null);
  const request = props.pendingRequest;
  useEffect(() => {
    const control = request?.control;
    if (!ready || !control || focused.current === control) return;
    focused.current = control;
    const fallback: Record<string, string> = { 'mixed-port': 'kv-port-setting', 'kv-core-download': 'kv-engine-setting' };
    const element = document.getElementById(control) ?? document.getElementById(fallback[control] ?? '');
    if (!element) return;
    element.scrollIntoView?.({ block: 'center' });
    const focusable = element.matches('button, input, select, textarea, a')
      ? element
      : element.querySelector<HTMLElement>('button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href]');
    (focusable ?? element).focus?.();
  }, [ready, request]);

  const hint = updateHint(updateState, checkedNothing);
  const updatesShown = caps?.app_update !== false;
  const bypassEntries = engineCfg?.proxy_bypass ?? [];

  return (
    <section class="kv-settings" aria-busy={!ready || undefined}>
      {!ready && (
        <div class="kv-settings__status" role="status">
          {readFailed ? (
            <>
              <span>{t('settings.readFailed')}</span>
              <Button size="small" onClick={() => void load()}>
                {t('home.retryState')}
              </Button>
            </>
          ) : (
            <>
              <Spinner />
              <span>{t('home.statePendingHint')}</span>
            </>
          )}
        </div>
      )}
      <fieldset class="kv-settings__fields" disabled={!ready || busy}>
        {section === 'network' && (
          <>
            <h2 class="kv-settings__group">{t('settings.coreSection')}</h2>
            <div class="kv-card kv-settings__card">
              <SettingRow id="kv-engine-setting" label={t('settings.engine')} hint={t('settings.engineHint')}>
                <Select
                  label={t('settings.engine')}
                  value={chosen}
                  options={ENGINE_CHOICES}
                  disabled={downloading}
                  onChange={chooseEngine}
                />
              </SettingRow>
              {binaryMissing || downloading ? (
                <SettingRow
                  id="kv-core-download"
                  label={
                    install === 'downloading' || downloadNotice
                      ? noticeText('core.install')
                      : t('settings.coreMissingEngine', { engine: engineDisplayName(chosen) })
                  }
                  hint={downloading ? undefined : offlineCoreHint(chosen, engineCfg?.core_folders)}
                >
                  <Button variant="primary" loading={downloading} onClick={() => void installCore()}>
                    {downloadLabel}
                  </Button>
                </SettingRow>
              ) : activeEngine !== null && chosen !== activeEngine ? (
                preflight.state === 'error' ? (
                  <SettingRow label={t('settings.engineIncompatible', { engine: engineDisplayName(chosen) })} hint={preflight.message}>
                    <span class="kv-settings__value">{t('settings.engineUnavailable')}</span>
                  </SettingRow>
                ) : preflight.state === 'ok' ? (
                  <SettingRow label={t('settings.engineApply', { engine: engineDisplayName(chosen) })} hint={t('layout.engineImpact')}>
                    <Button variant="primary" onClick={() => void activateEngine()}>
                      {t('settings.activateEngine')}
                    </Button>
                  </SettingRow>
                ) : (
                  <SettingRow label={t('settings.engineChecking')}>
                    <span class="kv-settings__value">…</span>
                  </SettingRow>
                )
              ) : null}
              <SettingRow label={t('settings.version')} hint={activeEngine ? engineDisplayName(activeEngine) : undefined}>
                <span class="kv-settings__value">
                  {actualBinary === null
                    ? '…'
                    : actualBinary.source === 'missing' || !actualBinary.version
                      ? t('settings.notInstalled')
                      : actualBinary.version}
                </span>
              </SettingRow>
            </div>

            <h2 class="kv-settings__group">{t('layout.connectionSettings')}</h2>
            <div class="kv-card kv-settings__card">
              <SettingRow id="kv-port-setting" label={t('settings.port')} hint={t('settings.portHint')}>
                {portEditing ? (
                  <div class="kv-settings__port">
                    <input
                      id="mixed-port"
                      class={portInvalid ? 'kv-input is-invalid' : 'kv-input'}
                      inputMode="numeric"
                      aria-label={t('settings.port')}
                      aria-invalid={portInvalid || undefined}
                      value={portText}
                      onInput={(event) => {
                        portTyped.current = true;
                        setPortInvalid(false);
                        setPortText((event.currentTarget as HTMLInputElement).value);
                      }}
                      onKeyDown={(event) => {
                        if (event.key === 'Enter') void applyPort();
                        if (event.key === 'Escape') {
                          event.stopPropagation();
                          discardPort();
                        }
                      }}
                    />
                    <Button
                      variant="primary"
                      size="small"
                      disabled={portApplying || port === null || portText === String(port)}
                      onClick={() => void applyPort()}
                    >
                      {t('settings.applyPort')}
                    </Button>
                    <Button size="small" onClick={discardPort}>
                      {t('settings.cancelPort')}
                    </Button>
                    <span class="kv-hint kv-settings__note" role="status">
                      {portInvalid ? t('settings.invalidPort') : portApplying ? t('settings.portApplying') : t('settings.portApplyHint')}
                    </span>
                  </div>
                ) : (
                  <div class="kv-settings__port">
                    <span class="kv-settings__value">{port ?? '—'}</span>
                    <Button size="small" buttonRef={editButton} onClick={() => setPortEditing(true)}>
                      {t('settings.editPort')}
                    </Button>
                  </div>
                )}
              </SettingRow>
              <SettingRow label={t('settings.lan')} hint={t('settings.lanHint')}>
                <Switch
                  checked={engineCfg?.allow_lan === true}
                  onChange={(enabled) =>
                    void change('lan', () => api.setAllowLan(enabled), () => void loadRef.current())
                  }
                />
              </SettingRow>
              {lanOffUnderTun && (
                <div class="kv-settings__lan" aria-label={t('settings.lanAccess')} role="group">
                  <p class="kv-hint" role="status">
                    {t('settings.lanOffUnderTun')}
                  </p>
                </div>
              )}
              {lanListed && (
                <div class="kv-settings__lan" aria-label={t('settings.lanAccess')} role="group">
                  <div class="kv-settings__lan-head">
                    <strong>{t('settings.lanAccess')}</strong>
                    <span class="kv-hint">{t('settings.lanSetup')}</span>
                  </div>
                  <div class="kv-settings__lan-head">
                    <span class="kv-field-label">{t('settings.lanAddresses')}</span>
                    <Button size="small" onClick={() => void readLan()}>
                      {t('settings.lanRefresh')}
                    </Button>
                  </div>
                  {lanList.items.map((item) => {
                    const text = `${item.address}:${port}`;
                    return (
                      <div class="kv-settings__lan-line" key={text}>
                        <code>{text}</code>
                        <span class="kv-hint">{item.interface}</span>
                        <Button size="small" onClick={() => void copyAddress(text)}>
                          {copied === text ? t('workflow.copied') : t('settings.lanCopyAddress', { address: text })}
                        </Button>
                      </div>
                    );
                  })}
                  <p class="kv-hint">
                    {lanList.state === 'failed'
                      ? t('settings.lanReadFailed')
                      : lanList.state === 'loading'
                        ? t('settings.lanLoading')
                        : lanList.items.length > 0
                          ? t('settings.lanBlocked')
                          : t('settings.lanEmpty')}
                  </p>
                </div>
              )}
              {caps?.system_proxy !== false && (
                <SettingRow
                  id="kv-proxy-bypass"
                  label={t('settings.bypass.title')}
                  hint={
                    bypassEntries.length > 0
                      ? t('settings.bypass.summary', { n: bypassEntries.length })
                      : t('settings.bypass.hint')
                  }
                >
                  <Button size="small" onClick={() => setBypassOpen(true)}>
                    {t('settings.configure')}
                  </Button>
                </SettingRow>
              )}
              <SettingRow
                id="kv-dns-setting"
                label={t('dns.mode')}
                hint={dns.mode === 'custom' ? t('dns.summaryCustom', { n: dns.count }) : t('dns.summaryInherit')}
              >
                <Button size="small" onClick={() => setDnsOpen(true)}>
                  {t('settings.configure')}
                </Button>
              </SettingRow>
            </div>
          </>
        )}

        {section === 'general' && (
          <>
            <h2 class="kv-settings__group">{t('settings.appearance')}</h2>
            <div class="kv-card kv-settings__card">
              <SettingRow label={t('settings.theme')}>
                <Select
                  label={t('settings.theme')}
                  value={ui.theme}
                  options={(['system', 'light', 'dark'] as const).map((value) => ({ value, label: t(`theme.${value}`) }))}
                  onChange={(value) => {
                    const theme = value as UiSettings['theme'];
                    void change('theme', () => api.setTheme(theme), () => setUi((s) => ({ ...s, theme })));
                  }}
                />
              </SettingRow>
              <SettingRow label={t('settings.lang')}>
                <Select
                  label={t('settings.lang')}
                  value={ui.lang === 'en' ? 'en' : 'zh'}
                  options={[
                    { value: 'zh', label: '简体中文' },
                    { value: 'en', label: 'English' },
                  ]}
                  onChange={(lang) => void change('lang', () => api.setLang(lang), () => setUi((s) => ({ ...s, lang })))}
                />
              </SettingRow>
            </div>
            <h2 class="kv-settings__group">{t('settings.systemSection')}</h2>
            <div class="kv-card kv-settings__card">
              <SettingRow label={t('settings.lightweight')} hint={t('settings.lightweightHint')}>
                <Switch
                  checked={ui.lightweight_close}
                  onChange={(enabled) =>
                    void change('lightweight', () => api.setLightweightClose(enabled), () =>
                      setUi((s) => ({ ...s, lightweight_close: enabled })),
                    )
                  }
                />
              </SettingRow>
              <SettingRow label={t('settings.deepLinkConfirm')} hint={t('settings.deepLinkConfirmHint')}>
                <Switch
                  checked={ui.deep_link_import_confirm}
                  onChange={(enabled) =>
                    void change('deepLinkConfirm', () => api.setDeepLinkImportConfirm(enabled), () =>
                      setUi((s) => ({ ...s, deep_link_import_confirm: enabled })),
                    )
                  }
                />
              </SettingRow>
              <SettingRow label={t('settings.autostart')} hint={t('settings.autostartHint')}>
                <Switch
                  checked={autostart}
                  onChange={(enabled) => void change('autostart', () => api.autostartSet(enabled), () => setAutostart(enabled))}
                />
              </SettingRow>
              <SettingRow label={t('settings.activityReporting')} hint={t('settings.activityReportingHint')}>
                <Switch
                  checked={activity}
                  onChange={(enabled) =>
                    void change('activityReporting', () => api.setActivityReporting(enabled), () => setActivity(enabled))
                  }
                />
              </SettingRow>
            </div>
          </>
        )}

        {section === 'app' && (
          <>
            <h2 class="kv-settings__group">{t('settings.logsSection')}</h2>
            <div class="kv-card kv-settings__card">
              <SettingRow label={t('settings.logsSave')} hint={t('settings.logsSaveHint')}>
                <Switch
                  checked={logs.save_enabled}
                  onChange={(enabled) =>
                    void change('logs', () => api.setLogsSave(enabled), () => setLogs((s) => ({ ...s, save_enabled: enabled })))
                  }
                />
              </SettingRow>
              <SettingRow label={t('settings.logsRetention')} hint={t('settings.logsRetentionHint')}>
                <Select
                  label={t('settings.logsRetention')}
                  value={String(logs.retention_days)}
                  options={RETENTION_DAYS.map((days) => ({ value: String(days), label: `${days} ${t('settings.logsDays')}` }))}
                  onChange={(value) => {
                    const days = Number(value);
                    void change('retention', () => api.setLogsRetention(days), () =>
                      setLogs((s) => ({ ...s, retention_days: days })),
                    );
                  }}
                />
              </SettingRow>
              <SettingRow label={t('settings.logsOpen')} hint={t('settings.logsOpenHint')}>
                <Button size="small" onClick={() => api.openLogsDir().catch((error) => void notifier.error(error, 'open-logs'))}>
                  {t('settings.logsOpenBtn')}
                </Button>
              </SettingRow>
            </div>
            <h2 class="kv-settings__group">{t('layout.maintenance')}</h2>
            <div class="kv-card kv-settings__card">
              <SettingRow label={t('settings.snapshot')} hint={t('settings.snapshotAuto')}>
                {null}
              </SettingRow>
              <SettingRow label={t('feedback.entry')} hint={t('feedback.entryHint')}>
                <Button
                  size="small"
                  onClick={() => api.openFeedbackPage().catch((error) => void notifier.error(error, 'open-feedback'))}
                >
                  {t('feedback.entryBtn')}
                </Button>
              </SettingRow>
              <SettingRow label={t('settings.appVersion')} hint="Korvalen">
                <span class="kv-settings__value">{props.appVersion ? `v${props.appVersion}` : '…'}</span>
              </SettingRow>
              <SettingRow label={t('settings.autoCheck')} hint={t('settings.autoCheckHint')}>
                <Switch
                  checked={updatesShown && updates.auto_check}
                  disabled={!updatesShown}
                  onChange={(enabled) =>
                    void change('auto-check', () => api.setUpdateAutoCheck(enabled), () =>
                      setUpdates((s) => ({ ...s, auto_check: enabled })),
                    )
                  }
                />
              </SettingRow>
              <SettingRow label={t('settings.autoDownload')} hint={t('settings.autoDownloadHint')}>
                <Switch
                  checked={updatesShown && updates.auto_download}
                  disabled={!updatesShown}
                  onChange={(enabled) =>
                    void change('auto-download', () => api.setUpdateAutoDownload(enabled), () =>
                      setUpdates((s) => ({ ...s, auto_download: enabled })),
                    )
                  }
                />
              </SettingRow>
              <SettingRow
                id="kv-update-status"
                label={t('settings.updateNow')}
                hint={
                  hint
                    ? hint.key === 'settings.updateProgress'
                      ? `${t(hint.key)} ${hint.params.percent}%`
                      : t(hint.key, hint.params)
                    : undefined
                }
              >
                <div class="kv-settings__port">
                  {(updateState === null || checking) && (
                    <Button size="small" loading={checking} onClick={() => void checkNow()}>
                      {checking ? t('settings.updateChecking') : t('settings.checkUpdateBtn')}
                    </Button>
                  )}
                  {updateState !== null && !updateState.downloaded && !checking && (
                    <Button
                      size="small"
                      variant="primary"
                      disabled={updateState.progress !== null}
                      onClick={() => api.updateStartDownload().catch((error) => void notifier.error(error, 'update-download'))}
                    >
                      {t('settings.updateDownload')}
                    </Button>
                  )}
                  {updateState?.downloaded && (
                    <Button
                      size="small"
                      variant="primary"
                      onClick={() => void notifier.run('update-install', textRef('settings.updateRestart'), () => api.updateInstall())}
                    >
                      {t('settings.updateRestart')}
                    </Button>
                  )}
                </div>
              </SettingRow>
            </div>
          </>
        )}
      </fieldset>
      {bypassOpen && (
        <BypassDialog
          saved={bypassEntries}
          onClose={() => setBypassOpen(false)}
          onSaved={(entries) => {
            setEngineCfg((cfg) => (cfg ? { ...cfg, proxy_bypass: entries } : cfg));
            void loadRef.current();
          }}
        />
      )}
      {dnsOpen && (
        <DnsDialog
          engine={activeEngine}
          onClose={() => setDnsOpen(false)}
          onSaved={() => {
            void loadRef.current();
            if (wantsPreflight) runPreflight();
          }}
        />
      )}
    </section>
  );
}

function BypassDialog({
  saved,
  onClose,
  onSaved,
}: {
  saved: string[];
  onClose: () => void;
  onSaved: (entries: string[]) => void;
}) {
  const t = useTranslate();
  const [text, setText] = useState(saved.join('\n'));
  const [savedList, setSavedList] = useState(saved);
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const parsed = parseBypassEntries(text);
  const changed = !sameEntries(parsed, savedList);
  const edited = useRef(false);
  useEffect(() => {
    setSavedList(saved);
    if (!edited.current) setText(saved.join('\n'));
  }, [saved.join('\n')]);

  async function save(entries: string[], cleared: boolean) {
    if (saving) return;
    const found = validateBypass(entries);
    if (found) {
      setProblem(t(found.key, found.params));
      return;
    }
    setProblem(null);
    setSaving(true);
    try {
      const stored = (await api.setProxyBypass(entries)) as string[];
      const list = Array.isArray(stored) ? stored : entries;
      setSavedList(list);
      setText(list.join('\n'));
      edited.current = false;
      void notifier.resolve('proxy-bypass');
      void notifier.success(textRef(cleared ? 'settings.bypass.cleared' : 'settings.bypass.saved'), 'proxy-bypass');
      onSaved(list);
    } catch (error) {
      void notifier.error(error, 'proxy-bypass', textRef('settings.bypass.title'));
    } finally {
      setSaving(false);
    }
  }

  return (
    <Dialog
      title={t('settings.bypass.title')}
      width={520}
      onClose={onClose}
      closeLabel={t('studio.close')}
      footer={
        <>
          <span class="kv-hint">{t('settings.bypass.count', { n: parsed.length })}</span>
          {changed && (
            <Button
              onClick={() => {
                edited.current = false;
                setText(savedList.join('\n'));
                setProblem(null);
              }}
            >
              {t('settings.bypass.reset')}
            </Button>
          )}
          {savedList.length > 0 && (
            <Button disabled={saving} onClick={() => void save([], true)}>
              {t('settings.bypass.clear')}
            </Button>
          )}
          <Button variant="primary" loading={saving} disabled={!changed} onClick={() => void save(parsed, false)}>
            {t('settings.bypass.save')}
          </Button>
        </>
      }
    >
      <textarea
        id="kv-bypass-text"
        class={problem ? 'kv-textarea is-invalid' : 'kv-textarea'}
        rows={3}
        spellcheck={false}
        aria-label={t('settings.bypass.title')}
        placeholder={t('settings.bypass.placeholder')}
        value={text}
        onInput={(event) => {
          edited.current = true;
          setProblem(null);
          setText((event.currentTarget as HTMLTextAreaElement).value);
        }}
      />
      {problem && (
        <p class="kv-dns__error" role="alert">
          {problem}
        </p>
      )}
    </Dialog>
  );
}
