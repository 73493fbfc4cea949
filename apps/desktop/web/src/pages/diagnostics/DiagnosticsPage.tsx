// Network diagnostics: the backend's ordered self-check with live progress, one-click fixes, the
// troubleshooting guide and a copyable summary; and the DNS resolution-path check.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, listenerCleanup, type Unlisten } from '../../api/client';
import { noticeText, textRef, uiLanguage, useTranslate } from '../../i18n/i18n';
import { errorText, notifier } from '../../notifications/notifier';
import { currentSnapshot, watchSnapshot } from '../../notifications/store';
import { requestNavigation } from '../../shell/navigation';
import { Button, ProgressCircle, Select } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { Icon } from '../../ui/Icon';
import type { ConnectionRevision, PageProps } from '../types';
import { formatDateTime } from '../../ui/format';
import {
  CHECKS,
  diagnosisSummaryText,
  dnsProbeText,
  failedRow,
  firstBlocker,
  guideAddress,
  isStale,
  pathState,
  STALE_AFTER_MS,
  verdictOf,
  verdictTone,
  type DiagnosisResult,
  type DiagnosisRow,
  type DnsPath,
  type DnsProbe,
} from './diagnosticsModel';

// The last finished run outlives the page, for as long as the window.
let keptResult: DiagnosisResult | null = null;
export function resetDiagnosticsForTests(): void {
  keptResult = null;
}

const restartInProgress = () =>
  currentSnapshot().history.some((n) => n.operationId === 'core-restart' && n.kind === 'progress' && n.resolvedAt === null);

const localeTime = (ms: number) => formatDateTime(ms);

