import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProfilesPage } from '../src/pages/profiles/ProfilesPage';
import { fileBaseName, nextUpdateLine, quotaBytes, quotaPercent, relativeAge } from '../src/pages/profiles/sourcesModel';
import type { FakeBridge } from './fakeBridge';
import {
  buttonByText,
  freshBridge,
  host,
  mountPage,
  pageProps,
  publishedNotices,
  settle,
  text,
  unmountPage,
} from './pageHarness';

const NOW = 1_800_000_000;

describe('sources model', () => {
  it.each([
    [null, '—'],
    [0, '—'],
    [NOW - 59, 'just now'],
    [NOW - 125, '2 min ago'],
    [NOW - 7300, '2 h ago'],
  ])('relative age of %s is %s', (t, expected) => {
    freshBridge('en');
    expect(relativeAge(t, NOW)).toBe(expected);
  });

  it('computes the quota share and its usage', () => {
    const traffic = { upload: 1024, download: 512, total: 3072 };
    expect(quotaPercent(traffic)).toBe(50);
    expect(quotaBytes(1536)).toBe('1.5 KB');
    expect(quotaBytes(3072)).toBe('3.0 KB');
    expect(quotaBytes(-5)).toBe('0 B');
    expect(quotaPercent({ upload: 10, download: 0, total: 0 })).toBeNull();
    expect(quotaPercent({ upload: 9000, download: 0, total: 10 })).toBe(100);
  });

  it.each([
    [{ update_interval_min: 0 }, { id: 'a', next_update: NOW + 600 }, 'Next automatic update: Automatic updates are off'],
    [{ update_interval_min: 360 }, { id: 'a', next_update: NOW - 60 }, 'Next automatic update: Due; checked every 30 seconds'],
    [{ update_interval_min: 360 }, { id: 'a', retry: true, next_update: null }, 'Next retry: Due; checked every 30 seconds'],
  ])('update line for %o and %o', (fields, status, expected) => {
    freshBridge('en');
    expect(nextUpdateLine({ id: 'a', name: 'a', kind: 'remote', ...fields }, status, NOW)).toBe(expected);
  });

  it('imports a file under its name without the last extension', () => {
    expect(fileBaseName('my.list.yaml')).toBe('my.list');
    expect(fileBaseName('plain')).toBe('plain');
  });
});

