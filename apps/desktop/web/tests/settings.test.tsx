import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { dnsDirty, parseUpstreamList, validateDnsForm, validateUpstream, type DnsForm } from '../src/pages/settings/dnsModel';
import { DnsDialog } from '../src/pages/settings/DnsDialog';
import { SettingsPage } from '../src/pages/settings/SettingsPage';
import { parseBypassEntries, parsePort, updateHint, validateBypass } from '../src/pages/settings/settingsModel';
import type { FakeBridge } from './fakeBridge';
import {
  buttonByText,
  deferred,
  freshBridge,
  host,
  mountPage,
  pageProps,
  publishedNotices,
  settle,
  unmountPage,
} from './pageHarness';

describe('DNS upstream checks', () => {
  it.each([
    ['192.0.2.1', null],
    ['tcp://192.0.2.1', 'dns.err.scheme'],
    ['udp://192.0.2.1/dns', 'dns.err.path'],
    ['https://dns.example/dns-query', null],
    ['tls://[2001:DB8::1]:853', null],
    ['udp://user@192.0.2.1', 'dns.err.chars'],
    ['https://dns.example/q?x=1', 'dns.err.chars'],
    ['udp://[fe80::1%eth0]:53', 'dns.err.host'],
    ['udp://192.0.2.1:0', 'dns.err.port'],
    ['udp://192.0.2.1:70000', 'dns.err.url'],
    ['   ', 'dns.err.empty'],
  ])('%s', (text, key) => {
    const check = validateUpstream(text);
    expect(check.ok ? null : check.key).toBe(key);
  });

  const form = (fields: Partial<DnsForm>): DnsForm => ({ mode: 'custom', proxy: '', direct: '', bootstrap: '', ...fields });
  it.each([
    ['both lists empty', form({ bootstrap: '1.1.1.1' }), 'mihomo', { field: 'form', key: 'dns.err.needUpstream' }],
    [
      'nine entries with a malformed one',
      form({ direct: Array.from({ length: 8 }, (_, i) => `10.0.0.${i + 1}`).join(',') + ',tcp://x' }),
      'mihomo',
      { field: 'direct', key: 'dns.err.tooMany' },
    ],
    ['mihomo proxy alone', form({ proxy: 'https://a.example/dns-query' }), 'mihomo', { field: 'direct', key: 'dns.err.mihomoNeedDirect' }],
    ['sing-box with bootstrap', form({ proxy: '1.1.1.1', direct: '8.8.8.8', bootstrap: '9.9.9.9' }), 'singbox', { field: 'bootstrap', key: 'dns.err.singboxNoBootstrap' }],
    ['sing-box two proxies', form({ proxy: '1.1.1.1,1.0.0.1', direct: '8.8.8.8' }), 'singbox', { field: 'form', key: 'dns.err.singboxCount' }],
    ['sing-box leading zero', form({ proxy: '1.1.1.1', direct: '8.8.08.8' }), 'singbox', { field: 'direct', key: 'dns.err.singboxDirectIp' }],
    ['sing-box named direct', form({ proxy: '1.1.1.1', direct: 'tls://dns.example' }), 'singbox', { field: 'direct', key: 'dns.err.singboxDirectIp' }],
    ['sing-box ok', form({ proxy: 'https://a.example/dns-query', direct: 'udp://[2001:db8::1]:53' }), 'singbox', null],
    ['inherit is never checked', { mode: 'inherit', proxy: 'tcp://bad', direct: '', bootstrap: '' } as DnsForm, 'mihomo', null],
  ])('%s', (_name, value, engine, expected) => {
    expect(validateDnsForm(value, engine)).toEqual(expected);
  });

  it('splits at commas, full-width commas and line breaks, and compares whole lists', () => {
    expect(parseUpstreamList('1.1.1.1, 8.8.8.8，9.9.9.9\n')).toEqual(['1.1.1.1', '8.8.8.8', '9.9.9.9']);
    const base = { mode: 'custom' as const, proxy_nameservers: ['a'], direct_nameservers: ['b'], bootstrap_nameservers: [] };
    expect(dnsDirty({ mode: 'custom', proxy: 'a', direct: ' b ', bootstrap: '' }, base)).toBe(false);
    expect(dnsDirty({ mode: 'custom', proxy: 'a', direct: 'b,c', bootstrap: '' }, base)).toBe(true);
    expect(dnsDirty({ mode: 'custom', proxy: 'a', direct: 'b', bootstrap: '' }, null)).toBe(false);
  });
});

