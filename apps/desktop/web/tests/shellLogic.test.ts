import { afterEach, describe, expect, it, vi } from 'vitest';
import { engineLabel, extractVersion } from '../src/shell/engineLabel';
import { afterFirstFrame } from '../src/shell/firstFrame';
import { diagLine, installDiagReporter, rejectionMessage } from '../src/shell/diagLog';
import { coreStateLabelKey, statusDot } from '../src/shell/layout';
import {
  firstPage,
  focusTargetId,
  isNotificationWindow,
  parseNavigationTarget,
  platformClass,
  profilesTabFor,
} from '../src/shell/navigation';
import { isDarkMode } from '../src/shell/theme';
import { asUpdaterState, updateEntryView } from '../src/shell/updateEntry';
import { flush, installBridge } from './fakeBridge';

describe('navigation requests', () => {
  it('take a bare page id or a JSON target', () => {
    expect(parseNavigationTarget('logs')).toEqual({ page: 'logs' });
    expect(parseNavigationTarget('{"page":"profiles","control":"kv-user-rule","profileId":"p1"}')).toEqual({
      page: 'profiles',
      control: 'kv-user-rule',
      profileId: 'p1',
    });
  });

  it('refuse unknown pages and invalid JSON', () => {
    expect(parseNavigationTarget('nowhere')).toBeNull();
    expect(parseNavigationTarget('{"page":"nowhere"}')).toBeNull();
    expect(parseNavigationTarget('{"page":')).toBeNull();
    expect(parseNavigationTarget('')).toBeNull();
  });

  it('map setting sections and drop unknown ones', () => {
    expect(parseNavigationTarget('{"page":"settings","settingSection":"logs"}')?.settingSection).toBe('app');
    expect(parseNavigationTarget('{"page":"settings","settingSection":"appearance"}')?.settingSection).toBe('general');
    expect(parseNavigationTarget('{"page":"settings","settingSection":"network"}')?.settingSection).toBe('network');
    expect(parseNavigationTarget('{"page":"settings","settingSection":"colours"}')).toEqual({ page: 'settings' });
  });

  it('keep only accepted controls and check ids', () => {
    expect(parseNavigationTarget('{"page":"diagnostics","checkId":"listener"}')).toEqual({
      page: 'diagnostics',
      checkId: 'listener',
    });
    expect(parseNavigationTarget('{"page":"diagnostics","checkId":"nope","control":"kv-evil"}')).toEqual({
      page: 'diagnostics',
    });
    expect(parseNavigationTarget('{"page":"home","source":7}')).toEqual({ page: 'home' });
  });

  it('name the element to focus', () => {
    expect(focusTargetId({ page: 'diagnostics', checkId: 'listener' })).toBe('kv-check-listener');
    expect(focusTargetId({ page: 'profiles', control: 'kv-user-rule', checkId: 'listener' })).toBe('kv-user-rule');
    expect(focusTargetId({ page: 'diagnostics' })).toBeNull();
  });

  it('open the rules tab for rule controls', () => {
    expect(profilesTabFor({ page: 'profiles', control: 'kv-user-rule' })).toBe('rules');
    expect(profilesTabFor({ page: 'profiles', control: 'kv-process-rule' })).toBe('rules');
    expect(profilesTabFor({ page: 'profiles', control: 'kv-import-profile' })).toBe('sources');
  });

  it('read the first page and the window mode from the query', () => {
    expect(firstPage('?goto=settings')).toBe('settings');
    expect(firstPage('?goto=')).toBe('home');
    expect(firstPage('?goto=elsewhere')).toBe('home');
    expect(isNotificationWindow('?notifications=1')).toBe(true);
    expect(isNotificationWindow('?notifications')).toBe(true);
    expect(isNotificationWindow('?goto=home')).toBe(false);
  });

  it('tell the platform from the user agent', () => {
    expect(platformClass('Mozilla/5.0 (Windows NT 10.0)')).toBe('is-windows');
    expect(platformClass('Mozilla/5.0 (Macintosh; Intel Mac OS X)')).toBe('is-mac');
    expect(platformClass('Mozilla/5.0 (X11; Linux x86_64)')).toBe('is-linux');
  });
});

