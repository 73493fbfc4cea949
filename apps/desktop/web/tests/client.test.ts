import { beforeEach, describe, expect, it, vi } from 'vitest';
import { api, CoreStartError, invoke, listen, listenerCleanup, parseMaybeJson } from '../src/api/client';
import { BRIDGE_MISSING } from '../src/api/bridge';
import { flush, installBridge, type FakeBridge } from './fakeBridge';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installBridge();
});

async function sent(call: () => Promise<unknown>) {
  await call().catch(() => undefined);
  const last = bridge.calls.at(-1)!;
  return { command: last.command, argsJson: last.argsJson };
}

describe('argument shapes', () => {
  it.each([
    ['importProfileUrl alone', () => api.importProfileUrl('https://a.example/s'), 'import_profile_url', '{"url":"https://a.example/s","name":null}'],
    ['importProfileUrl named', () => api.importProfileUrl('u', 'n'), 'import_profile_url', '{"url":"u","name":"n"}'],
    ['importProfileContent', () => api.importProfileContent('n', 'c'), 'import_profile_content', '{"name":"n","content":"c"}'],
    ['importProfileFileBytes', () => api.importProfileFileBytes('n', 'n.yaml', '/w=='), 'import_profile_file', '{"name":"n","file":"n.yaml","bytes":"/w=="}'],
    ['setProfileInterval', () => api.setProfileInterval('p', 60), 'set_profile_interval', '{"id":"p","intervalMin":60}'],
    ['setActiveProfile', () => api.setActiveProfile('p'), 'set_active_profile', '{"id":"p"}'],
    ['updateOverride bare', () => api.updateOverride('o'), 'update_override', '{"id":"o","content":null,"name":null}'],
    ['toggleOverrideBinding', () => api.toggleOverrideBinding('p', 'o', true), 'toggle_override_binding', '{"profileId":"p","overrideId":"o","enabled":true}'],
    ['setProcessRule new', () => api.setProcessRule(undefined, 'curl', 'DIRECT'), 'process_rule_set', '{"id":"","process":"curl","target":"DIRECT"}'],
    ['setUserRules', () => api.setUserRules([], [1]), 'user_rules_set', '{"expected":[],"rules":[1]}'],
    ['setCustomGroups', () => api.setCustomGroups([], [], 'ctx'), 'custom_groups_set', '{"expected":[],"groups":[],"sourceContext":"ctx"}'],
    ['previewCustomGroup', () => api.previewCustomGroup({}, 'ctx'), 'preview_custom_group', '{"draft":{},"sourceContext":"ctx"}'],
    ['changeRuleSet', () => api.changeRuleSet('r', 'up'), 'rule_set_change', '{"id":"r","action":"up"}'],
    ['setTun', () => api.setTun(true), 'set_tun', '{"enable":true}'],
    ['autostartSet', () => api.autostartSet(false), 'autostart_set', '{"enable":false}'],
    ['setAllowLan', () => api.setAllowLan(true), 'set_allow_lan', '{"enabled":true}'],
    ['setLogsSave', () => api.setLogsSave(true), 'set_logs_save', '{"enabled":true}'],
    ['subscribeConnections default', () => api.subscribeConnections('s'), 'subscribe_connections', '{"subscriber":"s","includeProcesses":false}'],
    ['subscribeConnections processes', () => api.subscribeConnections('s', true), 'subscribe_connections', '{"subscriber":"s","includeProcesses":true}'],
    ['beginNodeDelayTest', () => api.beginNodeDelayTest({ pid: 1, revision: 2 }, 3), 'begin_node_delay_test', '{"context":{"pid":1,"revision":2},"nodeCount":3}'],
    ['testNodeDelayStructured', () => api.testNodeDelayStructured('t', 'n'), 'test_node_delay_structured', '{"taskId":"t","node":"n"}'],
    ['diagnoseDns', () => api.diagnoseDns('a.example', 'AAAA'), 'diagnose_dns', '{"domain":"a.example","recordType":"AAAA"}'],
    ['runDiagnosis', () => api.runDiagnosis('r1'), 'run_diagnosis', '{"runId":"r1"}'],
    ['setTrafficStatsPaused', () => api.setTrafficStatsPaused(true), 'traffic_stats_set_paused', '{"paused":true}'],
    ['clearTrafficStats', () => api.clearTrafficStats(), 'traffic_stats_clear', '{}'],
    ['userRules', () => api.userRules(), 'user_rules_get', '{}'],
    ['setDnsSettings', () => api.setDnsSettings({ mode: 'inherit' }), 'set_dns_settings', '{"settings":{"mode":"inherit"}}'],
    ['setCoreMode', () => api.setCoreMode('global'), 'set_core_mode', '{"mode":"global"}'],
    ['coreBinaryInfoFor', () => api.coreBinaryInfoFor('singbox'), 'core_binary_info_for', '{"engine":"singbox"}'],
    ['setUpdateAutoDownload', () => api.setUpdateAutoDownload(true), 'set_update_auto_download', '{"enabled":true}'],
    ['exportLogLines', () => api.exportLogLines(['[info] a']), 'export_log_lines', '{"lines":["[info] a"]}'],
  ])('%s', async (_name, call, command, argsJson) => {
    expect(await sent(call)).toEqual({ command, argsJson });
  });

  it('has one method per command outside the notification centre and the UI log, plus the version', () => {
    const methods = Object.keys(api).filter((name) => !name.startsWith('on'));
    expect(methods).toHaveLength(117 + 1);
    expect(Object.keys(api).filter((name) => name.startsWith('on'))).toHaveLength(20);
  });
});

