// Site connectivity: four well-known sites tested through the local proxy, with the outbound in
// use at the time, and a note when the route changed since.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, listenerCleanup } from '../../api/client';
import { textRef, translate, useTranslate } from '../../i18n/i18n';
import { errorText, notifier } from '../../notifications/notifier';
import { Button, Spinner } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { formatTime } from '../../ui/format';

export const SITES = [
  { id: 'youtube', name: 'YouTube', host: 'youtube.com' },
  { id: 'x', name: 'X / Twitter', host: 'x.com' },
  { id: 'google', name: 'Google', host: 'google.com' },
  { id: 'github', name: 'GitHub', host: 'github.com' },
] as const;
export type SiteId = (typeof SITES)[number]['id'];

export interface SiteTestResult {
  id: string;
  status: 'ok' | 'restricted' | 'http_error' | 'error';
  http_status: number | null;
  latency_ms: number | null;
  error: string | null;
}

interface StoredSite extends SiteTestResult {
  at: number;
  outbound: string;
  stamp: number;
  pathChanged: boolean;
}

interface Outbound {
  chain?: string[];
  node?: string;
}

export function outboundText(answer: Outbound | null): string {
  if (!answer) return '—';
  if (answer.chain && answer.chain.length > 0) return answer.chain.join(' → ');
  return answer.node ?? '—';
}

export function siteStatus(result: SiteTestResult | undefined): { text: string; tone: string } {
  if (!result) return { text: translate('sites.untested'), tone: 'faint' };
  if (result.status === 'ok') return { text: translate('sites.available'), tone: 'ok' };
  if (result.status === 'restricted' || result.status === 'http_error') {
    return { text: `HTTP ${result.http_status}`, tone: 'warn' };
  }
  return { text: translate(`sites.error.${result.error ?? 'network'}`), tone: 'bad' };
}

function chainsDiffer(a: Outbound, b: Outbound): boolean {
  const x = a.chain ?? [];
  const y = b.chain ?? [];
  return x.length !== y.length || x.some((v, i) => v !== y[i]);
}

