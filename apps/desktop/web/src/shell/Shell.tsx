// The main window: header with navigation and toolbar, workspace tabs, the page, status footer.
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from 'preact/hooks';
import { api, listen, type Unlisten } from '../api/client';
import { initUiLanguage, useTranslate } from '../i18n/i18n';
import { HistoryPanel } from '../notifications/HistoryPanel';
import { notifier, resolveRestartingNotices } from '../notifications/notifier';
import { followNoticeNavigation } from '../notifications/store';
import { PAGES } from '../pages/registry';
import type { ConnectionRevision, PageProps, PlatformCapabilities } from '../pages/types';
import { Icon } from '../ui/Icon';
import { engineLabel } from './engineLabel';
import {
  coreStateLabelKey,
  MONITOR_TABS,
  PRIMARY_ITEMS,
  primaryItemActive,
  PROFILES_TABS,
  SETTINGS_TABS,
  statusDot,
  type CoreStateName,
  type WorkspaceTab,
} from './layout';
import {
  firstPage,
  focusTargetId,
  isMonitorPage,
  isPageId,
  parseNavigationTarget,
  platformClass,
  profilesTabFor,
  type NavigationTarget,
  type PageId,
  type ProfilesTab,
  type SettingsSection,
} from './navigation';
import { ProfileSwitcher } from './ProfileSwitcher';
import { followSwitchEvent } from './profileSwitch';
import { applyTheme, onSystemSchemeChange, storedTheme } from './theme';
import { UpdateEntry } from './UpdateEntry';
import { asUpdaterState, type UpdaterState } from './updateEntry';

const REVISION_EVENTS = [
  'core://status',
  'sysproxy://status',
  'tun://status',
  'profile://switched',
  'proxy://selection-changed',
  'core://mode',
] as const;

interface CoreState {
  state: CoreStateName;
  message?: string | null;
  startFailed?: boolean;
}

function asCoreState(value: unknown): CoreState | null {
  if (!value || typeof value !== 'object') return null;
  const state = (value as { state?: unknown }).state;
  if (state !== 'Stopped' && state !== 'Starting' && state !== 'Running' && state !== 'Crashed') return null;
  const fields = value as { message?: string | null; startFailed?: unknown };
  return { state, message: fields.message ?? null, startFailed: fields.startFailed === true };
}

function ignoreRegistration(registration: Promise<Unlisten>): () => void {
  registration.catch(() => undefined);
  return () => {
    registration.then((unlisten) => unlisten()).catch(() => undefined);
  };
}