describe('status footer', () => {
  it('names the engine with the version found in its text', () => {
    expect(engineLabel('singbox', 'sing-box version 1.11.4')).toBe('sing-box 1.11.4');
    expect(engineLabel('mihomo', 'Mihomo Meta v1.19.2 linux amd64 with go1.23')).toBe('mihomo v1.19.2');
    expect(engineLabel('mihomo', undefined)).toBe('mihomo');
    expect(engineLabel('mihomo', '')).toBe('mihomo');
    expect(engineLabel('other', '1.0')).toBe('mihomo 1.0');
  });

  it('extracts versions by the three rules', () => {
    expect(extractVersion('x v1.2.3 y')).toBe('v1.2.3');
    expect(extractVersion('tool version 2.0-beta build')).toBe('2.0-beta');
    expect(extractVersion('tool version ')).toBe('tool version ');
    expect(extractVersion('custom-build 42')).toBe('custom-build');
  });

  it('labels the core state and colours its dot', () => {
    expect(coreStateLabelKey(null)).toBe('home.statePending');
    expect(coreStateLabelKey('Crashed')).toBe('home.coreCrashedShort');
    // A start that never brought a core up is no crash.
    expect(coreStateLabelKey('Crashed', true)).toBe('home.coreStartFailedShort');
    expect(coreStateLabelKey('Starting')).toBe('home.coreStarting');
    expect(statusDot('Running')).toBe('ok');
    expect(statusDot('Crashed')).toBe('bad');
    expect(statusDot(null)).toBe('idle');
  });
});

describe('update entry', () => {
  it('shows a download with a pair of zeros as downloading without a percentage', () => {
    const view = updateEntryView(asUpdaterState({ version: 'V0.16.0', downloaded: false, progress: [0, 0] })!);
    expect(view).toEqual({
      titleKey: 'home.updateDownloading',
      actionKey: 'home.updateViewProgress',
      icon: 'progress',
      versionText: 'v0.16.0',
      percent: null,
    });
  });

  it('floors and clamps the percentage', () => {
    expect(updateEntryView({ version: '1', downloaded: false, progress: [999, 1000] }).percent).toBe(99);
    expect(updateEntryView({ version: '1', downloaded: false, progress: [2000, 1000] }).percent).toBe(100);
  });

  it('offers install when downloaded and a look otherwise', () => {
    expect(updateEntryView({ version: 'v2', downloaded: true, progress: [5, 10] })).toMatchObject({
      titleKey: 'home.updateReady',
      actionKey: 'home.updateInstall',
      percent: null,
    });
    expect(updateEntryView({ version: '2', downloaded: false, progress: null }).titleKey).toBe('home.updateAvailable');
    expect(asUpdaterState(null)).toBeNull();
  });
});

describe('theme', () => {
  it('is dark for dark, and for system when the system prefers dark', () => {
    expect(isDarkMode('dark', false)).toBe(true);
    expect(isDarkMode('system', true)).toBe(true);
    expect(isDarkMode('system', false)).toBe(false);
    expect(isDarkMode('light', true)).toBe(false);
    expect(isDarkMode('purple', true)).toBe(false);
  });
});

describe('backend log reporter', () => {
  afterEach(() => vi.useRealTimers());

  it('cuts lines to 2000 characters and prefers a stack', () => {
    expect(diagLine('heartbeat', 'alive')).toBe('[heartbeat] alive');
    expect(diagLine('error', 'x'.repeat(3000))).toHaveLength(2000);
    const error = new Error('bad');
    expect(rejectionMessage(error)).toBe(error.stack);
    expect(rejectionMessage('plain')).toBe('plain');
  });

  it('sends heartbeats and errors, ignoring a failing log command', async () => {
    vi.useFakeTimers();
    const bridge = installBridge().fail('diag_log', 'disk full');
    const stop = installDiagReporter();
    vi.advanceTimersByTime(4000);
    window.dispatchEvent(new ErrorEvent('error', { message: 'oops', filename: 'index.js', lineno: 3, colno: 9 }));
    await flush();
    stop();
    expect(bridge.callsOf('diag_log').map((call) => call.args.line)).toEqual([
      '[heartbeat] alive',
      '[heartbeat] alive',
      '[error] oops @ index.js:3:9',
    ]);
  });
});

describe('work after the first frame', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    Object.defineProperty(document, 'visibilityState', { configurable: true, value: 'visible' });
  });

  function frameLater() {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    return () => frames.splice(0).forEach((callback) => callback(performance.now()));
  }

  it('runs once, in a task after the frame', () => {
    vi.useFakeTimers();
    const nextFrame = frameLater();
    const work = vi.fn();
    afterFirstFrame(work);
    expect(work).not.toHaveBeenCalled();
    nextFrame();
    expect(work).not.toHaveBeenCalled();
    vi.advanceTimersByTime(0);
    expect(work).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(work).toHaveBeenCalledTimes(1);
  });

  it('does not wait for a frame that does not come', () => {
    vi.useFakeTimers();
    frameLater();
    const work = vi.fn();
    afterFirstFrame(work);
    vi.advanceTimersByTime(99);
    expect(work).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(work).toHaveBeenCalledTimes(1);
  });

  it('runs at once in a hidden window, which produces no frames', () => {
    frameLater();
    Object.defineProperty(document, 'visibilityState', { configurable: true, value: 'hidden' });
    const work = vi.fn();
    afterFirstFrame(work);
    expect(work).toHaveBeenCalledTimes(1);
  });
});
