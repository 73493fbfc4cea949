import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { dayColumns, dayKey, scaleTop, share } from '../src/pages/stats/statsModel';
import { TrafficStatsView } from '../src/pages/stats/TrafficStatsView';
import type { FakeBridge } from './fakeBridge';
import { buttonByText, deferred, freshBridge, host, mountPage, publishedNotices, settle, unmountPage } from './pageHarness';

const today = dayKey(new Date());
const report = (fields: Record<string, unknown> = {}) => ({
  domains: [{ key: '__other__', up: 1024, down: 4096 }],
  nodes: [{ key: 'HK-01', up: 0, down: 1024 }],
  daily: [{ key: today, up: 1024, down: 2048 }],
  ...fields,
});

describe('traffic statistics rules', () => {
  it.each([
    [1, 1],
    [7, 7],
    [30, 30],
  ])('range of %i days has %i columns ending today', (days, count) => {
    const columns = dayColumns({ domains: [], nodes: [], daily: [] }, days, new Date(2026, 0, 3));
    expect(columns).toHaveLength(count);
    expect(columns.at(-1)!.key).toBe('2026-01-03');
    if (days === 7) expect(columns[0]!.key).toBe('2025-12-28');
  });

  it('scales to the largest day and writes shares with the track capped', () => {
    expect(scaleTop({ domains: [], nodes: [], daily: [] })).toBe(1);
    expect(scaleTop(report())).toBe(3072);
    expect(share({ key: 'a', up: 3, down: 3 }, 4)).toBe(150);
    expect(share({ key: 'a', up: 3, down: 3 }, 0)).toBe(0);
  });
});

describe('traffic statistics view', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = freshBridge('en').answer('traffic_stats', report()).answer('traffic_stats_control', { paused: false, warning: null });
  });
  afterEach(unmountPage);

  it('draws seven columns with today full height, the scale and the rankings', async () => {
    await mountPage(TrafficStatsView, {});
    expect(host.querySelector('.kv-stats__big')!.textContent).toBe('3.0 KB');
    expect([...host.querySelectorAll('.kv-stats__scale span')].map((s) => s.textContent)).toEqual(['3.0 KB', '1.5 KB', '0 B']);
    const columns = [...host.querySelectorAll<HTMLButtonElement>('.kv-stats__column')];
    expect(columns).toHaveLength(7);
    expect(columns.slice(0, 6).every((c) => c.title.endsWith('No traffic recorded in this range'))).toBe(true);
    expect(columns[6]!.getAttribute('aria-pressed')).toBe('true');
    expect(columns[6]!.querySelector<HTMLElement>('.kv-stats__bar')!.style.height).toBe('100%');
    expect(host.querySelectorAll('.kv-stats__rank-name')[0]!.textContent).toBe('Others (hosts/nodes beyond the per-day cap)');
    expect(host.querySelectorAll<HTMLElement>('.kv-stats__track span')[0]!.style.width).toBe('100%');
    expect(host.textContent).toContain('166.7%');
  });

  it('hides the old range at once and drops a late answer for it', async () => {
    const late = deferred<unknown>();
    const thirty = deferred<unknown>();
    bridge.answer('traffic_stats', (args: Record<string, unknown>) => (args.days === 30 ? thirty.promise : late.promise));
    await mountPage(TrafficStatsView, {});
    await act(() => buttonByText('Last 30 days')!.click());
    late.resolve(report());
    await settle();
    expect(host.querySelector('.kv-stats__line')!.textContent).toBe('Loading statistics…');
    thirty.resolve(report({ daily: [] }));
    await settle();
    expect(host.textContent).toContain('No traffic recorded yet');
  });

  it('clears without confirmation and shows the empty line until the silent reload answers', async () => {
    const reload = deferred<unknown>();
    await mountPage(TrafficStatsView, {});
    bridge.answer('traffic_stats', () => reload.promise);
    await act(() => buttonByText('Clear local stats')!.click());
    await settle();
    expect(bridge.callsOf('traffic_stats_clear')).toHaveLength(1);
    expect(host.querySelector('.kv-stats__line')!.textContent).toBe('No traffic stats yet — check back after some traffic.');
    expect(publishedNotices(bridge).find((n) => n.source === 'stats-clear')?.description).toBe('Local stats cleared');
    reload.resolve(report({ daily: [] }));
    await settle();
    expect(host.textContent).toContain('No traffic recorded yet');
  });

  it('disables the pause button while the recorder state is unknown, but not clearing', async () => {
    bridge.fail('traffic_stats_control', 'store busy');
    await mountPage(TrafficStatsView, {});
    expect(buttonByText('Pause recording')!.disabled).toBe(true);
    expect(buttonByText('Clear local stats')!.disabled).toBe(false);
  });

  it('posts the recorder warning and keeps previous results after a failed refresh', async () => {
    bridge.answer('traffic_stats_control', { paused: true, warning: 'Traffic stats history exceeded 64 MiB' });
    await mountPage(TrafficStatsView, {});
    expect(host.textContent).toContain('Recording is paused');
    expect(publishedNotices(bridge).find((n) => n.source === 'stats-control')?.details).toBe('Traffic stats history exceeded 64 MiB');
    bridge.fail('traffic_stats', 'read failed');
    await act(() => host.querySelector<HTMLButtonElement>('button[aria-label="Refresh statistics"]')!.click());
    await settle();
    expect(host.querySelector('.kv-stats__failed')!.textContent).toContain('Failed to load traffic stats · Showing previous results');
    expect(host.querySelector('.kv-stats__big')!.textContent).toBe('3.0 KB');
  });
});
