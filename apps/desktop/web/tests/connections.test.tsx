import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ConnectionsView } from '../src/pages/connections/ConnectionsView';
import {
  detailsJson,
  filterConnections,
  groupConnectionsByApp,
  sortConnections,
  type ConnectionRow,
} from '../src/pages/connections/connectionsModel';
import { avatarFor } from '../src/ui/AppAvatar';
import { tableWindow } from '../src/ui/VirtualTable';
import type { FakeBridge } from './fakeBridge';
import { buttonByText, freshBridge, host, mountPage, publishedNotices, settle, unmountPage } from './pageHarness';

const row = (id: string, fields: Partial<ConnectionRow> = {}): ConnectionRow => ({
  id,
  host: `${id}.example`,
  network: 'tcp',
  kind: 'HTTP',
  rule: 'Match',
  chains: 'Proxy',
  process: '',
  process_path: '',
  up: 0,
  down: 0,
  elapsed_ms: 1000,
  ...fields,
});

describe('connection rows', () => {
  it('sorts largest first, a missing value as -1, ties by id', () => {
    const rows = [row('c', { down: 10 }), row('b', { down: null }), row('a', { down: 10 })];
    expect(sortConnections(rows, 'down').map((r) => r.id)).toEqual(['a', 'c', 'b']);
    expect(rows.map((r) => r.id)).toEqual(['c', 'b', 'a']);
    expect(sortConnections(rows, 'default').map((r) => r.id)).toEqual(['c', 'b', 'a']);
  });

  it('filters by host, rule, chain and process, trimmed and case-blind', () => {
    const rows = [row('1', { process: 'Telegram.exe' }), row('2', { rule: 'RULE-SET,tele' }), row('3')];
    expect(filterConnections(rows, '  TeLe ').map((r) => r.id)).toEqual(['1', '2']);
  });

  it('groups by process, unnamed rows under a blank, largest traffic first', () => {
    const groups = groupConnectionsByApp([
      row('1', { up: 5, down: 5, elapsed_ms: null }),
      row('2', { process: 'curl', up: 100, elapsed_ms: 30 }),
      row('3', { up: 1, elapsed_ms: null }),
    ]);
    expect(groups).toEqual([
      { process: 'curl', count: 1, up: 100, down: 0, maxElapsed: 30 },
      { process: ' ', count: 2, up: 6, down: 5, maxElapsed: null },
    ]);
  });

  it('copies an empty network as an empty text, with the fields in order', () => {
    const json = JSON.parse(detailsJson(row('x', { network: '', process: 'a', process_path: '/bin/a' })));
    expect(Object.keys(json)).toEqual(['Target', 'Network', 'Type', 'Rule', 'Chain', 'Process', 'ID', 'upload', 'download', 'elapsed_ms']);
    expect(json.Network).toBe('');
    expect(json.Process).toBe('/bin/a');
  });

  it.each([
    ['', '?'],
    ['   ', '?'],
    [' firefox ', 'F'],
  ])('avatar of %j', (name, letter) => expect(avatarFor(name).letter).toBe(letter));

  it('gives the same name the same pair', () => {
    expect(avatarFor('curl')).toEqual(avatarFor(' curl'));
    expect(avatarFor('a').pair).toBe(97 % 6);
  });

  it('renders only the rows in view plus the margins', () => {
    expect(tableWindow(1000, 48, 636, 36, 0)).toEqual({ first: 0, last: 23 });
    expect(tableWindow(1000, 48, 636, 36, 4836)).toEqual({ first: 95, last: 118 });
    expect(tableWindow(10, 48, 636, 36, 99999)).toEqual({ first: 0, last: 10 });
  });
});

const snapshot = (rows: ConnectionRow[], extra: Record<string, unknown> = {}) => ({
  rows,
  upload_total: 2048,
  download_total: 4096,
  memory: 1048576,
  ...extra,
});
const meta = () => host.querySelector('.kv-conn__meta')!.textContent;
const shownIds = () => [...host.querySelectorAll('.kv-conn__row [role="cell"]:first-child')].map((c) => c.textContent);

