// The nodes page: policy groups of the running core with their nodes, node selection, restoring
// automatic selection, and delay tests in batches whose duration the backend bounds.
import { memo } from 'preact/compat';
import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { api, listenerCleanup } from '../../api/client';
import { textRef, useTranslate } from '../../i18n/i18n';
import { notifier } from '../../notifications/notifier';
import { requestNavigation } from '../../shell/navigation';
import { profileSwitchTarget, useProfileSwitch, watchProfileSwitch } from '../../shell/profileSwitch';
import { Button, Popover, SearchInput, SegmentedControl, Select, Spinner } from '../../ui/controls';
import { Icon } from '../../ui/Icon';
import { NodeName } from '../../ui/NodeName';
import { plainNodeName } from '../../ui/nodeName';
import { VirtualGrid } from '../../ui/VirtualGrid';
import type { PageProps } from '../types';
import { CustomGroupsDialog } from './CustomGroupsDialog';
import { SitesDialog } from './SitesPanel';
import {
  automaticGroup,
  hasAutomaticMember,
  delayColour,
  detailText,
  displayDelay,
  filterNodes,
  FRESH_WORKSPACE,
  isIncomplete,
  isSubscriptionInfo,
  keepUnchanged,
  kindLabel,
  madeResult,
  realNodes,
  regionCounts,
  regionLabel,
  resultKey,
  sameContext,
  siteContextKey,
  statusText,
  takesSelection,
  type NodeDelayContext,
  type NodeDelayResult,
  type Snapshot,
  type SnapshotGroup,
  type SnapshotNode,
  type StoredResult,
  vanishedKeys,
  type Workspace,
} from './nodesModel';

export type LoadState = 'loading' | 'ready' | 'error' | 'noConfig' | 'missingCore' | 'stopped';

interface Batch {
  id: string | null;
  cancelled: boolean;
  pending: Set<string>;
  previous: Map<string, number | null>;
  context: NodeDelayContext | null;
  group: string;
  incomplete: number;
}

const WORKERS = 10;
// Results of a running test are drawn together, at most this often: a big group's test brings
// dozens of answers a second, and drawing the page for each one starves the window.
export const DRAW_INTERVAL_MS = 250;

// What the workspace derives from the shown group alone, kept while the group object stays.
interface GroupFacts {
  group: SnapshotGroup;
  real: SnapshotNode[];
  info: SnapshotNode[];
  regions: [string, number][];
}

interface ShownNodes {
  group: SnapshotGroup;
  workspace: Workspace;
  resultsVersion: number;
  nodes: SnapshotNode[];
}

// The card's actions for one group, kept so that cards whose own props did not change are not
// drawn again.
interface CardActions {
  group: string;
  select: (node: string) => void;
  test: (node: string) => void;
}

