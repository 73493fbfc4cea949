import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SitesPanel } from '../src/pages/proxies/SitesPanel';
import type { FakeBridge } from './fakeBridge';
import { buttonByText, freshBridge, host, mountPage, publishedNotices, settle, unmountPage } from './pageHarness';

const ok = (id: string) => ({ id, status: 'ok', http_status: 200, latency_ms: 120, error: null });
const cards = () => [...host.querySelectorAll('.kv-site-card')] as HTMLButtonElement[];
const statuses = () => cards().map((c) => c.querySelector('.kv-site-card__text')!.textContent!.trim());

describe('site tests', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = freshBridge('en')
      .answer('core_status', { state: 'Running' })
      .answer('current_outbound', { node: 'HK-01', chain: ['Proxy', 'HK-01'] })
      .answer('test_site', (args: Record<string, unknown>) =>
        args.id === 'x'
          ? { id: 'x', status: 'restricted', http_status: 403, latency_ms: 300, error: null }
          : args.id === 'google'
            ? Promise.reject('proxy refused')
            : ok(String(args.id)),
      );
  });
  afterEach(unmountPage);

  it('disables every test while the core is stopped', async () => {
    bridge.answer('core_status', { state: 'Stopped' });
    await mountPage(SitesPanel, { contextKey: 'Proxy:HK-01' });
    expect(cards().every((c) => c.disabled)).toBe(true);
    expect(buttonByText('Test all sites')!.disabled).toBe(true);
    expect(host.textContent).toContain('The core is stopped. Enable the system proxy or start the core first.');
    expect(statuses()).toEqual(['Not tested', 'Not tested', 'Not tested', 'Not tested']);
  });

  it('tests all sites and reports the failed calls in one notice', async () => {
    await mountPage(SitesPanel, { contextKey: 'Proxy:HK-01' });
    await act(() => buttonByText('Test all sites')!.click());
    await settle(5);
    expect(statuses()).toEqual(['Available', 'HTTP 403', 'Network error', 'Available']);
    expect(cards()[1]!.title).toBe('The site responded but restricted the request; the proxy path was reachable.');
    expect(host.textContent).toContain('Test outbound: Proxy → HK-01');
    const notice = publishedNotices(bridge).find((n) => n.source === 'site-connectivity-test');
    expect(notice?.title).toBe('Site tests completed');
    expect(notice?.details).toBe('proxy refused');
  });

  it('keeps other results when one site is tested again, and marks a changed path', async () => {
    await mountPage(SitesPanel, { contextKey: 'Proxy:HK-01' });
    await act(() => buttonByText('Test all sites')!.click());
    await settle(5);
    await act(() => cards()[3]!.click());
    await settle(5);
    expect(bridge.callsOf('test_site').map((c) => c.args.id)).toEqual(['youtube', 'x', 'google', 'github', 'github']);
    expect(statuses()[1]).toBe('HTTP 403');
    expect(host.textContent).not.toContain('Path changed');
    await mountPage(SitesPanel, { contextKey: 'Proxy:JP-01' });
    expect(host.textContent).toContain('Path changed. These are previous results; test again.');
  });
});
