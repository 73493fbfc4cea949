// What the nodes page derives from the core's groups: regions, kind labels, delay texts and
// colours, filters and the latency order.
import { translate } from '../../i18n/i18n';
import { delayTone, formatDateTime, type DelayTone } from '../../ui/format';

export interface NodeDelayContext {
  pid: number;
  revision: number;
}

export interface SnapshotNode {
  name: string;
  kind: string;
  alive: boolean;
  delay_ms: number | null;
}

export interface SnapshotGroup {
  name: string;
  kind: string;
  now: string | null;
  fixed: string | null;
  nodes: SnapshotNode[];
  // Whether the running engine takes a node choice for this group (sing-box: selectors only, so
  // its own GLOBAL listing, left where a configuration routes Global itself, takes none). Absent
  // in older answers: taken as true.
  selectable?: boolean;
}

// Whether the page offers choosing (or pinning) a node of the group.
export const takesSelection = (group: SnapshotGroup) => group.selectable !== false;

export interface Snapshot {
  context: NodeDelayContext | null;
  groups: SnapshotGroup[];
}

export type ResultClass = 'ok' | 'timeout' | 'failed' | 'controller' | 'cancelled' | 'skipped';

export interface NodeDelayResult {
  node: string;
  class: ResultClass;
  delayMs: number | null;
  reviewed: boolean;
  target: string;
  testedAtMs: number;
  sampleCount: number;
  detail: string;
}

export interface StoredResult extends NodeDelayResult {
  previousMs: number | null;
}

export function madeResult(node: string, cls: ResultClass): NodeDelayResult {
  return { node, class: cls, delayMs: null, reviewed: false, target: '', testedAtMs: 0, sampleCount: 0, detail: '' };
}

export const resultKey = (group: string, node: string) => `${group}\u0000${node}`;

// The result keys among `keys` whose group or node the groups no longer have. Only the groups
// that keys name are looked at, and a name holding a NUL of its own is still told apart.
export function vanishedKeys(groups: SnapshotGroup[], keys: Iterable<string>): string[] {
  const byName = new Map(groups.map((group) => [group.name, group]));
  const nodeNames = new Map<string, Set<string>>();
  const nodesOf = (name: string) => {
    let names = nodeNames.get(name);
    const group = byName.get(name);
    if (!names && group) nodeNames.set(name, (names = new Set(group.nodes.map((node) => node.name))));
    return names;
  };
  const present = (key: string) => {
    for (let at = key.indexOf('\u0000'); at >= 0; at = key.indexOf('\u0000', at + 1)) {
      if (nodesOf(key.slice(0, at))?.has(key.slice(at + 1))) return true;
    }
    return false;
  };
  return [...keys].filter((key) => !present(key));
}

// A test that ended without a delay: the notice after a batch and the page's result line both
// count by this, so that they name the same number for one run.
const INCOMPLETE_CLASSES: ReadonlySet<ResultClass> = new Set(['timeout', 'failed', 'controller', 'skipped']);
export const isIncomplete = (result: Pick<NodeDelayResult, 'class'> | undefined) =>
  result !== undefined && INCOMPLETE_CLASSES.has(result.class);

export function sameContext(a: NodeDelayContext | null, b: NodeDelayContext | null): boolean {
  if (!a || !b) return !a && !b;
  return a.pid === b.pid && a.revision === b.revision;
}

const INFO_PATTERN = /剩余流量|套餐到期|到期时间|官网|重置/;
export const isSubscriptionInfo = (node: { name: string }) => INFO_PATTERN.test(node.name);
export const realNodes = (group: SnapshotGroup) => group.nodes.filter((n) => !isSubscriptionInfo(n));

interface RegionRow {
  key: string;
  flags: string[];
  words: string[];
}