export function NodesPage(_props: PageProps) {
  const t = useTranslate();
  const [, bumpView] = useReducer((n: number) => n + 1, 0);
  const s = useRef({
    loadState: 'loading' as LoadState,
    context: null as NodeDelayContext | null,
    groups: [] as SnapshotGroup[],
    results: new Map<string, StoredResult>(),
    // Rises with every change of `results`, for what the view derives from them.
    resultsVersion: 0,
    drawTimer: undefined as number | undefined,
    facts: null as GroupFacts | null,
    shownNodes: null as ShownNodes | null,
    cardActions: null as CardActions | null,
    batch: null as Batch | null,
    keysUnderTest: new Set<string>(),
    cancelling: false,
    marker: null as string | null,
    selectionBusy: false,
    // Loads whose answer has not come yet: a core busy with a big profile answers slowly, and the
    // periodic refresh does not ask again meanwhile.
    loadsUnderWay: 0,
    seq: 0,
    mounted: true,
  }).current;
  // Draws now; a draw that was pending is part of this one.
  const render = () => {
    window.clearTimeout(s.drawTimer);
    s.drawTimer = undefined;
    bumpView(undefined);
  };
  // Draws within DRAW_INTERVAL_MS, together with whatever else changes until then.
  const drawSoon = () => {
    if (s.drawTimer === undefined && s.mounted) s.drawTimer = window.setTimeout(render, DRAW_INTERVAL_MS);
  };
  const setResult = (key: string, result: StoredResult) => {
    s.results.set(key, result);
    s.resultsVersion += 1;
  };
  const [selected, setSelected] = useState('');
  const [groupSearch, setGroupSearch] = useState('');
  const [workspaces, setWorkspace] = useState<{ key: string; value: Workspace }>({ key: '', value: FRESH_WORKSPACE });
  const [startingCore, setStartingCore] = useState(false);
  const [customOpen, setCustomOpen] = useState(false);
  const [sitesOpen, setSitesOpen] = useState(false);
  const switchingTo = useProfileSwitch();

  function cancelBatch(markPending: boolean) {
    const batch = s.batch;
    if (!batch || batch.cancelled) return;
    batch.cancelled = true;
    if (batch.id) api.endNodeDelayTest(batch.id).catch(() => undefined);
    s.cancelling = true;
    s.keysUnderTest.clear();
    if (markPending && sameContext(s.context, batch.context)) {
      for (const name of batch.pending) {
        setResult(resultKey(batch.group, name), {
          ...madeResult(name, 'cancelled'),
          previousMs: batch.previous.get(name) ?? null,
        });
      }
    }
    render();
  }

  // Whether anything shown changed.
  function applySnapshot(context: NodeDelayContext | null, groups: SnapshotGroup[]): boolean {
    const resultsBefore = s.resultsVersion;
    const contextChanged = !sameContext(context, s.context);
    if (contextChanged) {
      cancelBatch(false);
      if (s.results.size > 0) s.resultsVersion += 1;
      s.results.clear();
    } else if (s.results.size > 0) {
      for (const key of vanishedKeys(groups, s.results.keys())) {
        s.results.delete(key);
        s.resultsVersion += 1;
      }
    }
    const kept = contextChanged ? groups : keepUnchanged(s.groups, groups);
    const changed = contextChanged || kept !== s.groups || s.resultsVersion !== resultsBefore;
    s.context = context;
    s.groups = kept;
    return changed;
  }

  // Shows a choice before the engine confirmed it; the next snapshot shows what the engine holds.
  function showChoice(groupName: string, change: Partial<Pick<SnapshotGroup, 'now' | 'fixed'>>) {
    s.groups = s.groups.map((group) => (group.name === groupName ? { ...group, ...change } : group));
  }

  async function load(quiet = false): Promise<void> {
    // While a profile switch runs the core answers for the profile being left, or not at all.
    if (profileSwitchTarget() !== null) return;
    if (quiet && s.loadsUnderWay > 0) return;
    s.loadsUnderWay += 1;
    try {
      await loadOnce(quiet);
    } finally {
      s.loadsUnderWay -= 1;
    }
  }

  async function loadOnce(quiet: boolean): Promise<void> {
    const seq = ++s.seq;
    if (!quiet && s.groups.length === 0) {
      s.loadState = 'loading';
      render();
    }
    try {
      const [active, core] = await Promise.all([
        api.activeProfileId(),
        api.coreStatus() as Promise<{ state?: string } | null>,
      ]);
      if (seq !== s.seq) return;
      const state = core?.state;
      if (!active || state !== 'Running') {
        let engine: { core_installed?: boolean } | null = null;
        if (active && state !== 'Starting') {
          try {
            engine = (await api.getEngineConfig()) as { core_installed?: boolean } | null;
            if (seq === s.seq) void notifier.resolve('proxies-engine-read');
          } catch (error) {
            if (seq === s.seq && !quiet) void notifier.error(error, 'proxies-engine-read');
          }
        }
        if (seq !== s.seq) return;
        applySnapshot(null, []);
        s.loadState = !active ? 'noConfig' : engine?.core_installed === false ? 'missingCore' : 'stopped';
        render();
        return;
      }
      const snapshot = (await api.proxiesTestSnapshot()) as Snapshot | null;
      if (seq !== s.seq || !snapshot) return;
      const changed = applySnapshot(snapshot.context ?? null, Array.isArray(snapshot.groups) ? snapshot.groups : []);
      if (!changed && s.loadState === 'ready') return;
      s.loadState = 'ready';
      render();
    } catch (error) {
      if (seq !== s.seq) return;
      s.loadState = 'error';
      render();
      if (!quiet) void notifier.error(error, 'proxies-load');
    }
  }
  const loadRef = useRef(load);
  loadRef.current = load;

  async function runBatch(groupName: string, names: string[]): Promise<void> {
    if (!s.context || s.batch || names.length === 0) return;
    const group = s.groups.find((g) => g.name === groupName);
    const batch: Batch = {
      id: null,
      cancelled: false,
      pending: new Set(names),
      previous: new Map((group?.nodes ?? []).map((n) => [n.name, n.delay_ms ?? null])),
      context: s.context,
      group: groupName,
      incomplete: 0,
    };
    s.batch = batch;
    for (const name of names) s.keysUnderTest.add(resultKey(groupName, name));
    render();
    const valid = () => s.batch === batch && !batch.cancelled && sameContext(s.context, batch.context);
    const exists = (name: string) => s.groups.some((g) => g.name === groupName && g.nodes.some((n) => n.name === name));
    const record = (name: string, result: NodeDelayResult) => {
      batch.pending.delete(name);
      s.keysUnderTest.delete(resultKey(groupName, name));
      if (exists(name)) {
        if (isIncomplete(result)) batch.incomplete += 1;
        if (!batch.cancelled && sameContext(s.context, batch.context)) {
          setResult(resultKey(groupName, name), { ...result, previousMs: batch.previous.get(name) ?? null });
        }
      }
      drawSoon();
    };
    try {
      const opened = (await api.beginNodeDelayTest(batch.context, names.length)) as {
        id: string;
        budgetMs: number;
      } | null;
      if (!opened) {
        if (valid()) for (const name of [...batch.pending]) record(name, madeResult(name, 'skipped'));
      } else {
        batch.id = opened.id;
        const deadline = performance.now() + opened.budgetMs;
        let next = 0;
        let stop = false;
        const worker = async () => {
          while (!stop && next < names.length && valid() && performance.now() < deadline) {
            const name = names[next++]!;
            if (!exists(name)) continue;
            let result: NodeDelayResult;
            try {
              result = (await api.testNodeDelayStructured(opened.id, name)) as NodeDelayResult;
            } catch {
              result = madeResult(name, 'controller');
            }
            if (result?.class === 'cancelled') {
              stop = true;
              continue;
            }
            if (!stop && valid()) record(name, result);
          }
        };
        await Promise.all(Array.from({ length: Math.min(names.length, WORKERS) }, worker));
        if (stop) {
          if (valid()) {
            cancelBatch(false);
            void load(true);
          }
        } else if (!batch.cancelled) {
          if (valid()) for (const name of [...batch.pending]) record(name, madeResult(name, 'skipped'));
          if (batch.incomplete > 0) {
            void notifier.publish({
              kind: 'info',
              titleKey: 'proxies.testAll',
              description: textRef('proxies.testIncomplete', { n: batch.incomplete }),
              source: 'proxies-test',
              operationId: `proxies-test-incomplete:${batch.id}`,
              dedupeKey: 'proxies-test-incomplete',
            });
          } else {
            void notifier.resolve('proxies-test');
          }
        }
      }
    } catch (error) {
      if (valid()) void notifier.error(error, 'proxies-test');
    } finally {
      if (batch.id) await api.endNodeDelayTest(batch.id).catch(() => undefined);
      if (s.batch === batch) {
        s.batch = null;
        s.cancelling = false;
        s.keysUnderTest.clear();
        render();
      }
    }
  }

  async function select(group: string, name: string | null) {
    if (s.selectionBusy) return;
    s.selectionBusy = true;
    s.seq += 1;
    s.marker = name === null ? `${group}:restore` : `${group}:${name}`;
    // The choice shows at once; a refusal puts back what was shown before.
    const before = s.groups.find((g) => g.name === group);
    const choice = name === null ? { fixed: null } : before?.kind === 'URLTest' ? { now: name, fixed: name } : { now: name };
    if (before) showChoice(group, choice);
    render();
    const outcome =
      name === null
        ? await notifier.run(`proxy-restore-${group}`, textRef('proxies.restoreAutomatic'), () => api.resetProxySelection(group), undefined, {
            feedback: 'error-only',
            titleKey: 'proxies.restoreAutomatic',
          })
        : await notifier.run(`proxy-select-${group}`, textRef('proxies.selectNode'), () => api.selectProxy(group, name), undefined, {
            feedback: 'error-only',
            titleKey: 'proxies.selectNode',
          });
    if (!s.mounted) return;
    const shownNow = s.groups.find((g) => g.name === group);
    if (!outcome.ok && before && shownNow && Object.entries(choice).every(([key, value]) => shownNow[key as 'now'] === value)) {
      showChoice(group, { now: before.now, fixed: before.fixed });
      render();
    }
    await load(false);
    s.selectionBusy = false;
    s.marker = null;
    render();
  }

  async function startCore() {
    setStartingCore(true);
    await notifier.run('nodes-start-core', textRef('home.core'), () => api.coreStart(), undefined, {
      feedback: 'error-only',
      titleKey: 'home.core',
    });
    if (!s.mounted) return;
    setStartingCore(false);
    await load(false);
  }
  // The cards' actions reach the functions of the latest render.
  const actions = useRef({ select, runBatch });
  actions.current = { select, runBatch };

  useEffect(() => {
    s.mounted = true;
    void loadRef.current(false);
    const registration = api.onCoreStatus((payload) => {
      const state = (payload as { state?: string } | null)?.state;
      if (state !== 'Running') {
        applySnapshot(null, []);
        render();
      }
      if (!s.selectionBusy) void loadRef.current(state !== 'Running');
    });
    const onSwitched = () => {
      applySnapshot(null, []);
      void loadRef.current(false);
    };
    window.addEventListener('kv:profile-switched', onSwitched);
    const stopWatchingSwitches = watchProfileSwitch((ended) => {
      if (!s.mounted) return;
      // A switch began: loads under way answer for the profile being left.
      if (ended === null) s.seq += 1;
      else onSwitched();
    });
    const timer = window.setInterval(() => {
      if (document.visibilityState === 'visible' && !s.selectionBusy) void loadRef.current(true);
    }, 5000);
    const cleanup = listenerCleanup(registration);
    return () => {
      s.mounted = false;
      window.clearTimeout(s.drawTimer);
      s.drawTimer = undefined;
      window.removeEventListener('kv:profile-switched', onSwitched);
      stopWatchingSwitches();
      window.clearInterval(timer);
      s.seq += 1;
      cancelBatch(false);
      cleanup();
    };
  }, []);

  // View -------------------------------------------------------------------------------------
  const groups = s.groups;
  const header = (
    <div class="kv-page-head">
      <div>
        <h1>{t('studio.nodes')}</h1>
        <p>{t('studio.nodesHint')}</p>
      </div>
      <div class="kv-page-head__actions">
        <Button disabled={s.loadState === 'loading'} onClick={() => void load(false)}>
          <Icon name="refresh" size={14} /> {t('proxies.refresh')}
        </Button>
        <Button onClick={() => setCustomOpen(true)}>{t('cg.title')}</Button>
      </div>
    </div>
  );
  const dialogs = (
    <>
      {customOpen && <CustomGroupsDialog onClose={() => setCustomOpen(false)} onChanged={() => void load(false)} />}
      {sitesOpen && <SitesDialog contextKey={siteContextKey(groups)} onClose={() => setSitesOpen(false)} />}
    </>
  );

  if (switchingTo !== null) {
    return (
      <div class="kv-nodes">
        {header}
        <div class="kv-state-block kv-nodes__state" aria-busy="true">
          <Icon name="bolt" size={28} />
          <h2>{t('home.switchingProfile', { name: switchingTo })}</h2>
          <p>{t('proxies.hint.switching')}</p>
        </div>
        {dialogs}
      </div>
    );
  }

  if (s.loadState !== 'ready' || groups.length === 0) {
    const view = s.loadState === 'ready' ? 'noGroups' : s.loadState;
    return (
      <div class="kv-nodes">
        {header}
        <div class="kv-state-block kv-nodes__state" aria-busy={view === 'loading' ? 'true' : undefined}>
          <Icon name="bolt" size={28} />
          <h2>{t(`proxies.state.${view}`)}</h2>
          <p>{t(`proxies.hint.${view}`)}</p>
          {view === 'error' && <Button onClick={() => void load(false)}>{t('home.retryState')}</Button>}
          {view === 'noConfig' && (
            <Button variant="primary" onClick={() => requestNavigation({ page: 'profiles', control: 'kv-import-profile' })}>
              {t('studio.importSource')}
            </Button>
          )}
          {view === 'stopped' && (
            <Button variant="primary" loading={startingCore} onClick={() => void startCore()}>
              {t('proxies.startCore')}
            </Button>
          )}
          {view === 'missingCore' && (
            <Button variant="primary" onClick={() => requestNavigation({ page: 'home', control: 'kv-first-connection' })}>
              {t('setup.downloadAction')}
            </Button>
          )}
        </div>
        {dialogs}
      </div>
    );
  }

  const shown = groups.find((g) => g.name === selected) ?? groups[0]!;
  const resultOf = (group: SnapshotGroup) => (node: SnapshotNode) => s.results.get(resultKey(group.name, node.name));
  const workspaceKey = `${shown.name}|${s.context?.revision ?? ''}|${s.context?.pid ?? ''}`;
  const workspace = workspaces.key === workspaceKey ? workspaces.value : FRESH_WORKSPACE;
  const setWs = (change: Partial<Workspace>) => setWorkspace({ key: workspaceKey, value: { ...workspace, ...change } });
  if (s.facts?.group !== shown) {
    s.facts = { group: shown, real: realNodes(shown), info: shown.nodes.filter(isSubscriptionInfo), regions: regionCounts(shown) };
  }
  const { real, info: infoEntries, regions } = s.facts;
  // The shown nodes depend on the results only through the reachable filter and the order.
  const resultsVersion = workspace.onlyAlive || workspace.latencyOrder ? s.resultsVersion : -1;
  const cached = s.shownNodes;
  if (!cached || cached.group !== shown || cached.workspace !== workspace || cached.resultsVersion !== resultsVersion) {
    s.shownNodes = { group: shown, workspace, resultsVersion, nodes: filterNodes(shown, workspace, resultOf(shown)) };
  }
  const nodes = s.shownNodes!.nodes;
  if (s.cardActions?.group !== shown.name) {
    const group = shown.name;
    s.cardActions = {
      group,
      select: (node) => void actions.current.select(group, node),
      test: (node) => void actions.current.runBatch(group, [node]),
    };
  }
  const cardActions = s.cardActions;
  const choosable = takesSelection(shown);
  const batchRunning = s.batch !== null;
  const incomplete = batchRunning
    ? 0
    : real.filter((n) => {
        const key = resultKey(shown.name, n.name);
        return !s.keysUnderTest.has(key) && isIncomplete(s.results.get(key));
      }).length;
  const auto = automaticGroup(shown, groups);
  // A group that can hand its choice to an automatic member keeps the banner's place while its
  // choice is a plain node, so that the cards do not move under the pointer on a selection.
  const bannerPlace = !auto && hasAutomaticMember(shown, groups);
  const needle = groupSearch.trim().toLowerCase();
  const listed = groups.length > 6 && needle ? groups.filter((g) => g.name.toLowerCase().includes(needle)) : groups;

  return (
    <div class="kv-nodes">
      <div class="kv-nodes__layout">
        <nav class="kv-nodes__groups" aria-label={t('studio.groups')}>
          <div class="kv-nodes__caption">
            {t('studio.groups')} <span class="kv-badge kv-badge--grey">{groups.length}</span>
          </div>
          {groups.length > 6 && (
            <SearchInput label={t('layout.searchGroups')} placeholder={t('layout.searchGroups')} value={groupSearch} onChange={setGroupSearch} />
          )}
          {listed.length === 0 && <p class="kv-help-text">{t('proxies.noMatch')}</p>}
          {listed.map((group) => {
            const member = group.now ? group.nodes.find((n) => n.name === group.now) : undefined;
            const delay = member ? displayDelay(member, resultOf(group)(member)) : null;
            const kindLine = group.kind === 'URLTest' && group.fixed ? t('proxies.manuallyFixed') : kindLabel(group.kind);
            return (
              <button
                type="button"
                class={`kv-pick-card kv-group-item${group.name === shown.name ? ' is-current' : ''}`}
                aria-current={group.name === shown.name ? 'true' : undefined}
                title={`${plainNodeName(group.name)} · ${kindLabel(group.kind)}`}
                onClick={() => setSelected(group.name)}
              >
                <span class="kv-group-item__name">
                  <NodeName name={group.name} />
                </span>
                <span class="kv-group-item__kind">{kindLine}</span>
                <span class="kv-group-item__now">
                  <span class={`kv-dot is-${member ? delayColour(delay) : 'faint'}`} />
                  <span class="kv-group-item__member">{group.now ? <NodeName name={group.now} /> : '—'}</span>
                  {delay !== null && delay > 0 && <span class="kv-group-item__delay">{delay} ms</span>}
                </span>
              </button>
            );
          })}
        </nav>

        <section class="kv-nodes__workspace">
          <header class="kv-nodes__head">
            <h1>
              <NodeName name={shown.name} />
              <span class="kv-nodes__count">
                {real.length} {t('proxies.nodeCount', { n: real.length })}
              </span>
            </h1>
            <div class="kv-page-head__actions">
              <Button onClick={() => setSitesOpen(true)}>
                <Icon name="globe" size={14} /> {t('sites.title')}
              </Button>
              <Button onClick={() => setCustomOpen(true)}>{t('cg.title')}</Button>
              {infoEntries.length > 0 && (
                <Popover
                  label={t('proxies.subscriptionInfo')}
                  trigger={({ ref, ...trigger }) => (
                    <Button buttonRef={ref} {...trigger}>
                      {t('proxies.subscriptionInfo')}
                    </Button>
                  )}
                >
                  {() => (
                    <ul class="kv-info-list">
                      {infoEntries.map((n) => (
                        <li>{n.name}</li>
                      ))}
                    </ul>
                  )}
                </Popover>
              )}
              <Button
                iconOnly
                aria-label={t('proxies.refresh')}
                title={t('proxies.refresh')}
                disabled={batchRunning || s.selectionBusy}
                onClick={() => void load(false)}
              >
                <Icon name="refresh" size={14} />
              </Button>
              {batchRunning ? (
                <Button disabled={s.cancelling} onClick={() => cancelBatch(true)}>
                  {s.cancelling ? t('proxies.cancelling') : t('proxies.cancelTest')}
                </Button>
              ) : (
                <Button variant="primary" onClick={() => void runBatch(shown.name, real.map((n) => n.name))}>
                  <Icon name="bolt" size={14} /> {t('proxies.testAll')}
                </Button>
              )}
            </div>
          </header>

          {auto && (
            <div class="kv-auto-banner">
              {auto.fixed === null || auto.fixed === undefined ? (
                <>
                  <strong>{t('proxies.automaticSelection')}</strong>
                  <span>{t(takesSelection(auto) ? 'proxies.automaticHint' : 'proxies.automaticOnlyHint')}</span>
                </>
              ) : (
                <>
                  <strong>{t('proxies.manuallyFixed')}</strong>
                  <span>
                    <NodeName name={auto.fixed} /> · {t('proxies.fixedHint')}
                  </span>
                  <Button
                    size="small"
                    disabled={s.selectionBusy}
                    loading={s.marker === `${auto.name}:restore`}
                    onClick={() => void select(auto.name, null)}
                  >
                    {t('proxies.restoreAutomatic')}
                  </Button>
                </>
              )}
            </div>
          )}

          {bannerPlace && (
            <div class="kv-auto-banner is-placeholder" aria-hidden="true">
              <strong>{t('proxies.automaticSelection')}</strong>
              <span>{t('proxies.automaticHint')}</span>
            </div>
          )}

          {real.length > 0 && (
            <div class="kv-node-filters">
              <SearchInput label={t('proxies.search')} placeholder={t('proxies.search')} value={workspace.search} onChange={(search) => setWs({ search })} />
              <Select
                label={t('proxies.regionFilter')}
                value={workspace.region}
                onChange={(region) => setWs({ region })}
                options={[
                  { value: 'all', label: t('proxies.allRegions') },
                  ...regions.map(([key, count]) => ({ value: key, label: `${regionLabel(key)} · ${count}` })),
                ]}
              />
              <Select
                label={t('proxies.sortOrder')}
                value={workspace.latencyOrder ? 'latency' : 'default'}
                onChange={(value) => setWs({ latencyOrder: value === 'latency' })}
                options={[
                  { value: 'default', label: t('proxies.defaultOrder') },
                  { value: 'latency', label: t('proxies.latencyOrder') },
                ]}
              />
              <SegmentedControl
                compact
                label={t('proxies.onlyAlive')}
                value={workspace.onlyAlive ? 'alive' : 'all'}
                onChange={(value) => setWs({ onlyAlive: value === 'alive' })}
                options={[
                  { value: 'all', label: t('proxies.all') },
                  { value: 'alive', label: t('proxies.alive') },
                ]}
              />
              <span class="kv-node-filters__count" role="status">
                {incomplete > 0 && `${t('proxies.incompleteCount', { n: incomplete })} · `}
                {nodes.length} {t('proxies.results')}
              </span>
            </div>
          )}

          {real.length > 0 && nodes.length === 0 ? (
            <div class="kv-state-block">
              <p>{t('proxies.noMatch')}</p>
              <Button onClick={() => setWs({ ...FRESH_WORKSPACE })}>{t('proxies.resetFilters')}</Button>
            </div>
          ) : (
            <VirtualGrid
              class="kv-node-grid"
              label={shown.name}
              items={nodes}
              itemKey={(node) => node.name}
              renderItem={(node) => (
                <NodeCard
                  node={node}
                  groupKind={shown.kind}
                  current={shown.now === node.name}
                  choosable={choosable}
                  result={s.results.get(resultKey(shown.name, node.name))}
                  testing={s.keysUnderTest.has(resultKey(shown.name, node.name))}
                  selecting={s.marker === `${shown.name}:${node.name}`}
                  selectionBusy={s.selectionBusy}
                  batchRunning={batchRunning}
                  onSelect={cardActions.select}
                  onTest={cardActions.test}
                />
              )}
            />
          )}
        </section>
      </div>
      {dialogs}
    </div>
  );
}

