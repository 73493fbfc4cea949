// The overview: takeover state and switches, the connection path, live rate and the trend, and
// the controls of the first-connection setup.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, listenerCleanup, type RoutingMode } from '../../api/client';
import { noticeRef, textRef, useTranslate } from '../../i18n/i18n';
import { notifier } from '../../notifications/notifier';
import { noticeForOperation, watchSnapshot } from '../../notifications/store';
import type { Notice } from '../../notifications/types';
import { offlineCoreHint } from '../../shell/engineLabel';
import { requestNavigation } from '../../shell/navigation';
import { Button, HelpButton, Popover, SegmentedControl, Switch } from '../../ui/controls';
import { formatBytes } from '../../ui/format';
import { Icon } from '../../ui/Icon';
import { NodeName } from '../../ui/NodeName';
import { plainNodeName } from '../../ui/nodeName';
import type { PageProps } from '../types';
import { profileSwitchTarget, useProfileSwitch, watchProfileSwitch } from '../../shell/profileSwitch';
import {
  axisLabels,
  chartTop,
  connectionFigures,
  coreStatusKey,
  coreUp,
  curvePath,
  deviceOs,
  engineLabelOf,
  headingKey,
  hintKey,
  initialShell,
  isReady,
  MAX_SAMPLES,
  pathState,
  readProgress,
  setupStep,
  SHELL_LABELS,
  SHELL_STORAGE_KEY,
  SHELLS,
  takeoverOn,
  terminalCommand,
  writeProgress,
  type EngineSettings,
  type OverviewFacts,
  type RateSample,
  type ReadKey,
  type TerminalShell,
} from './overviewModel';

interface Profile {
  id: string;
  name: string;
}
interface Outbound {
  node?: string;
  delay_ms?: number | null;
  chain?: string[];
}
type SetupAction = 'download' | 'start' | 'verify' | null;
interface VerifyResult {
  revision: number;
  profileId: string | null;
  reachable: boolean;
}

const STATE_READ_SOURCE = 'home-state-read';
// After a switch, the core may still be loading the new profile (a big one takes a minute and
// more): its outbound is awaited that long, read again every few seconds meanwhile.
const AWAIT_NEW_PROFILE_MS = 180_000;
const AWAIT_RETRY_MS = 2_000;
const KEYS: ReadKey[] = ['core', 'profiles', 'active', 'proxy', 'tun', 'mode', 'engine', 'outbound'];

function storedShell(): string | null {
  try {
    return window.localStorage.getItem(SHELL_STORAGE_KEY);
  } catch {
    return null;
  }
}

function useCoreDownloadEntry(): Notice | undefined {
  const [entry, setEntry] = useState(() => noticeForOperation('core-download'));
  useEffect(() => watchSnapshot(() => setEntry(noticeForOperation('core-download'))), []);
  return entry;
}

