// Local traffic statistics: the period's total, a bar per day, the largest domains and nodes, and
// the controls that pause or clear the recording. The chart is drawn with plain elements.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../api/client';
import { textRef, useTranslate } from '../../i18n/i18n';
import { notifier } from '../../notifications/notifier';
import { Button, SegmentedControl, Spinner } from '../../ui/controls';
import { formatBytes } from '../../ui/format';
import { Icon } from '../../ui/Icon';
import { NodeName } from '../../ui/NodeName';
import {
  asReport,
  dayColumns,
  OTHER_BUCKET,
  periodTotal,
  RANGES,
  scaleTop,
  share,
  shortDate,
  shownDay,
  type TrafficEntry,
  type TrafficStatsReport,
} from './statsModel';

const REFRESH_MS = 30_000;

export function TrafficRanking({ rows, total, nodes }: { rows: TrafficEntry[]; total: number; nodes: boolean }) {
  const t = useTranslate();
  return (
    <section class="kv-card kv-stats__ranking">
      <header class="kv-card__head">
        <h2>{nodes ? t('stats.topNodes') : t('stats.topDomains')}</h2>
        <span class="kv-card__state">{t('stats.share')}</span>
      </header>
      {rows.length === 0 ? (
        <p class="kv-hint">{t('stats.noData')}</p>
      ) : (
        rows.map((row) => {
          const part = share(row, total);
          return (
            <div class="kv-stats__rank" key={row.key} title={row.key}>
              <div class="kv-stats__rank-line">
                <span class="kv-stats__rank-name">
                  {row.key === OTHER_BUCKET ? t('stats.otherBucket') : nodes ? <NodeName name={row.key} /> : row.key}
                </span>
                <strong>{formatBytes(row.up + row.down)}</strong>
              </div>
              <div class="kv-stats__rank-line kv-hint">
                <span>
                  ↑ {formatBytes(row.up)} ↓ {formatBytes(row.down)}
                </span>
                <span>{part.toFixed(1)}%</span>
              </div>
              <div class="kv-stats__track">
                <span style={{ width: `${Math.min(100, part)}%` }} />
              </div>
            </div>
          );
        })
      )}
    </section>
  );
}