export function DiagnosticsPage(props: PageProps) {
  const t = useTranslate();
  const [result, setResult] = useState<DiagnosisResult | null>(keptResult);
  const [rows, setRows] = useState<DiagnosisRow[]>([]);
  const [running, setRunning] = useState(false);
  const [incomplete, setIncomplete] = useState(false);
  const [inProgress, setInProgress] = useState<string | null>(null);
  const [fixing, setFixing] = useState<DiagnosisRow | null>(null);
  const fixingRef = useRef(false);
  const [restarting, setRestarting] = useState(restartInProgress());
  const [previewOpen, setPreviewOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const [, setTick] = useState(0);
  const runId = useRef<string | null>(null);
  const mounted = useRef(true);
  const region = useRef<HTMLDivElement>(null);
  const revision = props.revision;

  useEffect(() => {
    mounted.current = true;
    const stopWatch = watchSnapshot(() => setRestarting(restartInProgress()));
    // Fault evidence: read at start, on focus and on the three events; only the newest answer counts.
    let reads = 0;
    const readFault = () => {
      const mine = ++reads;
      api.sysproxyFaultEvidence().then(
        () => mounted.current && mine === reads && void notifier.resolve('diagnostics-fault'),
        (error) => mounted.current && mine === reads && void notifier.error(error, 'diagnostics-fault'),
      );
    };
    readFault();
    const onFocus = () => {
      readFault();
      setTick((n) => n + 1);
    };
    window.addEventListener('focus', onFocus);
    const registrations: Promise<Unlisten>[] = [api.onFaultEvidenceUpdated(readFault), api.onSysproxyStatus(readFault), api.onCoreStatus(readFault)];
    registrations.forEach((registration) => registration.catch((error) => mounted.current && void notifier.error(error, 'diagnostics-fault')));
    const cleanups = registrations.map(listenerCleanup);
    return () => {
      mounted.current = false;
      runId.current = null;
      stopWatch();
      window.removeEventListener('focus', onFocus);
      cleanups.forEach((cleanup) => cleanup());
    };
  }, []);

  const stale = result !== null && isStale(result, revision.current, Date.now());
  const current = result !== null && !running && !incomplete && !stale;

  // A timer turns a current result stale when it reaches its age limit.
  useEffect(() => {
    if (!result || !current) return;
    const timer = setTimeout(() => setTick((n) => n + 1), Math.max(0, result.completedAt + STALE_AFTER_MS - Date.now()));
    return () => clearTimeout(timer);
  }, [result, current]);

  async function run() {
    if (!mounted.current || runId.current !== null || !props.listenersReady) return;
    const id = crypto.randomUUID();
    runId.current = id;
    setRunning(true);
    setIncomplete(false);
    setRows([]);
    region.current?.scrollTo?.({ top: 0 });
    const startRevision = revision.current;
    const live = () => mounted.current && runId.current === id;
    let unlisten: Promise<Unlisten> | null = null;
    try {
      await props.listenersReady;
      unlisten = api.onDiagnosisProgress((payload) => {
        const event = payload as { run_id?: unknown; id?: unknown; result?: DiagnosisRow | null } | null;
        if (!event || event.run_id !== id || !live() || revision.current !== startRevision) return;
        if (event.result) {
          const row = event.result;
          setRows((current) => {
            const at = current.findIndex((r) => r.id === row.id);
            return at >= 0 ? current.map((r, i) => (i === at ? row : r)) : [...current, row];
          });
        } else if (typeof event.id === 'string') {
          setInProgress(event.id);
        }
      });
      await unlisten;
      if (revision.current !== startRevision) {
        if (live()) setIncomplete(true);
        return;
      }
      const answer = (await api.runDiagnosis(id)) as { rows?: DiagnosisRow[]; context?: DiagnosisResult['context'] } | null;
      if (!live()) return;
      if (revision.current !== startRevision) {
        setIncomplete(true);
      } else {
        const finished: DiagnosisResult = {
          rows: Array.isArray(answer?.rows) ? answer!.rows : [],
          context: answer?.context ?? {},
          completedAt: Date.now(),
          revision: startRevision,
        };
        keptResult = finished;
        setResult(finished);
        void notifier.resolve('diagnostics-operation');
      }
    } catch (error) {
      if (live()) {
        setIncomplete(true);
        void notifier.error(error, 'diagnostics-operation');
      }
    } finally {
      if (unlisten) listenerCleanup(unlisten)();
      if (live()) {
        runId.current = null;
        setInProgress(null);
        setRunning(false);
      }
    }
  }

  async function fix(row: DiagnosisRow) {
    if (!row.fix || !result || isStale(result, revision.current, Date.now()) || fixingRef.current || runId.current !== null || restartInProgress()) return;
    fixingRef.current = true;
    setFixing(row);
    let rerun = true;
    try {
      if (row.fix === 'start_core') {
        const [active, config] = await Promise.all([api.activeProfileId(), api.getEngineConfig() as Promise<{ core_installed?: boolean } | null>]);
        if (!mounted.current || !keptResult || isStale(keptResult, revision.current, Date.now())) {
          rerun = false;
          return;
        }
        if (!active || config?.core_installed === false) {
          rerun = false;
          requestNavigation({ page: 'home', control: 'kv-first-connection' });
          return;
        }
        await api.coreStart();
      } else if (row.fix === 'restart_core') await api.coreRestart();
      else if (row.fix === 'enable_sysproxy') await api.diagnosisEnableSysproxy();
      else if (row.fix === 'disable_sysproxy') await api.diagnosisDisableSysproxy();
      void notifier.resolve('diagnostics-fix');
    } catch (error) {
      if (row.fix === 'start_core') void notifier.error(error, 'diagnostics-fix');
    } finally {
      fixingRef.current = false;
      if (mounted.current) setFixing(null);
    }
    if (rerun && mounted.current) void run();
  }

  const busyLabel =
    restarting || fixing?.fix === 'restart_core'
      ? noticeText('core.restarting')
      : fixing?.fix === 'start_core'
        ? t('diag.startingCore')
        : t('diag.switchingProxy');
  const busy = fixing !== null || restarting;
  const shownRows = running || incomplete ? rows : (result?.rows ?? []);
  const failedRows = shownRows.filter(failedRow);
  const blocker = current ? firstBlocker(shownRows) : undefined;

  let headline: string;
  if (running) headline = t('diag.progress', { done: rows.length, total: CHECKS.length });
  else if (incomplete) headline = t('diag.incomplete');
  else if (stale) headline = t('diag.stale');
  else if (failedRows.length > 0) headline = t('diag.resultIssues', { n: failedRows.length });
  else if (shownRows.some((row) => !row.skipped)) headline = t('diag.applicableOk');
  else headline = t('diag.title');
  const passed = current && shownRows.some((row) => !row.skipped) && failedRows.length === 0;
  const idle = !running && result === null && !incomplete;

  const summary = result ? diagnosisSummaryText(result, props.appVersion, stale || incomplete) : '';
  const copyTimer = useRef<ReturnType<typeof setTimeout>>();
  async function copySummary() {
    try {
      await navigator.clipboard.writeText(summary);
      setCopied(true);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => mounted.current && setCopied(false), 1500);
    } catch (error) {
      void notifier.error(error, 'diagnostics-summary-copy');
    }
  }

  return (
    <section class="kv-diag">
      <div class="kv-page-head">
        <div>
          <h1>{t('diag.title')}</h1>
          <p>{t('diag.hint')}</p>
        </div>
        <div class="kv-page-head__actions">
          {result && !running && <Button onClick={() => setPreviewOpen(true)}>{t('diag.summaryPreview')}</Button>}
          <Button variant="primary" disabled={!props.listenersReady} loading={running || busy} onClick={() => void run()}>
            {running ? t('diag.running') : busy ? busyLabel : result || incomplete ? t('diag.rerun') : t('diag.run')}
          </Button>
        </div>
      </div>
      <div class="kv-diag__content" ref={region} role="region" aria-label={t('diag.content')}>
        <h2 class="kv-settings__group">{t('diag.current')}</h2>
        {idle ? (
          <div class="kv-state-block">
            <Icon name="pulse" size={32} />
            <h2>{t('diag.emptyTitle')}</h2>
            <p>{busy ? busyLabel : t('diag.emptyHint')}</p>
          </div>
        ) : (
          <>
            <div class="kv-card kv-diag__band">
              {running ? (
                <ProgressCircle value={(rows.length / CHECKS.length) * 100} label={headline} />
              ) : (
                <span class={passed ? 'kv-diag__symbol is-ok' : 'kv-diag__symbol is-warn'}>
                  <Icon name={passed ? 'check' : 'bolt'} size={16} />
                </span>
              )}
              <div>
                <strong>{headline}</strong>
                {!running && result && (
                  <p class="kv-hint">
                    {t('diag.checkedAt', { time: localeTime(result.completedAt) })}
                    {blocker && ` · ${t('diag.firstBlockerMeta', { check: t(`check.${blocker.id}`) })}`}
                  </p>
                )}
              </div>
            </div>
            <div class="kv-diag__cards">
              {CHECKS.map((check) => {
                const row = shownRows.find((r) => r.id === check.id);
                const failed = row ? failedRow(row) : false;
                const first = blocker?.id === check.id;
                const state = row
                  ? row.skipped
                    ? t('diag.skipped')
                    : row.ok
                      ? t('diag.passed')
                      : t('diag.failed')
                  : inProgress === check.id && running
                    ? t('diag.checking')
                    : incomplete
                      ? t('diag.incomplete')
                      : t('diag.pending');
                return (
                  <article
                    key={check.id}
                    id={`kv-check-${check.id}`}
                    tabIndex={-1}
                    class={`kv-card kv-diag__check${failed ? ' has-issue' : ''}${first ? ' is-first' : ''}`}
                    aria-busy={(running && inProgress === check.id && !row) || undefined}
                  >
                    <span class={`kv-diag__mark is-${row ? (row.skipped ? 'skipped' : row.ok ? 'ok' : 'bad') : 'pending'}`} aria-hidden="true">
                      {row ? (row.skipped ? '–' : row.ok ? '✓' : '✕') : '·'}
                    </span>
                    <div class="kv-diag__body">
                      <h3>
                        {t(`check.${check.id}`)}
                        {first && <span class="kv-badge">{t('diag.prio')}</span>}
                      </h3>
                      {row?.detail && <p class="kv-selectable kv-hint">{row.detail}</p>}
                      {!running && result && failed && (
                        <a
                          href={guideAddress(check.id, uiLanguage(), result.context)}
                          class="kv-link-button"
                          onClick={(event) => {
                            event.preventDefault();
                            api
                              .openDiagnosisGuide(guideAddress(check.id, uiLanguage(), result.context))
                              .catch((error) => void notifier.error(error, 'diagnostics-guide'));
                          }}
                        >
                          {t('diag.summaryGuide')}
                        </a>
                      )}
                    </div>
                    <span class="kv-diag__state">{state}</span>
                    {current && failed && row?.fix && (
                      <Button size="small" disabled={busy} loading={fixing?.id === row.id} onClick={() => void fix(row)}>
                        {t(`diag.fix.${row.fix}`)}
                      </Button>
                    )}
                    {first && !row?.fix && check.id === 'config_renders' && (
                      <Button size="small" onClick={() => window.dispatchEvent(new CustomEvent('kv:goto', { detail: 'profiles' }))}>
                        {t('diag.openConfig')}
                      </Button>
                    )}
                  </article>
                );
              })}
            </div>
          </>
        )}
        <h2 class="kv-settings__group">{t('diag.tools')}</h2>
        <p class="kv-hint">{t('diag.toolsHint')}</p>
        <DnsProbeCard revision={revision} />
      </div>
      {previewOpen && (
        <Dialog
          title={t('diag.summaryPreview')}
          width={560}
          onClose={() => {
            setPreviewOpen(false);
            setCopied(false);
          }}
          closeLabel={t('studio.close')}
          footer={
            <Button variant="primary" onClick={() => void copySummary()}>
              {copied ? t('workflow.copied') : t('diag.summaryCopy')}
            </Button>
          }
        >
          <pre class="kv-logs__preview kv-selectable">{summary}</pre>
        </Dialog>
      )}
    </section>
  );
}