describe('settings rules', () => {
  it.each([
    ['1023', null],
    ['65536', null],
    ['70a0', null],
    [' 7890 ', 7890],
    ['1024', 1024],
  ])('port %j', (text, port) => expect(parsePort(text)).toBe(port));

  it('keeps one <local> and the first of entries differing in case', () => {
    expect(parseBypassEntries('<LOCAL>\nA.example;a.EXAMPLE，b.example；<local>')).toEqual(['<local>', 'A.example', 'b.example']);
  });

  it.each([
    [['-bad'], 'settings.bypass.errInvalid'],
    [['EMPTY'], 'settings.bypass.errInvalid'],
    [['a b'], 'settings.bypass.errInvalid'],
    [['x'.repeat(254)], 'settings.bypass.errTooLong'],
    [Array.from({ length: 129 }, (_, i) => `h${i}.example`), 'settings.bypass.errTooMany'],
    [['*.example.com', '10.0.0.0/8', '[::1]:8080', '<local>'], null],
  ])('bypass %#', (entries, key) => expect(validateBypass(entries)?.key ?? null).toBe(key));

  it('describes the update row by its state', () => {
    expect(updateHint({ version: '2.0.0', downloaded: false, progress: [50, 200] }, false)).toEqual({
      key: 'settings.updateProgress',
      params: { percent: 25 },
    });
    expect(updateHint({ version: '2.0.0', downloaded: true, progress: null }, false)?.key).toBe('settings.updateReady');
    expect(updateHint(null, true)?.key).toBe('settings.upToDate');
    expect(updateHint(null, false)).toBeNull();
  });
});

function settingsBackend(bridge: FakeBridge) {
  return bridge
    .answer('get_engine_config', { engine: 'mihomo', mixed_port: 7890, allow_lan: false, proxy_bypass: [] })
    .answer('get_ui_settings', { theme: 'dark', lang: 'en', lightweight_close: false, deep_link_import_confirm: true })
    .answer('get_activity_reporting', false)
    .answer('autostart_status', true)
    .answer('tun_status', { enabled: false, ready: true, core_running: false })
    .answer('logs_settings', { save_enabled: true, retention_days: 7 })
    .answer('update_settings_get', { auto_check: true, auto_download: false })
    .answer('core_binary_info_for', (args: Record<string, unknown>) =>
      args.engine === 'singbox'
        ? { path: '', source: 'missing', version: '' }
        : { path: '/x/mihomo', source: 'data', version: 'v1.19.0' },
    )
    .answer('update_state_get', null)
    .answer('get_dns_settings', { mode: 'custom', proxy_nameservers: ['1.1.1.1'], direct_nameservers: ['8.8.8.8'], bootstrap_nameservers: [] });
}

