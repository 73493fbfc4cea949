import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { diagnosisSummaryText, dnsProbeText, guideAddress, type DnsProbe } from '../src/pages/diagnostics/diagnosticsModel';
import { DiagnosticsPage, resetDiagnosticsForTests } from '../src/pages/diagnostics/DiagnosticsPage';
import type { FakeBridge } from './fakeBridge';
import { buttonByText, freshBridge, host, mountPage, pageProps, publishedNotices, settle, unmountPage } from './pageHarness';

const ok = (id: string) => ({ id, ok: true, skipped: false, detail: null, fix: null });
const bad = (id: string, fix: string | null = null) => ({ id, ok: false, skipped: false, detail: `${id} broke`, fix });
const ids = ['core_running', 'controller', 'config_renders', 'listener', 'sysproxy', 'proxied_traffic', 'dns_direct'];
const context = { os: 'linux', os_version: '12', engine: 'mihomo', core_state: 'Stopped', core_version: '', proxy: 'off', tun: 'inactive', mixed_port: 7890 };

describe('diagnosis texts', () => {
  it.each([
    ['sysproxy', 'en', { os: 'windows', tun: 'inactive' }, 'https://guide.korvalen.invalid/guide#windows'],
    ['sysproxy', 'en', { os: 'windows', tun: 'active' }, 'https://guide.korvalen.invalid/guide#proxy-vs-tun'],
    ['listener', 'zh', {}, 'https://guide.korvalen.invalid/zh/guide#ports'],
    ['other', 'en', {}, 'https://guide.korvalen.invalid/guide#troubleshooting'],
  ])('guide for %s (%s)', (id, lang, ctx, address) => expect(guideAddress(id, lang, ctx)).toBe(address));

  it('calls a stale summary historical even when everything passed', () => {
    const text = diagnosisSummaryText({ rows: ids.map(ok), context, completedAt: 0, revision: 0 }, '0.1.0', true);
    expect(text.split('\n')).toEqual([
      'Korvalen 0.1.0',
      'System: linux 12',
      'Core: mihomo unknown (Stopped)',
      'System proxy: off',
      'TUN: inactive',
      'Mixed port: 7890',
      'Checked at: 1970-01-01T00:00:00.000Z',
      'Result: historical — check again',
    ]);
  });

  it('writes a DNS probe with only the parts present', () => {
    const probe: DnsProbe = {
      domain: 'a.example', record_type: 'A', at_ms: 0, engine: 'mihomo', core_version: 'v1.2.3', core_pid: 42,
      dns_mode: 'inherit', profile_id: null, config_revision: null,
      system: { state: 'ok', ms: 12, answers: ['192.0.2.1'], ttl: 60 },
      kernel: { state: 'timeout', ms: 5000, answers: [] },
      verdict: 'system_only', hosts_override: true, unknown_fields: ['cache'],
    };
    expect(dnsProbeText(probe).split('\n').slice(3)).toEqual([
      'Engine: mihomo v1.2.3 pid=42',
      'DNS mode: inherit',
      'Profile: unknown; revision=unknown',
      'System: ok 12ms answers=192.0.2.1 ttl=60',
      'Kernel: timeout 5000ms',
      'Verdict: system_only',
      'Hosts override: yes',
      'Unknown fields: cache',
    ]);
  });
});