function PathRow({ label, path }: { label: string; path: DnsPath }) {
  const t = useTranslate();
  const state = pathState(path?.state);
  return (
    <div class="kv-dns-probe__path">
      <span class="kv-field-label">{label}</span>
      <span class={`kv-chip is-${state === 'ok' ? 'ok' : state === 'unavailable' ? 'neutral' : 'bad'}`}>{t(`dnsprobe.state.${state}`)}</span>
      <span>{t('dnsprobe.ms', { n: path?.ms ?? 0 })}</span>
      <span class="kv-selectable">{path?.answers?.length ? path.answers.join(', ') : '—'}</span>
      {path?.ttl !== undefined && path?.ttl !== null && <span>{t('dnsprobe.ttl', { n: path.ttl })}</span>}
      {path?.note && <span class="kv-hint">{path.note}</span>}
    </div>
  );
}

// The name the user gave the profile `id`; empty when it cannot be read or no longer exists.
async function profileNameOf(id: string | null | undefined): Promise<string> {
  if (!id) return '';
  try {
    const profiles = (await api.listProfiles()) as { id?: unknown; name?: unknown }[] | null;
    const found = Array.isArray(profiles) ? profiles.find((p) => p?.id === id) : undefined;
    return typeof found?.name === 'string' ? found.name : '';
  } catch {
    return '';
  }
}

