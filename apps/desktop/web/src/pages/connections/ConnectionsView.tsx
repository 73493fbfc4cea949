// The live table of the core's connections: streamed snapshots, a list or per-application layout,
// filter, sort and pause, closing single connections and a details dialog with copy buttons.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, listenerCleanup } from '../../api/client';
import { translate, useTranslate } from '../../i18n/i18n';
import { notifier } from '../../notifications/notifier';
import { requestNavigation } from '../../shell/navigation';
import { AppAvatar } from '../../ui/AppAvatar';
import { Button, Popover, SearchInput, SegmentedControl, Select } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { formatBytes, formatDuration } from '../../ui/format';
import { Icon } from '../../ui/Icon';
import { NodeName } from '../../ui/NodeName';
import { plainNodeName } from '../../ui/nodeName';
import { VirtualTable } from '../../ui/VirtualTable';
import {
  asSnapshot,
  connectionFields,
  detailsJson,
  EMPTY_CONNECTIONS,
  filterConnections,
  groupConnectionsByApp,
  sortConnections,
  SORT_MODES,
  withoutConnection,
  type AppGroup,
  type ConnectionRow,
  type ConnectionSnapshot,
  type SortMode,
} from './connectionsModel';

const LIST_COLUMNS = 'minmax(190px,2fr) 100px minmax(160px,1.2fr) 120px 80px 80px 60px 44px';
const APP_COLUMNS = 'minmax(200px,1.6fr) 90px 100px 100px 90px';

async function coreIsDown(): Promise<boolean> {
  try {
    return ((await api.coreStatus()) as { state?: unknown } | null)?.state !== 'Running';
  } catch {
    return false;
  }
}

function goToRuleEditor(control: 'kv-process-rule' | 'kv-user-rule', source: string) {
  requestNavigation({ page: 'profiles', control, source });
}