const REGIONS: RegionRow[] = [
  { key: 'hk', flags: ['🇭🇰'], words: ['香港', 'hong kong', '\\bhk\\b'] },
  { key: 'tw', flags: ['🇹🇼'], words: ['台湾', '新北', '彰化', '\\btw\\b'] },
  { key: 'jp', flags: ['🇯🇵'], words: ['日本', '东京', '大阪', '\\bjp\\b'] },
  { key: 'sg', flags: ['🇸🇬'], words: ['新加坡', '狮城', '\\bsg\\b'] },
  { key: 'kr', flags: ['🇰🇷'], words: ['韩国', '首尔', '\\bkr\\b'] },
  { key: 'us', flags: ['🇺🇸'], words: ['美国', '洛杉矶', '圣何塞', '西雅图', '纽约', '\\bus\\b'] },
  { key: 'mo', flags: ['🇲🇴'], words: ['澳门'] },
  {
    key: 'eu',
    flags: ['🇬🇧', '🇫🇷', '🇩🇪', '🇮🇹', '🇳🇱', '🇷🇺', '🇪🇸', '🇵🇱', '🇸🇪', '🇨🇭', '🇦🇹', '🇧🇪', '🇺🇦', '🇨🇿'],
    words: ['英国', '法国', '德国', '意大利', '荷兰', '俄罗斯', '西班牙', '波兰', '瑞典', '瑞士', '伦敦', '法兰克福', '\\buk\\b', '\\bde\\b', '\\bfr\\b', '\\bnl\\b'],
  },
];
export const REGION_ORDER = [...REGIONS.map((r) => r.key), 'other'];

const compiled = REGIONS.map((row) => ({
  key: row.key,
  flags: row.flags,
  tests: row.words.map((word) =>
    word.startsWith('\\')
      ? ((re: RegExp) => (name: string) => re.test(name))(new RegExp(word, 'i'))
      : (name: string) => name.toLowerCase().includes(word),
  ),
}));

function matchRegion(name: string): string {
  for (const row of compiled) {
    if (row.flags.some((flag) => name.includes(flag)) || row.tests.some((test) => test(name))) return row.key;
  }
  return 'other';
}

// Regions of the names seen so far: a big group's regions are counted again whenever a snapshot
// changes one of its nodes, and the table's forty-odd tests per name add up over thousands.
const knownRegions = new Map<string, string>();
const KNOWN_REGIONS_LIMIT = 50_000;

export function regionOf(name: string): string {
  let region = knownRegions.get(name);
  if (region === undefined) {
    if (knownRegions.size >= KNOWN_REGIONS_LIMIT) knownRegions.clear();
    region = matchRegion(name);
    knownRegions.set(name, region);
  }
  return region;
}

export function regionLabel(key: string): string {
  return key === 'other' ? translate('proxies.regionOther') : translate(`proxies.region.${key}`);
}

const GROUP_KINDS: Record<string, string> = {
  Selector: 'layout.manual',
  URLTest: 'layout.auto',
  Fallback: 'layout.fallback',
  LoadBalance: 'layout.balance',
  Direct: 'layout.direct',
  Reject: 'layout.reject',
};
const PROTOCOLS: Record<string, string> = {
  vless: 'VLESS',
  vmess: 'VMess',
  hysteria2: 'Hysteria 2',
  hysteria: 'Hysteria',
  shadowsocks: 'Shadowsocks',
  trojan: 'Trojan',
  tuic: 'TUIC',
  http: 'HTTP',
  socks5: 'SOCKS5',
};

export function kindLabel(kind: string): string {
  const key = GROUP_KINDS[kind];
  if (key) return translate(key);
  return PROTOCOLS[kind.toLowerCase()] ?? kind;
}

export function displayDelay(node: SnapshotNode, result: StoredResult | undefined): number | null {
  if (!result) return node.delay_ms ?? null;
  if (result.class === 'ok') return result.delayMs;
  if (result.class === 'timeout') return 0;
  return result.previousMs;
}

export function delayText(delay: number | null): string {
  if (delay === null || delay === undefined) return '—';
  if (delay === 0) return translate('proxies.timeout');
  return `${delay} ms`;
}

export function delayColour(delay: number | null): DelayTone {
  return delayTone(delay);
}

export function statusText(node: SnapshotNode, result: StoredResult | undefined): string {
  if (!result) return delayText(displayDelay(node, undefined));
  if (result.class === 'ok') {
    const text = delayText(result.delayMs);
    return result.reviewed ? `${text} · ${translate('proxies.reviewed')}` : text;
  }
  return translate(`proxies.testState.${result.class}`);
}

export function detailText(node: SnapshotNode, result: StoredResult | undefined): string {
  const status = statusText(node, result);
  if (result?.class === 'ok') {
    return [
      status,
      result.target,
      formatDateTime(result.testedAtMs),
      translate('proxies.testSamples', { n: result.sampleCount }),
    ].join(' · ');
  }
  if (result && (result.previousMs ?? 0) > 0) return `${status} · ${translate('proxies.previousDelay', { ms: result.previousMs! })}`;
  return status;
}