export function TrafficStatsView() {
  const t = useTranslate();
  const [range, setRange] = useState(7);
  const rangeRef = useRef(7);
  rangeRef.current = range;
  const [paused, setPaused] = useState<boolean | null>(null);
  const [action, setAction] = useState<'pause' | 'clear' | null>(null);
  const actionRef = useRef<'pause' | 'clear' | null>(null);
  const [last, setLast] = useState<{ range: number; report: TrafficStatsReport } | null>(null);
  const [failed, setFailed] = useState(false);
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState<string | null>(null);
  const loadSeq = useRef(0);
  const readSeq = useRef(0);

  async function loadStats(silent: boolean) {
    if (actionRef.current !== null) return;
    const mine = ++loadSeq.current;
    const days = rangeRef.current;
    if (!silent) {
      setLoading(true);
      setFailed(false);
    }
    try {
      const report = asReport(await api.trafficStats(days));
      if (mine !== loadSeq.current) return;
      setLast({ range: days, report });
      setFailed(false);
      void notifier.resolve('stats-load');
    } catch (error) {
      if (mine !== loadSeq.current) return;
      setFailed(true);
      if (!silent) void notifier.error(error, 'stats-load', textRef('stats.loadFailed'));
    } finally {
      if (mine === loadSeq.current) setLoading(false);
    }
  }

  async function readRecorder() {
    const mine = ++readSeq.current;
    try {
      const state = (await api.trafficStatsControl()) as { paused?: unknown; warning?: unknown } | null;
      if (mine !== readSeq.current) return;
      setPaused(state?.paused === true);
      if (typeof state?.warning === 'string') void notifier.error(state.warning, 'stats-control');
      else void notifier.resolve('stats-control');
    } catch (error) {
      if (mine !== readSeq.current) return;
      setPaused(null);
      void notifier.error(error, 'stats-control');
    }
  }

  useEffect(() => {
    void readRecorder();
    return () => {
      readSeq.current += 1;
    };
  }, []);
  useEffect(() => {
    loadSeq.current += 1;
    void loadStats(false);
    const timer = setInterval(() => void loadStats(true), REFRESH_MS);
    return () => {
      clearInterval(timer);
      loadSeq.current += 1;
    };
  }, [range]);

  async function runAction(kind: 'pause' | 'clear') {
    if (actionRef.current !== null || (kind === 'pause' && paused === null)) return;
    actionRef.current = kind;
    setAction(kind);
    loadSeq.current += 1;
    readSeq.current += 1;
    setLoading(false);
    try {
      if (kind === 'pause') {
        const next = !paused;
        await api.setTrafficStatsPaused(next);
        setPaused(next);
        void notifier.info(textRef(next ? 'stats.pausedNotice' : 'stats.resumed'), 'stats-control');
      } else {
        await api.clearTrafficStats();
        setLast(null);
        setSelected(null);
        await readRecorder();
        void notifier.info(textRef('stats.cleared'), 'stats-clear');
      }
    } catch (error) {
      void notifier.error(error, kind === 'clear' ? 'stats-clear' : 'stats-control');
      void readRecorder();
    } finally {
      actionRef.current = null;
      setAction(null);
      void loadStats(true);
    }
  }

  const report = last && last.range === range ? last.report : null;
  const totals = report ? periodTotal(report) : null;
  const rangeText = t(RANGES.find((option) => option.days === range)!.key);

  let body;
  if (!report || !totals) {
    body = (
      <p class="kv-stats__line" role="status">
        {loading ? t('stats.loading') : failed ? t('stats.loadFailed') : t('stats.empty')}
      </p>
    );
  } else if (totals.total === 0) {
    body = (
      <div class="kv-state-block">
        <Icon name="activity" size={24} />
        <h2>{t('stats.emptyTitle')}</h2>
        <p>{t('stats.empty')}</p>
      </div>
    );
  } else {
    const columns = dayColumns(report, range);
    const top = scaleTop(report);
    const day = shownDay(columns, selected);
    body = (
      <>
        <div class="kv-stats__overview">
          <section class="kv-card kv-stats__total">
            <p class="kv-hint">
              {rangeText} · {t('stats.observed')}
            </p>
            <p class="kv-stats__big">{formatBytes(totals.total)}</p>
            <ul>
              <li>
                <span class="kv-stats__dot is-down" />
                {t('stats.download')} <strong>{formatBytes(totals.down)}</strong>
              </li>
              <li>
                <span class="kv-stats__dot is-up" />
                {t('stats.upload')} <strong>{formatBytes(totals.up)}</strong>
              </li>
            </ul>
          </section>
          <section class="kv-card kv-stats__trend">
            <header class="kv-card__head">
              <h2>{t('stats.daily')}</h2>
              <span class="kv-card__state">
                {day.key} <strong>{day.missing ? t('stats.noData') : formatBytes(day.up + day.down)}</strong>
              </span>
            </header>
            <div class="kv-stats__chart">
              <div class="kv-stats__scale" aria-hidden="true">
                <span>{formatBytes(top)}</span>
                <span>{formatBytes(top / 2)}</span>
                <span>0 B</span>
              </div>
              <div class="kv-stats__plot">
                {columns.map((column) => {
                  const label = column.missing
                    ? `${column.key} · ${t('stats.noData')}`
                    : `${column.key} · ↓ ${formatBytes(column.down)} · ↑ ${formatBytes(column.up)}`;
                  const height = ((column.up + column.down) / top) * 100;
                  const upShare = column.up + column.down > 0 ? (column.up / (column.up + column.down)) * 100 : 0;
                  return (
                    <button
                      key={column.key}
                      type="button"
                      class="kv-stats__column"
                      aria-label={label}
                      title={label}
                      aria-pressed={column.key === day.key}
                      onClick={() => setSelected(column.key)}
                    >
                      <span class="kv-stats__bar" style={{ height: `${height}%` }}>
                        <span class="kv-stats__bar-up" style={{ height: `${upShare}%` }} />
                      </span>
                    </button>
                  );
                })}
              </div>
            </div>
            <div class="kv-stats__dates kv-hint">
              <span>{shortDate(columns[0]!.key)}</span>
              <span>{shortDate(columns[columns.length - 1]!.key)}</span>
            </div>
          </section>
        </div>
        <div class="kv-stats__rankings">
          <TrafficRanking rows={report.domains} total={totals.total} nodes={false} />
          <TrafficRanking rows={report.nodes} total={totals.total} nodes />
        </div>
        <p class="kv-hint">{t('stats.sampleNote')}</p>
      </>
    );
  }

  return (
    <section class="kv-stats" aria-busy={loading || undefined}>
      <div class="kv-page-head">
        <div>
          <h1>{t('stats.title')}</h1>
          <p>{t('stats.localHint')}</p>
        </div>
      </div>
      <div class="kv-stats__controls">
        <SegmentedControl
          label={t('stats.range')}
          value={String(range)}
          options={RANGES.map((option) => ({ value: String(option.days), label: t(option.key) }))}
          onChange={(value) => {
            setRange(Number(value));
            setSelected(null);
          }}
        />
        <Button
          iconOnly
          aria-label={t('stats.refresh')}
          title={t('stats.refresh')}
          disabled={action !== null}
          onClick={() => {
            void loadStats(false);
            void readRecorder();
          }}
        >
          {loading ? <Spinner size={14} /> : <Icon name="refresh" size={14} />}
        </Button>
        <div class="kv-stats__recording">
          <Button disabled={paused === null || action !== null} loading={action === 'pause'} onClick={() => void runAction('pause')}>
            {paused ? t('stats.resumeRecord') : t('stats.pauseRecord')}
          </Button>
          <Button tone="danger" disabled={action !== null} loading={action === 'clear'} onClick={() => void runAction('clear')}>
            {t('stats.clearLocal')}
          </Button>
        </div>
      </div>
      {paused === true && (
        <p class="kv-callout" role="status">
          {t('stats.pausedActive')}
        </p>
      )}
      {failed && (
        <div class="kv-stats__failed" role="status">
          <span>
            {t('stats.loadFailed')}
            {report ? ` · ${t('stats.previous')}` : ''}
          </span>
          <Button size="small" onClick={() => void loadStats(false)}>
            {t('stats.retry')}
          </Button>
        </div>
      )}
      {body}
    </section>
  );
}
