import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NodeCard, NodesPage } from '../src/pages/proxies/NodesPage';
import {
  detailText,
  displayDelay,
  filterNodes,
  FRESH_WORKSPACE,
  kindLabel,
  regionOf,
  resultKey,
  statusText,
  vanishedKeys,
  type SnapshotGroup,
  type SnapshotNode,
  type StoredResult,
} from '../src/pages/proxies/nodesModel';
import { delayTone } from '../src/ui/format';
import { gridWindow, VirtualGrid } from '../src/ui/VirtualGrid';
import type { FakeBridge } from './fakeBridge';
import { followSwitchEvent } from '../src/shell/profileSwitch';
import {
  buttonByText,
  deferred,
  freshBridge,
  host,
  mountPage,
  pageProps,
  publishedNotices,
  settle,
  text,
  unmountPage,
} from './pageHarness';

const node = (name: string, delay: number | null = 120, alive = true, kind = 'vless'): SnapshotNode => ({
  name,
  kind,
  alive,
  delay_ms: delay,
});
const stored = (fields: Partial<StoredResult>): StoredResult => ({
  node: 'n',
  class: 'ok',
  delayMs: null,
  reviewed: false,
  target: '',
  testedAtMs: 0,
  sampleCount: 0,
  detail: '',
  previousMs: null,
  ...fields,
});

describe('nodes model', () => {
  it.each([
    ['HK-01', 'hk'],
    ['Hong Kong 02', 'hk'],
    ['UKRAINE', 'other'],
    ['🇺🇦 Kyiv', 'eu'],
    ['东京 03', 'jp'],
    ['us west', 'us'],
    ['plain', 'other'],
  ])('%s is in region %s', (name, region) => {
    expect(regionOf(name)).toBe(region);
  });

  it('labels group and protocol kinds', () => {
    freshBridge('en');
    expect(kindLabel('URLTest')).toBe('Automatic');
    expect(kindLabel('hysteria2')).toBe('Hysteria 2');
    expect(kindLabel('wireguard')).toBe('wireguard');
  });

  it('shows a failed probe with the colour of its previous delay and a timeout in red', () => {
    freshBridge('en');
    const failed = stored({ class: 'failed', previousMs: 300 });
    expect(statusText(node('a'), failed)).toBe('Probe failed');
    expect(delayTone(displayDelay(node('a'), failed))).toBe('warn');
    expect(detailText(node('a'), failed)).toBe('Probe failed · Previous delay: 300 ms');
    const timeout = stored({ class: 'timeout' });
    expect(statusText(node('a'), timeout)).toBe('Timed out');
    expect(delayTone(displayDelay(node('a'), timeout))).toBe('bad');
    expect(statusText(node('a'), stored({ delayMs: 88, reviewed: true }))).toBe('88 ms · reviewed');
  });

  it('leaves subscription info out and sorts timeouts and dead nodes last', () => {
    const group: SnapshotGroup = {
      name: 'G',
      kind: 'Selector',
      now: null,
      fixed: null,
      nodes: [node('剩余流量：10 GB'), node('slow', 400), node('dead', 50, false), node('fast', 40), node('t', 90)],
    };
    const results = new Map([['t', stored({ class: 'timeout' })]]);
    const order = filterNodes(group, { ...FRESH_WORKSPACE, latencyOrder: true }, (n) => results.get(n.name));
    expect(order.map((n) => n.name)).toEqual(['fast', 'slow', 'dead', 't']);
    const alive = filterNodes(group, { ...FRESH_WORKSPACE, onlyAlive: true }, (n) => results.get(n.name));
    expect(alive.map((n) => n.name)).toEqual(['slow', 'fast']);
  });

  it('finds the results whose group or node is gone, names with a NUL of their own too', () => {
    const groups: SnapshotGroup[] = [
      { name: 'A', kind: 'Selector', now: null, fixed: null, nodes: [node('n1'), node('n\u0000x')] },
      { name: 'B\u0000C', kind: 'Selector', now: null, fixed: null, nodes: [node('n2')] },
    ];
    const keys = [resultKey('A', 'n1'), resultKey('A', 'n\u0000x'), resultKey('B\u0000C', 'n2'), resultKey('A', 'n2'), resultKey('Z', 'n1')];
    expect(vanishedKeys(groups, keys)).toEqual([resultKey('A', 'n2'), resultKey('Z', 'n1')]);
  });

  it('renders only the rows in view', () => {
    const view = gridWindow(5000, 960, 600, 0, 220, 8, 72);
    expect(view.columns).toBe(4);
    expect(view.rows).toBe(1250);
    expect(view.lastRow - view.firstRow).toBeLessThan(15);
    const deep = gridWindow(5000, 960, 600, 80 * 500, 220, 8, 72);
    expect(deep.firstRow).toBe(497);
  });
});

