import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LogsPage } from '../src/pages/logs/LogsPage';
import {
  ConnectionAssembler,
  ingest,
  logLevel,
  LogSequencer,
  parseConnectionLine,
  splitRule,
  ViewHold,
  type LogEntry,
} from '../src/pages/logs/logsModel';
import type { FakeBridge } from './fakeBridge';
import { singBoxDebugLines, singBoxInfoLines } from './singBoxLogLines';
import { buttonByText, deferred, freshBridge, host, mountPage, pageProps, publishedNotices, settle, unmountPage } from './pageHarness';

const entry = (sequence: number, payload = `line ${sequence}`, type = 'info'): LogEntry => ({ sequence, type, payload });
const payloads = (list: LogEntry[]) => list.map((e) => e.payload);

describe('log stream rules', () => {
  it.each([
    [' Trace ', 'debug'],
    ['warn', 'warning'],
    ['PANIC', 'error'],
    ['silent', 'info'],
  ])('level of %j', (type, level) => expect(logLevel(type)).toBe(level));

  it('merges batches that came before the snapshot, each sequence once, the last repeat winning', () => {
    const sequencer = new LogSequencer();
    expect(sequencer.accept([entry(3, 'early 3'), entry(5), entry(5, 'five again')])).toEqual([]);
    const shown = sequencer.hydrate({ entries: [entry(2), entry(3), entry(4)], sequence: 4, connected: true, generation: 1 });
    expect(payloads(shown)).toEqual(['line 2', 'line 3', 'line 4', 'five again']);
    expect(payloads(sequencer.accept([entry(5), entry(6)]))).toEqual(['line 6']);
  });

  it('buffers while paused and lets the buffer through on resume', () => {
    const sequencer = new LogSequencer();
    sequencer.hydrate({ entries: [], sequence: 10, connected: true, generation: 1 });
    sequencer.pause();
    sequencer.accept([entry(12), entry(11)]);
    expect(payloads(sequencer.resume())).toEqual(['line 11', 'line 12']);
  });

  it.each([
    [
      '[TCP] 127.0.0.1:50000(curl) --> example.com:443 match DomainSuffix(example.com) using Proxy',
      { network: 'TCP', source: '127.0.0.1:50000', process: 'curl', target: 'example.com:443', rule: 'DomainSuffix(example.com)', outbound: 'Proxy' },
    ],
    [
      '[UDP] dial HK-01 (match Match/) 10.0.0.2:5353 --> 8.8.8.8:53 error: timeout',
      { network: 'UDP', source: '10.0.0.2:5353', process: '', target: '8.8.8.8:53', rule: 'Match/', outbound: 'HK-01', error: 'timeout' },
    ],
    [
      '[TCP] dial DIRECT [::1]:4000(app) --> a.example:80 error: refused',
      { network: 'TCP', source: '[::1]:4000', process: 'app', target: 'a.example:80', rule: '', outbound: 'DIRECT', error: 'refused' },
    ],
    ['[TLS] x --> y match z using w', null],
    ['[TCP] dial x --> y', null],
  ])('%s', (line, record) => expect(parseConnectionLine(line)).toEqual(record));

  it.each([
    ['DomainSuffix(example.com)', { type: 'DomainSuffix', detail: 'example.com' }],
    ['RuleSet/ads', { type: 'RuleSet', detail: 'ads' }],
    ['rule_set/ads', { type: 'rule_set/ads', detail: '' }],
    ['Match', { type: 'Match', detail: '' }],
  ])('rule %s', (rule, split) => expect(splitRule(rule)).toEqual(split));

  it('assembles a mixed-port connection and flushes an unfinished one after the timeout', () => {
    const assembler = new ConnectionAssembler();
    const lines = [
      '[42 0ms] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:50123',
      '[42 0ms] inbound/mixed[mixed-in]: inbound connection to example.com:443',
      '[42 1ms] router: found process path: /usr/bin/curl, user: me',
      '[42 3ms] outbound/vless[HK-01]: outbound connection to example.com:443',
      '[43 0ms] inbound/tun[tun-in]: inbound connection to 1.1.1.1:53',
      'plain line',
    ].map((payload, i) => ({ sequence: i + 1, type: 'debug', payload }));
    const kept = ingest([], lines, assembler, 1000);
    expect(payloads(kept)).toEqual(['[TCP] 127.0.0.1:50123(curl) --> example.com:443 match final using HK-01', 'plain line']);
    expect(payloads(ingest([], [], assembler, 4001))).toEqual(['[TCP] ? --> 1.1.1.1:53 match  using ?']);
  });

  // What the rows say for the captured connections: [source, target, rule, outbound].
  const viaSocksIn = 'inbound=socks-in => route(DIRECT)';
  it.each([
    [
      'info',
      singBoxInfoLines,
      [
        ['127.0.0.1:54344', 'site.example.test:18080', '', 'proxy-a'],
        ['127.0.0.1:38584', 'site.example.test:18080', '', 'DIRECT'],
        ['127.0.0.1:54352', '127.0.0.1:18080', '', 'DIRECT'],
        ['127.0.0.1:38594', '127.0.0.1:15353', '', 'DIRECT'],
        ['127.0.0.1:38592', '127.0.0.1:15353', '', 'DIRECT'],
        ['127.0.0.1:38602', '127.0.0.1:15353', '', 'DIRECT'],
        ['127.0.0.1:54364', 'resolve.example.test:18080', '', 'DIRECT'],
        ['127.0.0.1:54378', 'other.example.test:18080', '', 'proxy-a'],
        ['127.0.0.1:38614', 'other.example.test:18080', '', 'DIRECT'],
        ['127.0.0.1:54394', 'site.example.test:18080', '', 'proxy-a'],
        ['127.0.0.1:38622', 'site.example.test:18080', '', 'DIRECT'],
      ],
    ],
    [
      'debug',
      singBoxDebugLines,
      [
        ['127.0.0.1:54344', 'site.example.test:18080', 'domain_suffix=site.example.test => route(proxy-a)', 'proxy-a'],
        ['127.0.0.1:38584', 'site.example.test:18080', viaSocksIn, 'DIRECT'],
        ['127.0.0.1:54352', '127.0.0.1:18080', 'ip_cidr=127.0.0.0/8 => route(DIRECT)', 'DIRECT'],
        ['127.0.0.1:38594', '127.0.0.1:15353', viaSocksIn, 'DIRECT'],
        ['127.0.0.1:38592', '127.0.0.1:15353', viaSocksIn, 'DIRECT'],
        ['127.0.0.1:38602', '127.0.0.1:15353', viaSocksIn, 'DIRECT'],
        ['127.0.0.1:54364', 'resolve.example.test:18080', 'ip_cidr=127.0.0.0/8 => route(DIRECT)', 'DIRECT'],
        ['127.0.0.1:54378', 'other.example.test:18080', 'final', 'proxy-a'],
        ['127.0.0.1:38614', 'other.example.test:18080', viaSocksIn, 'DIRECT'],
        ['127.0.0.1:54394', 'site.example.test:18080', 'domain_suffix=site.example.test => route(proxy-a)', 'proxy-a'],
        ['127.0.0.1:38622', 'site.example.test:18080', viaSocksIn, 'DIRECT'],
      ],
    ],
  ])('turns a real sing-box stream at level %s into one row per connection', (_level, lines, rows) => {
    const assembler = new ConnectionAssembler();
    const kept = [...ingest([], lines, assembler, 0), ...ingest([], [], assembler, 60_000)];
    const records = kept.map((e) => parseConnectionLine(e.payload)).filter((r) => r !== null);
    expect(records.map((r) => [r.source, r.target, r.rule, r.outbound])).toEqual(rows);
    // The connections to the DNS server that resolving resolve.example.test made through proxy-a
    // are no row of their own and no target of that connection: they stay the engine's lines.
    const dnsDials = kept.filter((e) => e.payload.startsWith('[1941028856 0ms] outbound/socks[proxy-a]: outbound connection to 127.0.0.1:15353'));
    expect(dnsDials).toHaveLength(3);
    expect(kept.some((e) => e.payload.includes('dns: lookup succeed for resolve.example.test: 127.0.0.1'))).toBe(true);
    expect(kept.some((e) => e.payload.includes('router: match['))).toBe(false);
  });

  it('shows an outbound line of no pending connection as the line it is', () => {
    const line = '[7 2ms] outbound/direct[DIRECT]: outbound connection to 8.8.8.8:443';
    expect(payloads(ingest([], [{ sequence: 1, type: 'info', payload: line }], new ConnectionAssembler(), 0))).toEqual([line]);
  });

  it('keeps at most 400 pending records', () => {
    const assembler = new ConnectionAssembler();
    const batch = Array.from({ length: 450 }, (_, i) => ({ type: 'debug', payload: `[${i} 0ms] inbound/tun[tun-in]: inbound connection from a` }));
    ingest([], batch, assembler, 0);
    expect(assembler.size).toBe(400);
  });

  it('holds the list until the last reason goes, and a clear while held empties it', () => {
    const hold = new ViewHold();
    const list = [entry(1)];
    expect(hold.hold('pointer', list)).toBe(true);
    expect(hold.hold('focus', [entry(2)])).toBe(false);
    expect(hold.frozen).toBe(list);
    hold.clear();
    expect(hold.frozen).toEqual([]);
    expect(hold.release('pointer')).toBe(false);
    expect(hold.release('focus')).toBe(true);
    expect(hold.frozen).toBeNull();
    expect(hold.key(list[0]!)).toBe(hold.key(list[0]!));
  });
});