describe('diagnostics page', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    resetDiagnosticsForTests();
    bridge = freshBridge('en').answer('run_diagnosis', (args: Record<string, unknown>) => {
      bridge.emit('diagnosis://progress', { run_id: args.runId, id: 'core_running', result: null });
      bridge.emit('diagnosis://progress', { run_id: 'other-run', id: 'controller', result: bad('controller') });
      return { rows: [bad('core_running', 'start_core'), bad('controller'), ...ids.slice(2).map(ok)], context };
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    return unmountPage();
  });

  const card = (id: string) => host.querySelector(`#kv-check-${id}`)!;

  it('runs, tags only the first blocker and offers its fix', async () => {
    await mountPage(DiagnosticsPage, pageProps({ page: 'diagnostics' }));
    expect(host.textContent).toContain('Run your first diagnosis');
    await act(() => buttonByText('Run diagnosis')!.click());
    await settle();
    expect(host.querySelector('.kv-diag__band')!.textContent).toContain('2 issues found');
    expect(host.textContent).toContain('First blocker: Core process');
    expect(card('core_running').textContent).toContain('Priority');
    expect(card('controller').textContent).not.toContain('Priority');
    expect(card('core_running').textContent).toContain('Start core');
    expect(card('controller').textContent).toContain('Troubleshooting');
    expect(buttonByText('Run again')).toBeDefined();
  });

  it('sends the start fix to the first-connection setup without an active profile, without a rerun', async () => {
    bridge.answer('active_profile_id', null).answer('get_engine_config', { core_installed: true });
    const goto = vi.fn();
    window.addEventListener('kv:goto', goto);
    await mountPage(DiagnosticsPage, pageProps({ page: 'diagnostics' }));
    await act(() => buttonByText('Run diagnosis')!.click());
    await settle();
    await act(() => buttonByText('Start core')!.click());
    await settle();
    window.removeEventListener('kv:goto', goto);
    expect(JSON.parse((goto.mock.calls[0]![0] as CustomEvent).detail)).toEqual({ page: 'home', control: 'kv-first-connection' });
    expect(bridge.callsOf('run_diagnosis')).toHaveLength(1);
    expect(bridge.callsOf('core_start')).toHaveLength(0);
  });

  it('shows nothing of its own for a failed restart fix and runs the diagnosis again', async () => {
    bridge
      .answer('run_diagnosis', () => ({ rows: [ok('core_running'), bad('controller', 'restart_core'), ...ids.slice(2).map(ok)], context }))
      .fail('core_restart', 'Core restart is already in progress');
    await mountPage(DiagnosticsPage, pageProps({ page: 'diagnostics' }));
    await act(() => buttonByText('Run diagnosis')!.click());
    await settle();
    await act(() => buttonByText('Restart core')!.click());
    await settle(6);
    expect(bridge.callsOf('run_diagnosis')).toHaveLength(2);
    expect(publishedNotices(bridge).some((n) => n.source === 'diagnostics-fix')).toBe(false);
  });

  it('marks a run incomplete when the connection state changes during it', async () => {
    const revision = { current: 0 };
    bridge.answer('run_diagnosis', () => {
      revision.current += 1;
      return { rows: ids.map(ok), context };
    });
    await mountPage(DiagnosticsPage, pageProps({ page: 'diagnostics', revision }));
    await act(() => buttonByText('Run diagnosis')!.click());
    await settle();
    expect(host.querySelector('.kv-diag__band')!.textContent).toContain('Check not completed');
  });

  it('turns a result stale after 60 s and hides the fix buttons', async () => {
    await mountPage(DiagnosticsPage, pageProps({ page: 'diagnostics' }));
    await act(() => buttonByText('Run diagnosis')!.click());
    await settle();
    const now = Date.now();
    vi.spyOn(Date, 'now').mockReturnValue(now + 60_000);
    await act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await settle();
    expect(host.textContent).toContain('Previous results have expired. Run diagnostics again.');
    expect(buttonByText('Start core')).toBeUndefined();
    expect(card('controller').textContent).toContain('Troubleshooting');
  });

  it('keeps five DNS checks, newest first, and names an unknown verdict as a failure of both', async () => {
    let n = 0;
    bridge.answer('diagnose_dns', (args: Record<string, unknown>) => ({
      domain: args.domain, record_type: 'A', at_ms: ++n * 1000, engine: 'mihomo', dns_mode: 'custom',
      system: { state: 'weird', ms: 1, answers: [] }, kernel: { state: 'ok', ms: 2, answers: ['192.0.2.9'] },
      verdict: 'strange', hosts_override: false, unknown_fields: [],
    }));
    await mountPage(DiagnosticsPage, pageProps({ page: 'diagnostics' }));
    await act(() => host.querySelector<HTMLButtonElement>('.kv-dns-probe__toggle')!.click());
    const input = host.querySelector<HTMLInputElement>('.kv-dns-probe__form input')!;
    for (let i = 0; i < 6; i++) {
      await act(() => {
        input.value = `d${i}.example`;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await act(() => buttonByText('Check resolution')!.click());
      await settle();
    }
    expect(host.querySelectorAll('.kv-dns-probe__history li')).toHaveLength(5);
    expect(host.querySelector('.kv-dns-probe__verdict')!.textContent).toContain('Neither path resolved');
    expect(host.querySelector('.kv-dns-probe__path')!.textContent).toContain('Failed');
    expect(publishedNotices(bridge).some((x) => x.kind === 'error')).toBe(false);
  });

  it.each([
    ['its name', [{ id: 'p-4f2a', name: 'Work subscription' }], 'Work subscription'],
    ['its id once it is gone', [], 'p-4f2a'],
  ])('names the profile of a DNS check by %s', async (_case, profiles, shown) => {
    bridge.answer('list_profiles', profiles).answer('diagnose_dns', {
      domain: 'a.example', record_type: 'A', at_ms: 1000, engine: 'mihomo', dns_mode: 'inherit',
      profile_id: 'p-4f2a', config_revision: 3, system: { state: 'ok', ms: 1, answers: [] },
      kernel: { state: 'ok', ms: 2, answers: [] }, verdict: 'both_ok', hosts_override: false, unknown_fields: [],
    });
    await mountPage(DiagnosticsPage, pageProps({ page: 'diagnostics' }));
    await act(() => host.querySelector<HTMLButtonElement>('.kv-dns-probe__toggle')!.click());
    const input = host.querySelector<HTMLInputElement>('.kv-dns-probe__form input')!;
    await act(() => {
      input.value = 'a.example';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(() => buttonByText('Check resolution')!.click());
    await settle();
    expect(host.querySelector('.kv-dns-probe')!.textContent).toContain(`Profile: ${shown} · 3`);
  });
});