describe('connections view', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = freshBridge('en');
  });
  afterEach(unmountPage);

  it('subscribes with processes, and unsubscribes the same id on leaving', async () => {
    await mountPage(ConnectionsView, {});
    const subscribe = bridge.callsOf('subscribe_connections')[0]!;
    expect(subscribe.args.includeProcesses).toBe(true);
    expect(String(subscribe.args.subscriber)).toMatch(/^connections:[0-9a-f-]{36}$/);
    expect(host.textContent).toContain('Core not running or no connections');
    await unmountPage();
    await settle();
    expect(bridge.callsOf('unsubscribe_connections')[0]!.args.subscriber).toBe(subscribe.args.subscriber);
  });

  it('shows a truncated stream of 1000 rows with a windowed table and filters it', async () => {
    await mountPage(ConnectionsView, {});
    const rows = Array.from({ length: 1000 }, (_, i) => row(`c${i}`, { process: i < 12 ? 'chrome' : 'curl' }));
    await act(() => bridge.emit('connections://data', JSON.stringify(snapshot(rows, { truncated: 1500 }))));
    expect(meta()).toBe('1500 connections (showing 1000) · ↑2.0 KB ↓4.0 KB · memory 1.0 MB');
    expect(host.querySelectorAll('.kv-conn__row').length).toBeLessThan(40);
    const search = host.querySelector<HTMLInputElement>('input[type="search"]')!;
    await act(() => {
      search.value = 'chrome';
      search.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(meta()).toContain('1500 connections (showing 12)');
  });

  it('freezes while paused, shows the newest on resume, and closes a row at once', async () => {
    await mountPage(ConnectionsView, {});
    await act(() => bridge.emit('connections://data', snapshot([row('a'), row('b')])));
    await act(() => buttonByText('Pause')!.click());
    for (const id of ['x', 'y', 'z']) await act(() => bridge.emit('connections://data', snapshot([row(id), row('a')])));
    expect(shownIds()).toEqual(['TCPa.example', 'TCPb.example']);
    await act(() => host.querySelector<HTMLButtonElement>('.kv-conn__row button[aria-label="Actions"]')!.click());
    await act(() => [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.textContent === 'Close')!.click());
    await settle();
    expect(bridge.callsOf('close_connection')[0]!.args.id).toBe('a');
    expect(shownIds()).toEqual(['TCPb.example']);
    await act(() => buttonByText('Paused (click to resume)')!.click());
    expect(shownIds()).toEqual(['TCPz.example']);
  });

  it('keeps the row and reports a failed close', async () => {
    bridge.fail('close_connection', 'controller unreachable');
    await mountPage(ConnectionsView, {});
    await act(() => bridge.emit('connections://data', snapshot([row('a')])));
    await act(() => host.querySelector<HTMLButtonElement>('.kv-conn__row button[aria-label="Actions"]')!.click());
    await act(() => [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.textContent === 'Close')!.click());
    await settle();
    expect(shownIds()).toEqual(['TCPa.example']);
    expect(publishedNotices(bridge).find((n) => n.source === 'connections-operation')?.details).toBe('controller unreachable');
  });

  it('opens details that follow the stream and note a closed connection', async () => {
    await mountPage(ConnectionsView, {});
    await act(() => bridge.emit('connections://data', snapshot([row('a', { network: '' })])));
    await act(() => host.querySelector<HTMLElement>('.kv-conn__row')!.click());
    expect(host.querySelector('[role="dialog"]')!.textContent).toContain('Connection details');
    expect(host.querySelector('.kv-conn__fields')!.textContent).toContain('Network—');
    await act(() => bridge.emit('connections://data', snapshot([])));
    expect(host.textContent).toContain('This connection has left the list. Showing its last snapshot.');
  });

  it('groups unnamed processes under Unknown and filters nothing when that group is chosen', async () => {
    await mountPage(ConnectionsView, {});
    await act(() => bridge.emit('connections://data', snapshot([row('a', { elapsed_ms: null }), row('b', { elapsed_ms: null })])));
    await act(() => buttonByText('By app')!.click());
    const group = host.querySelector<HTMLButtonElement>('.kv-conn__row')!;
    expect(group.textContent).toContain('Unknown');
    expect(group.textContent).toContain('—');
    await act(() => group.click());
    expect(shownIds()).toHaveLength(2);
  });

  it('reports a failed subscription of a running core as a stream notice', async () => {
    bridge.answer('core_status', { state: 'Running' }).fail('subscribe_connections', 'no controller');
    await mountPage(ConnectionsView, {});
    expect(publishedNotices(bridge).find((n) => n.source === 'connections-stream')?.details).toBe('no controller');
  });

  it('posts no notice when the subscription fails because the core is not running', async () => {
    bridge.answer('core_status', { state: 'Stopped' }).fail('subscribe_connections', 'Core is not running');
    await mountPage(ConnectionsView, {});
    expect(publishedNotices(bridge)).toEqual([]);
  });
});
