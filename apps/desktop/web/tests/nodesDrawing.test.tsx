// How the nodes page draws a big group: a test's results in batches of at most a few draws a
// second that redraw only the cards whose result changed, a periodic snapshot that changed
// nothing drawn not at all, and a selection shown at once (put back when the engine refuses).
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DRAW_INTERVAL_MS, NodesPage } from '../src/pages/proxies/NodesPage';
import * as model from '../src/pages/proxies/nodesModel';
import type { NodeDelayResult, SnapshotGroup, SnapshotNode } from '../src/pages/proxies/nodesModel';
import type { FakeBridge } from './fakeBridge';
import { flush } from './fakeBridge';
import { deferred, freshBridge, host, mountPage, pageProps, settle, unmountPage } from './pageHarness';

// Counted: a card calls detailText once each time it is drawn, the workspace calls
// automaticGroup once each time the page is drawn.
vi.mock('../src/pages/proxies/nodesModel', async (original) => {
  const actual = await original<typeof import('../src/pages/proxies/nodesModel')>();
  return { ...actual, detailText: vi.fn(actual.detailText), automaticGroup: vi.fn(actual.automaticGroup) };
});
const cardDraws = () => vi.mocked(model.detailText).mock.calls.length;
const pageDraws = () => vi.mocked(model.automaticGroup).mock.calls.length;

const node = (name: string, delay: number | null = 120): SnapshotNode => ({ name, kind: 'vless', alive: true, delay_ms: delay });
const names = Array.from({ length: 40 }, (_, i) => `N${String(i).padStart(2, '0')}`);
const group = (nodes: SnapshotNode[], now = names[0]!): SnapshotGroup => ({ name: 'Proxy', kind: 'Selector', now, fixed: null, nodes });
const snapshot = (g: SnapshotGroup) => ({ context: { pid: 7, revision: 1 }, groups: [g] });
const ok = (name: string, delayMs: number): NodeDelayResult => ({
  node: name,
  class: 'ok',
  delayMs,
  reviewed: false,
  target: 'http://t/generate_204',
  testedAtMs: 1,
  sampleCount: 1,
  detail: '',
});

const statusOf = (name: string) =>
  [...host.querySelectorAll('.kv-node-card')]
    .find((card) => card.querySelector('.kv-node-card__name')?.textContent === name)
    ?.querySelector('.kv-node-card__status')?.textContent;
const currentCards = () =>
  [...host.querySelectorAll('.kv-node-card.is-current')].map((card) => card.querySelector('.kv-node-card__name')?.textContent);
const clickCard = (name: string) =>
  act(() =>
    [...host.querySelectorAll<HTMLElement>('.kv-node-card')]
      .find((card) => card.querySelector('.kv-node-card__name')?.textContent === name)!
      .click(),
  );

// Lets every answer already given reach the page, without letting any timer run.
const answersArrive = () => act(() => flush(400));