describe('sources page', () => {
  let bridge: FakeBridge;
  const remote = {
    id: 'p1',
    name: 'Home',
    kind: 'remote',
    url: 'https://sub.example/x',
    last_updated: Math.floor(Date.now() / 1000) - 120,
    traffic: { upload: 1024, download: 512, total: 3072 },
    update_interval_min: 360,
    override_ids: ['o1'],
  };

  beforeEach(() => {
    bridge = freshBridge('en')
      .answer('list_profiles', [remote, { id: 'p2', name: 'Work', kind: 'local', update_interval_min: 0 }])
      .answer('active_profile_id', 'p1')
      .answer('profile_statuses', [{ id: 'p1', last_success: null, next_update: null, retry: false, failure: 'HTTP 502' }])
      .answer('inspect_profile_import', (args: Record<string, unknown>) => ({
        engine: 'mihomo',
        tested_version: 'v1.19.0',
        status: String(args.content).trim() === '' ? 'empty' : 'remote',
        node_count: 0,
        capabilities: [
          { protocol: 'hy2', mihomo: 'subset', singbox: 'limited' },
          { protocol: 'reality', mihomo: 'subset', singbox: 'unsupported' },
        ],
      }))
      .answer('core_binary_info_for', { version: '' });
  });
  afterEach(() => {
    vi.useRealTimers();
    return unmountPage();
  });

  it('shows the empty state until the lists answer and when there are none', async () => {
    let release!: (value: unknown) => void;
    bridge.answer('list_profiles', () => new Promise((resolve) => (release = resolve)));
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    expect(text('.kv-profiles__empty h2')).toBe('No profiles yet — paste a subscription URL to start');
    release([]);
    await settle();
    expect(text('.kv-profiles__empty p')).toBe('Or drop a .yaml / .conf config file into the window');
  });

  it('shows the parts that loaded and one notice for the failed ones', async () => {
    bridge.fail('profile_statuses', 'not found: profile_statuses');
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    expect(text('.kv-source-detail h2')).toBe('Home');
    const notices = publishedNotices(bridge).filter((n) => n.source === 'profiles-read');
    expect(notices).toHaveLength(1);
    expect(notices[0]!.details).toBe('not found: profile_statuses');
    expect(host.textContent).not.toContain('[object Object]');
  });

  it('lists many profiles and details the active one', async () => {
    const many = Array.from({ length: 60 }, (_, i) => ({ id: `p${i}`, name: `Profile ${i}`, kind: 'local' }));
    bridge.answer('list_profiles', [...many, remote]).answer('active_profile_id', 'p1');
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    expect(host.querySelectorAll('.kv-source-item')).toHaveLength(61);
    expect(text('.kv-source-item.is-current .kv-source-item__name')).toContain('Profile 1');
  });

  it('moves the active mark when the profile is switched elsewhere', async () => {
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    const badged = () =>
      [...host.querySelectorAll('.kv-source-item')]
        .filter((item) => item.querySelector('.kv-badge'))
        .map((item) => item.querySelector('.kv-source-item__name')?.textContent);
    expect(badged()).toEqual(['HomeActive']);
    bridge.answer('active_profile_id', 'p2');
    await act(() => {
      window.dispatchEvent(new Event('kv:profile-switched'));
    });
    await settle();
    expect(badged()).toEqual(['WorkActive']);
  });

  it('details a remote profile: quota, policy and the failed update', async () => {
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    expect(text('.kv-source-detail__sub')).toBe('Remote · updated 2 min ago · 1 Overrides');
    expect(host.textContent).toContain('50% · Used 1.5 KB / 3.0 KB');
    expect(text('.kv-source-next')).toBe('Next automatic update: Due; checked every 30 seconds');
    expect(text('.kv-callout strong')).toBe('Update failed; the previous configuration is retained');
    await act(() => (host.querySelectorAll('.kv-source-item')[1] as HTMLButtonElement).click());
    expect(buttonByText('Update')).toBeUndefined();
    expect(host.textContent).not.toContain('Update policy');
    expect(host.textContent).not.toContain('Basics');
  });

  it('renames only to a changed, non-blank name', async () => {
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    const rename = async (value: string) => {
      await act(() => (host.querySelector('[aria-label="Rename"]') as HTMLButtonElement).click());
      const input = host.querySelector('.kv-source-detail__title input') as HTMLInputElement;
      await act(() => {
        input.value = value;
        input.dispatchEvent(new Event('input'));
      });
      await act(() => {
        input.dispatchEvent(new FocusEvent('blur'));
      });
      await settle();
    };
    await rename('   ');
    await rename('Home');
    expect(bridge.callsOf('rename_profile')).toHaveLength(0);
    await rename('  Office ');
    expect(bridge.callsOf('rename_profile')[0]?.args).toEqual({ id: 'p1', name: 'Office' });
  });

  it('imports a subscription from the dialog once the check allows it', async () => {
    bridge.answer('active_profile_id', null).answer('list_profiles', []);
    const switched = vi.fn();
    window.addEventListener('kv:profile-switched', switched);
    await mountPage(ProfilesPage, pageProps({ page: 'profiles', pendingRequest: { page: 'profiles', control: 'kv-import-profile' } }));
    expect(text('.kv-caps__status')).toBe('Paste content to check against the current engine.');
    const importButton = () => buttonByText('＋ Import')!;
    expect(importButton().disabled).toBe(true);
    const area = host.querySelector('#profile-url') as HTMLTextAreaElement;
    await act(() => {
      area.value = 'https://sub.example/new';
      area.dispatchEvent(new Event('input'));
    });
    expect(text('.kv-caps__status')).toBe('Checking locally…');
    await act(() => new Promise((resolve) => setTimeout(resolve, 320)));
    await settle();
    expect(text('.kv-caps__status')).toContain('This preview does not fetch the URL.');
    expect(importButton().disabled).toBe(false);
    await act(() => importButton().click());
    await settle();
    window.removeEventListener('kv:profile-switched', switched);
    expect(bridge.callsOf('import_profile_url')[0]?.args).toEqual({ url: 'https://sub.example/new', name: null });
    expect(window.localStorage.getItem('korvalen:first-connection')).toBe('pending');
    expect(switched).toHaveBeenCalledTimes(1);
    const done = publishedNotices(bridge).find((n) => n.source === 'profile-import-0' && n.kind === 'success');
    expect(done?.description).toBe('Subscription imported');
    expect(done?.actions).toEqual(['continueSetup']);
    expect(host.querySelector('#profile-url')).toBeNull();
  });

  it('imports dropped files one after another, going on after a failure', async () => {
    let n = 0;
    bridge.answer('import_profile_file', () => (++n === 2 ? Promise.reject('bad file') : Promise.resolve(null)));
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    const files = ['a.yaml', 'my.list.yaml', 'c.conf'].map((name) => new File(['proxies: []'], name));
    const drop = new Event('drop', { cancelable: true }) as DragEvent;
    Object.defineProperty(drop, 'dataTransfer', { value: { types: ['Files'], files } });
    await act(() => {
      window.dispatchEvent(drop);
    });
    await settle(6);
    expect(bridge.callsOf('import_profile_file').map((c) => [c.args.name, c.args.file])).toEqual([
      ['a', 'a.yaml'],
      ['my.list', 'my.list.yaml'],
      ['c', 'c.conf'],
    ]);
    const errors = publishedNotices(bridge).filter((n) => n.kind === 'error');
    expect(errors.map((n) => n.source)).toEqual(['profile-import-1']);
    expect(errors[0]!.details).toBe('bad file');
  });

  it.each([
    ['dropped', 'drop'],
    ['chosen', 'picker'],
  ])('hands a %s file to the backend byte for byte, bytes that are not UTF-8 included', async (_, road) => {
    bridge.answer('import_profile_file', () => Promise.reject('Failed to read file bad.yaml: file is not valid UTF-8'));
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    const bytes = new Uint8Array([0xef, 0xbb, 0xbf, 0x61, 0x3a, 0x20, 0xff, 0xc3, 0x0a, 0x00]);
    const file = new File([bytes], 'bad.yaml');
    if (road === 'drop') {
      const drop = new Event('drop', { cancelable: true }) as DragEvent;
      Object.defineProperty(drop, 'dataTransfer', { value: { types: ['Files'], files: [file] } });
      await act(() => {
        window.dispatchEvent(drop);
      });
    } else {
      await act(() => buttonByText('Add subscription')!.click());
      const input = host.querySelector<HTMLInputElement>('input[type=file]')!;
      Object.defineProperty(input, 'files', { value: [file], configurable: true });
      await act(() => {
        input.dispatchEvent(new Event('change'));
      });
    }
    await settle(6);
    const call = bridge.callsOf('import_profile_file')[0]!;
    expect(call.args).toEqual({ name: 'bad', file: 'bad.yaml', bytes: btoa(String.fromCharCode(...bytes)) });
    expect(bridge.callsOf('import_profile_content')).toEqual([]);
    const errors = publishedNotices(bridge).filter((n) => n.kind === 'error');
    expect(errors.map((n) => n.details)).toEqual(['Failed to read file bad.yaml: file is not valid UTF-8']);
    // The reason is the notice's own line, not only under "Details".
    expect(errors.map((n) => n.description)).toEqual(['Failed to read file bad.yaml: file is not valid UTF-8']);
    expect(publishedNotices(bridge).some((n) => n.kind === 'success')).toBe(false);
  });

  it('shows a long profile name cut in the list and the heading, whole in their tooltips', async () => {
    const long = 'A subscription with a very long name that goes on and on '.repeat(4).trim();
    bridge.answer('list_profiles', [{ ...remote, name: long }]);
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    expect(host.querySelector('.kv-source-item__text')?.getAttribute('title')).toBe(long);
    expect(host.querySelector('.kv-source-detail__title h2')?.getAttribute('title')).toBe(long);
  });
});
