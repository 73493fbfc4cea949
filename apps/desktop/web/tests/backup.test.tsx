import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SnapshotDialog } from '../src/pages/profiles/BackupDialogs';
import { ProfilesPage } from '../src/pages/profiles/ProfilesPage';
import type { FakeBridge } from './fakeBridge';
import { buttonByText, deferred, freshBridge, host, mountPage, pageProps, publishedNotices, settle, unmountPage } from './pageHarness';

const openMenuItem = async (label: string) => {
  await act(() => buttonByText('Backup & migrate')!.click());
  await act(() => [...document.querySelectorAll<HTMLButtonElement>('.kv-backup__menu button')].find((b) => b.textContent!.includes(label))!.click());
  await settle();
};

describe('configuration packages', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = freshBridge('en').answer('list_profiles', []).answer('profile_statuses', []);
  });
  afterEach(unmountPage);

  it('refuses a preview with conflicts, shows zeros for missing counts and releases it on cancel', async () => {
    bridge.answer('preview_config_package', { id: 'pv1', report: { added_profiles: 1, policy_conflicts: 2 } });
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    await openMenuItem('Import config package');
    const dialog = host.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain('Process rules: add 0, replace 0; rule sets: add 0, replace 0');
    expect(dialog.querySelector('[role="alert"]')!.textContent).toBe(
      '2 conflicting process/rule-set names. Resolve them in the source or destination and preview again.',
    );
    expect(buttonByText('Import Config Package')!.disabled).toBe(true);
    await act(() => buttonByText('Cancel')!.click());
    await settle();
    expect(bridge.callsOf('cancel_config_package').map((c) => c.args.id)).toEqual(['pv1']);
    expect(host.querySelector('[role="dialog"]')).toBeNull();
  });

  it.each([
    ['pkg.errorStale', 'Local configuration changed or the preview expired. Choose the file again to review and confirm.'],
    ['disk full', 'Import failed. Check the current profile and core status. Previous snapshots are available in Restore snapshot.'],
  ])('shows the import failure %s translated and drops the preview', async (failure, shown) => {
    bridge.answer('preview_config_package', { id: 'pv2', report: {} }).fail('import_config_package', failure);
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    await openMenuItem('Import config package');
    await act(() => buttonByText('Import Config Package')!.click());
    await settle();
    expect(publishedNotices(bridge).find((n) => n.source === 'pkg-import')?.details).toBe(shown);
    expect(bridge.callsOf('cancel_config_package').map((c) => c.args.id)).toEqual(['pv2']);
    expect(host.querySelector('[role="dialog"]')).toBeNull();
  });

  it('closes the export dialog without a notice when the save location is cancelled', async () => {
    bridge.answer('export_config_package', null);
    await mountPage(ProfilesPage, pageProps({ page: 'profiles' }));
    await openMenuItem('Export config package');
    await act(() => buttonByText('Choose Save Location')!.click());
    await settle();
    expect(host.querySelector('[role="dialog"]')).toBeNull();
    expect(publishedNotices(bridge).some((n) => n.source === 'pkg-export')).toBe(false);
  });
});

describe('snapshot dialog', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = freshBridge('en');
  });
  afterEach(unmountPage);

  it('shows the empty line and no restore button for an empty list', async () => {
    bridge.answer('config_snapshots', []);
    await mountPage(SnapshotDialog, { onClose: () => undefined, onRestored: () => undefined });
    expect(host.textContent).toContain('No snapshots yet. Configuration saves retain up to five previous snapshots.');
    expect(buttonByText('Restore snapshot')).toBeUndefined();
  });

  it('starts one restore for two quick clicks and reloads after it', async () => {
    const restore = deferred<null>();
    let restored = 0;
    bridge
      .answer('config_snapshots', [
        { id: 's1', at: 1700000000, profiles: 2, overrides: 1, active: 'p1' },
        { id: 's2', at: 1690000000, profiles: 1, overrides: 0, active: null },
      ])
      .answer('restore_config_snapshot', () => restore.promise);
    await mountPage(SnapshotDialog, { onClose: () => undefined, onRestored: () => (restored += 1) });
    expect(host.textContent).toContain('2 profiles · 1 overrides');
    const buttons = [...host.querySelectorAll<HTMLButtonElement>('.kv-backup__item button')];
    await act(() => {
      buttons[0]!.click();
      buttons[1]!.click();
    });
    restore.resolve(null);
    await settle();
    expect(bridge.callsOf('restore_config_snapshot').map((c) => c.args.id)).toEqual(['s1']);
    expect(restored).toBe(1);
    expect(bridge.callsOf('config_snapshots')).toHaveLength(2);
  });
});