const rows = () => [...host.querySelectorAll('.kv-logs__row:not(.kv-logs__head)')];
const emit = (bridge: FakeBridge, list: LogEntry[]) => act(() => bridge.emit('logs://data', JSON.stringify(list)));

describe('logs page', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = freshBridge('en')
      .answer('core_status', { state: 'Running', message: null })
      .answer('subscribe_logs', { entries: [entry(1), entry(2)], sequence: 2, connected: true, generation: 1 });
  });
  afterEach(unmountPage);

  it('shows the stopped state with a way to diagnostics', async () => {
    bridge
      .answer('core_status', { state: 'Stopped', message: null })
      .answer('subscribe_logs', { entries: [], sequence: 0, connected: false, generation: 1 });
    await mountPage(LogsPage, pageProps({ page: 'logs' }));
    expect(host.querySelector('.kv-logs__empty')!.textContent).toContain('Core is stopped. Enable the system proxy or start the core');
    const goto = vi.fn();
    window.addEventListener('kv:goto', goto);
    await act(() => buttonByText('Diagnostics')!.click());
    window.removeEventListener('kv:goto', goto);
    expect((goto.mock.calls[0]![0] as CustomEvent).detail).toBe('diagnostics');
  });

  it('shows a batch that overlapped the pending snapshot once per sequence', async () => {
    const answer = deferred<unknown>();
    bridge.answer('subscribe_logs', () => answer.promise);
    await mountPage(LogsPage, pageProps({ page: 'logs' }));
    expect(host.textContent).toContain('Loading recent logs…');
    await emit(bridge, [entry(2), entry(3)]);
    answer.resolve({ entries: [entry(1), entry(2)], sequence: 2, connected: true, generation: 1 });
    await settle();
    expect(rows().map((r) => r.querySelector('.kv-logs__payload')!.textContent)).toEqual(['line 1', 'line 2', 'line 3']);
  });

  it('keeps the newest 2000 of 2500 entries, shows the last 500 and exports all 2000', { timeout: 15000 }, async () => {
    bridge.answer('subscribe_logs', {
      entries: Array.from({ length: 2500 }, (_, i) => entry(i + 1)),
      sequence: 2500,
      connected: true,
      generation: 1,
    });
    await mountPage(LogsPage, pageProps({ page: 'logs' }));
    expect(rows()).toHaveLength(500);
    expect(rows().at(-1)!.textContent).toContain('line 2500');
    expect(rows()[0]!.textContent).toContain('line 2001');
    bridge.answer('redact_log_lines', (args: Record<string, unknown>) => (args.lines as string[]).join('\n'));
    await act(() => buttonByText('Export redacted logs')!.click());
    await settle();
    const lines = bridge.callsOf('redact_log_lines')[0]!.args.lines as string[];
    expect([lines.length, lines[0]]).toEqual([2000, '[info] line 501']);
  });

  it('filters by the entry level, not the row level', async () => {
    await mountPage(LogsPage, pageProps({ page: 'logs' }));
    await emit(bridge, [entry(3, '[TCP] dial P 1.2.3.4:5 --> a:1 error: x'), entry(4, 'boom', 'error')]);
    await act(() => host.querySelector<HTMLButtonElement>('.kv-logs__toolbar .kv-select')!.click());
    for (const level of ['info', 'warning']) {
      await act(() => [...document.querySelectorAll<HTMLButtonElement>('[role="option"]')].find((o) => o.textContent === level)!.click());
    }
    expect(rows().map((r) => r.textContent)).toEqual([expect.stringContaining('boom')]);
  });

  it('holds the rows while the pointer rests on the list, and a clear empties them at once', async () => {
    bridge.answer('clear_logs', { entries: [], sequence: 9, connected: true, generation: 1 });
    await mountPage(LogsPage, pageProps({ page: 'logs' }));
    const list = host.querySelector('.kv-logs__list')!;
    await act(() => {
      list.dispatchEvent(Object.assign(new Event('pointerenter'), { pointerType: 'mouse' }));
    });
    await emit(bridge, [entry(3)]);
    expect(rows()).toHaveLength(2);
    await act(() => {
      list.dispatchEvent(Object.assign(new Event('pointerleave'), { pointerType: 'mouse' }));
    });
    expect(rows()).toHaveLength(3);
    await act(() => {
      list.dispatchEvent(Object.assign(new Event('pointerenter'), { pointerType: 'mouse' }));
    });
    await act(() => buttonByText('Clear')!.click());
    await settle();
    expect(rows()).toHaveLength(0);
    expect(bridge.callsOf('clear_logs')).toHaveLength(1);
  });

  it('ignores an older status generation and reports a failed subscription', async () => {
    bridge.fail('subscribe_logs', 'cache gone');
    await mountPage(LogsPage, pageProps({ page: 'logs' }));
    expect(publishedNotices(bridge).find((n) => n.source === 'logs-stream')?.details).toBe('cache gone');
    await act(() => bridge.emit('logs://status', { connected: true, generation: 5 }));
    await act(() => bridge.emit('logs://status', { connected: false, generation: 4 }));
    expect(host.textContent).toContain('No logs yet. Open a website to generate connection logs');
    await unmountPage();
    await settle();
    expect(bridge.callsOf('unsubscribe_logs')).toHaveLength(1);
  });
});
