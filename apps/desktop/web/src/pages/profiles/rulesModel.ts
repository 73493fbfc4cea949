// Routing rules as the backend lists them: user rules, process rules and rule sets, with the
// helpers their views share.

export type UserRuleKind = 'DOMAIN' | 'DOMAIN_SUFFIX' | 'IP_CIDR';
export const USER_RULE_KINDS: UserRuleKind[] = ['DOMAIN', 'DOMAIN_SUFFIX', 'IP_CIDR'];

export interface UserRule {
  id: string;
  kind: UserRuleKind;
  value: string;
  target: string;
  enabled: boolean;
}

export interface UserRulesAnswer {
  rules: UserRule[];
  targets: string[];
  overlaps: [number, number][];
}

export interface ProcessRule {
  id: string;
  process: string;
  target: string;
}

export interface ProcessRulesAnswer {
  rules: ProcessRule[];
  targets: string[];
}

export type RuleSetBehavior = 'domain' | 'ipcidr' | 'classical';

export interface RuleSet {
  id: string;
  name: string;
  url: string;
  behavior: RuleSetBehavior;
  target: string;
  enabled: boolean;
  interval_secs: number;
  updated_at: number | null;
  last_error: string | null;
  count: number;
}

export interface RuleSetsAnswer {
  sets: RuleSet[];
  targets: string[];
}

export interface RuleSetDraft {
  id: string | null;
  name: string;
  url: string;
  behavior: RuleSetBehavior;
  target: string;
  interval_secs: number;
}

export function asAnswer<T>(value: unknown, listKey: string): T {
  if (!value || typeof value !== 'object' || !Array.isArray((value as Record<string, unknown>)[listKey])) {
    throw new Error('unexpected answer');
  }
  const record = value as Record<string, unknown>;
  return { ...record, targets: Array.isArray(record.targets) ? record.targets : [] } as T;
}

export const unavailable = (target: string, targets: readonly string[]) => !targets.includes(target);

export const kindLabel = (kind: string) => kind.replace(/_/g, '-');

export function overlapped(index: number, overlaps: readonly [number, number][]): boolean {
  return overlaps.some((pair) => pair[0] === index);
}

export function swapped<T>(list: readonly T[], index: number, step: -1 | 1): T[] {
  const other = index + step;
  if (other < 0 || other >= list.length) return [...list];
  const next = [...list];
  [next[index], next[other]] = [next[other]!, next[index]!];
  return next;
}

// A host or address handed over from a connection becomes the condition of a new user rule.
export function presetRule(preset: string): { kind: UserRuleKind; value: string } {
  let text = preset.trim();
  if (text.startsWith('[')) {
    const end = text.indexOf(']');
    text = end > 0 ? text.slice(1, end) : text.slice(1);
  } else {
    text = text.replace(/:\d+$/, '');
  }
  if (text.includes(':')) return { kind: 'IP_CIDR', value: `${text}/128` };
  if (/^\d+\.\d+\.\d+\.\d+$/.test(text)) return { kind: 'IP_CIDR', value: `${text}/32` };
  return { kind: 'DOMAIN', value: text };
}

export const RULE_SET_INTERVALS = [3600, 21600, 86400, 259200];

export function intervalChoices(own: number): number[] {
  return [...new Set([...RULE_SET_INTERVALS, own])].sort((a, b) => a - b);
}

export function urlHost(url: string): string {
  try {
    return new URL(url).hostname || '—';
  } catch {
    return '—';
  }
}

export function newRuleSetDraft(targets: readonly string[]): RuleSetDraft {
  const target = targets.find((name) => name !== 'DIRECT' && name !== 'REJECT') ?? 'DIRECT';
  return { id: null, name: '', url: '', behavior: 'domain', target, interval_secs: 86400 };
}
