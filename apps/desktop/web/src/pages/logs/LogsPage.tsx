// The core's live log: connection records and plain lines, filtered by level and keyword, that
// follow the newest line or hold still under the pointer; lines are copied and exported redacted.
import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, listenerCleanup } from '../../api/client';
import { textRef, useTranslate } from '../../i18n/i18n';
import { notifier } from '../../notifications/notifier';
import { Button, SearchInput, Select } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { Icon } from '../../ui/Icon';
import { NodeName } from '../../ui/NodeName';
import type { PageProps } from '../types';
import {
  asEntries,
  ConnectionAssembler,
  filterEntries,
  ingest,
  isDirect,
  LEVEL_TAGS,
  lineText,
  LOG_LEVELS,
  logLevel,
  LogSequencer,
  NEAR_BOTTOM_PX,
  parseConnectionLine,
  SHOWN_ROWS,
  splitRule,
  ViewHold,
  type HoldReason,
  type LogEntry,
  type LogLevel,
  type LogSnapshot,
} from './logsModel';

interface Anchor {
  key: number | null;
  offset: number;
  atBottom: boolean;
}

const LogRow = memo(function LogRow({
  entry,
  copied,
  onCopy,
  rowKey,
}: {
  entry: LogEntry;
  copied: boolean;
  onCopy: (entry: LogEntry) => void;
  rowKey: number;
}) {
  const t = useTranslate();
  const level = logLevel(entry.type);
  const record = parseConnectionLine(entry.payload);
  const copy = (
    <button
      type="button"
      class="kv-button kv-button--icon kv-button--small kv-logs__copy"
      aria-label={copied ? t('workflow.copied') : t('logs.copyLine')}
      title={copied ? t('workflow.copied') : t('logs.copyLine')}
      onClick={() => onCopy(entry)}
    >
      <Icon name={copied ? 'check' : 'copy'} size={12} />
    </button>
  );
  if (!record) {
    return (
      <div class="kv-logs__row kv-logs__row--plain" data-key={rowKey}>
        <span class={`kv-logs__tag is-${level}`} title={entry.type}>
          {LEVEL_TAGS[level]}
        </span>
        <span class="kv-logs__payload">{entry.payload}</span>
        {copy}
      </div>
    );
  }
  const rowLevel: LogLevel = level === 'error' ? 'error' : record.error ? 'warning' : level;
  const tone = rowLevel === 'error' || rowLevel === 'warning' ? rowLevel : record.network.toLowerCase();
  const rule = splitRule(record.rule);
  return (
    <div class="kv-logs__row" data-key={rowKey}>
      <span class={`kv-logs__tag is-${tone}`}>{record.network}</span>
      <span class="kv-logs__who">
        <span>{record.process || '—'}</span>
        <span class="kv-logs__faint">{record.source || '—'}</span>
      </span>
      <span class="kv-logs__cell" title={record.target}>
        {record.target}
      </span>
      <span class="kv-logs__cell">
        {rule.type || '—'}
        {rule.detail && <span class="kv-logs__faint"> · {rule.detail}</span>}
      </span>
      <span class={isDirect(record.outbound) ? 'kv-logs__cell is-direct' : 'kv-logs__cell'}>
        <NodeName name={record.outbound} />
      </span>
      {copy}
      {record.error && (
        <div class="kv-logs__error">
          <span class={`kv-logs__tag is-${level === 'error' ? 'error' : 'warning'}`}>{level === 'error' ? 'ERR' : 'WARN'}</span>
          {record.error}
        </div>
      )}
    </div>
  );
});

