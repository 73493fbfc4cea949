import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { overridePaging, type Override } from '../src/pages/profiles/overridesModel';
import { OverridesView } from '../src/pages/profiles/OverridesView';
import type { FakeBridge } from './fakeBridge';
import { buttonByText, freshBridge, host, mountPage, publishedNotices, settle, unmountPage } from './pageHarness';

const override = (id: string, fields: Partial<Override> = {}): Override => ({
  id,
  name: `Override ${id}`,
  kind: 'script',
  enabled: true,
  content: `// ${id}`,
  last_error: null,
  ...fields,
});
const props = (fields: Record<string, unknown> = {}) => ({
  profiles: [{ id: 'p1', name: 'Home', kind: 'local', override_ids: ['a'] }],
  activeId: 'p1' as string | null,
  createOpen: false,
  onCreateClose: () => undefined,
  reloadLists: () => undefined,
  ...fields,
});
const editor = () => host.querySelector<HTMLTextAreaElement>('textarea[aria-label="Edit"]')!;
const type = async (value: string) => {
  await act(() => {
    editor().value = value;
    editor().dispatchEvent(new Event('input', { bubbles: true }));
  });
};

describe('override paging', () => {
  it.each([
    [300, 5, 0, { perPage: 3, pages: 2, page: 0, pager: true }],
    [300, 4, 0, { perPage: 4, pages: 1, page: 0, pager: false }],
    [300, 0, 3, { perPage: 1, pages: 1, page: 0, pager: false }],
    [300, 5, 9, { perPage: 3, pages: 2, page: 1, pager: true }],
  ])('column %i with %i overrides on page %i', (height, count, page, expected) =>
    expect(overridePaging(height, count, page)).toEqual(expected),
  );
});

describe('overrides editor', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = freshBridge('en').answer('list_overrides', [override('a'), override('b', { kind: 'merge', last_error: 'bad key' })]);
  });
  afterEach(unmountPage);

  it('saves in order and keeps the edited text when applying fails', async () => {
    bridge.fail('apply_overrides', 'core refused');
    await mountPage(OverridesView, props());
    await type('// edited');
    await act(() => buttonByText('Save')!.click());
    await settle();
    const order = bridge.calls.map((c) => c.command).filter((c) => /override/.test(c) && c !== 'list_overrides');
    expect(order).toEqual(['update_override', 'validate_overrides', 'apply_overrides']);
    expect(bridge.callsOf('update_override')[0]!.args).toEqual({ id: 'a', content: '// edited', name: null });
    expect(editor().value).toBe('// edited');
    expect(publishedNotices(bridge).find((n) => n.source === 'override-save-a')?.details).toBe('core refused');
  });

  it('stops the save sequence at the first failure', async () => {
    bridge.fail('update_override', 'store locked');
    await mountPage(OverridesView, props());
    await act(() => buttonByText('Save')!.click());
    await settle();
    expect(bridge.callsOf('validate_overrides')).toHaveLength(0);
  });

  it('disables binding without an active profile and drops unsaved text on another selection', async () => {
    await mountPage(OverridesView, props({ activeId: null }));
    const bind = host.querySelector<HTMLButtonElement>('[role="switch"][aria-label="Bind to active profile"]')!;
    expect(bind.disabled).toBe(true);
    expect(bind.getAttribute('aria-checked')).toBe('false');
    await type('// draft');
    await act(() => host.querySelectorAll<HTMLButtonElement>('.kv-ov__item')[1]!.click());
    expect(editor().value).toBe('// b');
    expect(host.textContent).toContain('YAML');
    expect(host.querySelector('.kv-ov__error')!.textContent).toBe('bad key');
    await act(() => host.querySelectorAll<HTMLButtonElement>('.kv-ov__item')[0]!.click());
    expect(editor().value).toBe('// a');
  });

  it('shows the first remaining override after deleting the shown one, and the empty line after the last', async () => {
    await mountPage(OverridesView, props());
    bridge.answer('list_overrides', [override('b')]);
    await act(() => buttonByText('Delete')!.click());
    await settle();
    expect(bridge.callsOf('remove_override')[0]!.args.id).toBe('a');
    expect(editor().value).toBe('// b');
    bridge.answer('list_overrides', []);
    await act(() => buttonByText('Delete')!.click());
    await settle();
    expect(host.textContent).toContain('No overrides — create one and bind it to a profile');
  });

  it('creates nothing for a blank name and creates a merge patch by name', async () => {
    let closed = 0;
    bridge.answer('create_override', { id: 'c' });
    await mountPage(OverridesView, props({ createOpen: true, onCreateClose: () => (closed += 1) }));
    const name = host.querySelector<HTMLInputElement>('#kv-override-name')!;
    await act(() => {
      name.value = '   ';
      name.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(buttonByText('Create')!.disabled).toBe(true);
    await act(() => {
      name.value = ' Ads ';
      name.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(() => buttonByText('Merge patch')!.click());
    await act(() => buttonByText('Create')!.click());
    await settle();
    expect(bridge.callsOf('create_override')[0]!.args).toEqual({ name: 'Ads', kind: 'merge' });
    expect(closed).toBe(1);
  });

  it('shows the retry state after a failed first load', async () => {
    bridge.fail('list_overrides', 'no store');
    await mountPage(OverridesView, props());
    expect(host.textContent).toContain('Failed to load overrides, please retry');
    bridge.answer('list_overrides', [override('a')]);
    await act(() => buttonByText('Retry')!.click());
    await settle();
    expect(editor().value).toBe('// a');
  });

  it('answers each keystroke in a 100 kB script within 50 ms', async () => {
    const big = 'const x = 1;\n'.repeat(8000);
    bridge.answer('list_overrides', [override('a', { content: big })]);
    await mountPage(OverridesView, props());
    const started = performance.now();
    for (let i = 0; i < 20; i++) await type(`${big}// ${i}`);
    const perKey = (performance.now() - started) / 20;
    expect(editor().value.length).toBeGreaterThan(100_000);
    expect(perKey).toBeLessThan(50);
  });
});
