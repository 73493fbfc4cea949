import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { intervalChoices, presetRule, urlHost, type UserRule } from '../src/pages/profiles/rulesModel';
import { ProcessRulesView, RuleSetsView, UserRulesView } from '../src/pages/profiles/RulesViews';
import type { FakeBridge } from './fakeBridge';
import { buttonByText, freshBridge, host, mountPage, settle, unmountPage } from './pageHarness';

const rule = (i: number, fields: Partial<UserRule> = {}): UserRule => ({
  id: `r${i}`,
  kind: 'DOMAIN_SUFFIX',
  value: `site${i}.example`,
  target: 'Proxy',
  enabled: true,
  ...fields,
});

describe('routing rule helpers', () => {
  it.each([
    ['[2001:db8::1]:443', { kind: 'IP_CIDR', value: '2001:db8::1/128' }],
    ['10.1.2.3:8080', { kind: 'IP_CIDR', value: '10.1.2.3/32' }],
    ['www.example.com:443', { kind: 'DOMAIN', value: 'www.example.com' }],
    ['host.example', { kind: 'DOMAIN', value: 'host.example' }],
  ])('preset %s', (preset, expected) => expect(presetRule(preset)).toEqual(expected));

  it('offers a set its own interval among the standard ones', () => {
    expect(intervalChoices(43200)).toEqual([3600, 21600, 43200, 86400, 259200]);
    expect(intervalChoices(86400)).toEqual([3600, 21600, 86400, 259200]);
  });

  it('shows a dash for an unparsable rule-set URL', () => {
    expect(urlHost('not a url')).toBe('—');
    expect(urlHost('https://rules.example/a.yaml')).toBe('rules.example');
  });
});

describe('user rules view', () => {
  let bridge: FakeBridge;
  const rules = [rule(0), rule(1), rule(2, { target: 'Gone' })];
  beforeEach(() => {
    bridge = freshBridge('en').answer('user_rules_get', { rules, targets: ['DIRECT', 'REJECT', 'Proxy'], overlaps: [[2, 0]] });
  });
  afterEach(unmountPage);

  it('marks overlaps and unavailable targets, and saves a move with the old list as expected', async () => {
    await mountPage(UserRulesView, { preset: null });
    const rows = [...host.querySelectorAll('.kv-rules__row')];
    expect(rows.map((r) => r.textContent!.includes('An earlier suffix rule may cover this rule'))).toEqual([false, false, true]);
    expect(rows[2]!.textContent).toContain('Unavailable target');
    expect(rows[0]!.textContent).toContain('1 · DOMAIN-SUFFIX');
    const ups = [...host.querySelectorAll<HTMLButtonElement>('button[aria-label="Move up"]')];
    const downs = [...host.querySelectorAll<HTMLButtonElement>('button[aria-label="Move down"]')];
    expect(ups[0]!.disabled).toBe(true);
    expect(downs[2]!.disabled).toBe(true);
    await act(() => ups[1]!.click());
    await settle();
    const call = bridge.callsOf('user_rules_set')[0]!;
    expect((call.args.expected as UserRule[]).map((r) => r.id)).toEqual(['r0', 'r1', 'r2']);
    expect((call.args.rules as UserRule[]).map((r) => r.id)).toEqual(['r1', 'r0', 'r2']);
  });

  it('opens the editor from a preset and will not save toward an unavailable target', async () => {
    await mountPage(UserRulesView, { preset: '10.1.2.3:8080' });
    expect(host.querySelector<HTMLInputElement>('#kv-user-rule-value')!.value).toBe('10.1.2.3/32');
    expect(buttonByText('Save')!.disabled).toBe(false);
    await act(() => buttonByText('Save')!.click());
    await settle();
    expect((bridge.callsOf('user_rules_set')[0]!.args.rules as UserRule[]).at(-1)).toMatchObject({ kind: 'IP_CIDR', value: '10.1.2.3/32', target: 'DIRECT' });
    await act(() => host.querySelectorAll<HTMLButtonElement>('button[aria-label="Edit"]')[2]!.click());
    expect(buttonByText('Save')!.disabled).toBe(true);
  });

  it('renders 512 rules through the virtual table', async () => {
    bridge.answer('user_rules_get', { rules: Array.from({ length: 512 }, (_, i) => rule(i)), targets: ['DIRECT', 'Proxy'], overlaps: [] });
    await mountPage(UserRulesView, { preset: null });
    expect(host.querySelector('.kv-rules__toolbar')!.textContent).toContain('512');
    expect(host.querySelectorAll('.kv-rules__row').length).toBeLessThan(40);
  });
});

describe('process rules and rule sets', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = freshBridge('en')
      .answer('process_rules_get', { rules: [{ id: 'p1', process: 'curl', target: 'REJECT' }], targets: ['DIRECT', 'REJECT'] })
      .answer('rule_sets_get', {
        sets: Array.from({ length: 32 }, (_, i) => ({
          id: `s${i}`,
          name: `Set ${i}`,
          url: i === 0 ? 'bad url' : `https://rules.example/${i}.yaml`,
          behavior: 'domain',
          target: 'Proxy',
          enabled: true,
          interval_secs: 86400,
          updated_at: 1700000000,
          last_error: i === 1 ? 'timeout' : null,
          count: 50000,
        })),
        targets: ['DIRECT', 'REJECT', 'Proxy'],
      });
  });
  afterEach(unmountPage);

  it('never sends a process name of blanks', async () => {
    await mountPage(ProcessRulesView, { preset: null });
    expect(host.textContent).toContain('Block');
    await act(() => buttonByText('Add rule')!.click());
    const name = host.querySelector<HTMLInputElement>('#kv-process-name')!;
    await act(() => {
      name.value = '   ';
      name.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(buttonByText('Save')!.disabled).toBe(true);
    await act(() => {
      host.querySelector('form.kv-rules__form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    expect(host.querySelector('[role="alert"]')!.textContent).toBe('Process name is required');
    expect(bridge.callsOf('process_rule_set')).toHaveLength(0);
  });

  it('lists 32 sets of 50,000 rules with their cache state', async () => {
    await mountPage(RuleSetsView, {});
    const rows = [...host.querySelectorAll('tbody tr')];
    expect(rows).toHaveLength(32);
    expect(rows[0]!.textContent).toContain('— · domain');
    expect(rows[1]!.textContent).toContain('Update failed · using cache');
    expect(rows[2]!.textContent).toContain('50000 rules');
  });

  it('reports a failed operation under the rule-set source without a success notice', async () => {
    bridge.fail('rule_set_change', 'Rule set does not exist');
    await mountPage(RuleSetsView, {});
    await act(() => host.querySelector<HTMLButtonElement>('tbody tr [role="switch"]')!.click());
    await settle();
    const notices = bridge.callsOf('notification_publish').map((c) => c.args.notice as Record<string, unknown>);
    expect(notices.map((n) => [n.source, n.kind])).toEqual([['ruleset-disable-s0', 'error']]);
  });
});