export function OverviewPage(props: PageProps) {
  const t = useTranslate();
  const mounted = useRef(true);
  const versions = useRef(Object.fromEntries(KEYS.map((k) => [k, 0])) as Record<ReadKey, number>);
  const [loaded, setLoaded] = useState<ReadonlySet<ReadKey>>(new Set());
  const [failed, setFailed] = useState<ReadonlySet<ReadKey>>(new Set());
  const [engine, setEngine] = useState<EngineSettings | null>(null);
  const [, setProfiles] = useState<Profile[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [core, setCore] = useState<{ state: string; message?: string | null; startFailed?: boolean }>({
    state: 'Stopped',
  });
  const [sysproxy, setSysproxy] = useState({ enabled: false, port: 0 });
  const [tun, setTun] = useState({ enabled: false, ready: false, core_running: false });
  const [mode, setMode] = useState<RoutingMode>('rule');
  const [busy, setBusyState] = useState(false);
  const [samples, setSamples] = useState<RateSample[]>([]);
  const [lastTraffic, setLastTraffic] = useState(0);
  const [totals, setTotals] = useState<{ up: number | null; down: number | null }>({ up: null, down: null });
  const [connCount, setConnCount] = useState<number | null>(null);
  const [outbound, setOutbound] = useState<Outbound | null>(null);
  const switchingTo = useProfileSwitch();
  // The profile a finished switch went to, while its outbound is still awaited from the core.
  const [awaitingName, setAwaitingName] = useState<string | null>(null);
  const awaiting = useRef<{ name: string; until: number } | null>(null);
  const awaitRetry = useRef<number | undefined>(undefined);
  // The version of the outbound read under way, so that a busy core is not asked twice.
  const outboundPending = useRef(-1);
  const [shell, setShell] = useState<TerminalShell>(() => initialShell(storedShell(), navigator.userAgent));
  const [copied, setCopied] = useState(false);
  const [progress, setProgressState] = useState(readProgress);
  const [setupAction, setSetupAction] = useState<SetupAction>(null);
  const [portConflict, setPortConflict] = useState<number | null>(null);
  const [verify, setVerify] = useState<VerifyResult | null>(null);
  const [listenersGiven, setListenersGiven] = useState(false);
  const [, setTick] = useState(0);
  const handledRequest = useRef<unknown>(null);
  const busyRef = useRef(false);
  const generation = useRef(0);
  const subscriber = useMemo(() => `home:${crypto.randomUUID()}`, []);
  const downloadEntry = useCoreDownloadEntry();

  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };
  const setProgress = (value: 'pending' | 'complete') => {
    writeProgress(value);
    setProgressState(value);
  };

  const facts: OverviewFacts = {
    loaded,
    failed,
    coreState: core.state,
    sysproxy: sysproxy.enabled,
    tun: tun.enabled,
    activeProfileId: activeId,
    activeProfileKnown: loaded.has('active'),
    engine,
    capabilities: props.capabilities,
  };
  const latest = useRef(facts);
  latest.current = facts;

  const markLoaded = (key: ReadKey) => {
    setLoaded((s) => (s.has(key) ? s : new Set([...s, key])));
    setFailed((s) => {
      if (!s.has(key)) return s;
      const next = new Set(s);
      next.delete(key);
      return next;
    });
  };
  const markFailed = (key: ReadKey) => setFailed((s) => (s.has(key) ? s : new Set([...s, key])));
  // An event value or an invalidation: older reads in flight no longer apply.
  const bump = (key: ReadKey) => {
    versions.current[key] += 1;
    markLoaded(key);
  };

  // `expected` says, when the read fails, whether that failure is expected for now (not a
  // failure to show): the read then counts as done.
  async function read<T>(
    key: ReadKey,
    task: () => Promise<T>,
    apply: (value: T) => void,
    expected: () => boolean = () => false,
  ): Promise<boolean> {
    const version = ++versions.current[key];
    try {
      const value = await task();
      if (mounted.current && versions.current[key] === version) {
        apply(value);
        markLoaded(key);
      }
      return true;
    } catch {
      if (versions.current[key] !== version) return true;
      if (expected()) return true;
      if (mounted.current) markFailed(key);
      return false;
    }
  }

  const awaitingNewProfile = () => awaiting.current !== null && Date.now() < awaiting.current.until;
  const stopAwaiting = () => {
    awaiting.current = null;
    window.clearTimeout(awaitRetry.current);
    setAwaitingName(null);
  };

  // The outbound, unless a read of the current version is still under way. While a switched-to
  // profile is awaited, a failed read is the core still loading it: it is read again shortly.
  async function readOutbound(): Promise<boolean> {
    if (outboundPending.current === versions.current.outbound) return true;
    const version = versions.current.outbound + 1;
    outboundPending.current = version;
    const loading = () => {
      if (!mounted.current || !awaitingNewProfile()) return false;
      window.clearTimeout(awaitRetry.current);
      awaitRetry.current = window.setTimeout(() => void stateReadRef.current(), AWAIT_RETRY_MS);
      return true;
    };
    const ok = await read(
      'outbound',
      api.currentOutbound as () => Promise<Outbound>,
      (v) => {
        setOutbound(v ?? null);
        stopAwaiting();
      },
      loading,
    );
    if (outboundPending.current === version) outboundPending.current = -1;
    return ok;
  }


  async function stateRead(): Promise<void> {
    if (!mounted.current) return;
    const failures = new Map<ReadKey, number>();
    const track = async <T,>(key: ReadKey, task: () => Promise<T>, apply: (v: T) => void) => {
      const ok = await read(key, task, apply);
      if (!ok) failures.set(key, versions.current[key]);
    };
    let coreAnswer: string | null = null;
    await track(
      'core',
      async () => {
        const value = (await api.coreStatus()) as { state?: string; message?: string; startFailed?: boolean } | null;
        coreAnswer = value?.state ?? null;
        return value;
      },
      (value) =>
        setCore({ state: value?.state ?? 'Stopped', message: value?.message ?? null, startFailed: value?.startFailed === true }),
    );
    if (coreAnswer !== 'Running') bump('outbound');
    // A core that is neither running nor starting runs no profile to await.
    if (coreAnswer !== 'Running' && coreAnswer !== 'Starting' && awaiting.current) stopAwaiting();
    const reads: Promise<void>[] = [
      track('profiles', api.listProfiles as () => Promise<Profile[]>, (v) => setProfiles(Array.isArray(v) ? v : [])),
      track('active', api.activeProfileId, (v) => setActiveId(typeof v === 'string' ? v : null)),
      track('proxy', api.sysproxyStatus as () => Promise<{ enabled: boolean; port: number }>, (v) =>
        setSysproxy({ enabled: Boolean(v?.enabled), port: Number(v?.port ?? 0) }),
      ),
      track('tun', api.tunStatus as () => Promise<typeof tun>, (v) =>
        setTun({ enabled: Boolean(v?.enabled), ready: Boolean(v?.ready), core_running: Boolean(v?.core_running) }),
      ),
      track('mode', api.coreMode, (v) => setMode(v)),
      track('engine', api.getEngineConfig as () => Promise<EngineSettings>, (v) => setEngine(v ?? null)),
    ];
    // While a switch runs, the core answers for the profile being left, or not at all.
    if (coreAnswer === 'Running' && profileSwitchTarget() === null) {
      reads.push(
        readOutbound().then((ok) => {
          if (!ok) failures.set('outbound', versions.current.outbound);
        }),
      );
    }
    await Promise.allSettled(reads);
    if (!mounted.current) return;
    const stillFailing = [...failures].some(([key, version]) => versions.current[key] === version);
    // While a profile switch reloads the core, reads fail for a while: that is the switch.
    if (stillFailing && profileSwitchTarget() !== null) return;
    if (stillFailing) void notifier.error(textRef('home.stateReadFailed'), STATE_READ_SOURCE);
    else void notifier.resolve(STATE_READ_SOURCE);
  }
  const stateReadRef = useRef(stateRead);
  stateReadRef.current = stateRead;

  function readTun() {
    const version = ++versions.current.tun;
    (api.tunStatus() as Promise<typeof tun>).then(
      (v) => {
        if (!mounted.current || versions.current.tun !== version) return;
        setTun({ enabled: Boolean(v?.enabled), ready: Boolean(v?.ready), core_running: Boolean(v?.core_running) });
        markLoaded('tun');
      },
      (error) => {
        if (!mounted.current || versions.current.tun !== version) return;
        markFailed('tun');
        void notifier.error(error, 'tun-state-read');
      },
    );
  }

  // Entry and exit ---------------------------------------------------------------------------
  useEffect(() => {
    mounted.current = true;
    generation.current += 1;
    const myGeneration = generation.current;
    stateReadRef.current().finally(() => {
      if (mounted.current) window.dispatchEvent(new Event('kv:boot-ready'));
    });

    const registrations = [
      api.onCoreStatus((payload) => {
        const p = (payload ?? {}) as { state?: string; message?: string; startFailed?: boolean };
        const state = p.state ?? 'Stopped';
        bump('core');
        setCore({ state, message: p.message ?? null, startFailed: p.startFailed === true });
        if (state !== 'Running') {
          setLastTraffic(0);
          bump('outbound');
        } else {
          void stateReadRef.current();
        }
        readTun();
      }),
      api.onSysproxyStatus((payload) => {
        const p = (payload ?? {}) as { enabled?: boolean; port?: number };
        bump('proxy');
        setSysproxy({ enabled: Boolean(p.enabled), port: Number(p.port ?? 0) });
      }),
      api.onTunStatus((payload) => {
        bump('tun');
        setTun((old) => ({ ...old, enabled: Boolean(payload) }));
      }),
      api.onCoreMode((payload) => {
        bump('mode');
        setMode(payload as RoutingMode);
      }),
      api.onTraffic((payload) => {
        if (!mounted.current) return;
        const p = (payload ?? {}) as { up?: number; down?: number };
        const up = Number(p.up ?? 0);
        const down = Number(p.down ?? 0);
        const moving = (v: number) => Number.isFinite(v) && v > 0;
        if (moving(up) || moving(down)) setLastTraffic(Date.now());
        setSamples((old) => [...old, { up, down }].slice(-MAX_SAMPLES));
      }),
      api.onConnections((payload) => {
        const figures = connectionFigures(payload);
        setConnCount(figures.count);
        setTotals({ up: figures.up, down: figures.down });
      }),
    ];
    const engineRegistration = api.onEngineChanged(() => void stateReadRef.current());
    const onSwitched = () => void stateReadRef.current();
    window.addEventListener('kv:profile-switched', onSwitched);
    const stopWatchingSwitches = watchProfileSwitch((ended) => {
      if (!mounted.current) return;
      window.clearTimeout(awaitRetry.current);
      if (ended === null) {
        // A switch began: the old profile's node goes, and reads under way no longer apply.
        bump('outbound');
        setOutbound(null);
        return;
      }
      if (ended.ok) {
        awaiting.current = { name: ended.name, until: Date.now() + AWAIT_NEW_PROFILE_MS };
        setAwaitingName(ended.name);
      } else if (awaiting.current) {
        stopAwaiting();
      }
      void stateReadRef.current();
    });

    (api.trafficHistory() as Promise<RateSample[]>).then(
      (history) => {
        if (mounted.current && Array.isArray(history) && history.length > 0) {
          setSamples(history.slice(-MAX_SAMPLES));
        }
      },
      () => undefined,
    );

    const subscribe = () => {
      api.subscribeTraffic(subscriber).catch(() => undefined);
      api.subscribeConnections(subscriber, false).catch(() => undefined);
    };
    const allRegistered = Promise.allSettled(registrations).then((results) => {
      if (results.some((r) => r.status === 'rejected')) {
        const reason = results.find((r) => r.status === 'rejected') as PromiseRejectedResult;
        void notifier.error(reason.reason, 'home-events');
      }
      if (mounted.current && generation.current === myGeneration) subscribe();
    });
    const refresh = window.setInterval(() => {
      void stateReadRef.current();
      subscribe();
    }, 30_000);

    const cleanups = [...registrations, engineRegistration].map(listenerCleanup);
    return () => {
      mounted.current = false;
      window.clearInterval(refresh);
      window.removeEventListener('kv:profile-switched', onSwitched);
      stopWatchingSwitches();
      window.clearTimeout(awaitRetry.current);
      for (const cleanup of cleanups) cleanup();
      void allRegistered.then(() =>
        queueMicrotask(() => {
          if (generation.current !== myGeneration) return;
          api.unsubscribeTraffic(subscriber).catch(() => undefined);
          api.unsubscribeConnections(subscriber).catch(() => undefined);
        }),
      );
    };
  }, []);


  // Listener readiness from the shell.
  useEffect(() => {
    let live = true;
    props.listenersReady.then(
      () => live && setListenersGiven(true),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [props.listenersReady]);

  // A successful core download: read the state again.
  const downloadStamp = downloadEntry?.kind === 'success' ? `${downloadEntry.kind}:${downloadEntry.updatedAt}` : '';
  useEffect(() => {
    if (downloadStamp) void stateReadRef.current();
  }, [downloadStamp]);

  // Coexistence watch.
  useEffect(() => {
    let warned = false;
    const check = () => {
      (api.coexistDetect() as Promise<{ kind: string; detail: string }[]>).then(
        (findings) => {
          if (!mounted.current) return;
          const list = Array.isArray(findings) ? findings : [];
          if (list.some((f) => f.kind === 'tunnel')) {
            warned = true;
            void notifier.publish({
              kind: 'warning',
              title: textRef('home.coexistTitle'),
              description: textRef('home.coexistHint'),
              details: list.map((f) => f.detail).join('\n'),
              source: 'coexist',
              operationId: 'coexist',
              duration: 0,
              actions: ['diagnostics'],
            });
          } else if (warned) {
            warned = false;
            void notifier.publish({ kind: 'success', code: 'coexist.resolved', source: 'coexist', operationId: 'coexist' });
          }
        },
        (error) => {
          if (mounted.current) void notifier.error(error, 'coexist-read');
        },
      );
    };
    check();
    const timer = window.setInterval(check, 60_000);
    return () => window.clearInterval(timer);
  }, []);

  // The flow animation pauses while the document is hidden.
  const [hidden, setHidden] = useState(() => document.hidden);
  useEffect(() => {
    const follow = () => setHidden(document.hidden);
    document.addEventListener('visibilitychange', follow);
    return () => document.removeEventListener('visibilitychange', follow);
  }, []);

  // The path's flow animation ends 4000 ms after the last traffic.
  useEffect(() => {
    if (!lastTraffic) return;
    const left = lastTraffic + 4000 - Date.now();
    if (left <= 0) return;
    const timer = window.setTimeout(() => setTick((n) => n + 1), left);
    return () => window.clearTimeout(timer);
  }, [lastTraffic]);

  // Derived values ---------------------------------------------------------------------------
  const ready = isReady(facts);
  const on = takeoverOn(facts);
  const label = engineLabelOf(engine);
  const statusText = t(coreStatusKey(core.state, core.startFailed === true));
  const step = setupStep(facts, progress);
  const mixedPort = engine && typeof engine.mixed_port === 'number' ? engine.mixed_port : null;
  const revisionNow = props.revision.current;
  const validVerify =
    verify && verify.revision === revisionNow && verify.profileId === activeId && ready && core.state === 'Running'
      ? verify
      : null;
  const path = pathState(facts);
  const switchesDisabled = !ready || busy || core.state === 'Starting' || !activeId || !props.capabilities;

  // Opening the setup.
  const noActive = loaded.has('active') && !failed.has('active') && activeId === null;
  useEffect(() => {
    if (noActive && progress !== 'pending') setProgress('pending');
  }, [noActive]);
  const request = props.pendingRequest?.control === 'kv-first-connection' ? props.pendingRequest : null;
  useEffect(() => {
    if (!request || request === handledRequest.current || !ready) return;
    handledRequest.current = request;
    if (readProgress() !== 'complete' || core.state === 'Stopped' || core.state === 'Crashed') setProgress('pending');
  }, [request, ready, core.state]);
  useEffect(() => {
    if (portConflict !== null && portConflict !== mixedPort) setPortConflict(null);
  }, [mixedPort]);

  // Actions ----------------------------------------------------------------------------------
  async function toggleSysproxy() {
    if (busyRef.current) return;
    setBusy(true);
    try {
      await api.sysproxyToggle();
      await stateRead();
    } catch {
      // The backend posts the outcome notice itself.
    } finally {
      if (mounted.current) setBusy(false);
    }
  }
  async function toggleTun() {
    if (busyRef.current) return;
    setBusy(true);
    try {
      await api.setTun(!tun.enabled);
    } catch {
      // The backend posts the outcome notice itself.
    }
    await stateRead();
    if (mounted.current) setBusy(false);
  }
  function chooseMode(value: string) {
    void notifier.run('core-mode', noticeRef('core.mode'), () => api.setCoreMode(value as RoutingMode), undefined, {
      feedback: 'error-only',
    });
  }

  const runningSetup = useRef(false);
  async function runSetup(action: 'download' | 'start' | 'verify') {
    if (runningSetup.current || busyRef.current || !engine) return;
    if (action === 'verify' && !listenersGiven) return;
    runningSetup.current = true;
    setSetupAction(action);
    if (action !== 'verify') setBusy(true);
    try {
      if (action === 'download') {
        await api.coreInstall((engine.engine ?? 'mihomo') as 'mihomo').catch(() => undefined);
      } else if (action === 'start') {
        setPortConflict(null);
        const port = mixedPort;
        await notifier.run(
          'setup-core-start',
          '',
          () =>
            api.coreStart().catch((error: unknown) => {
              if (mounted.current) {
                const e = error as { kind?: string; port?: number };
                setPortConflict(e?.kind === 'portUnavailable' && e.port === port && port !== null ? port : null);
              }
              throw error;
            }),
          undefined,
          { feedback: 'error-only', titleKey: 'setup.startAction' },
        );
      } else {
        await props.listenersReady;
        if (!mounted.current) return;
        const revision = props.revision.current;
        const profileId = latest.current.activeProfileId;
        setVerify(null);
        const result = await notifier.run('setup-verify', '', () => api.testSite('github') as Promise<{ status?: string }>, undefined, {
          feedback: 'error-only',
          titleKey: 'setup.verifyAction',
        });
        if (!mounted.current || props.revision.current !== revision) return;
        const reachable = result.ok && result.value?.status === 'ok';
        setVerify({ revision, profileId, reachable });
        if (reachable) setProgress('complete');
      }
    } catch (error) {
      if (mounted.current) void notifier.error(error, 'setup-verify');
    } finally {
      runningSetup.current = false;
      if (mounted.current) {
        if (action !== 'verify') {
          await stateRead();
          setBusy(false);
        }
        setSetupAction(null);
      }
    }
  }

  const copyGeneration = useRef(0);
  const copyTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => {
    window.clearTimeout(copyTimer.current);
    copyGeneration.current += 1;
  }, []);
  function copyCommand(chosen: TerminalShell) {
    if (mixedPort === null) return;
    const generationNow = ++copyGeneration.current;
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(terminalCommand(chosen, mixedPort)))
      .then(
        () => {
          if (copyGeneration.current !== generationNow) return;
          setCopied(true);
          window.clearTimeout(copyTimer.current);
          copyTimer.current = window.setTimeout(() => setCopied(false), 1500);
        },
        (error) => {
          if (copyGeneration.current === generationNow) void notifier.error(error, 'terminal-proxy-copy');
        },
      );
  }
  function chooseShell(chosen: TerminalShell) {
    setShell(chosen);
    try {
      window.localStorage.setItem(SHELL_STORAGE_KEY, chosen);
    } catch {
      // Storage errors are ignored.
    }
    copyCommand(chosen);
  }

  // View -------------------------------------------------------------------------------------
  const hint = hintKey(facts, step);
  const showVerify = step === 'verify' || validVerify !== null;
  const verifyView = (() => {
    if (setupAction === 'verify') return { icon: 'activity', text: t('setup.verifying') };
    if (validVerify?.reachable) return { icon: 'check', text: t('setup.verified') };
    if (step === 'verify' && validVerify && !validVerify.reachable) return { icon: 'refresh', text: t('setup.retryVerify') };
    return { icon: 'activity', text: t('setup.verifyAction') };
  })();
  const verifyDisabled = busy || !listenersGiven || setupAction === 'verify';

  const coreButton = (() => {
    if (step !== 'download' && step !== 'start') return null;
    const text =
      step === 'download'
        ? downloadEntry?.kind === 'error'
          ? t('setup.retryDownload')
          : t('setup.downloadAction')
        : t('setup.startAction');
    const loading =
      setupAction === step ||
      (step === 'download' && downloadEntry?.kind === 'progress') ||
      (step === 'start' && core.state === 'Starting');
    return (
      <Button size="small" variant="primary" loading={loading} disabled={busy} onClick={() => void runSetup(step)}>
        {text}
      </Button>
    );
  })();

  const dot = (state: string) => (state === 'Crashed' ? 'bad' : coreUp(state) ? 'ok' : 'idle');
  // The old profile's node is not shown as current while the switch to another runs.
  const shownNode = switchingTo === null ? outbound?.node : undefined;
  const active = core.state === 'Running' && on && Boolean(outbound?.node);
  const flowing = active && lastTraffic > 0 && Date.now() - lastTraffic < 4000;
  const top = chartTop(samples);
  const newest = samples[samples.length - 1] ?? { up: 0, down: 0 };
  const coreTitle =
    mode === 'direct' ? t('studio.directRouting') : mode === 'global' ? t('studio.globalRouting') : t('studio.routing');
  const outboundSub =
    typeof outbound?.delay_ms === 'number'
      ? outbound.delay_ms > 0
        ? `${outbound.delay_ms} ms`
        : t('sites.error.timeout')
      : statusText;
  const rateTile = (labelKey: string, value: number, cls: string) => {
    const [number, unit] = formatBytes(value).split(' ');
    return (
      <div class={`kv-rate-tile ${cls}`}>
        <div class="kv-rate-tile__label">{t(labelKey)}</div>
        <div class="kv-rate-tile__value">
          <strong>{number}</strong> <span>{unit}/s</span>
        </div>
      </div>
    );
  };

  return (
    <div class="kv-overview">
      <div class="kv-overview__main">
        {/* The target of "continue setup": focus lands here, and leaves the notice that asked for it. */}
        <section class="kv-lead" id="kv-first-connection" tabIndex={-1} aria-live="polite">
          <div class="kv-lead__head">
            <h1 class="kv-lead__title">{t(headingKey(facts))}</h1>
            {showVerify && (
              <>
                <Button
                  size="small"
                  title={t('setup.verifyHint')}
                  aria-describedby="kv-verify-scope"
                  aria-disabled={verifyDisabled ? 'true' : undefined}
                  class={verifyDisabled ? 'is-disabled' : undefined}
                  onClick={() => !verifyDisabled && void runSetup('verify')}
                >
                  <Icon name={verifyView.icon} size={14} /> <span aria-live="polite">{verifyView.text}</span>
                </Button>
                <span id="kv-verify-scope" class="kv-visually-hidden">
                  {t('setup.verifyHint')}
                </span>
              </>
            )}
          </div>
          {hint && (
            <p class="kv-lead__hint" role={failed.size > 0 ? 'status' : undefined}>
              {t(hint)}
            </p>
          )}
          {failed.size > 0 && (
            <Button size="small" onClick={() => void stateRead()}>
              {t('home.retryState')}
            </Button>
          )}
          {step === 'start' && portConflict !== null && portConflict === mixedPort && (
            <div class="kv-lead__note" role="status">
              <span>{t('setup.portConflict')}</span>
              <Button
                size="small"
                onClick={() => requestNavigation({ page: 'settings', settingSection: 'network', control: 'kv-port-setting' })}
              >
                {t('setup.editPort')}
              </Button>
            </div>
          )}
          {step === 'download' && (
            <p class="kv-lead__hint" id="kv-offline-core-hint">
              {offlineCoreHint(engine?.engine, engine?.core_folders)}
            </p>
          )}
          {step === 'import' && (
            <div class="kv-lead__import">
              <Button variant="primary" onClick={() => requestNavigation({ page: 'profiles', control: 'kv-import-profile' })}>
                <Icon name="download" size={14} /> {t('setup.importAction')}
              </Button>
              <p class="kv-lead__hint">{t('setup.importHint')}</p>
            </div>
          )}
        </section>

        <section class={`kv-path is-${path}${active ? ' is-active' : ''}${flowing ? ' is-flowing' : ''}${hidden ? ' is-paused' : ''}`} aria-label={t('studio.path')}>
          <div class="kv-path__node">
            <Icon name="device" size={20} />
            <div class="kv-path__title">{t('studio.thisDevice')}</div>
            <div class="kv-path__sub">{deviceOs(navigator.userAgent)}</div>
            {path === 'bad' && <div class="kv-path__label is-bad">{t('home.takeoverCoreStopped')}</div>}
            {path === 'warn' && (
              <div class="kv-path__label is-warn">
                {t('home.linkStandby')}{' '}
                <Button
                  size="small"
                  disabled={busy || core.state === 'Starting' || !activeId}
                  onClick={() => void toggleSysproxy()}
                >
                  {t('home.linkEnable')}
                </Button>
              </div>
            )}
          </div>
          <PathSegment state={path} />
          <div class="kv-path__node">
            <Icon name="sliders" size={20} />
            <div class="kv-path__title">
              <span class={`kv-dot is-${dot(core.state)}`} /> {coreTitle}
            </div>
            <div class="kv-path__sub">
              {loaded.has('core') ? (label ? `${statusText} · ${label}` : statusText) : t('home.statePending')}
            </div>
            {coreButton}
          </div>
          <PathSegment state="none" />
          <div class="kv-path__node">
            <Icon name="globe" size={20} />
            <div class="kv-path__title" title={shownNode ? plainNodeName(shownNode) : undefined}>
              {shownNode ? <NodeName name={shownNode} /> : '—'}
            </div>
            <div class="kv-path__sub">
              {switchingTo !== null
                ? t('home.switchingProfile', { name: switchingTo })
                : awaitingName !== null
                  ? t('home.loadingProfile', { name: awaitingName })
                  : outboundSub}
            </div>
          </div>
        </section>

        <div class="kv-overview__buttons">
          <Button variant={step === 'import' ? 'secondary' : 'primary'} onClick={() => goto('proxies')}>
            <Icon name="bolt" size={14} /> {t('studio.chooseNode')}
          </Button>
          <Button onClick={() => goto('connections')}>
            <Icon name="cube" size={14} /> {t('studio.viewConnections')}
          </Button>
          <span class="kv-copy-group">
            <Button
              disabled={mixedPort === null}
              title={mixedPort === null ? undefined : terminalCommand(shell, mixedPort)}
              onClick={() => copyCommand(shell)}
            >
              <Icon name={copied ? 'check' : 'terminal'} size={14} />{' '}
              {copied ? t('home.terminalProxyCopied') : t('home.copyTerminalProxy')}
            </Button>
            {mixedPort === null ? (
              <Button iconOnly disabled aria-label={t('home.terminalShellMenu')} title={t('home.terminalShellMenu')}>
                <Icon name="chevron" size={14} />
              </Button>
            ) : (
              <Popover
                label={t('home.terminalShellMenu')}
                trigger={({ ref, ...trigger }) => (
                  <Button iconOnly buttonRef={ref} {...trigger} aria-label={t('home.terminalShellMenu')} title={t('home.terminalShellMenu')}>
                    <Icon name="chevron" size={14} />
                  </Button>
                )}
              >
                {(close: () => void) => (
                  <div class="kv-shell-menu">
                    <p class="kv-help-text">{t('home.terminalProxyHint')}</p>
                    {SHELLS.map((item) => (
                      <button
                        type="button"
                        class="kv-shell-menu__item"
                        onClick={() => {
                          chooseShell(item);
                          close();
                        }}
                      >
                        <span>
                          {SHELL_LABELS[item]} {item === shell && <Icon name="check" size={12} />}
                        </span>
                        <code>{terminalCommand(item, mixedPort)}</code>
                      </button>
                    ))}
                  </div>
                )}
              </Popover>
            )}
          </span>
        </div>

        <section class="kv-trend" aria-label={t('studio.trend')}>
          <header class="kv-trend__head">
            <strong>{t('studio.trend')}</strong>
            <span class="kv-trend__range">{t('studio.lastMinute')} · KB/s</span>
            <span class="kv-trend__legend">
              <i class="is-down" /> {t('studio.download')} <i class="is-up" /> {t('studio.upload')}
            </span>
          </header>
          <div class="kv-trend__body">
            <div class="kv-trend__axis">
              {axisLabels(top).map((text) => (
                <span>{text}</span>
              ))}
            </div>
            <svg class="kv-trend__chart" viewBox="0 0 640 120" preserveAspectRatio="none" aria-hidden="true">
              {[6, 42.7, 79.3, 116].map((y) => (
                <line class="kv-trend__grid" x1="0" x2="640" y1={y} y2={y} />
              ))}
              <path class="kv-trend__up" d={curvePath(samples.map((s) => s.up), top)} stroke-width="1.6" fill="none" />
              <path
                class="kv-trend__down"
                d={curvePath(samples.map((s) => s.down), top)}
                stroke-width="1.4"
                opacity="0.9"
                fill="none"
              />
            </svg>
          </div>
          <footer class="kv-trend__foot">
            <span>{t('studio.secondsAgo', { seconds: 120 })}</span>
            <span>{t('studio.secondsAgo', { seconds: 60 })}</span>
            <span>{t('studio.now')}</span>
          </footer>
        </section>
      </div>

      <aside class="kv-overview__side">
        <section class="kv-card">
          <header class="kv-card__head">
            <h2>{t('studio.takeover')}</h2>
            <HelpButton label={t('studio.takeoverHelp')}>
              <p>{t('studio.proxyHint')}</p>
              <p>{t('studio.tunHint')}</p>
              <p>{t('studio.independent')}</p>
            </HelpButton>
          </header>
          <div class="kv-takeover-row" title={t('studio.proxyHint')}>
            <div>
              <div class="kv-takeover-row__title">{t('studio.proxy')}</div>
              <div class="kv-takeover-row__hint">{t('studio.proxyHint')}</div>
            </div>
            <Switch
              id="kv-setup-system-proxy"
              label={t('studio.proxy')}
              checked={sysproxy.enabled}
              disabled={switchesDisabled}
              onChange={() => void toggleSysproxy()}
            />
          </div>
          <div class="kv-takeover-row" title={t('studio.tunHint')}>
            <div>
              <div class="kv-takeover-row__title">{t('settings.tun')}</div>
              <div class="kv-takeover-row__hint">{t('studio.tunHint')}</div>
            </div>
            <Switch
              id="kv-setup-tun"
              label={t('settings.tun')}
              checked={tun.enabled}
              disabled={switchesDisabled}
              onChange={() => void toggleTun()}
            />
          </div>
          <div class="kv-takeover-mode">
            <div class="kv-takeover-row__title">{t('studio.mode')}</div>
            <SegmentedControl
              label={t('studio.mode')}
              value={loaded.has('mode') ? mode : ''}
              disabled={busy || !loaded.has('mode') || failed.has('mode')}
              onChange={chooseMode}
              options={[
                { value: 'direct', label: t('mode.direct') },
                { value: 'rule', label: t('mode.rule') },
                { value: 'global', label: t('mode.global') },
              ]}
            />
          </div>
        </section>

        <section class="kv-card" aria-label={t('home.rate')}>
          <header class="kv-card__head">
            <h2>{t('home.rate')}</h2>
            <span class="kv-card__state">
              <span class={`kv-dot is-${core.state === 'Crashed' ? 'bad' : core.state === 'Running' ? 'ok' : 'idle'}`} />{' '}
              {!loaded.has('core')
                ? t('home.statePending')
                : core.state === 'Running' && label
                  ? label
                  : statusText}
            </span>
          </header>
          <div class="kv-rate-tiles">
            {rateTile('studio.download', newest.down, 'is-down')}
            {rateTile('studio.upload', newest.up, 'is-up')}
          </div>
          <dl class="kv-rate-strip" title={t('home.coreTotalsHint')}>
            <div>
              <dt>{t('home.coreTotalDown')}</dt>
              <dd>{formatBytes(totals.down)}</dd>
            </div>
            <div>
              <dt>{t('home.coreTotalUp')}</dt>
              <dd>{formatBytes(totals.up)}</dd>
            </div>
            <div>
              <dt>{t('home.connections')}</dt>
              <dd>{connCount === null ? '—' : connCount.toLocaleString()}</dd>
            </div>
          </dl>
          <div class="kv-rate-links">
            <button type="button" class="kv-link-button" onClick={() => goto('stats')}>
              {t('home.quickStats')}
            </button>
            <button type="button" class="kv-link-button" onClick={() => goto('diagnostics')}>
              {t('home.quickDiagnostics')}
            </button>
          </div>
        </section>
      </aside>
    </div>
  );
}

function goto(page: string) {
  window.dispatchEvent(new CustomEvent('kv:goto', { detail: page }));
}

// A line with a heartbeat spike in its middle; plain when narrower than 44 pixels.
function PathSegment({ state }: { state: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const element = ref.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(Math.round(element.clientWidth)));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  const mid = width / 2;
  const d =
    width < 44
      ? `M0,12 H${width}`
      : `M0,12 H${mid - 14} L${mid - 8},12 L${mid - 4},3 L${mid + 1},21 L${mid + 5},9 L${mid + 8},12 H${width}`;
  return (
    <div class={`kv-path__segment is-${state}`} ref={ref}>
      <svg width="100%" height="24" viewBox={`0 0 ${Math.max(width, 1)} 24`} preserveAspectRatio="none" aria-hidden="true">
        <path d={d} fill="none" stroke="currentColor" stroke-width="1.6" />
      </svg>
    </div>
  );
}
