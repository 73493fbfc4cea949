import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OverviewPage } from '../src/pages/home/OverviewPage';
import { setUiLanguage } from '../src/i18n/i18n';
import {
  axisLabels,
  chartTop,
  connectionFigures,
  curvePath,
  headingKey,
  hintKey,
  initialShell,
  setupStep,
  terminalCommand,
  type OverviewFacts,
  type ReadKey,
} from '../src/pages/home/overviewModel';
import type { FakeBridge } from './fakeBridge';
import { followSwitchEvent, runProfileSwitch } from '../src/shell/profileSwitch';
import {
  buttonByText,
  deferred,
  freshBridge,
  host,
  mountPage,
  pageProps,
  publishedNotices,
  settle,
  text,
  unmountPage,
} from './pageHarness';

const ALL: ReadKey[] = ['core', 'profiles', 'active', 'proxy', 'tun', 'mode', 'engine'];

function facts(fields: Partial<OverviewFacts> = {}): OverviewFacts {
  return {
    loaded: new Set(ALL),
    failed: new Set(),
    coreState: 'Running',
    sysproxy: false,
    tun: false,
    activeProfileId: 'p1',
    activeProfileKnown: true,
    engine: { engine: 'mihomo', mixed_port: 7897, core_installed: true },
    capabilities: { system_proxy: true, tun: true, app_update: false },
    ...fields,
  };
}

describe('overview model', () => {
  it.each([
    [{ loaded: new Set<ReadKey>() }, 'home.statePending'],
    [{ loaded: new Set<ReadKey>(['core']), failed: new Set<ReadKey>(['tun']) }, 'home.stateReadFailed'],
    [{ coreState: 'Starting' }, 'home.coreStarting'],
    [{ coreState: 'Stopped', sysproxy: true }, 'home.takeoverCoreStopped'],
    [{ tun: true, sysproxy: true }, 'home.tunAndSysproxyOn'],
    [{ tun: true }, 'home.tunOn'],
    [{ sysproxy: true }, 'home.sysproxyOn'],
    [{}, 'home.sysproxyOff'],
  ])('heading for %o is %s', (fields, key) => {
    expect(headingKey(facts(fields as Partial<OverviewFacts>))).toBe(key);
  });

  it.each([
    [{ failed: new Set<ReadKey>(['mode']) }, 'verify', 'home.stateReadHint'],
    [{ loaded: new Set<ReadKey>() }, null, 'home.statePendingHint'],
    [{ activeProfileId: null }, 'import', null],
    [{ activeProfileId: null }, null, 'studio.noSource'],
    [{ coreState: 'Stopped', tun: true }, null, 'studio.coreUnavailable'],
    [{}, 'takeover', 'studio.enableHint'],
    [{ sysproxy: true }, 'verify', null],
  ])('hint for %o in step %s is %s', (fields, step, key) => {
    expect(hintKey(facts(fields as Partial<OverviewFacts>), step as never)).toBe(key);
  });

  it.each([
    [{ activeProfileId: null, coreState: 'Running' }, 'complete', 'import'],
    [{}, 'complete', null],
    [{ coreState: 'Stopped' }, 'pending', 'start'],
    [{ coreState: 'Stopped', engine: { core_installed: false } }, 'pending', 'download'],
    [{ coreState: 'Starting' }, 'pending', 'start'],
    [{}, 'pending', 'takeover'],
    [{ sysproxy: true }, 'pending', 'verify'],
    [{ capabilities: { system_proxy: false, tun: false, app_update: false } }, 'pending', 'verify'],
    [{ capabilities: null }, 'pending', null],
  ])('setup step for %o with progress %s is %s', (fields, progress, step) => {
    expect(setupStep(facts(fields as Partial<OverviewFacts>), progress)).toBe(step);
  });

  it('scales the chart to a rounded top and labels its axis', () => {
    expect(chartTop([{ up: 10, down: 500 }])).toBe(1024);
    expect(axisLabels(1024)).toEqual(['1', '0.67', '0.33', '0']);
    expect(chartTop([{ up: 5000, down: 0 }])).toBe(5 * 1024);
    expect(chartTop([{ up: 0, down: 150_000 }])).toBe(200 * 1024);
  });

  it('draws no curve below two samples and right-aligns short lists', () => {
    expect(curvePath([], 1024)).toBe('');
    expect(curvePath([5], 1024)).toBe('');
    const path = curvePath(new Array(30).fill(512), 1024);
    expect(path.startsWith('M484.0,61.0')).toBe(true);
    expect(path.endsWith('640.0,61.0')).toBe(true);
  });

  it('writes the terminal proxy command of each shell', () => {
    expect(terminalCommand('posix', 7897)).toBe(
      'export https_proxy=http://127.0.0.1:7897 http_proxy=http://127.0.0.1:7897 all_proxy=socks5://127.0.0.1:7897',
    );
    expect(terminalCommand('powershell', 1)).toBe(
      '$env:HTTPS_PROXY="http://127.0.0.1:1"; $env:HTTP_PROXY="http://127.0.0.1:1"; $env:ALL_PROXY="socks5://127.0.0.1:1"',
    );
    expect(terminalCommand('cmd', 1)).toContain(' && set all_proxy=socks5://127.0.0.1:1');
    expect(initialShell('zsh', 'X11; Linux')).toBe('posix');
    expect(initialShell('zsh', 'Windows NT')).toBe('powershell');
    expect(initialShell('fish', 'Windows NT')).toBe('fish');
  });

  it('counts connections from truncated or rows', () => {
    expect(connectionFigures({ truncated: 5000, rows: new Array(200) }).count).toBe(5000);
    expect(connectionFigures({ rows: new Array(200), download_total: 10, upload_total: -1 })).toEqual({
      count: 200,
      down: 10,
      up: null,
    });
  });
});

