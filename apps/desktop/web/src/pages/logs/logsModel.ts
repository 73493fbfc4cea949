// The log stream as the page reads it: levels, ordering and de-duplication by sequence, connection
// records parsed from lines, records assembled from inbound/outbound line pairs, and the view hold.

export interface LogEntry {
  sequence?: number;
  type: string;
  payload: string;
}

export interface LogSnapshot {
  entries: LogEntry[];
  sequence: number;
  connected: boolean;
  generation: number;
}

export const KEPT_ENTRIES = 2000;
export const SHOWN_ROWS = 500;
export const ASSEMBLY_TIMEOUT_MS = 3000;
export const PENDING_ASSEMBLIES = 400;
export const NEAR_BOTTOM_PX = 40;

export type LogLevel = 'debug' | 'info' | 'warning' | 'error';
export const LOG_LEVELS: LogLevel[] = ['debug', 'info', 'warning', 'error'];
export const LEVEL_TAGS: Record<LogLevel, string> = { debug: 'DBG', info: 'INFO', warning: 'WARN', error: 'ERR' };

export function logLevel(type: string): LogLevel {
  switch (type.trim().toLowerCase()) {
    case 'debug':
    case 'trace':
      return 'debug';
    case 'warning':
    case 'warn':
      return 'warning';
    case 'error':
    case 'err':
    case 'fatal':
    case 'panic':
      return 'error';
    default:
      return 'info';
  }
}

export function asEntries(value: unknown): LogEntry[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item): item is Record<string, unknown> => !!item && typeof item === 'object')
    .map((item) => ({
      sequence: typeof item.sequence === 'number' ? item.sequence : undefined,
      type: typeof item.type === 'string' ? item.type : '',
      payload: typeof item.payload === 'string' ? item.payload : String(item.payload ?? ''),
    }));
}

function normalise(entries: readonly LogEntry[], cursor: number): LogEntry[] {
  const bySequence = new Map<number, LogEntry>();
  for (const entry of entries) {
    const sequence = entry.sequence ?? 0;
    if (sequence > cursor) bySequence.set(sequence, entry);
  }
  return [...bySequence.entries()]
    .sort((a, b) => a[0] - b[0])
    .slice(-KEPT_ENTRIES)
    .map(([, entry]) => entry);
}

const lastSequence = (entries: readonly LogEntry[], fallback: number) =>
  entries.length > 0 ? (entries[entries.length - 1]!.sequence ?? fallback) : fallback;

// Orders the stream by sequence and delivers each sequence once. Paused until the first snapshot,
// so that batches arriving before it are merged into it.
export class LogSequencer {
  private cursor = 0;
  private paused = true;
  private buffer: LogEntry[] = [];

  accept(batch: readonly LogEntry[]): LogEntry[] {
    if (this.paused) {
      this.buffer = normalise([...this.buffer, ...batch], Number.NEGATIVE_INFINITY);
      return [];
    }
    const delivered = normalise(batch, this.cursor);
    this.cursor = Math.max(this.cursor, lastSequence(delivered, this.cursor));
    return delivered;
  }

  hydrate(snapshot: LogSnapshot): LogEntry[] {
    const newer = this.buffer.filter((entry) => (entry.sequence ?? 0) > snapshot.sequence);
    const delivered = normalise([...snapshot.entries, ...newer], Number.NEGATIVE_INFINITY);
    this.cursor = Math.max(snapshot.sequence, lastSequence(delivered, 0));
    this.buffer = [];
    this.paused = false;
    return delivered;
  }

  pause(): void {
    this.paused = true;
    this.buffer = [];
  }

  resume(): LogEntry[] {
    this.paused = false;
    const buffered = this.buffer;
    this.buffer = [];
    return this.accept(buffered);
  }
}

export interface LogConnectionRecord {
  network: 'TCP' | 'UDP';
  process: string;
  source: string;
  target: string;
  rule: string;
  outbound: string;
  error?: string;
}

function splitSource(part: string): { source: string; process: string } {
  const match = /^(.*?)\((.*)\)$/.exec(part);
  return match ? { source: match[1]!, process: match[2]! } : { source: part, process: '' };
}