export function latencyKey(node: SnapshotNode, result: StoredResult | undefined): number {
  const delay = displayDelay(node, result);
  if (result?.reviewed) return Number.MAX_SAFE_INTEGER;
  if (delay === null || !(delay > 0)) return Number.MAX_SAFE_INTEGER;
  if (result ? result.class === 'ok' || node.alive : node.alive) return delay;
  return Number.MAX_SAFE_INTEGER;
}

export interface Workspace {
  search: string;
  region: string;
  onlyAlive: boolean;
  latencyOrder: boolean;
}

export const FRESH_WORKSPACE: Workspace = { search: '', region: 'all', onlyAlive: false, latencyOrder: false };

export function filterNodes(
  group: SnapshotGroup,
  workspace: Workspace,
  resultOf: (node: SnapshotNode) => StoredResult | undefined,
): SnapshotNode[] {
  const needle = workspace.search.trim().toLowerCase();
  let nodes = realNodes(group);
  if (workspace.region !== 'all') nodes = nodes.filter((n) => regionOf(n.name) === workspace.region);
  if (needle) nodes = nodes.filter((n) => `${n.name} ${n.kind}`.toLowerCase().includes(needle));
  if (workspace.onlyAlive) {
    nodes = nodes.filter((n) => {
      const r = resultOf(n);
      return r?.class === 'ok' || (n.alive && (displayDelay(n, r) ?? 0) > 0);
    });
  }
  if (workspace.latencyOrder) {
    nodes = nodes
      .map((n, i) => ({ n, i, k: latencyKey(n, resultOf(n)) }))
      .sort((a, b) => a.k - b.k || a.i - b.i)
      .map((e) => e.n);
  }
  return nodes;
}

export function regionCounts(group: SnapshotGroup): [string, number][] {
  const counts = new Map<string, number>();
  for (const node of realNodes(group)) {
    const region = regionOf(node.name);
    counts.set(region, (counts.get(region) ?? 0) + 1);
  }
  return REGION_ORDER.filter((key) => counts.has(key)).map((key) => [key, counts.get(key)!]);
}

// The automatic group of the shown group: itself when URLTest, else the URLTest group it selects.
export function automaticGroup(shown: SnapshotGroup, groups: SnapshotGroup[]): SnapshotGroup | null {
  if (shown.kind === 'URLTest') return shown;
  return groups.find((g) => g.name === shown.now && g.kind === 'URLTest') ?? null;
}

// Whether one of the group's members is an automatic group (its banner may come and go).
export function hasAutomaticMember(shown: SnapshotGroup, groups: SnapshotGroup[]): boolean {
  return shown.nodes.some((node) => groups.some((g) => g.name === node.name && g.kind === 'URLTest'));
}

const sameNode = (a: SnapshotNode, b: SnapshotNode) =>
  a.name === b.name && a.kind === b.kind && a.alive === b.alive && (a.delay_ms ?? null) === (b.delay_ms ?? null);

const sameGroupHead = (a: SnapshotGroup, b: SnapshotGroup) =>
  a.name === b.name &&
  a.kind === b.kind &&
  (a.now ?? null) === (b.now ?? null) &&
  (a.fixed ?? null) === (b.fixed ?? null) &&
  a.selectable === b.selectable;

// The fresh snapshot's groups with every group and node that did not change kept as the object
// already shown, and the shown list itself when nothing changed at all: a big profile is read
// again every few seconds, and what is kept is neither compared nor drawn again.
export function keepUnchanged(shown: SnapshotGroup[], fresh: SnapshotGroup[]): SnapshotGroup[] {
  const byName = new Map(shown.map((group) => [group.name, group]));
  let changed = shown.length !== fresh.length;
  const merged = fresh.map((group, index) => {
    const old = byName.get(group.name);
    if (!old) {
      changed = true;
      return group;
    }
    let nodesChanged = old.nodes.length !== group.nodes.length;
    const nodes = group.nodes.map((node, i) => {
      const before = old.nodes[i];
      if (before && sameNode(before, node)) return before;
      nodesChanged = true;
      return node;
    });
    const kept = !nodesChanged && sameGroupHead(old, group) ? old : { ...group, nodes: nodesChanged ? nodes : old.nodes };
    if (kept !== old || shown[index] !== old) changed = true;
    return kept;
  });
  return changed ? merged : shown;
}

export function siteContextKey(groups: SnapshotGroup[]): string {
  return groups.map((g) => `${g.name}:${g.now ?? ''}`).join(';');
}
