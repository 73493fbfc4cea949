import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLanguageForTests } from '../src/i18n/i18n';
import { NotificationProvider } from '../src/notifications/NotificationProvider';
import { resetNotifierForTests } from '../src/notifications/notifier';
import { resetNotificationStoreForTests } from '../src/notifications/store';
import { requestNavigation } from '../src/shell/navigation';
import { Shell } from '../src/shell/Shell';
import { installBridge, type FakeBridge } from './fakeBridge';
import { notice } from './fixtures';

const host = document.createElement('div');
document.body.appendChild(host);
let bridge: FakeBridge;

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

async function mount(search = '') {
  window.history.replaceState(null, '', `/index.html${search}`);
  await act(() => {
    render(
      <NotificationProvider windowKind="main">
        <Shell />
      </NotificationProvider>,
      host,
    );
  });
  await settle();
  await settle();
}

beforeEach(() => {
  resetLanguageForTests();
  resetNotificationStoreForTests();
  resetNotifierForTests();
  bridge = installBridge()
    .answer('get_ui_settings', { lang: 'en', theme: 'dark' })
    .answer('platform_capabilities', { system_proxy: true, tun: true, app_update: true })
    .answer('get_engine_config', { engine: 'singbox', mixed_port: 7890 })
    .answer('core_binary_info_for', { path: '/x', source: 'data', version: 'sing-box version 1.11.4' })
    .answer('core_status', { state: 'Running', message: null })
    .answer('list_profiles', [
      { id: 'p1', name: 'Home', kind: 'remote' },
      { id: 'p2', name: 'Work', kind: 'local' },
    ])
    .answer('active_profile_id', 'p1')
    .answer('update_state_get', null);
});

afterEach(async () => {
  await act(() => render(null, host));
  document.documentElement.classList.remove('dark');
});

const text = (selector: string) => host.querySelector(selector)?.textContent ?? null;