function snapshot(groups: SnapshotGroup[], revision = 1) {
  return { context: { pid: 42, revision }, groups };
}

describe('nodes page', () => {
  let bridge: FakeBridge;
  const proxy: SnapshotGroup = {
    name: 'Proxy',
    kind: 'Selector',
    now: '🇭🇰 HK-01',
    fixed: null,
    nodes: [node('🇭🇰 HK-01', 80), node('🇯🇵 JP-01', 260), node('US-01', null), node('剩余流量：12 GB', null)],
  };
  const auto: SnapshotGroup = { name: 'Auto', kind: 'URLTest', now: 'US-01', fixed: 'US-01', nodes: proxy.nodes.slice(0, 3) };

  beforeEach(() => {
    bridge = freshBridge('en')
      .answer('active_profile_id', 'p1')
      .answer('core_status', { state: 'Running' })
      .answer('get_engine_config', { core_installed: true })
      .answer('proxies_test_snapshot', snapshot([proxy, auto]));
  });
  afterEach(unmountPage);

  it.each([
    [{ active: null }, 'No configuration yet', 'Add subscription'],
    [{ state: 'Stopped' }, 'Core is not ready', 'Start core'],
    [{ state: 'Stopped', installed: false }, 'Core is missing', 'Download core'],
    [{ groups: [] }, 'No proxy groups in this configuration', null],
  ])('shows the state view for %o', async (fields, title, action) => {
    const f = fields as { active?: null; state?: string; installed?: boolean; groups?: [] };
    if ('active' in f) bridge.answer('active_profile_id', null);
    if (f.state) bridge.answer('core_status', { state: f.state });
    if (f.installed === false) bridge.answer('get_engine_config', { core_installed: false });
    if (f.groups) bridge.answer('proxies_test_snapshot', snapshot([]));
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    expect(text('.kv-nodes__state h2')).toBe(title);
    if (action) expect(buttonByText(action)).toBeDefined();
  });

  it('shows a running profile switch instead of the old groups and loads the new ones after it', async () => {
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    expect(host.querySelector('.kv-group-item')).not.toBeNull();
    await act(() => followSwitchEvent({ id: 'big', name: 'Big list', ended: false }));
    expect(text('.kv-nodes__state h2')).toBe('Switching to Big list…');
    expect(host.querySelector('.kv-group-item')).toBeNull();
    const reads = bridge.callsOf('proxies_test_snapshot').length;
    const big: SnapshotGroup = { ...proxy, name: 'Big', now: 'US-01' };
    bridge.answer('proxies_test_snapshot', snapshot([big]));
    await act(() => followSwitchEvent({ id: 'big', name: 'Big list', ended: true, ok: true }));
    await settle();
    expect(bridge.callsOf('proxies_test_snapshot').length).toBe(reads + 1);
    expect(text('.kv-group-item__name')).toBe('Big');
  });

  it('asks a slow core for its groups once at a time while refreshing', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const answer = deferred<unknown>();
      bridge.answer('proxies_test_snapshot', () => answer.promise);
      await mountPage(NodesPage, pageProps({ page: 'proxies' }));
      expect(bridge.callsOf('proxies_test_snapshot').length).toBe(1);
      await act(() => {
        vi.advanceTimersByTime(15_000);
      });
      await settle();
      expect(bridge.callsOf('proxies_test_snapshot').length).toBe(1);
      answer.resolve(snapshot([proxy, auto]));
      await settle();
      expect(host.querySelector('.kv-group-item')).not.toBeNull();
      bridge.answer('proxies_test_snapshot', snapshot([proxy, auto]));
      await act(() => {
        vi.advanceTimersByTime(5_000);
      });
      await settle();
      expect(bridge.callsOf('proxies_test_snapshot').length).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows loading, then an error view with a retry and one notice', async () => {
    let fail!: (reason: unknown) => void;
    bridge.answer('proxies_test_snapshot', () => new Promise((_, reject) => (fail = reject)));
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    expect(text('.kv-nodes__state h2')).toBe('Loading nodes');
    expect(host.querySelector('.kv-nodes__state')?.getAttribute('aria-busy')).toBe('true');
    fail('controller unreachable');
    await settle();
    expect(text('.kv-nodes__state h2')).toBe('Could not load nodes');
    expect(buttonByText('Retry status')).toBeDefined();
    const notices = publishedNotices(bridge).filter((n) => n.source === 'proxies-load');
    expect(notices.map((n) => n.details)).toEqual(['controller unreachable']);
  });

  it('lists groups and nodes, keeping subscription info out of the grid', async () => {
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    expect([...host.querySelectorAll('.kv-group-item__kind')].map((e) => e.textContent)).toEqual([
      'Manual',
      'Manually pinned',
    ]);
    expect(host.querySelectorAll('.kv-node-card')).toHaveLength(3);
    expect(text('.kv-nodes__count')).toBe('3 nodes');
    expect(buttonByText('Subscription info')).toBeDefined();
    expect(host.querySelector('input[type="search"][aria-label="Search groups"]')).toBeNull();
  });

  it('keeps the automatic banner\'s place while a group that chose its automatic member chooses a node', async () => {
    const choosing = { ...proxy, nodes: [node('Auto', null), ...proxy.nodes] };
    const banners = () =>
      [...host.querySelectorAll('.kv-auto-banner')].map((b) => (b.classList.contains('is-placeholder') ? 'place' : 'banner'));
    bridge.answer('proxies_test_snapshot', snapshot([{ ...choosing, now: 'Auto' }, { ...auto, fixed: null }]));
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    expect(banners()).toEqual(['banner']);
    bridge.answer('proxies_test_snapshot', snapshot([{ ...choosing, now: '🇯🇵 JP-01' }, { ...auto, fixed: null }], 2));
    await act(() => host.querySelectorAll<HTMLElement>('.kv-node-card')[2]!.click());
    await settle();
    expect(bridge.callsOf('select_proxy').map((c) => c.args)).toEqual([{ group: 'Proxy', name: '🇯🇵 JP-01' }]);
    expect(banners()).toEqual(['place']);
    expect(host.querySelector('.kv-auto-banner')!.getAttribute('aria-hidden')).toBe('true');
  });

  it('gives a group without an automatic member no banner place', async () => {
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    expect(host.querySelector('.kv-auto-banner')).toBeNull();
  });

  it('shows a group search only above six groups', async () => {
    const groups = (n: number) => Array.from({ length: n }, (_, i) => ({ ...proxy, name: `G${i}` }));
    bridge.answer('proxies_test_snapshot', snapshot(groups(6)));
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    expect(host.querySelector('[aria-label="Search groups"]')).toBeNull();
    await unmountPage();
    bridge.answer('proxies_test_snapshot', snapshot(groups(7)));
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    expect(host.querySelector('[aria-label="Search groups"]')).not.toBeNull();
  });

  it('tests the real nodes of a group and reports the incomplete ones', async () => {
    bridge
      .answer('begin_node_delay_test', { id: 'b1', budgetMs: 10_000 })
      .answer('test_node_delay_structured', (args: Record<string, unknown>) =>
        args.node === 'US-01' || args.node === '🇯🇵 JP-01'
          ? { node: args.node, class: args.node === 'US-01' ? 'failed' : 'timeout', delayMs: null, reviewed: false, target: '', testedAtMs: 0, sampleCount: 0, detail: 'x' }
          : { node: args.node, class: 'ok', delayMs: 55, reviewed: false, target: 'https://t', testedAtMs: 1, sampleCount: 2, detail: '' },
      );
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    await act(() => buttonByText('Test latency')!.click());
    await settle(5);
    expect(bridge.callsOf('begin_node_delay_test')[0]?.args).toEqual({ context: { pid: 42, revision: 1 }, nodeCount: 3 });
    expect(bridge.callsOf('test_node_delay_structured').map((c) => c.args.node)).toEqual(['🇭🇰 HK-01', '🇯🇵 JP-01', 'US-01']);
    expect([...host.querySelectorAll('.kv-node-card__status')].map((e) => e.textContent)).toEqual([
      '55 ms',
      'Timed out',
      'Probe failed',
    ]);
    // The result line and the notice count the same nodes: a time-out is incomplete in both.
    expect(text('.kv-node-filters__count')).toBe('2 incomplete · 3 results');
    const info = publishedNotices(bridge).find((n) => n.source === 'proxies-test');
    expect(info?.description).toBe('Node tests incomplete (2)');
    expect(bridge.callsOf('end_node_delay_test')).toHaveLength(1);
  });

  it('marks every node skipped when the backend refuses the batch', async () => {
    bridge.answer('begin_node_delay_test', null);
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    await act(() => buttonByText('Test latency')!.click());
    await settle();
    expect([...host.querySelectorAll('.kv-node-card__status')].map((e) => e.textContent)).toEqual([
      'Skipped',
      'Skipped',
      'Skipped',
    ]);
    expect(bridge.callsOf('test_node_delay_structured')).toHaveLength(0);
    expect(publishedNotices(bridge).some((n) => n.source === 'proxies-test')).toBe(false);
  });

  it('cancels a running batch: pending nodes read Cancelled and the batch is ended twice', async () => {
    const answers: ((value: unknown) => void)[] = [];
    bridge
      .answer('begin_node_delay_test', { id: 'b2', budgetMs: 10_000 })
      .answer('test_node_delay_structured', () => new Promise((resolve) => answers.push(resolve)));
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    await act(() => buttonByText('Test latency')!.click());
    await settle();
    expect(text('.kv-node-card__status.is-testing')).toBe('testing…');
    await act(() => buttonByText('Cancel test')!.click());
    for (const answer of answers) answer({ node: 'x', class: 'ok', delayMs: 1 });
    await settle();
    expect([...host.querySelectorAll('.kv-node-card__status')].map((e) => e.textContent)).toEqual([
      'Cancelled',
      'Cancelled',
      'Cancelled',
    ]);
    expect(bridge.callsOf('end_node_delay_test').map((c) => c.args.taskId)).toEqual(['b2', 'b2']);
  });

  it('selects a node and restores automatic selection through the backend', async () => {
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    await act(() => (host.querySelectorAll('.kv-node-card')[1] as HTMLElement).click());
    await settle();
    expect(bridge.callsOf('select_proxy')[0]?.args).toEqual({ group: 'Proxy', name: '🇯🇵 JP-01' });
    await act(() => (host.querySelectorAll('.kv-group-item')[1] as HTMLElement).click());
    await act(() => buttonByText('Restore automatic selection')!.click());
    await settle();
    expect(bridge.callsOf('reset_proxy_selection')[0]?.args).toEqual({ group: 'Auto' });
  });

  it('offers no choice in groups the engine chooses for itself', async () => {
    // sing-box: only selectors take a choice; its URL-test groups and its GLOBAL listing do not.
    const global: SnapshotGroup = { name: 'GLOBAL', kind: 'Fallback', now: 'Proxy', fixed: null, nodes: [node('Proxy', null)], selectable: false };
    bridge.answer('proxies_test_snapshot', snapshot([{ ...proxy, selectable: true }, { ...auto, fixed: null, selectable: false }, global]));
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    const cards = () => [...host.querySelectorAll<HTMLElement>('.kv-node-card')];
    expect(cards()[0]!.getAttribute('role')).toBe('button');
    for (const group of [1, 2]) {
      await act(() => host.querySelectorAll<HTMLElement>('.kv-group-item')[group]!.click());
      expect(cards().every((card) => card.getAttribute('role') === null && card.tabIndex === -1)).toBe(true);
      expect(cards()[0]!.title.startsWith("The running engine chooses this group's node itself")).toBe(true);
      await act(() => cards()[0]!.click());
      cards()[0]!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      await settle();
    }
    expect(bridge.callsOf('select_proxy')).toHaveLength(0);
    await act(() => host.querySelectorAll<HTMLElement>('.kv-group-item')[1]!.click());
    expect(text('.kv-auto-banner span')).toBe(
      'Uses configured test intervals and tolerance. The running engine takes no pinned node for this group.',
    );
    // Testing a node stays offered.
    expect(cards()[0]!.querySelector<HTMLButtonElement>('.kv-node-card__test')!.disabled).toBe(false);
  });

  it('stays responsive with 5000 nodes (virtualised beside a plain list)', async () => {
    const many: SnapshotNode[] = Array.from({ length: 5000 }, (_, i) =>
      node(`${['🇭🇰 HK', '🇯🇵 JP', 'US', '🇬🇧 UK'][i % 4]}-${i}`, (i * 37) % 900),
    );
    const group: SnapshotGroup = { name: 'Big', kind: 'Selector', now: many[0]!.name, fixed: null, nodes: many };
    bridge.answer('proxies_test_snapshot', snapshot([group]));
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    expect(text('.kv-nodes__count')).toBe('5000 nodes');
    const cards = host.querySelectorAll('.kv-node-card').length;
    expect(cards).toBeGreaterThan(0);
    expect(cards).toBeLessThan(200);
    await unmountPage();

    // Render time of the same 5000 cards, virtualised and as a plain list.
    const card = (n: SnapshotNode) => (
      <NodeCard
        node={n}
        groupKind={group.kind}
        current={group.now === n.name}
        choosable
        result={undefined}
        testing={false}
        selecting={false}
        selectionBusy={false}
        batchRunning={false}
        onSelect={() => undefined}
        onTest={() => undefined}
      />
    );
    const time = (view: () => preact.JSX.Element) => {
      const start = performance.now();
      act(() => render(view(), host));
      const elapsed = performance.now() - start;
      act(() => render(null, host));
      return elapsed;
    };
    const virtualMs = time(() => <VirtualGrid items={many} itemKey={(n) => n.name} renderItem={card} />);
    const plainMs = time(() => <div>{many.map(card)}</div>);
    console.info(`5000 nodes: virtualised grid ${virtualMs.toFixed(1)} ms, plain list ${plainMs.toFixed(1)} ms`);
  }, 60_000);
});