describe('nodes page drawing', () => {
  let bridge: FakeBridge;
  // The answer of each node's test, settled by the test.
  let answers: Map<string, (result: NodeDelayResult) => void>;

  beforeEach(() => {
    answers = new Map();
    bridge = freshBridge('en')
      .answer('active_profile_id', 'p1')
      .answer('core_status', { state: 'Running' })
      .answer('proxies_test_snapshot', snapshot(group(names.map((n) => node(n)))))
      .answer('begin_node_delay_test', { id: 'batch', budgetMs: 60_000 })
      .answer('test_node_delay_structured', (args: Record<string, unknown>) => {
        const { promise, resolve } = deferred<NodeDelayResult>();
        answers.set(args.node as string, resolve);
        return promise;
      });
  });
  afterEach(async () => {
    await unmountPage();
    vi.useRealTimers();
  });

  it('draws a test\'s results together, at most every DRAW_INTERVAL_MS, and only the cards they changed', async () => {
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    vi.useFakeTimers();
    await act(() => [...host.querySelectorAll('button')].find((b) => b.textContent?.includes('Test latency'))!.click());
    await answersArrive();
    expect(statusOf('N00')).toBe('testing…');

    // Twenty answers: recorded at once, drawn together once the interval has passed.
    const [cardsBefore, pagesBefore] = [cardDraws(), pageDraws()];
    for (let i = 0; i < 20; i++) {
      answers.get(names[i]!)!(ok(names[i]!, 100 + i));
      await answersArrive();
    }
    expect(statusOf('N00')).toBe('testing…');
    expect(pageDraws()).toBe(pagesBefore);
    await act(() => {
      vi.advanceTimersByTime(DRAW_INTERVAL_MS);
    });
    expect(names.slice(0, 20).map(statusOf)).toEqual(names.slice(0, 20).map((_, i) => `${100 + i} ms`));
    expect(statusOf(names[20]!)).toBe('testing…');
    expect(pageDraws()).toBe(pagesBefore + 1);
    expect(cardDraws() - cardsBefore).toBe(20);

    // Answers arriving every 50 ms for a second: a few draws, each of the cards just answered.
    const [cards, pages] = [cardDraws(), pageDraws()];
    for (let i = 20; i < 39; i++) {
      answers.get(names[i]!)!(ok(names[i]!, 100 + i));
      await answersArrive();
      await act(() => {
        vi.advanceTimersByTime(50);
      });
    }
    await act(() => {
      vi.advanceTimersByTime(DRAW_INTERVAL_MS);
    });
    expect(names.slice(0, 39).map(statusOf)).toEqual(names.slice(0, 39).map((_, i) => `${100 + i} ms`));
    const draws = pageDraws() - pages;
    expect(draws).toBeGreaterThan(0);
    expect(draws).toBeLessThanOrEqual(Math.ceil(1000 / DRAW_INTERVAL_MS));
    expect(cardDraws() - cards).toBe(19);

    // The last answer ends the test: drawn at once, with every card's test button enabled again.
    const ending = cardDraws();
    answers.get('N39')!(ok('N39', 139));
    await answersArrive();
    expect(statusOf('N39')).toBe('139 ms');
    expect(cardDraws() - ending).toBe(40);
  });

  it('draws nothing for a refreshed snapshot that changed nothing, and only the changed card otherwise', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    const reads = bridge.callsOf('proxies_test_snapshot').length;
    const [cards, pages] = [cardDraws(), pageDraws()];
    await act(() => {
      vi.advanceTimersByTime(5000);
    });
    await settle();
    expect(bridge.callsOf('proxies_test_snapshot').length).toBe(reads + 1);
    expect([cardDraws(), pageDraws()]).toEqual([cards, pages]);

    const changed = names.map((n) => node(n, n === 'N07' ? 333 : 120));
    bridge.answer('proxies_test_snapshot', snapshot(group(changed)));
    await act(() => {
      vi.advanceTimersByTime(5000);
    });
    await settle();
    expect(statusOf('N07')).toBe('333 ms');
    expect(pageDraws()).toBe(pages + 1);
    expect(cardDraws() - cards).toBe(1);
  });

  it.each([
    ['the engine takes it', true, ['N05']],
    ['the engine refuses it', false, ['N00']],
  ])('shows a chosen node at once, and keeps it when %s', async (_, accepted, shownAfter) => {
    const selection = deferred<unknown>();
    bridge.answer('select_proxy', () => selection.promise);
    await mountPage(NodesPage, pageProps({ page: 'proxies' }));
    expect(currentCards()).toEqual(['N00']);
    // The reload after the selection stays unanswered: what shows is the page's own doing.
    bridge.answer('proxies_test_snapshot', () => new Promise(() => undefined));
    await clickCard('N05');
    expect(currentCards()).toEqual(['N05']);
    expect(bridge.callsOf('select_proxy').map((c) => c.args)).toEqual([{ group: 'Proxy', name: 'N05' }]);
    if (accepted) selection.resolve(null);
    else selection.reject('select Proxy: HTTP 400');
    await settle();
    expect(currentCards()).toEqual(shownAfter);
    expect(host.querySelector('.kv-group-item__member')?.textContent).toBe(shownAfter[0]);
  });
});