describe('the shell', () => {
  it('renders navigation, footer and the overview in English and the dark theme', async () => {
    const ready = vi.fn();
    window.addEventListener('kv:boot-ready', ready);
    await mount();
    window.removeEventListener('kv:boot-ready', ready);
    expect([...host.querySelectorAll('.kv-primary-nav__item')].map((item) => item.textContent)).toEqual([
      'Overview',
      'Nodes',
      'Monitor',
      'Configuration',
      'Settings',
    ]);
    expect(text('.kv-status__left')).toBe('running · sing-box 1.11.4 · :7890');
    expect(text('.kv-status__right')).toBe('Korvalen v0.15.8');
    expect(text('.kv-profile-trigger__name')).toBe('Home');
    expect(text('.kv-lead__title')).toBe('System proxy off');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(localStorage.getItem('kv-theme')).toBe('dark');
    expect(ready).toHaveBeenCalled();
  });

  it('opens the settings page on the app section from the goto query', async () => {
    await mount('?goto=settings');
    expect(host.querySelector('[data-page]')?.getAttribute('data-page')).toBe('settings');
    expect(text('.kv-tabs__tab.is-active')).toBe('Logs & updates');
  });

  it('shows home for a goto query naming no page', async () => {
    await mount('?goto=');
    expect(host.querySelector('[data-page]')?.getAttribute('data-page')).toBe('home');
  });

  it('follows kv:goto requests to the routing rules tab and to the app section', async () => {
    await mount();
    await act(() => requestNavigation({ page: 'profiles', control: 'kv-user-rule' }));
    expect(text('.kv-tabs__tab.is-active')).toBe('Routing rules');
    await act(() => requestNavigation({ page: 'settings', settingSection: 'app' }));
    expect(text('.kv-tabs__tab.is-active')).toBe('Logs & updates');
    await act(() => {
      window.dispatchEvent(new CustomEvent('kv:goto', { detail: '{"page":"nowhere"}' }));
    });
    expect(host.querySelector('[data-page]')?.getAttribute('data-page')).toBe('settings');
  });

  it('following "Continue setup" focuses the setup on the overview, so the notice counts down again', async () => {
    await mount('?goto=logs');
    const imported = notice({ id: 'n1', kind: 'success', description: 'Subscription imported', actions: ['continueSetup'] });
    const snapshot = (revision: number, navigateTo: string | null) => ({
      revision,
      active: [imported],
      history: [imported],
      navigateTo,
    });
    await act(() => bridge.emit('app://notifications', snapshot(1, null)));
    const follow = [...host.querySelectorAll<HTMLButtonElement>('.kv-toast button')].find(
      (button) => button.textContent === 'Continue setup',
    )!;
    await act(() => {
      follow.focus();
      follow.click();
    });
    expect(bridge.callsOf('notification_action').map((call) => call.args)).toEqual([{ action: 'continueSetup', id: 'n1' }]);
    const pauses = () => bridge.callsOf('notification_pause').map((call) => call.args.paused);
    expect(pauses().at(-1)).toBe(true);

    // The centre answers with the navigation request; the toast stays among the active notices.
    await act(() =>
      bridge.emit('app://notifications', snapshot(2, JSON.stringify({ page: 'home', control: 'kv-first-connection' }))),
    );
    await settle();
    await act(() => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined))));
    expect(host.querySelector('[data-page]')?.getAttribute('data-page')).toBe('home');
    expect(document.activeElement?.id).toBe('kv-first-connection');
    expect(pauses().at(-1)).toBe(false);
  });

  it('lets a core://status event that comes before the core_status answer win', async () => {
    let answer: ((value: string) => void) | undefined;
    const realInvoke = bridge.invoke.bind(bridge);
    bridge.invoke = (command, argsJson) =>
      command === 'core_status'
        ? new Promise((resolve) => {
            answer = resolve;
          })
        : realInvoke(command, argsJson);
    await mount();
    await act(() => bridge.emit('core://status', { state: 'Crashed', message: 'exit 2' }));
    await act(async () => answer!(JSON.stringify({ state: 'Running', message: null })));
    await settle();
    expect(text('.kv-status__left')?.startsWith('Core error')).toBe(true);
  });

  it('shows the mixed port the core was started with after a port change', async () => {
    await mount();
    expect(text('.kv-status__left')).toBe('running · sing-box 1.11.4 · :7890');
    bridge.answer('get_engine_config', { engine: 'singbox', mixed_port: 38929 });
    await act(() => bridge.emit('core://status', { state: 'Starting', message: null }));
    await act(() => bridge.emit('core://status', { state: 'Running', message: null }));
    await settle();
    expect(text('.kv-status__left')).toBe('running · sing-box 1.11.4 · :38929');
  });

  it('shows what a start waits for while it lasts', async () => {
    await mount();
    const waiting = 'Downloading rule set geoip-cn from https://mirror.test/cn.srs; the start waits at most 28 s more';
    await act(() => bridge.emit('core://status', { state: 'Starting', message: waiting }));
    expect(text('.kv-status__left')).toBe(`starting… (${waiting}) · sing-box 1.11.4`);
    await act(() => bridge.emit('core://status', { state: 'Starting' }));
    expect(text('.kv-status__left')).toBe('starting… · sing-box 1.11.4');
  });

  it('shows each monitor page as a tab and marks the monitor item active', async () => {
    await mount('?goto=logs');
    expect([...host.querySelectorAll('.kv-tabs__tab')].map((tab) => tab.textContent)).toEqual([
      'Connections',
      'Logs',
      'Stats',
      'Diagnostics',
    ]);
    expect(text('.kv-primary-nav__item.is-active')).toBe('Monitor');
    expect(text('.kv-logs__title')).toBe('Logs');
  });

  it('switches the language live on ui://lang', async () => {
    await mount();
    await act(() => bridge.emit('ui://lang', 'zh'));
    expect(text('.kv-primary-nav__item')).toBe('概览');
    expect(text('.kv-lead__title')).toBe('系统代理已关闭');
  });
});