export function ConnectionsView() {
  const t = useTranslate();
  const [shown, setShown] = useState<ConnectionSnapshot>(EMPTY_CONNECTIONS);
  const latest = useRef<ConnectionSnapshot>(EMPTY_CONNECTIONS);
  const [paused, setPaused] = useState(false);
  const pausedRef = useRef(false);
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState<SortMode>('default');
  const [layout, setLayout] = useState<'list' | 'apps'>('list');
  const [selected, setSelected] = useState<ConnectionRow | null>(null);
  const [copiedField, setCopiedField] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>();
  const copySerial = useRef(0);

  useEffect(() => {
    let gone = false;
    const subscriber = `connections:${crypto.randomUUID()}`;
    const registration = api.onConnections((payload) => {
      if (gone) return;
      const snapshot = asSnapshot(payload);
      latest.current = snapshot;
      if (!pausedRef.current) setShown(snapshot);
    });
    const cleanup = listenerCleanup(registration);
    const subscribed = registration
      .then(() => {
        if (!gone) return api.subscribeConnections(subscriber, true);
      })
      .catch(async (error) => {
        // Before the core runs there is no stream to join: the subscription stays recorded and
        // the stream starts with the core, and the page itself says the core is not running.
        if (gone || (await coreIsDown())) return;
        void notifier.error(error, 'connections-stream');
      });
    return () => {
      gone = true;
      cleanup();
      void subscribed.finally(() => api.unsubscribeConnections(subscriber).catch(() => undefined));
      clearTimeout(copyTimer.current);
    };
  }, []);

  function togglePause() {
    const next = !pausedRef.current;
    pausedRef.current = next;
    setPaused(next);
    if (!next) setShown(latest.current);
  }

  const rows = useMemo(() => sortConnections(filterConnections(shown.rows, filter), sort), [shown, filter, sort]);
  const groups = useMemo(() => (layout === 'apps' ? groupConnectionsByApp(rows) : []), [rows, layout]);

  async function close(id: string) {
    try {
      await api.closeConnection(id);
      latest.current = withoutConnection(latest.current, id);
      setShown((current) => withoutConnection(current, id));
    } catch (error) {
      void notifier.error(error, 'connections-operation');
    }
  }

  async function copy(name: string, value: string) {
    const mine = ++copySerial.current;
    try {
      await navigator.clipboard.writeText(value);
      if (mine !== copySerial.current) return;
      setCopiedField(name);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopiedField(null), 1500);
    } catch (error) {
      if (mine === copySerial.current) void notifier.error(error, 'connection-copy');
    }
  }

  function openDetails(row: ConnectionRow | null) {
    clearTimeout(copyTimer.current);
    copySerial.current += 1;
    setCopiedField(null);
    setSelected(row);
  }

  const count = rows.length;
  const meta = [
    shown.truncated !== undefined
      ? t('conn.rowCountTruncated', { n: shown.truncated, shown: count })
      : t('conn.rowCount', { n: count }),
    ` · ↑${formatBytes(shown.upload_total)}`,
    ` ↓${formatBytes(shown.download_total)}`,
    ` · ${t('conn.mem')} ${formatBytes(shown.memory)}`,
  ].join('');
  const empty = <p class="kv-conn__empty">{shown.rows.length === 0 ? t('conn.empty') : t('conn.noMatch')}</p>;

  const listRow = (row: ConnectionRow) => (
    <div
      key={row.id}
      class="kv-vtable__row kv-conn__row kv-selectable"
      role="row"
      tabIndex={0}
      aria-label={`${t('conn.details')} ${row.host}`}
      onClick={(event) => {
        if ((event.target as HTMLElement).closest('button')) return;
        if (String(window.getSelection?.() ?? '') !== '') return;
        openDetails(row);
      }}
      onKeyDown={(event) => {
        if (event.target !== event.currentTarget) return;
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          openDetails(row);
        }
      }}
    >
      <span role="cell" class="kv-conn__target" title={row.host}>
        {row.network && <span class="kv-conn__network">{row.network.toUpperCase()}</span>}
        {row.host}
      </span>
      <span role="cell" class="kv-conn__cell" title={row.rule}>
        {row.rule}
      </span>
      <span role="cell" class="kv-conn__cell" title={plainNodeName(row.chains)}>
        <span class={row.chains === 'DIRECT' ? 'kv-conn__pill is-direct' : 'kv-conn__pill'}>
          <NodeName name={row.chains} />
        </span>
      </span>
      <span role="cell" class="kv-conn__cell kv-conn__process">
        <AppAvatar name={row.process} size={14} />
        {row.process}
      </span>
      <span role="cell" class="kv-conn__num">{formatBytes(row.up)}</span>
      <span role="cell" class="kv-conn__num">{formatBytes(row.down)}</span>
      <span role="cell" class="kv-conn__num">{formatDuration(row.elapsed_ms)}</span>
      <span role="cell">
        <Popover
          label={t('col.actions')}
          trigger={(props) => (
            <button
              {...props}
              ref={props.ref}
              type="button"
              class="kv-button kv-button--icon kv-button--small"
              aria-label={t('col.actions')}
            >
              ⋯
            </button>
          )}
        >
          {(closeMenu) => (
            <div class="kv-conn__menu" role="menu">
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  closeMenu();
                  goToRuleEditor('kv-process-rule', row.process);
                }}
              >
                {t('conn.rule')}
              </button>
              <button
                type="button"
                role="menuitem"
                class="is-danger"
                onClick={() => {
                  closeMenu();
                  void close(row.id);
                }}
              >
                {t('conn.close')}
              </button>
            </div>
          )}
        </Popover>
      </span>
    </div>
  );

  const appRow = (group: AppGroup) => (
    <button
      key={group.process}
      type="button"
      class="kv-vtable__row kv-conn__row"
      role="row"
      title={t('conn.inspectHint')}
      onClick={() => {
        setFilter(group.process);
        setLayout('list');
      }}
    >
      <span role="cell" class="kv-conn__cell kv-conn__process">
        <AppAvatar name={group.process} size={22} />
        {group.process.trim() === '' ? t('conn.unknownProcess') : group.process}
      </span>
      <span role="cell" class="kv-conn__num">{group.count}</span>
      <span role="cell" class="kv-conn__num">{formatBytes(group.up)}</span>
      <span role="cell" class="kv-conn__num">{formatBytes(group.down)}</span>
      <span role="cell" class="kv-conn__num">{formatDuration(group.maxElapsed)}</span>
    </button>
  );

  const head = (keys: string[], numericFrom: number) =>
    keys.map((key, index) => (
      <span key={key} role="columnheader" class={index >= numericFrom && key !== 'col.actions' ? 'kv-conn__num' : undefined}>
        {t(key)}
      </span>
    ));

  // The dialog follows the stream: the row with the selected id in the shown snapshot, or the
  // stored row once the connection has gone.
  const live = selected ? shown.rows.find((row) => row.id === selected.id) : undefined;
  const detail = live ?? selected;

  return (
    <section class="kv-conn">
      <div class="kv-conn__toolbar">
        <SegmentedControl
          label={t('conn.title')}
          value={layout}
          compact
          options={[
            { value: 'list', label: t('conn.viewList') },
            { value: 'apps', label: t('conn.viewApps') },
          ]}
          onChange={(value) => setLayout(value === 'apps' ? 'apps' : 'list')}
        />
        <SearchInput label={t('conn.filter')} placeholder={t('conn.filter')} value={filter} onChange={setFilter} />
        <span class="kv-conn__meta" role="status">
          {meta}
        </span>
        <Select
          label={t('conn.sort')}
          value={sort}
          options={SORT_MODES.map((mode) => ({ value: mode, label: t(`conn.sort.${mode}`) }))}
          onChange={(value) => setSort(value as SortMode)}
        />
        <Button aria-pressed={paused} onClick={togglePause}>
          <Icon name={paused ? 'play' : 'pause'} size={14} />
          {paused ? t('conn.paused') : t('conn.pause')}
        </Button>
      </div>
      <div class="kv-card kv-conn__card">
        {layout === 'list' ? (
          <VirtualTable
            items={rows}
            rowHeight={48}
            minWidth={1010}
            columns={LIST_COLUMNS}
            label={t('conn.title')}
            header={head(['col.target', 'col.rule', 'col.chains', 'col.process', 'col.up', 'col.down', 'col.elapsed', 'col.actions'], 4)}
            empty={empty}
            renderRow={listRow}
          />
        ) : (
          <VirtualTable
            items={groups}
            rowHeight={44}
            minWidth={650}
            columns={APP_COLUMNS}
            label={t('conn.title')}
            header={head(['col.process', 'conn.connCount', 'col.up', 'col.down', 'col.elapsed'], 1)}
            empty={empty}
            renderRow={appRow}
          />
        )}
      </div>
      {detail && (
        <Dialog
          title={t('conn.details')}
          width={520}
          onClose={() => openDetails(null)}
          closeLabel={t('studio.close')}
          footer={
            <>
              <Button onClick={() => goToRuleEditor('kv-user-rule', detail.host)}>{t('ur.fromConnection')}</Button>
              {detail.process && (
                <Button onClick={() => goToRuleEditor('kv-process-rule', detail.process)}>{t('pr.fromConnection')}</Button>
              )}
              <span class="kv-hint kv-conn__copied" role="status">
                {copiedField ? t('workflow.copied') : ''}
              </span>
              <Button variant="primary" onClick={() => void copy('all', detailsJson(detail))}>
                {t('workflow.copyAll')}
              </Button>
            </>
          }
        >
          {!live && <p class="kv-callout">{t('conn.closedDetail')}</p>}
          <dl class="kv-conn__fields">
            {connectionFields(detail).map((field) => (
              <div key={field.name} class="kv-conn__field">
                <dt>{t(field.labelKey)}</dt>
                <dd class="kv-selectable">{field.value || '—'}</dd>
                <button
                  type="button"
                  class={copiedField === field.name ? 'kv-button kv-button--icon kv-button--small is-success' : 'kv-button kv-button--icon kv-button--small'}
                  disabled={!field.value}
                  aria-label={copiedField === field.name ? t('workflow.copied') : `${t('workflow.copy')} ${t(field.labelKey)}`}
                  onClick={() => void copy(field.name, field.value)}
                >
                  <Icon name={copiedField === field.name ? 'check' : 'copy'} size={14} />
                </button>
              </div>
            ))}
          </dl>
          <p class="kv-hint">{translate('ur.priority')}</p>
        </Dialog>
      )}
    </section>
  );
}
