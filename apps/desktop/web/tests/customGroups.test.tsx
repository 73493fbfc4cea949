import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CustomGroupsDialog } from '../src/pages/proxies/CustomGroupsDialog';
import { memberOptions, membersSummary, missingSummary, type CustomGroup } from '../src/pages/proxies/customGroupsModel';
import type { FakeBridge } from './fakeBridge';
import { buttonByText, freshBridge, host, mountPage, publishedNotices, settle, text, unmountPage } from './pageHarness';

const group = (fields: Partial<CustomGroup>): CustomGroup => ({
  id: 'g1',
  profile_id: 'p1',
  name: 'Streaming',
  kind: 'select',
  membership: 'explicit',
  members: ['HK-01', 'Gone'],
  filter: '',
  url: 'https://www.gstatic.com/generate_204',
  interval: 300,
  tolerance: 50,
  ...fields,
});

describe('custom group summaries', () => {
  it('summarises members and missing names', () => {
    const members = Array.from({ length: 8 }, (_, i) => `N${i}`);
    expect(membersSummary({ members, missing: [], error: null })).toBe('N0 · N1 · N2 · N3 · N4 · N5 +2');
    expect(membersSummary(undefined)).toBe('—');
    expect(membersSummary({ members, missing: [], error: 'Source removed' })).toBe('Source removed');
    expect(missingSummary(['a', 'b', 'c', 'd'])).toBe('a · b · c +1');
    // Flags as text, not as characters no font may draw.
    expect(missingSummary(['\u{1F1EF}\u{1F1F5} Tokyo 02'])).toBe('[JP] Tokyo 02');
    expect(membersSummary({ members: ['\u{1F1ED}\u{1F1F0} HK'], missing: [], error: null })).toBe('[HK] HK');
  });

  it('lists non-candidate members after the candidates, tagged missing for the current source', () => {
    expect(memberOptions(['A', 'B'], ['B', 'Gone'], true, 'missing').map((o) => o.label)).toEqual(['A', 'B', 'Gone (missing)']);
    expect(memberOptions(['A'], ['Gone'], false, 'missing').map((o) => o.label)).toEqual(['A', 'Gone']);
  });
});

describe('custom group editor', () => {
  let bridge: FakeBridge;
  const data = {
    groups: [group({}), group({ id: 'g2', name: 'Old', profile_id: 'p9', kind: 'url-test' })],
    profile_id: 'p1',
    profile_name: 'Home',
    candidates: ['HK-01', 'JP-01'],
    context: 'ctx-1',
    error: null,
    sources: [['p1', 'Home']],
    resolutions: [
      ['g1', { members: ['HK-01'], missing: ['Gone'], error: null }],
      ['g2', { members: [], missing: [], error: 'Source inactive' }],
    ],
  };

  beforeEach(() => {
    bridge = freshBridge('en')
      .answer('custom_groups_get', data)
      .answer('preview_custom_group', { members: ['HK-01'], missing: ['Gone'], error: null });
  });
  afterEach(() => {
    vi.useRealTimers();
    return unmountPage();
  });

  const mount = (onChanged = () => undefined, onClose = () => undefined) =>
    mountPage(CustomGroupsDialog, { onClose, onChanged });

  it('shows loading, then the saved groups with their resolution', async () => {
    let release!: (value: unknown) => void;
    bridge.answer('custom_groups_get', () => new Promise((resolve) => (release = resolve)));
    await mount();
    expect(host.textContent).toContain('Loading…');
    release(data);
    await settle();
    const rows = [...host.querySelectorAll('.kv-cg__row')].map((r) => r.textContent);
    expect(rows[0]).toContain('Manual selection · Home');
    expect(rows[0]).toContain('Skipped 1 missing node(s): Gone');
    expect(rows[1]).toContain('URL test · Source inactive or removed');
  });

  it('shows an empty list and a failed read as states', async () => {
    bridge.answer('custom_groups_get', { ...data, groups: [], resolutions: [] });
    await mount();
    expect(text('.kv-cg__empty')).toBe('No custom groups');
    await unmountPage();
    bridge.fail('custom_groups_get', 'not found: custom_groups_get');
    await mount();
    expect(buttonByText('Retry status')).toBeDefined();
    expect(buttonByText('Add group')!.disabled).toBe(true);
    expect(publishedNotices(bridge).find((n) => n.source === 'custom-groups-read')?.details).toBe(
      'not found: custom_groups_get',
    );
  });

  it('previews the latest draft only, and saves the edited list', async () => {
    const changed = vi.fn();
    await mount(changed);
    await act(() => (host.querySelector('[aria-label="Edit"]') as HTMLButtonElement).click());
    expect(text('.kv-dialog__head h2')).toBe('Edit custom group');
    const name = host.querySelector('.kv-cg__form input') as HTMLInputElement;
    for (const value of ['S', 'St', 'Stream']) {
      await act(() => {
        name.value = value;
        name.dispatchEvent(new Event('input'));
      });
    }
    await act(() => new Promise((resolve) => setTimeout(resolve, 300)));
    await settle();
    const previews = bridge.callsOf('preview_custom_group');
    expect(previews).toHaveLength(1);
    expect((previews[0]!.args.draft as CustomGroup).name).toBe('Stream');
    expect(previews[0]!.args.sourceContext).toBe('ctx-1');

    await act(() => buttonByText('Remove missing')!.click());
    await act(() => new Promise((resolve) => setTimeout(resolve, 300)));
    await settle();
    await act(() => buttonByText('Save')!.click());
    await settle();
    const saved = bridge.callsOf('custom_groups_set')[0]!.args;
    expect((saved.groups as CustomGroup[]).map((g) => [g.name, g.members])).toEqual([
      ['Stream', ['HK-01']],
      ['Old', ['HK-01', 'Gone']],
    ]);
    expect((saved.expected as CustomGroup[])[0]!.name).toBe('Streaming');
    expect(changed).toHaveBeenCalledTimes(1);
    expect(text('.kv-dialog__head h2')).toBe('Custom groups');
  });

  it('draws the node list with flag pictures, not the raw flag characters', async () => {
    bridge.answer('custom_groups_get', { ...data, candidates: ['\u{1F1ED}\u{1F1F0} Hong Kong 01', 'JP-01'] });
    await mount();
    await act(() => buttonByText('Add group')!.click());
    await act(() => (host.querySelector('.kv-cg__form button.kv-select[aria-label="Concrete nodes"]') as HTMLButtonElement).click());
    const options = [...document.querySelectorAll('[role=option]')];
    expect(options.map((o) => o.textContent?.trim())).toEqual(['Hong Kong 01', 'JP-01']);
    expect(options[0]!.querySelector('.kv-flag')?.getAttribute('alt')).toBe('HK');
  });

  it('keeps Save disabled for a blank name and returns to the list on Escape', async () => {
    const close = vi.fn();
    await mount(undefined, close);
    await act(() => buttonByText('Add group')!.click());
    await act(() => new Promise((resolve) => setTimeout(resolve, 300)));
    await settle();
    expect(buttonByText('Save')!.disabled).toBe(true);
    await act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(text('.kv-dialog__head h2')).toBe('Custom groups');
    expect(close).not.toHaveBeenCalled();
  });
});