export function DnsProbeCard({ revision }: { revision: ConnectionRevision }) {
  const t = useTranslate();
  const [open, setOpen] = useState(false);
  const [domain, setDomain] = useState('');
  const [recordType, setRecordType] = useState<'A' | 'AAAA'>('A');
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [history, setHistory] = useState<{ probe: DnsProbe; revision: number; profileName: string }[]>([]);
  const [selected, setSelected] = useState(0);
  const [copied, setCopied] = useState<string | null>(null);
  const requests = useRef(0);
  const inFlight = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      requests.current += 1;
    };
  }, []);

  async function check() {
    const name = domain.trim();
    if (!name || inFlight.current) return;
    const mine = ++requests.current;
    const startRevision = revision.current;
    inFlight.current = true;
    setRunning(true);
    setError(null);
    try {
      const probe = (await api.diagnoseDns(name, recordType)) as DnsProbe;
      const profileName = await profileNameOf(probe.profile_id);
      if (mine !== requests.current || startRevision !== revision.current || !mounted.current) return;
      setHistory((list) => [{ probe, revision: startRevision, profileName }, ...list].slice(0, 5));
      setSelected(0);
      setCopied(null);
      void notifier.resolve('diagnostics-dns');
    } catch (failure) {
      if (mine !== requests.current || startRevision !== revision.current || !mounted.current) return;
      setError(errorText(failure));
      void notifier.error(failure, 'diagnostics-dns', textRef('dnsprobe.failed'));
    } finally {
      if (mine === requests.current) {
        inFlight.current = false;
        if (mounted.current) setRunning(false);
      }
    }
  }
  const cancel = () => {
    requests.current += 1;
    inFlight.current = false;
    setRunning(false);
  };

  const entry = history[selected];
  const probe = entry?.probe;
  const verdict = probe ? verdictOf(probe.verdict) : null;
  const time = formatDateTime;
  return (
    <section class="kv-card kv-dns-probe">
      <button type="button" class="kv-dns-probe__toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name="chevron" size={12} />
        <strong>{t('dnsprobe.title')}</strong>
        <span class="kv-hint">{probe ? `${probe.domain} ${probe.record_type} · ${time(probe.at_ms)}` : t('dnsprobe.hint')}</span>
        {probe && verdict && <span class={`kv-chip is-${verdictTone(verdict)}`}>{t(`dnsprobe.verdict.${verdict}`)}</span>}
      </button>
      {open && (
        <div class="kv-dns-probe__body">
          <form
            class="kv-dns-probe__form"
            onSubmit={(event) => {
              event.preventDefault();
              void check();
            }}
          >
            <input
              class="kv-input"
              aria-label={t('dnsprobe.domain')}
              placeholder={t('dnsprobe.domainPlaceholder')}
              spellcheck={false}
              autoComplete="off"
              autoCapitalize="off"
              disabled={running}
              value={domain}
              onInput={(event) => setDomain((event.currentTarget as HTMLInputElement).value)}
            />
            <Select
              label={t('dnsprobe.type')}
              value={recordType}
              disabled={running}
              options={[
                { value: 'A', label: 'A' },
                { value: 'AAAA', label: 'AAAA' },
              ]}
              onChange={(value) => setRecordType(value === 'AAAA' ? 'AAAA' : 'A')}
            />
            <Button type="submit" variant="primary" loading={running} disabled={domain.trim() === ''}>
              {running ? t('dnsprobe.running') : t('dnsprobe.run')}
            </Button>
            {running && <Button onClick={cancel}>{t('pr.cancel')}</Button>}
          </form>
          {error && (
            <p role="alert" class="kv-dns__error">
              {error}
            </p>
          )}
          <p class="kv-hint">{t('dnsprobe.privacy')}</p>
          {probe && verdict && (
            <div class="kv-dns-probe__result">
              <p class={`kv-dns-probe__verdict is-${verdictTone(verdict)}`}>
                <strong>{t(`dnsprobe.verdict.${verdict}`)}</strong> {t(`dnsprobe.verdictHint.${verdict}`)}
              </p>
              <PathRow label={t('dnsprobe.path.system')} path={probe.system} />
              <PathRow label={t('dnsprobe.path.kernel')} path={probe.kernel} />
              <p class="kv-hint">
                {t('dnsprobe.context', {
                  engine: probe.engine,
                  version: probe.core_version || t('dnsprobe.versionUnknown'),
                  pid: probe.core_pid ?? t('dnsprobe.pidUnknown'),
                  mode: probe.dns_mode === 'custom' ? t('dnsprobe.mode.custom') : t('dnsprobe.mode.inherit'),
                  time: time(probe.at_ms),
                })}
              </p>
              <p class="kv-hint">
                {t('dnsprobe.profile')}: {entry.profileName || probe.profile_id || '—'} · {probe.config_revision ?? '—'}
              </p>
              {probe.hosts_override && <p class="kv-callout">{t('dnsprobe.hosts')}</p>}
              {entry.revision !== revision.current && <p class="kv-callout">{t('dnsprobe.stale')}</p>}
              {probe.unknown_fields?.length > 0 && (
                <p class="kv-hint">
                  {t('dnsprobe.unknown')}{' '}
                  {probe.unknown_fields.map((field) => (
                    <span class="kv-chip" key={field}>
                      {t(`dnsprobe.unknown.${field}`)}
                    </span>
                  ))}{' '}
                  {t('dnsprobe.unknownHint')}
                </p>
              )}
              <div class="kv-dns-probe__actions">
                <Button
                  size="small"
                  onClick={() => {
                    const key = `${probe.domain}${probe.at_ms}`;
                    navigator.clipboard.writeText(dnsProbeText(probe)).then(
                      () => {
                        setCopied(key);
                        setTimeout(() => mounted.current && setCopied((c) => (c === key ? null : c)), 1500);
                      },
                      (failure) => void notifier.error(failure, 'diagnostics-dns-copy'),
                    );
                  }}
                >
                  {copied === `${probe.domain}${probe.at_ms}` ? t('dnsprobe.copied') : t('dnsprobe.copy')}
                </Button>
                <Button
                  size="small"
                  onClick={() => {
                    cancel();
                    setHistory([]);
                    setSelected(0);
                    setCopied(null);
                  }}
                >
                  {t('dnsprobe.clear')}
                </Button>
              </div>
              {history.length > 1 && (
                <ul class="kv-dns-probe__history" aria-label={t('dnsprobe.history')}>
                  {history.map((item, index) => (
                    <li key={`${item.probe.domain}${item.probe.at_ms}`}>
                      <button type="button" aria-current={index === selected || undefined} onClick={() => setSelected(index)}>
                        {time(item.probe.at_ms)} {item.probe.domain}{' '}
                        <span class={`kv-chip is-${verdictTone(item.probe.verdict)}`}>{t(`dnsprobe.verdict.${verdictOf(item.probe.verdict)}`)}</span>
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
        </div>
      )}
    </section>
  );
}