export function parseConnectionLine(line: string): LogConnectionRecord | null {
  const dial = /^\[(TCP|UDP)\]\s+dial\s+(.+?)\s+-->\s+(.+)$/.exec(line);
  if (dial) {
    const rest = /^(\S+)\s+error:\s+(.+)$/.exec(dial[3]!);
    if (!rest) return null;
    const middle = dial[2]!;
    let outbound: string;
    let rule = '';
    let sourcePart: string;
    const tail = /^(.+)\s+((?:\[[^\]]+\]|[\d.]+):\d+(?:\(.*\))?)$/.exec(middle);
    if (tail) {
      sourcePart = tail[2]!;
      const head = tail[1]!;
      const matched = /^(.+?)\s+\(match\s+(.+)\)$/.exec(head);
      if (matched) {
        outbound = matched[1]!;
        rule = matched[2]!;
      } else if (!/\s+\(match\s+/.test(head)) {
        outbound = head;
      } else {
        return null;
      }
    } else {
      const other = /^(.+?)\s+\(match\s+([^)]+)\)\s+(.+)$/.exec(middle);
      if (!other) return null;
      outbound = other[1]!;
      rule = other[2]!;
      sourcePart = other[3]!;
    }
    return {
      network: dial[1] as 'TCP' | 'UDP',
      ...splitSource(sourcePart),
      target: rest[1]!,
      rule,
      outbound,
      error: rest[2]!,
    };
  }
  const connection = /^\[(TCP|UDP)\]\s+(.+?)\s+-->\s+(.+)$/.exec(line);
  if (!connection) return null;
  const rest = /^(.+?)\s+match\s+(.*?)\s+using\s+(.+)$/.exec(connection[3]!);
  if (!rest) return null;
  return {
    network: connection[1] as 'TCP' | 'UDP',
    ...splitSource(connection[2]!),
    target: rest[1]!,
    rule: rest[2]!,
    outbound: rest[3]!,
  };
}

export function splitRule(rule: string): { type: string; detail: string } {
  const bracketed = /^([A-Za-z][A-Za-z0-9-]*)\((.*)\)$/.exec(rule);
  if (bracketed) return { type: bracketed[1]!, detail: bracketed[2]! };
  const slashed = /^([A-Za-z][A-Za-z0-9-]*)\/(.+)$/.exec(rule);
  if (slashed) return { type: slashed[1]!, detail: slashed[2]! };
  return { type: rule, detail: '' };
}

export const isDirect = (outbound: string) => outbound.toLowerCase() === 'direct';

interface PendingRecord {
  network: 'TCP' | 'UDP';
  process: string;
  source: string;
  // The destination the client asked the inbound for: the site, not what resolving made of it.
  target: string;
  // The rule the router settled on, as the Connections tab words it ("<rule> => <action>").
  rule: string;
  // The outbound of the last outbound line that did not dial the target (a DNS server's
  // connection made for this one, or a dial to a resolved address).
  lastOutbound: string;
  createdAt: number;
}

// sing-box's router: "match[<index>] <rule> => <action>", or "match[<index>] => <action>" for a
// rule it has no words for.
const ROUTER_MATCH = /^match\[\d+\]\s*(.*?)\s*=>\s*(.+)$/;
// The actions after which the router looks at no further rule (sniff, resolve and route-options
// only prepare the connection).
const DECIDING_ACTION = /^(?:route|bypass|reject|hijack-dns)\b/;
const INBOUND_LINE = /^(?:\[[^\]]*\]\s+)?inbound (packet )?connection(?: (from|to) (.+))?$/;
const OUTBOUND_LINE = /^outbound (packet )?connection to (.+)$/;

function assembled(record: PendingRecord, outbound: string, rule: string): LogEntry {
  const who = `${record.source || '?'}${record.process ? `(${record.process})` : ''}`;
  return {
    type: 'info',
    payload: `[${record.network}] ${who} --> ${record.target || '?'} match ${rule} using ${outbound || '?'}`,
  };
}

function bracketedName(tag: string): string | null {
  const open = tag.indexOf('[');
  const close = tag.lastIndexOf(']');
  return open >= 0 && close > open ? tag.slice(open + 1, close) : null;
}

// Pairs sing-box's inbound, router and outbound lines of one connection id into one connection
// line in the form mihomo writes, which the page shows as a connection row. The target is the
// destination the inbound was asked for; the rule is the router's deciding match line, "final"
// when the stream carries the router's (debug) lines and none decided, and empty when it does
// not carry them. Lines that cannot be tied to a pending connection go through as they are.
export class ConnectionAssembler {
  private pending = new Map<string, PendingRecord>();
  private routerLinesCarried = false;