export function SitesPanel({ contextKey }: { contextKey: string }) {
  const t = useTranslate();
  const mounted = useRef(true);
  const stamp = useRef(0);
  const running = useRef(false);
  const lastState = useRef<string | null>(null);
  const eventSeen = useRef(false);
  const [coreRuns, setCoreRuns] = useState(false);
  const [underTest, setUnderTest] = useState<ReadonlySet<string>>(new Set());
  const [results, setResults] = useState<ReadonlyMap<string, StoredSite>>(new Map());
  const [, setStampView] = useState(0);

  const reset = () => {
    stamp.current += 1;
    running.current = false;
    setUnderTest(new Set());
    setStampView(stamp.current);
  };
  const seeState = (state: string | undefined) => {
    if (state === undefined || state === lastState.current) return;
    lastState.current = state;
    reset();
    setCoreRuns(state === 'Running');
  };

  useEffect(() => {
    mounted.current = true;
    const registration = api.onCoreStatus((payload) => {
      eventSeen.current = true;
      seeState((payload as { state?: string } | null)?.state);
    });
    (api.coreStatus() as Promise<{ state?: string } | null>).then(
      (answer) => {
        if (!eventSeen.current && mounted.current) seeState(answer?.state);
      },
      (error) => void notifier.error(error, 'sites-core-state'),
    );
    const cleanup = listenerCleanup(registration);
    return () => {
      mounted.current = false;
      cleanup();
    };
  }, []);
  useEffect(() => reset(), [contextKey]);

  async function testRound(ids: SiteId[]) {
    if (running.current || !coreRuns) return;
    running.current = true;
    const mine = stamp.current;
    setUnderTest(new Set(ids));
    setResults((old) => {
      const next = new Map(old);
      for (const id of ids) next.delete(id);
      return next;
    });
    const errors: string[] = [];
    const before = (await (api.currentOutbound() as Promise<Outbound>).catch(() => null)) ?? null;
    const outbound = outboundText(before);
    await Promise.all(
      ids.map(async (id) => {
        let result: SiteTestResult;
        try {
          result = (await api.testSite(id)) as SiteTestResult;
        } catch (error) {
          errors.push(errorText(error));
          result = { id, status: 'error', http_status: null, latency_ms: null, error: 'network' };
        }
        if (!mounted.current || stamp.current !== mine) return;
        setResults((old) => new Map(old).set(id, { ...result, at: Date.now(), outbound, stamp: mine, pathChanged: false }));
        setUnderTest((old) => {
          const next = new Set(old);
          next.delete(id);
          return next;
        });
      }),
    );
    try {
      if (stamp.current !== mine) return;
      const after = (await (api.currentOutbound() as Promise<Outbound>).catch(() => null)) ?? null;
      if (stamp.current !== mine) return;
      if (before && after && chainsDiffer(before, after)) {
        setResults((old) => {
          const next = new Map(old);
          for (const id of ids) {
            const r = next.get(id);
            if (r) next.set(id, { ...r, pathChanged: true });
          }
          return next;
        });
      }
      if (errors.length > 0) {
        void notifier.publish({
          kind: 'error',
          title: textRef('sites.done'),
          details: errors.join('; '),
          source: 'site-connectivity-test',
          operationId: 'site-connectivity-test',
          actions: ['diagnostics'],
        });
      } else {
        void notifier.resolve('site-connectivity-test');
      }
    } finally {
      if (stamp.current === mine) {
        running.current = false;
        if (mounted.current) setUnderTest(new Set());
      }
    }
  }

  const busy = underTest.size > 0;
  const stored = [...results.values()];
  const changed = stored.some((r) => r.stamp !== stamp.current || r.pathChanged);
  const restricted = stored.some((r) => r.status === 'restricted');
  return (
    <div class="kv-sites">
      <div class="kv-sites__head">
        <div>
          <h3>{t('sites.title')}</h3>
          <p class="kv-help-text">{t('sites.hint')}</p>
        </div>
        <Button variant="primary" loading={busy} disabled={!coreRuns || busy} onClick={() => void testRound(SITES.map((s) => s.id))}>
          {busy ? t('sites.testing') : t('sites.testAll')}
        </Button>
      </div>
      <div id="kv-site-results">
        {changed && <p class="kv-callout is-warn">{t('workflow.contextChanged')}</p>}
        <div class="kv-sites__grid">
          {SITES.map((site) => {
            const result = results.get(site.id);
            const testing = underTest.has(site.id);
            const status = testing ? { text: t('sites.testing'), tone: 'accent' } : siteStatus(result);
            const tooltip =
              result?.status === 'restricted'
                ? t('workflow.httpRestricted')
                : result?.status === 'http_error'
                  ? t('workflow.httpError')
                  : undefined;
            return (
              <button
                type="button"
                class="kv-pick-card kv-site-card"
                aria-label={`${t('sites.test')} ${site.name}`}
                title={tooltip}
                disabled={!coreRuns || busy}
                onClick={() => void testRound([site.id])}
              >
                <span class="kv-site-card__name">{site.name}</span>
                <span class="kv-site-card__host">{site.host}</span>
                {result && !testing && (
                  <>
                    <span class="kv-site-card__meta">
                      {t('workflow.measuredAt', { time: formatTime(result.at) })}
                    </span>
                    <span class="kv-site-card__meta" title={result.outbound}>
                      {t('workflow.outbound')}: {result.outbound}
                    </span>
                  </>
                )}
                <span class="kv-site-card__status">
                  <span class={`kv-site-card__text kv-delay--${status.tone}`} title={tooltip}>
                    {testing && <Spinner size={12} />} {status.text}
                  </span>
                  {!testing && typeof result?.latency_ms === 'number' && (
                    <span class="kv-site-card__latency">{result.latency_ms} ms</span>
                  )}
                </span>
              </button>
            );
          })}
        </div>
        {restricted && <p class="kv-help-text">{t('workflow.httpRestricted')}</p>}
      </div>
      <p class="kv-help-text">{coreRuns ? t('sites.scope') : t('sites.stopped')}</p>
    </div>
  );
}

export function SitesDialog({ contextKey, onClose }: { contextKey: string; onClose: () => void }) {
  const t = useTranslate();
  return (
    <Dialog width={560} title={t('sites.title')} closeLabel={t('studio.close')} onClose={onClose}>
      <SitesPanel contextKey={contextKey} />
    </Dialog>
  );
}