describe('settings page', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = settingsBackend(freshBridge('en'));
  });
  afterEach(unmountPage);

  it('shows the network section once loaded, with the DNS summary and core version', async () => {
    await mountPage(SettingsPage, pageProps({ page: 'settings', settingsSection: 'network' }));
    expect(host.querySelector('.kv-settings__status')).toBeNull();
    expect(host.querySelector('fieldset')!.disabled).toBe(false);
    expect(host.querySelector('#kv-dns-setting')!.textContent).toContain('Current: Custom upstreams (2)');
    expect(host.textContent).toContain('v1.19.0');
    expect(host.querySelector('#kv-port-setting')!.textContent).toContain('7890');
  });

  it('keeps the section disabled and offers a retry after a failed read', async () => {
    bridge.fail('tun_status', 'no service');
    await mountPage(SettingsPage, pageProps({ page: 'settings', settingsSection: 'network' }));
    expect(host.querySelector('.kv-settings__status')!.textContent).toContain('Could not read settings; last known values are retained');
    expect(host.querySelector('fieldset')!.disabled).toBe(true);
    expect(publishedNotices(bridge).some((n) => n.source === 'settings-read' && n.kind === 'error')).toBe(true);
    bridge.answer('tun_status', { enabled: true, ready: true });
    await act(() => buttonByText('Retry status')!.click());
    await settle();
    expect(host.querySelector('fieldset')!.disabled).toBe(false);
    expect(bridge.callsOf('notification_resolve').some((c) => c.args.source === 'settings-read')).toBe(true);
  });

  it('rejects a bad port, applies a trimmed one and ignores a second change while one runs', async () => {
    const pending = deferred<null>();
    bridge.answer('set_mixed_port', () => pending.promise);
    await mountPage(SettingsPage, pageProps({ page: 'settings', settingsSection: 'network' }));
    await act(() => buttonByText('Edit')!.click());
    const input = () => host.querySelector<HTMLInputElement>('#mixed-port')!;
    const type = async (value: string) => {
      await act(() => {
        input().value = value;
        input().dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    await type('1023');
    await act(() => {
      input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    expect(host.textContent).toContain('Port must be an integer in 1024–65535');
    expect(bridge.callsOf('set_mixed_port')).toHaveLength(0);
    await type(' 7891 ');
    await act(() => {
      input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await act(() => {
      input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    expect(bridge.callsOf('set_mixed_port').map((c) => c.args.port)).toEqual([7891]);
    expect(host.querySelector('fieldset')!.disabled).toBe(true);
    pending.resolve(null);
    await settle();
    expect(host.querySelector('#mixed-port')).toBeNull();
    expect(host.querySelector('#kv-port-setting')!.textContent).toContain('7891');
    expect(host.querySelector('fieldset')!.disabled).toBe(false);
  });

  it('offers the local addresses while LAN access is on and TUN is off', async () => {
    bridge
      .answer('get_engine_config', { engine: 'mihomo', mixed_port: 7890, allow_lan: true, lan_blocked_by_tun: false, proxy_bypass: [] })
      .answer('lan_addresses', [{ interface: 'wlan0', address: '192.168.1.10' }]);
    await mountPage(SettingsPage, pageProps({ page: 'settings', settingsSection: 'network' }));
    const panel = host.querySelector('.kv-settings__lan')!;
    expect(panel.textContent).toContain('192.168.1.10:7890');
    expect(panel.textContent).not.toContain('LAN access is off while TUN is on');
  });

  it.each([
    ['en', 'LAN access is off while TUN is on: the TUN core serves this device only. Your setting applies again once TUN is off.'],
    ['zh', 'TUN 模式开启期间局域网连接已关闭：TUN 内核只为本机提供服务。关闭 TUN 后，此设置会重新生效。'],
  ] as const)('under TUN says LAN access is off and offers no address (%s), until TUN goes off', async (lang, note) => {
    bridge = settingsBackend(freshBridge(lang))
      .answer('get_engine_config', { engine: 'mihomo', mixed_port: 7890, allow_lan: true, lan_blocked_by_tun: true, proxy_bypass: [] })
      .answer('tun_status', { enabled: true, ready: true, core_running: true })
      .answer('lan_addresses', [{ interface: 'wlan0', address: '192.168.1.10' }]);
    await mountPage(SettingsPage, pageProps({ page: 'settings', settingsSection: 'network' }));
    const panel = () => host.querySelector('.kv-settings__lan');
    expect(panel()!.textContent).toBe(note);
    expect(bridge.callsOf('lan_addresses')).toHaveLength(0);
    const lanLabel = lang === 'en' ? 'Allow LAN' : '允许局域网连接';
    const lanSwitch = [...host.querySelectorAll('[role=switch]')].find((control) =>
      control.closest('.kv-setting-row')?.textContent?.includes(lanLabel),
    );
    expect(lanSwitch?.getAttribute('aria-checked')).toBe('true');
    await act(() => bridge.emit('tun://status', false));
    await settle();
    expect(panel()!.textContent).toContain('192.168.1.10:7890');
    expect(panel()!.textContent).not.toContain(note);
  });

  it('shows sing-box as the engine when the stored engine is sing-box', async () => {
    bridge.answer('get_engine_config', { engine: 'sing-box', mixed_port: 7890, allow_lan: false, proxy_bypass: [] });
    await mountPage(SettingsPage, pageProps({ page: 'settings', settingsSection: 'network' }));
    expect(host.querySelector('#kv-engine-setting .kv-select')!.textContent).toContain('sing-box');
    expect(bridge.callsOf('core_binary_info_for').map((c) => c.args.engine)).toContain('singbox');
  });

  it('says where an engine put by hand is found, beside the download', async () => {
    bridge.answer('get_engine_config', {
      engine: 'mihomo', mixed_port: 7890, allow_lan: false, proxy_bypass: [],
      core_folders: ['/opt/korvalen', '/home/u/.local/share/korvalen/binaries', '/usr/libexec/korvalen'],
    });
    bridge.answer('core_binary_info_for', { path: '', source: 'missing', version: '' });
    await mountPage(SettingsPage, pageProps({ page: 'settings', settingsSection: 'network' }));
    const row = host.querySelector('#kv-core-download')!;
    expect(row.textContent).toContain('Core mihomo not installed — click Download');
    expect(row.querySelector('.kv-setting-row__hint')!.textContent).toBe(
      'No network? Put a mihomo executable in /opt/korvalen, /home/u/.local/share/korvalen/binaries, ' +
        '/usr/libexec/korvalen, or in a folder on PATH, or name its path in the variable KORVALEN_MIHOMO_BIN; ' +
        'it is used at the next start.',
    );
  });

  it('offers the download for a missing sing-box and switches the engine after it', async () => {
    bridge.answer('core_install', { path: '/x/sing-box', source: 'data', version: '1.11.0' });
    await mountPage(SettingsPage, pageProps({ page: 'settings', settingsSection: 'network' }));
    await act(() => host.querySelector<HTMLButtonElement>('#kv-engine-setting .kv-select')!.click());
    await act(() => [...document.querySelectorAll<HTMLButtonElement>('[role="option"]')].find((o) => o.textContent === 'sing-box')!.click());
    await settle();
    expect(host.querySelector('#kv-core-download')!.textContent).toContain('Core sing-box not installed — click Download');
    await act(() => buttonByText('Download core')!.click());
    await settle(6);
    expect(bridge.callsOf('core_install').map((c) => c.args.engine)).toEqual(['singbox']);
    expect(bridge.callsOf('set_engine').map((c) => c.args.engine)).toEqual(['singbox']);
  });

  it('shows the timeout text of a timed-out update check', async () => {
    bridge.fail('update_check_now', 'UPDATE_CHECK_TIMEOUT');
    await mountPage(SettingsPage, pageProps({ page: 'settings', settingsSection: 'app' }));
    await act(() => buttonByText('Check for updates')!.click());
    await settle();
    const notice = publishedNotices(bridge).find((n) => n.source === 'update-check');
    expect(notice?.details).toBe('Check timed out. Check your connection and try again');
    expect(notice?.title).toBe('Update check failed');
  });

  it('saves the bypass list as parsed and shows the count', async () => {
    bridge.answer('set_proxy_bypass', (args: Record<string, unknown>) => args.entries);
    await mountPage(SettingsPage, pageProps({ page: 'settings', settingsSection: 'network' }));
    await act(() => host.querySelector<HTMLButtonElement>('#kv-proxy-bypass button')!.click());
    const area = host.querySelector<HTMLTextAreaElement>('#kv-bypass-text')!;
    await act(() => {
      area.value = '<LOCAL>, a.example; A.EXAMPLE';
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(host.textContent).toContain('2 custom entries');
    await act(() => buttonByText('Save bypass list')!.click());
    await settle();
    expect(bridge.callsOf('set_proxy_bypass')[0]!.args.entries).toEqual(['<local>', 'a.example']);
  });
});

describe('DNS dialog', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = freshBridge('en').answer('get_dns_settings', {
      mode: 'inherit',
      proxy_nameservers: [],
      direct_nameservers: [],
      bootstrap_nameservers: [],
    });
  });
  afterEach(unmountPage);

  const typeInto = async (id: string, value: string) => {
    const area = host.querySelector<HTMLTextAreaElement>(id)!;
    await act(() => {
      area.value = value;
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };

  it('validates before sending, then saves and calls back', async () => {
    let saved = 0;
    await mountPage(DnsDialog, { engine: 'mihomo' as const, onClose: () => undefined, onSaved: () => (saved += 1) });
    expect(buttonByText('Save & apply')!.disabled).toBe(true);
    await act(() => [...host.querySelectorAll<HTMLButtonElement>('[role="radio"], .kv-segmented button')].find((b) => b.textContent === 'Custom')!.click());
    await typeInto('#kv-dns-proxy', 'https://dns.example/dns-query');
    await act(() => buttonByText('Save & apply')!.click());
    expect(host.querySelector('[role="alert"]')!.textContent).toBe('Proxy DNS needs a direct or bootstrap upstream to avoid resolution loops');
    expect(host.querySelector('#kv-dns-direct')!.getAttribute('aria-invalid')).toBe('true');
    expect(bridge.callsOf('set_dns_settings')).toHaveLength(0);
    await typeInto('#kv-dns-direct', '223.5.5.5，\n119.29.29.29\n');
    expect(host.querySelector('[role="alert"]')).toBeNull();
    await act(() => buttonByText('Save & apply')!.click());
    await settle();
    expect(bridge.callsOf('set_dns_settings')[0]!.args.settings).toEqual({
      mode: 'custom',
      proxy_nameservers: ['https://dns.example/dns-query'],
      direct_nameservers: ['223.5.5.5', '119.29.29.29'],
      bootstrap_nameservers: [],
    });
    expect(saved).toBe(1);
    expect(buttonByText('Save & apply')!.disabled).toBe(true);
  });

  it('drops a load answer that arrives after the dialog closed, and offers a retry after a failure', async () => {
    const late = deferred<unknown>();
    bridge.answer('get_dns_settings', () => late.promise);
    await mountPage(DnsDialog, { engine: 'mihomo' as const, onClose: () => undefined, onSaved: () => undefined });
    await unmountPage();
    late.resolve({ mode: 'custom', proxy_nameservers: ['1.1.1.1'], direct_nameservers: [], bootstrap_nameservers: [] });
    await settle();
    expect(host.innerHTML).toBe('');
    bridge.fail('get_dns_settings', 'store locked');
    await mountPage(DnsDialog, { engine: 'mihomo' as const, onClose: () => undefined, onSaved: () => undefined });
    expect(host.textContent).toContain('Failed to load DNS settings, please retry');
    expect(publishedNotices(bridge).some((n) => n.source === 'dns-settings-load' && n.details === 'store locked')).toBe(true);
  });
});