export function Shell() {
  const t = useTranslate();
  const initialPage = firstPage(window.location.search);
  const [page, setPage] = useState<PageId>(initialPage);
  const [settingsSection, setSettingsSection] = useState<SettingsSection>(initialPage === 'settings' ? 'app' : 'general');
  const [profilesTab, setProfilesTab] = useState<ProfilesTab>('sources');
  const [pending, setPending] = useState<NavigationTarget | null>(null);
  const [activeName, setActiveName] = useState('');
  const [engine, setEngine] = useState<{ label: string; port: number | null }>({ label: '', port: null });
  const [core, setCore] = useState<CoreState | null>(null);
  const [appVersion, setAppVersion] = useState('');
  const [capabilities, setCapabilities] = useState<PlatformCapabilities | null>(null);
  const [updater, setUpdater] = useState<UpdaterState | null>(null);
  const [quitOffered, setQuitOffered] = useState(false);
  const revision = useRef<ConnectionRevision>({ current: 0 });
  const [, bumpRender] = useReducer((n: number) => n + 1, 0);
  const [listenersReady] = useState(() => {
    const registrations = REVISION_EVENTS.map((event) =>
      listen(event, () => {
        revision.current.current += 1;
        bumpRender(undefined);
      }),
    );
    const all = Promise.all(registrations);
    all.catch(() => {
      revision.current.current += 1;
      bumpRender(undefined);
    });
    return { all, registrations };
  });

  // Quit where no tray offers it: the button and Ctrl+Q run the tray's exit flow.
  const quit = () => {
    api.quitApp().catch((error) => void notifier.error(error, 'quit'));
  };
  useEffect(() => {
    if (!quitOffered) return;
    const onKey = (event: KeyboardEvent) => {
      if (!event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
      if (event.key !== 'q' && event.key !== 'Q') return;
      event.preventDefault();
      quit();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [quitOffered]);

  // Navigation ------------------------------------------------------------------------------

  const showPage = (next: PageId) => {
    setPage(next);
  };

  const followTarget = (target: NavigationTarget) => {
    setPending(target);
    setPage(target.page);
    if (target.page === 'settings') setSettingsSection(target.settingSection ?? 'app');
    if (target.page === 'profiles') setProfilesTab(profilesTabFor(target));
  };

  const chooseNavigation = (next: PageId) => {
    setPending(null);
    showPage(next);
  };

  // Registered with the first render itself: a request made as soon as the navigation is on
  // screen is not lost (the app mounts after the boot skeleton's first frame, not with the load).
  useLayoutEffect(() => {
    const onGoto = (event: Event) => {
      const target = parseNavigationTarget((event as CustomEvent).detail);
      if (target) followTarget(target);
    };
    window.addEventListener('kv:goto', onGoto);
    const stopFollowing = followNoticeNavigation((text) => {
      const target = parseNavigationTarget(text);
      if (target) followTarget(target);
    });
    const stopGoto = ignoreRegistration(
      api.onGoto((payload) => {
        if (!isPageId(payload)) return;
        setPage(payload);
        if (payload === 'settings') setSettingsSection('app');
        if (payload === 'profiles') setProfilesTab('sources');
      }),
    );
    return () => {
      window.removeEventListener('kv:goto', onGoto);
      stopFollowing();
      stopGoto();
    };
  }, []);

  // Focus the control that a navigation request names, once the page is there.
  useEffect(() => {
    if (!pending || pending.page === 'settings') return;
    const id = focusTargetId(pending);
    if (!id) return;
    const frame = requestAnimationFrame(() => {
      let element: HTMLElement | null = document.getElementById(id);
      if (!element && page === 'diagnostics') {
        element = document.querySelector<HTMLElement>('[data-page="diagnostics"] button');
      }
      if (!element) return;
      element.scrollIntoView?.({ block: 'center' });
      element.focus({ preventScroll: true });
    });
    return () => cancelAnimationFrame(frame);
  }, [pending, page, settingsSection]);

  // The overview ends the boot skeleton itself; every other page is ready at once.
  useEffect(() => {
    if (page !== 'home') window.dispatchEvent(new Event('kv:boot-ready'));
  }, [page]);

  // Backend state -----------------------------------------------------------------------------

  useEffect(() => {
    initUiLanguage();
    const cleanups: (() => void)[] = [];

    api.windowQuitOffered().then(
      (offered) => setQuitOffered(offered === true),
      () => undefined,
    );

    api.platformCapabilities().then(
      (value) => setCapabilities(value as PlatformCapabilities),
      (error) => void notifier.error(error, 'platform-capabilities'),
    );

    let coreEventSeen = false;
    const coreRegistration = api.onCoreStatus((payload) => {
      const state = asCoreState(payload);
      if (!state) return;
      coreEventSeen = true;
      setCore(state);
      if (state.state === 'Running') {
        resolveRestartingNotices();
        // A core (re)started after a port change listens on the stored port: the footer shows it.
        void readEngine();
      }
    });
    cleanups.push(ignoreRegistration(coreRegistration));
    coreRegistration
      .catch(() => undefined)
      .then(() => api.coreStatus())
      .then(
        (value) => {
          const state = asCoreState(value);
          if (state && !coreEventSeen) setCore(state);
        },
        () => undefined,
      );

    api.appVersion().then(
      (version) => setAppVersion(String(version)),
      () => undefined,
    );

    const readEngine = async () => {
      try {
        const config = (await api.getEngineConfig()) as { engine?: string; mixed_port?: number } | null;
        const info = (await api.coreBinaryInfoFor(config?.engine ?? 'mihomo')) as { version?: string } | null;
        setEngine({
          label: engineLabel(config?.engine, info?.version),
          port: typeof config?.mixed_port === 'number' ? config.mixed_port : null,
        });
      } catch (error) {
        void notifier.error(error, 'app-settings-read');
      }
    };
    void readEngine();
    cleanups.push(ignoreRegistration(api.onEngineChanged(() => void readEngine())));

    let themeMode = storedTheme();
    const setMode = (mode: unknown) => {
      themeMode = String(mode);
      applyTheme(themeMode);
    };
    api.getUiSettings().then(
      (settings) => setMode((settings as { theme?: unknown } | null)?.theme ?? 'system'),
      (error) => void notifier.error(error, 'app-settings-read'),
    );
    cleanups.push(ignoreRegistration(api.onTheme((payload) => setMode(payload))));
    cleanups.push(
      onSystemSchemeChange(() => {
        if (themeMode === 'system') applyTheme('system');
      }),
    );

    let updateEventSeen = false;
    const updateRegistration = api.onUpdateState((payload) => {
      updateEventSeen = true;
      setUpdater(asUpdaterState(payload));
    });
    cleanups.push(ignoreRegistration(updateRegistration));
    updateRegistration
      .catch(() => undefined)
      .then(() => api.updateStateGet())
      .then(
        (value) => {
          if (!updateEventSeen) setUpdater(asUpdaterState(value));
        },
        () => undefined,
      );

    return () => {
      for (const cleanup of cleanups) cleanup();
      for (const registration of listenersReady.registrations) ignoreRegistration(registration)();
    };
  }, []);

  // Name of the active profile: on mount, on every page change and after a profile switch.
  const nameSequence = useRef(0);
  const readActiveName = () => {
    const sequence = ++nameSequence.current;
    Promise.all([api.listProfiles(), api.activeProfileId()]).then(
      ([list, active]) => {
        if (sequence !== nameSequence.current) return;
        const profiles = Array.isArray(list) ? (list as { id?: unknown; name?: unknown }[]) : [];
        const found = profiles.find((profile) => profile.id === active);
        setActiveName(found && typeof found.name === 'string' ? found.name : '');
      },
      () => undefined,
    );
  };
  useEffect(readActiveName, [page]);
  useEffect(() => {
    const onSwitched = () => readActiveName();
    window.addEventListener('kv:profile-switched', onSwitched);
    const stop = ignoreRegistration(
      api.onProfileSwitched(() => window.dispatchEvent(new Event('kv:profile-switched'))),
    );
    // Switches started anywhere (the tray included) put the pages in their switching state.
    const stopSwitching = ignoreRegistration(api.onProfileSwitching(followSwitchEvent));
    return () => {
      window.removeEventListener('kv:profile-switched', onSwitched);
      stop();
      stopSwitching();
    };
  }, []);

  // Layout ------------------------------------------------------------------------------------

  const pageProps: PageProps = {
    page,
    capabilities,
    revision: revision.current,
    listenersReady: listenersReady.all,
    appVersion,
    settingsSection,
    profilesTab,
    pendingRequest: pending,
    clearPendingRequest: () => setPending(null),
  };
  const PageView = PAGES[page];
  const coreState = core?.state ?? null;
  const showPort = engine.port !== null && coreState === 'Running';

  return (
    <div class={`kv-frame ${platformClass(navigator.userAgent)}`}>
      <header class="kv-header">
        <button type="button" class="kv-wordmark" aria-label="Korvalen" onClick={() => chooseNavigation('home')}>
          <span class="kv-wordmark__glyph" aria-hidden="true" />
          <span class="kv-wordmark__text">Korvalen</span>
        </button>
        <nav class="kv-primary-nav" aria-label={t('studio.navigation')}>
          {PRIMARY_ITEMS.map((item) => {
            const active = primaryItemActive(item, page);
            return (
              <button
                key={item.id}
                type="button"
                class={`kv-primary-nav__item${active ? ' is-active' : ''}`}
                aria-current={active ? 'page' : undefined}
                onClick={() => chooseNavigation(item.page)}
              >
                {t(item.labelKey)}
              </button>
            );
          })}
        </nav>
        <div class="kv-toolbar">
          {capabilities?.app_update && (
            <UpdateEntry
              state={updater}
              onOpen={() => followTarget({ page: 'settings', settingSection: 'app', control: 'kv-update-status' })}
            />
          )}
          <ProfileSwitcher activeName={activeName} />
          <HistoryPanel />
          {quitOffered && (
            <button type="button" class="kv-button kv-quit" title={t('shell.quitHint')} onClick={quit}>
              {t('shell.quit')}
            </button>
          )}
        </div>
      </header>
      <main class="kv-paper" id="main-content">
        {isMonitorPage(page) && (
          <WorkspaceTabs
            label={t('studio.monitor')}
            tabs={MONITOR_TABS}
            active={page}
            onChoose={(id) => {
              setPending(null);
              showPage(id);
            }}
          />
        )}
        {page === 'profiles' && (
          <WorkspaceTabs
            label={t('studio.config')}
            tabs={PROFILES_TABS}
            active={profilesTab}
            onChoose={(id) => {
              setPending(null);
              setProfilesTab(id);
            }}
          />
        )}
        {page === 'settings' && (
          <WorkspaceTabs
            label={t('studio.settings')}
            tabs={SETTINGS_TABS}
            active={settingsSection}
            onChoose={(id) => {
              setPending(null);
              setSettingsSection(id);
            }}
          />
        )}
        <div class="kv-page" data-page={page}>
          <PageView {...pageProps} />
        </div>
      </main>
      <footer class="kv-status">
        <div class="kv-status__left">
          <span class={`kv-status-dot kv-status-dot--${statusDot(coreState)}`} aria-hidden="true" />
          <span>{t(coreStateLabelKey(coreState, core?.startFailed === true))}</span>
          {coreState === 'Starting' && core?.message && <span>{` (${core.message})`}</span>}
          <span>{' · '}</span>
          <span>{engine.label || '—'}</span>
          {showPort && <span>{` · :${engine.port}`}</span>}
        </div>
        <div class="kv-status__right">{appVersion ? `Korvalen v${appVersion}` : 'Korvalen '}</div>
      </footer>
    </div>
  );
}

function WorkspaceTabs<T extends string>({
  label,
  tabs,
  active,
  onChoose,
}: {
  label: string;
  tabs: WorkspaceTab<T>[];
  active: T;
  onChoose: (id: T) => void;
}) {
  const t = useTranslate();
  const barRef = useRef<HTMLDivElement>(null);
  const [offset, setOffset] = useState<number | null>(null);
  const [animated, setAnimated] = useState(false);

  useLayoutEffect(() => {
    const bar = barRef.current;
    if (!bar) return;
    const measure = () => {
      const tab = bar.querySelector<HTMLElement>('[aria-selected="true"]');
      if (tab) setOffset(tab.offsetLeft + (tab.offsetWidth - 36) / 2);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(bar);
    const tab = bar.querySelector<HTMLElement>('[aria-selected="true"]');
    if (tab) observer.observe(tab);
    return () => observer.disconnect();
  }, [active, t]);

  // The indicator takes its first place without moving, and slides from then on.
  useEffect(() => {
    if (offset === null || animated) return;
    const frame = requestAnimationFrame(() => setAnimated(true));
    return () => cancelAnimationFrame(frame);
  }, [offset]);

  return (
    <div ref={barRef} class="kv-tabs" role="tablist" aria-label={label}>
      {tabs.map((tab) => (
        <button
          key={tab.id}
          type="button"
          role="tab"
          aria-selected={tab.id === active}
          class={`kv-tabs__tab${tab.id === active ? ' is-active' : ''}`}
          onClick={() => onChoose(tab.id)}
        >
          <Icon name={tab.icon} size={15} />
          {t(tab.labelKey)}
        </button>
      ))}
      {offset !== null && (
        <span
          class={`kv-tabs__indicator${animated ? '' : ' kv-no-anim'}`}
          aria-hidden="true"
          style={{ transform: `translateX(${offset}px)` }}
        />
      )}
    </div>
  );
}