export interface NodeCardProps {
  node: SnapshotNode;
  // The type of the group the card is shown in.
  groupKind: string;
  // Whether the node is the group's current member.
  current: boolean;
  // Whether the group takes a choice: a group whose choice the engine makes alone is shown, and
  // its nodes tested, but not offered.
  choosable: boolean;
  result: StoredResult | undefined;
  testing: boolean;
  selecting: boolean;
  selectionBusy: boolean;
  batchRunning: boolean;
  onSelect: (node: string) => void;
  onTest: (node: string) => void;
}

// Drawn again only when one of its own props changed: a test's results or a refreshed snapshot
// redraw the cards they concern, not the whole grid.
export const NodeCard = memo(function NodeCard({
  node,
  groupKind,
  current,
  choosable,
  result,
  testing,
  selecting,
  selectionBusy,
  batchRunning,
  onSelect,
  onTest,
}: NodeCardProps) {
  const t = useTranslate();
  const hint = !choosable ? t('proxies.notSelectable') : groupKind === 'URLTest' ? t('proxies.pinHint') : node.kind;
  const tooltip = `${hint}\n${detailText(node, result)}`;
  const testLabel = `${t('proxies.testNode')} ${plainNodeName(node.name)}`;
  const choose = () => choosable && !selectionBusy && onSelect(node.name);
  return (
    <div
      role={choosable ? 'button' : undefined}
      tabIndex={choosable ? 0 : undefined}
      class={`kv-pick-card kv-node-card${current ? ' is-current' : ''}`}
      aria-pressed={choosable ? current : undefined}
      aria-current={!choosable && current ? 'true' : undefined}
      aria-disabled={choosable && selectionBusy ? 'true' : undefined}
      aria-busy={selecting ? 'true' : undefined}
      title={tooltip}
      onClick={choose}
      onKeyDown={(event) => {
        if (event.target !== event.currentTarget) return;
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          choose();
        }
      }}
    >
      <div class="kv-node-card__top">
        {current && <Icon name="check" size={13} class="kv-node-card__check" />}
        <span class="kv-node-card__name">
          <NodeName name={node.name} />
        </span>
        <button
          type="button"
          class="kv-node-card__test"
          aria-label={testLabel}
          title={testLabel}
          disabled={batchRunning}
          aria-busy={testing ? 'true' : undefined}
          onClick={(event) => {
            event.stopPropagation();
            onTest(node.name);
          }}
        >
          {testing ? <Spinner size={12} /> : <Icon name="bolt" size={12} />}
        </button>
      </div>
      <div class="kv-node-card__bottom">
        <span class="kv-node-card__kind">{kindLabel(node.kind)}</span>
        <span class={`kv-dot is-${delayColour(displayDelay(node, result))}`} title={t('proxies.delayHint')} />
        {testing ? (
          <span class="kv-node-card__status is-testing">{t('proxies.testing')}</span>
        ) : (
          <span class={`kv-node-card__status kv-delay--${delayColour(displayDelay(node, result))}`}>{statusText(node, result)}</span>
        )}
      </div>
    </div>
  );
});