export function LogsPage(props: PageProps) {
  const t = useTranslate();
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const entriesRef = useRef<LogEntry[]>([]);
  const [levels, setLevels] = useState<LogLevel[]>(['info', 'warning', 'error']);
  const [keyword, setKeyword] = useState('');
  const [connected, setConnected] = useState(false);
  const [running, setRunning] = useState(false);
  const [loading, setLoading] = useState(true);
  const [clearing, setClearing] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [following, setFollowing] = useState(true);
  const [frozen, setFrozen] = useState<LogEntry[] | null>(null);
  const [preview, setPreview] = useState<{ lines: string[]; text: string } | null>(null);
  const [copied, setCopied] = useState<LogEntry | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>();
  const live = useRef(true);
  const sequencer = useRef(new LogSequencer());
  const assembler = useRef(new ConnectionAssembler());
  const hold = useRef(new ViewHold());
  const generation = useRef(Number.NEGATIVE_INFINITY);
  const list = useRef<HTMLDivElement>(null);
  const anchor = useRef<Anchor | null>(null);
  const restoreAnchor = useRef<Anchor | null>(null);

  const apply = (next: LogEntry[]) => {
    entriesRef.current = next;
    setEntries(next);
  };
  const take = (batch: LogEntry[]) => apply(ingest(entriesRef.current, batch, assembler.current, Date.now()));
  const applyStatus = (status: { connected?: unknown; generation?: unknown }) => {
    const gen = typeof status.generation === 'number' ? status.generation : 0;
    if (gen < generation.current) return;
    generation.current = gen;
    setConnected(status.connected === true);
  };

  useEffect(() => {
    live.current = true;
    const subscriber = crypto.randomUUID();
    let coreEventSeen = false;
    const statusReg = api.onLogsStatus((value) => live.current && applyStatus((value ?? {}) as Record<string, unknown>));
    const coreReg = api.onCoreStatus((value) => {
      if (!live.current) return;
      coreEventSeen = true;
      const state = (value as { state?: unknown } | null)?.state;
      setRunning(state === 'Running');
      if (state !== 'Running') setConnected(false);
    });
    const dataReg = api.onLogs((value) => live.current && take(sequencer.current.accept(asEntries(value))));
    coreReg.then(
      () =>
        api.coreStatus().then(
          (status) => {
            if (live.current && !coreEventSeen) setRunning((status as { state?: unknown } | null)?.state === 'Running');
          },
          () => undefined,
        ),
      () => undefined,
    );
    const subscribed = Promise.all([statusReg, coreReg, dataReg])
      .then(() => (live.current ? (api.subscribeLogs(subscriber) as Promise<LogSnapshot>) : null))
      .then((snapshot) => {
        if (!live.current || !snapshot) return;
        assembler.current.clear();
        entriesRef.current = [];
        take(sequencer.current.hydrate({ ...snapshot, entries: asEntries(snapshot.entries) }));
        applyStatus(snapshot);
        setLoading(false);
      })
      .catch((error) => {
        if (!live.current) return;
        take(sequencer.current.resume());
        setLoading(false);
        void notifier.error(error, 'logs-stream');
      });
    const cleanups = [statusReg, coreReg, dataReg].map(listenerCleanup);
    return () => {
      live.current = false;
      setConnected(false);
      cleanups.forEach((cleanup) => cleanup());
      void subscribed.finally(() => queueMicrotask(() => void api.unsubscribeLogs(subscriber).catch(() => undefined)));
      clearTimeout(copyTimer.current);
    };
  }, []);

  // A navigation request may ask for the search field.
  useEffect(() => {
    if (props.pendingRequest?.control === 'kv-log-search') document.getElementById('kv-log-search')?.focus();
  }, [props.pendingRequest]);

  const levelSet = useMemo(() => new Set<string>(levels), [levels]);
  const filtered = useMemo(() => filterEntries(frozen ?? entries, levelSet, keyword), [frozen, entries, levelSet, keyword]);
  const allFiltered = useMemo(() => filterEntries(entries, levelSet, keyword), [entries, levelSet, keyword]);
  const shown = filtered.length > SHOWN_ROWS ? filtered.slice(-SHOWN_ROWS) : filtered;

  const toBottom = () => {
    const element = list.current;
    if (element) element.scrollTop = element.scrollHeight;
  };
  useLayoutEffect(() => {
    const element = list.current;
    const restore = restoreAnchor.current;
    restoreAnchor.current = null;
    if (element && restore && !restore.atBottom && restore.key !== null) {
      const row = element.querySelector<HTMLElement>(`[data-key="${restore.key}"]`);
      if (row) {
        const shift = row.getBoundingClientRect().top - element.getBoundingClientRect().top - restore.offset;
        if (Math.abs(shift) > 0.5) element.scrollTop += shift;
        return;
      }
    }
    if (following && frozen === null) toBottom();
  }, [shown, following, frozen]);

  function noteAnchor(): Anchor {
    const element = list.current;
    if (!element) return { key: null, offset: 0, atBottom: true };
    const top = element.getBoundingClientRect().top;
    const atBottom = element.scrollHeight - element.scrollTop - element.clientHeight < 2;
    for (const row of element.querySelectorAll<HTMLElement>('[data-key]')) {
      const box = row.getBoundingClientRect();
      if (box.bottom > top + 1) return { key: Number(row.dataset.key), offset: box.top - top, atBottom };
    }
    return { key: null, offset: 0, atBottom };
  }
  function holdView(reason: HoldReason) {
    if (hold.current.hold(reason, entriesRef.current)) anchor.current = noteAnchor();
    setFrozen(hold.current.frozen);
  }
  function releaseView(reason: HoldReason) {
    if (!hold.current.release(reason)) return;
    restoreAnchor.current = anchor.current;
    anchor.current = null;
    setFrozen(null);
  }

  // Only a mouse pointer resting on the list holds it; touch and pen pass through.
  const holdRef = useRef(holdView);
  holdRef.current = holdView;
  const releaseRef = useRef(releaseView);
  releaseRef.current = releaseView;
  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const enter = (event: Event) => (event as PointerEvent).pointerType === 'mouse' && holdRef.current('pointer');
    const leave = (event: Event) => (event as PointerEvent).pointerType === 'mouse' && releaseRef.current('pointer');
    element.addEventListener('pointerenter', enter);
    element.addEventListener('pointerleave', leave);
    return () => {
      element.removeEventListener('pointerenter', enter);
      element.removeEventListener('pointerleave', leave);
    };
  }, []);

  async function clear() {
    if (clearing || loading) return;
    const mine = sequencer.current;
    mine.pause();
    setClearing(true);
    const result = await notifier.run('logs-clear', textRef('logs.clear'), () => api.clearLogs() as Promise<LogSnapshot>, undefined, {
      feedback: 'error-only',
      titleKey: 'logs.clear',
    });
    if (!live.current || mine !== sequencer.current) return;
    if (result.ok) {
      assembler.current.clear();
      entriesRef.current = [];
      hold.current.clear();
      setFrozen(hold.current.frozen);
      const snapshot = result.value;
      take(mine.hydrate({ ...snapshot, entries: asEntries(snapshot?.entries) }));
      if (entriesRef.current.length === 0) apply([]);
    } else {
      take(mine.resume());
    }
    setClearing(false);
  }

  async function copyLine(entry: LogEntry) {
    try {
      const text = await api.redactLogLines([lineText(entry)]);
      await navigator.clipboard.writeText(String(text ?? ''));
      if (!live.current) return;
      setCopied(entry);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => live.current && setCopied(null), 1500);
    } catch (error) {
      void notifier.error(error, 'logs-copy');
    }
  }
  const copyRef = useRef(copyLine);
  copyRef.current = copyLine;
  const onCopy = useMemo(() => (entry: LogEntry) => void copyRef.current(entry), []);

  async function startPreview() {
    if (exporting || preview) return;
    const lines = allFiltered.map(lineText);
    setExporting(true);
    try {
      const text = await api.redactLogLines(lines);
      if (live.current) setPreview({ lines, text: String(text ?? '') });
    } catch (error) {
      void notifier.error(error, 'logs-export');
    } finally {
      if (live.current) setExporting(false);
    }
  }
  async function exportPreview() {
    if (!preview || exporting) return;
    setExporting(true);
    try {
      const written = await api.exportLogLines(preview.lines);
      if (written === true && live.current) {
        setPreview(null);
        void notifier.success(textRef('logs.exported'), 'logs-export');
      }
    } catch (error) {
      void notifier.error(error, 'logs-export');
    } finally {
      if (live.current) setExporting(false);
    }
  }

  const emptyText = loading
    ? t('logs.loading')
    : entries.length > 0
      ? t('logs.filteredEmpty')
      : running
        ? connected
          ? t('logs.empty')
          : t('logs.connecting')
        : t('logs.stopped');
  const offerDiagnostics = !loading && entries.length === 0 && (!running || !connected);

  return (
    <section class="kv-logs">
      <div class="kv-logs__toolbar">
        <h1 class="kv-logs__title">{t('logs.title')}</h1>
        <Select
          multiple
          label={t('logs.levels')}
          selectionLabel={t('logs.selectedLevels', { n: levels.length })}
          value={levels}
          options={LOG_LEVELS.map((level) => ({ value: level, label: level }))}
          onChange={(values) => setLevels(LOG_LEVELS.filter((level) => values.includes(level)))}
        />
        <SearchInput id="kv-log-search" label={t('logs.keyword')} placeholder={t('logs.keyword')} value={keyword} onChange={setKeyword} />
        <div class="kv-logs__actions">
          <Button
            aria-pressed={!following}
            title={following ? undefined : t('logs.followPaused')}
            onClick={() => {
              if (following) setFollowing(false);
              else {
                setFollowing(true);
                requestAnimationFrame(toBottom);
              }
            }}
          >
            {following ? t('logs.pauseFollow') : t('logs.follow')}
          </Button>
          {!following && (
            <Button
              iconOnly
              aria-label={t('logs.bottom')}
              title={t('logs.bottom')}
              onClick={() => {
                setFollowing(true);
                requestAnimationFrame(toBottom);
              }}
            >
              <Icon name="chevron" size={14} />
            </Button>
          )}
          <Button
            title={t('logs.exportHint', { n: allFiltered.length })}
            disabled={allFiltered.length === 0 || exporting}
            loading={exporting && !preview}
            onClick={() => void startPreview()}
          >
            {t('logs.export')}
          </Button>
          <Button disabled={entries.length === 0 || loading} loading={clearing} onClick={() => void clear()}>
            {t('logs.clear')}
          </Button>
        </div>
        <span class="kv-visually-hidden" role="status">
          {following ? '' : t('logs.followPaused')}
        </span>
      </div>
      <div
        ref={list}
        class="kv-card kv-logs__list kv-selectable"
        aria-busy={loading || undefined}
        onScroll={(event) => {
          const element = event.currentTarget as HTMLDivElement;
          if (following && element.scrollHeight - element.scrollTop - element.clientHeight >= NEAR_BOTTOM_PX) setFollowing(false);
        }}
        onFocusIn={() => holdView('focus')}
        onFocusOut={(event) => {
          if (!(event.currentTarget as HTMLElement).contains(event.relatedTarget as Node | null)) releaseView('focus');
        }}
      >
        {shown.length === 0 ? (
          <div class="kv-logs__empty">
            <p>{emptyText}</p>
            {offerDiagnostics && (
              <Button onClick={() => window.dispatchEvent(new CustomEvent('kv:goto', { detail: 'diagnostics' }))}>
                {t('nav.diagnostics')}
              </Button>
            )}
          </div>
        ) : (
          <>
            <div class="kv-logs__row kv-logs__head" aria-hidden="true">
              <span>{t('logs.col.type')}</span>
              <span>{t('logs.col.process')}</span>
              <span>{t('logs.col.target')}</span>
              <span>{t('logs.col.rule')}</span>
              <span>{t('logs.col.outbound')}</span>
            </div>
            {shown.map((entry) => {
              const key = hold.current.key(entry);
              return <LogRow key={key} rowKey={key} entry={entry} copied={copied === entry} onCopy={onCopy} />;
            })}
          </>
        )}
      </div>
      {preview && (
        <Dialog
          title={t('logs.export')}
          width={640}
          closeDisabled={exporting}
          onClose={() => !exporting && setPreview(null)}
          closeLabel={t('studio.close')}
          footer={
            <Button variant="primary" loading={exporting} onClick={() => void exportPreview()}>
              {t('logs.export')}
            </Button>
          }
        >
          <p class="kv-hint">{t('logs.shareScope')}</p>
          <pre class="kv-logs__preview kv-selectable">{preview.text}</pre>
        </Dialog>
      )}
    </section>
  );
}