  // The result of offering one line: consumed (and possibly one assembled line), or passed on.
  offer(payload: string, now: number, type = 'info'): { consumed: boolean; emitted?: LogEntry } {
    if (logLevel(type) === 'debug') this.routerLinesCarried = true;
    const line = /^\[(\d+)\s+\d+ms\]\s+([^:]+):\s+(.*)$/.exec(payload);
    if (!line) return { consumed: false };
    const [, id, tag, message] = line as unknown as [string, string, string, string];
    const record = () => {
      let found = this.pending.get(id);
      if (!found) {
        found = { network: 'TCP', process: '', source: '', target: '', rule: '', lastOutbound: '', createdAt: now };
        this.pending.set(id, found);
      }
      return found;
    };
    const existing = this.pending.get(id);
    if (tag.startsWith('inbound/')) {
      const inbound = INBOUND_LINE.exec(message);
      if (!inbound) return { consumed: false };
      const current = record();
      if (inbound[1]) current.network = 'UDP';
      if (inbound[2] === 'from') current.source = inbound[3]!;
      else if (inbound[2] === 'to' && !current.target) current.target = inbound[3]!;
      return { consumed: true };
    }
    if (tag === 'router' && message.startsWith('found process path: ')) {
      const path = message.slice('found process path: '.length).split(', user')[0]!.trim();
      record().process = path.slice(path.lastIndexOf('/') + 1);
      return { consumed: true };
    }
    if (tag === 'router' && existing) {
      const matched = ROUTER_MATCH.exec(message);
      if (!matched) return { consumed: false };
      const [, rule, action] = matched as unknown as [string, string, string];
      if (DECIDING_ACTION.test(action) && !existing.rule) existing.rule = rule ? `${rule} => ${action}` : action;
      return { consumed: true };
    }
    const outbound = tag.startsWith('outbound/') ? OUTBOUND_LINE.exec(message) : null;
    if (outbound && existing) {
      const name = bracketedName(tag) ?? tag;
      if (outbound[2] !== existing.target) {
        existing.lastOutbound = name;
        return { consumed: false };
      }
      this.pending.delete(id);
      return { consumed: true, emitted: assembled(existing, name, this.ruleOf(existing)) };
    }
    return { consumed: false };
  }

  // Emits the records older than the timeout that know a target or an outbound, and forgets the
  // oldest beyond the limit.
  flush(now: number): LogEntry[] {
    const out: LogEntry[] = [];
    for (const [id, record] of this.pending) {
      if (now - record.createdAt <= ASSEMBLY_TIMEOUT_MS) continue;
      this.pending.delete(id);
      // Only a connection seen dialling was routed; one that was not may still be at the router.
      const rule = record.lastOutbound ? this.ruleOf(record) : record.rule;
      if (record.target || record.lastOutbound) out.push(assembled(record, record.lastOutbound, rule));
    }
    const excess = this.pending.size - PENDING_ASSEMBLIES;
    if (excess > 0) [...this.pending.keys()].slice(0, excess).forEach((id) => this.pending.delete(id));
    return out;
  }

  clear(): void {
    this.pending.clear();
    this.routerLinesCarried = false;
  }

  get size(): number {
    return this.pending.size;
  }

  // The rule of a routed connection: the deciding match, or the route's final outbound when the
  // stream carries the router's lines and none decided.
  private ruleOf(record: PendingRecord): string {
    return record.rule || (this.routerLinesCarried ? 'final' : '');
  }
}

export function ingest(current: readonly LogEntry[], batch: readonly LogEntry[], assembler: ConnectionAssembler, now: number): LogEntry[] {
  const collected: LogEntry[] = [];
  for (const entry of batch) {
    const result = assembler.offer(entry.payload, now, entry.type);
    if (!result.consumed) collected.push(entry);
    else if (result.emitted) collected.push(result.emitted);
  }
  collected.push(...assembler.flush(now));
  if (collected.length === 0) return current as LogEntry[];
  return [...current, ...collected].slice(-KEPT_ENTRIES);
}

export function filterEntries(entries: readonly LogEntry[], levels: ReadonlySet<string>, keyword: string): LogEntry[] {
  const needle = keyword.trim().toLowerCase();
  return entries.filter(
    (entry) => levels.has(logLevel(entry.type)) && (needle === '' || entry.payload.toLowerCase().includes(needle)),
  );
}

export const lineText = (entry: LogEntry) => `[${entry.type}] ${entry.payload}`;

export type HoldReason = 'pointer' | 'focus';

// Freezes the shown list while the pointer or the focus is in it.
export class ViewHold {
  private reasons = new Set<HoldReason>();
  frozen: LogEntry[] | null = null;
  private keys = new WeakMap<LogEntry, number>();
  private nextKey = 1;

  hold(reason: HoldReason, current: LogEntry[]): boolean {
    const first = this.reasons.size === 0;
    this.reasons.add(reason);
    if (this.frozen === null) this.frozen = current;
    return first;
  }

  // True when this release ended the hold.
  release(reason: HoldReason): boolean {
    if (!this.reasons.delete(reason) || this.reasons.size > 0) return false;
    this.frozen = null;
    return true;
  }

  clear(): void {
    if (this.frozen !== null) this.frozen = [];
  }

  get held(): boolean {
    return this.reasons.size > 0;
  }

  key(entry: LogEntry): number {
    let key = this.keys.get(entry);
    if (key === undefined) {
      key = this.nextKey++;
      this.keys.set(entry, key);
    }
    return key;
  }
}