describe('answers and failures', () => {
  it('parses the JSON answer', async () => {
    bridge.answer('core_status', { state: 'Running', message: null });
    await expect(api.coreStatus()).resolves.toEqual({ state: 'Running', message: null });
  });

  it('rejects with the error text', async () => {
    bridge.fail('rename_profile', 'Name cannot be empty');
    await expect(api.renameProfile('p', '')).rejects.toBe('Name cannot be empty');
  });

  it('reshapes a core_start failure object into an error with its fields', async () => {
    bridge.fail('core_start', { kind: 'startFailed', message: 'no binary' });
    const failure = await api.coreStart().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(CoreStartError);
    expect((failure as CoreStartError).message).toBe('no binary');
    expect((failure as CoreStartError).kind).toBe('startFailed');
  });

  it('passes a plain core_start failure text on unchanged', async () => {
    bridge.fail('core_start', 'busy');
    await expect(api.coreStart()).rejects.toBe('busy');
  });

  it('names the engine of get_engine_config as every other command does', async () => {
    bridge.answer('get_engine_config', { engine: 'sing-box', mixed_port: 7897, core_installed: true });
    await expect(api.getEngineConfig()).resolves.toEqual({ engine: 'singbox', mixed_port: 7897, core_installed: true });
    bridge.answer('get_engine_config', { engine: 'mihomo', mixed_port: 7890 });
    await expect(api.getEngineConfig()).resolves.toEqual({ engine: 'mihomo', mixed_port: 7890 });
  });

  it('discards the core_start success value', async () => {
    bridge.answer('core_start', { pid: 3 });
    await expect(api.coreStart()).resolves.toBeUndefined();
  });

  it('rejects everything without a bridge', async () => {
    window.__korvalen = undefined;
    await expect(invoke('core_status')).rejects.toBe(BRIDGE_MISSING);
    await expect(listen('core://status', () => undefined)).rejects.toBe(BRIDGE_MISSING);
  });
});

describe('events', () => {
  it('parseMaybeJson parses JSON texts and keeps the rest', () => {
    expect(parseMaybeJson('{"a":1}')).toEqual({ a: 1 });
    expect(parseMaybeJson('"abc"')).toBe('abc');
    expect(parseMaybeJson('abc')).toBe('abc');
    expect(parseMaybeJson(7)).toBe(7);
    expect(parseMaybeJson(null)).toBeNull();
  });

  it('hands profile://switched the id parsed from JSON text, and other text unchanged', async () => {
    const seen: unknown[] = [];
    await api.onProfileSwitched((id) => seen.push(id));
    bridge.emit('profile://switched', JSON.stringify('abc-1'));
    bridge.emit('profile://switched', 'not json');
    expect(seen).toEqual(['abc-1', 'not json']);
  });

  it('parses traffic samples sent as JSON text', async () => {
    const seen: unknown[] = [];
    await api.onTraffic((sample) => seen.push(sample));
    bridge.emit('traffic://data', JSON.stringify({ up: 1, down: 2 }));
    bridge.emit('traffic://data', { up: 3, down: 4 });
    expect(seen).toEqual([
      { up: 1, down: 2 },
      { up: 3, down: 4 },
    ]);
  });

  it('gives signal events the whole record and the rest the bare payload', async () => {
    const records: unknown[] = [];
    const payloads: unknown[] = [];
    await api.onRuleSetsUpdated((record) => records.push(record));
    await api.onTheme((payload) => payloads.push(payload));
    bridge.emit('rulesets://updated', null);
    bridge.emit('ui://theme', 'dark');
    expect(records).toEqual([{ event: 'rulesets://updated', id: expect.any(Number), payload: null }]);
    expect(payloads).toEqual(['dark']);
  });

  it('stops delivering after unsubscribing', async () => {
    const seen: unknown[] = [];
    const unlisten = await api.onCoreMode((mode) => seen.push(mode));
    bridge.emit('core://mode', 'rule');
    unlisten();
    bridge.emit('core://mode', 'global');
    expect(seen).toEqual(['rule']);
  });

  it('cleans up quietly after a failed registration or a second cleanup', async () => {
    const errors = vi.spyOn(console, 'error');
    const failed = listenerCleanup(Promise.reject(new Error('no bridge')));
    failed();
    const cleanup = listenerCleanup(api.onLang(() => undefined));
    cleanup();
    cleanup();
    await flush();
    expect(errors).not.toHaveBeenCalled();
  });
});