describe('overview page', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    bridge = freshBridge('en')
      .answer('core_status', { state: 'Running', message: null })
      .answer('list_profiles', [{ id: 'p1', name: 'Home' }])
      .answer('active_profile_id', 'p1')
      .answer('sysproxy_status', { enabled: true, port: 7897 })
      .answer('tun_status', { enabled: false, ready: false, core_running: true })
      .answer('core_mode', 'rule')
      .answer('get_engine_config', { engine: 'singbox', mixed_port: 7897, core_installed: true })
      .answer('current_outbound', { node: '🇯🇵 Tokyo 01', delay_ms: 0, chain: ['Proxy', '🇯🇵 Tokyo 01'] })
      .answer('coexist_detect', [])
      .answer('traffic_history', []);
  });
  afterEach(unmountPage);

  it('reads "Status pending" until the first read and then shows the state', async () => {
    let booted = 0;
    const onBoot = () => booted++;
    window.addEventListener('kv:boot-ready', onBoot);
    const pending = { promise: new Promise(() => undefined) };
    bridge.answer('core_status', () => pending.promise);
    await mountPage(OverviewPage, pageProps());
    expect(text('.kv-lead__title')).toBe('Status pending');
    expect(booted).toBe(0);
    await unmountPage();

    bridge.answer('core_status', { state: 'Running', message: null });
    await mountPage(OverviewPage, pageProps());
    window.removeEventListener('kv:boot-ready', onBoot);
    expect(text('.kv-lead__title')).toBe('System proxy running');
    expect(booted).toBe(1);
    expect(host.querySelector('.kv-path')?.classList.contains('is-ok')).toBe(true);
    expect(text('.kv-path__node:nth-child(5) .kv-path__sub')).toBe('Timed out');
    expect(bridge.callsOf('subscribe_traffic')[0]?.args.subscriber).toMatch(/^home:/);
    expect(bridge.callsOf('subscribe_connections')[0]?.args.includeProcesses).toBe(false);
  });

  it('shows a failed read as a state with a retry, never as a raw error', async () => {
    bridge.fail('tun_status', { message: 'not found' });
    await mountPage(OverviewPage, pageProps());
    expect(text('.kv-lead__title')).toBe('Some status reads failed');
    expect(text('.kv-lead__hint')).toBe('Showing the last known state. Retry before changing takeover settings.');
    expect(host.textContent).not.toContain('[object Object]');
    const notice = publishedNotices(bridge).find((n) => n.source === 'home-state-read');
    expect(notice?.kind).toBe('error');
    expect(notice?.details).toBe('Some status reads failed');
    expect((host.querySelector('#kv-setup-system-proxy') as HTMLButtonElement).disabled).toBe(true);

    bridge.answer('tun_status', { enabled: false });
    await act(() => buttonByText('Retry status')!.click());
    await settle();
    expect(text('.kv-lead__title')).toBe('System proxy running');
    expect(bridge.callsOf('notification_resolve').some((c) => c.args.source === 'home-state-read')).toBe(true);
  });

  it('shows a running profile switch instead of the old node and reports no reads failed by it', async () => {
    await mountPage(OverviewPage, pageProps());
    expect(host.querySelector('.kv-path__node:nth-child(5) .kv-path__title')!.textContent).toContain('Tokyo 01');
    const answer = deferred<null>();
    let switched!: Promise<null>;
    await act(() => {
      switched = runProfileSwitch('Big list', () => answer.promise);
    });
    expect(text('.kv-path__node:nth-child(5) .kv-path__title')).toBe('—');
    expect(text('.kv-path__node:nth-child(5) .kv-path__sub')).toBe('Switching to Big list…');
    // The core reloads the new profile: reads fail meanwhile.
    bridge.fail('current_outbound', 'controller busy');
    await act(() => {
      window.dispatchEvent(new Event('kv:profile-switched'));
    });
    await settle();
    expect(publishedNotices(bridge).filter((n) => n.source === 'home-state-read')).toEqual([]);

    bridge.answer('current_outbound', { node: 'Big 01', delay_ms: 12, chain: ['Proxy', 'Big 01'] });
    answer.resolve(null);
    await act(async () => {
      await switched;
      window.dispatchEvent(new Event('kv:profile-switched'));
    });
    await settle();
    expect(host.querySelector('.kv-path__node:nth-child(5) .kv-path__title')!.textContent).toContain('Big 01');
  });

  it('follows a switch announced from elsewhere and awaits the new profile while the core loads it', async () => {
    await mountPage(OverviewPage, pageProps());
    const title = '.kv-path__node:nth-child(5) .kv-path__title';
    const sub = '.kv-path__node:nth-child(5) .kv-path__sub';
    expect(text(title)).toContain('Tokyo 01');
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await act(() => followSwitchEvent({ id: 'big', name: 'Big list', ended: false }));
      expect(text(title)).toBe('—');
      expect(text(sub)).toBe('Switching to Big list…');

      // The core is still busy with the new profile: its reads fail for a while.
      bridge.fail('current_outbound', 'GET /configs: Timeout');
      await act(() => followSwitchEvent({ id: 'big', name: 'Big list', ended: true, ok: true }));
      await settle();
      expect(text(title)).toBe('—');
      expect(text(sub)).toBe('The core is loading Big list…');
      const failedReads = bridge.callsOf('current_outbound').length;
      bridge.answer('current_outbound', { node: 'Big 01', delay_ms: 12, chain: ['Proxy', 'Big 01'] });
      await act(() => {
        vi.advanceTimersByTime(2_000);
      });
      await settle();
      expect(bridge.callsOf('current_outbound').length).toBe(failedReads + 1);
      expect(text(title)).toContain('Big 01');
      expect(text(sub)).toBe('12 ms');
      expect(publishedNotices(bridge).filter((n) => n.source === 'home-state-read')).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the profile it kept when an announced switch fails', async () => {
    await mountPage(OverviewPage, pageProps());
    const title = '.kv-path__node:nth-child(5) .kv-path__title';
    await act(() => followSwitchEvent({ id: 'big', name: 'Big list', ended: false }));
    expect(text(title)).toBe('—');
    // An end for another switch, or a payload of another form, ends nothing.
    await act(() => followSwitchEvent({ id: 'other', name: 'Other', ended: true, ok: true }));
    await act(() => followSwitchEvent('not a switch'));
    expect(text(title)).toBe('—');
    await act(() => followSwitchEvent({ id: 'big', name: 'Big list', ended: true, ok: false }));
    await settle();
    expect(text(title)).toContain('Tokyo 01');
    expect(text('.kv-path__node:nth-child(5) .kv-path__sub')).not.toContain('Big list');
  });

  it('opens the setup at the import step when no profile is active', async () => {
    bridge.answer('active_profile_id', null).answer('list_profiles', []);
    await mountPage(OverviewPage, pageProps());
    expect(window.localStorage.getItem('korvalen:first-connection')).toBe('pending');
    expect(buttonByText('Import profile')).toBeDefined();
    expect(text('.kv-lead__import .kv-lead__hint')).toBe('Paste a subscription URL or choose a local configuration file.');
    expect(buttonByText('Choose node')!.className).toContain('kv-button--secondary');
  });

  it('keeps the newest 120 rate samples', async () => {
    await mountPage(OverviewPage, pageProps());
    await act(() => {
      for (let i = 0; i < 130; i++) bridge.emit('traffic://data', { up: i, down: 2048 + i });
    });
    const d = host.querySelector('.kv-trend__down')!.getAttribute('d')!;
    expect(d.startsWith('M0.0,')).toBe(true);
    expect(d.split(' C')).toHaveLength(120);
    expect(text('.kv-rate-tile.is-down .kv-rate-tile__value')).toBe('2.1 KB/s');
  });

  it('names the folders an engine can be put in beside the download, in both languages', async () => {
    window.localStorage.setItem('korvalen:first-connection', 'pending');
    const folders = ['/opt/korvalen', '/home/u/.local/share/korvalen/binaries'];
    bridge
      .answer('core_status', { state: 'Stopped', message: null })
      .answer('sysproxy_status', { enabled: false, port: 0 })
      .answer('get_engine_config', { engine: 'sing-box', mixed_port: 7897, core_installed: false, core_folders: folders });
    await mountPage(OverviewPage, pageProps());
    expect(buttonByText('Download core')).toBeTruthy();
    expect(text('#kv-offline-core-hint')).toBe(
      'No network? Put a sing-box executable in /opt/korvalen, /home/u/.local/share/korvalen/binaries, ' +
        'or in a folder on PATH; it is used at the next start.',
    );
    await unmountPage();
    bridge.answer('get_engine_config', { engine: 'mihomo', mixed_port: 7897, core_installed: false, core_folders: folders });
    setUiLanguage('zh');
    await mountPage(OverviewPage, pageProps());
    expect(text('#kv-offline-core-hint')).toBe(
      '无法联网？可将 mihomo 可执行文件放入 /opt/korvalen、/home/u/.local/share/korvalen/binaries，' +
        '或 PATH 中的某个文件夹，或用环境变量 KORVALEN_MIHOMO_BIN 指明其路径；下次启动时即会使用。',
    );
  });

  it('shows the port-conflict note when the start cannot bind the mixed port', async () => {
    window.localStorage.setItem('korvalen:first-connection', 'pending');
    bridge
      .answer('core_status', { state: 'Stopped', message: null })
      .answer('sysproxy_status', { enabled: false, port: 0 })
      .fail('core_start', { kind: 'portUnavailable', message: 'port busy', port: 7897 });
    await mountPage(OverviewPage, pageProps());
    await act(() => buttonByText('Start core')!.click());
    await settle();
    expect(text('.kv-lead__note span')).toBe(
      'The mixed port could not be bound. Change it in network settings and try again.',
    );
    const notice = publishedNotices(bridge).find((n) => n.source === 'setup-core-start');
    expect(notice?.details).toBe('port busy');
  });

  it('drops a TUN answer that an event overtook', async () => {
    await mountPage(OverviewPage, pageProps());
    let release!: (value: unknown) => void;
    bridge.answer('tun_status', () => new Promise((resolve) => (release = resolve)));
    await act(() => bridge.emit('core://status', { state: 'Stopped' }));
    await act(() => bridge.emit('tun://status', true));
    release({ enabled: false });
    await settle();
    expect(host.querySelector('#kv-setup-tun')?.getAttribute('aria-checked')).toBe('true');
  });

  it('marks GitHub reachable after a passed test and completes the setup', async () => {
    window.localStorage.setItem('korvalen:first-connection', 'pending');
    bridge.answer('test_site', { id: 'github', status: 'ok', http_status: 200, latency_ms: 80, error: null });
    await mountPage(OverviewPage, pageProps());
    await act(() => buttonByText('Test GitHub')!.click());
    await settle();
    expect(buttonByText('GitHub reachable')).toBeDefined();
    expect(window.localStorage.getItem('korvalen:first-connection')).toBe('complete');
  });
});
