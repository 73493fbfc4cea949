import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLanguageForTests, setUiLanguage, shownText } from '../src/i18n/i18n';
import {
  defaultNoticeActions,
  deliveryKey,
  notifier,
  resetNotifierForTests,
  resolveRestartingNotices,
} from '../src/notifications/notifier';
import { flush, installBridge, type FakeBridge } from './fakeBridge';

let bridge: FakeBridge;

beforeEach(() => {
  resetNotifierForTests();
  resetLanguageForTests();
  bridge = installBridge();
  bridge.answer('notification_publish', 'n-1');
});

afterEach(() => {
  vi.useRealTimers();
});

function published() {
  return bridge.callsOf('notification_publish').map((call) => call.args.notice as Record<string, unknown>);
}

describe('publish', () => {
  it('fills every field the centre expects', async () => {
    await notifier.publish({ kind: 'info', description: 'hello' });
    expect(bridge.callsOf('notification_publish')[0]!.argsJson).toBe(
      '{"notice":{"kind":"info","id":"","code":"","title":"","titleKey":"","description":"hello","details":"","source":"ui","operationId":"","dedupeKey":"","duration":null,"actions":[],"progress":null}}',
    );
  });

  it('answers the id and never throws a delivery failure', async () => {
    await expect(notifier.publish({ kind: 'info' })).resolves.toBe('n-1');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.fail('notification_publish', 'malformed notice');
    await expect(notifier.publish({ kind: 'info' })).resolves.toBeUndefined();
    expect(errors).toHaveBeenCalledWith('notification delivery failed', 'malformed notice');
  });

  it('keys deliveries by dedupe key, operation, source, id', () => {
    expect(deliveryKey({ kind: 'info', dedupeKey: 'd', operationId: 'o', source: 's', id: 'i' })).toBe('d');
    expect(deliveryKey({ kind: 'info', operationId: 'o', source: 's' })).toBe('o');
    expect(deliveryKey({ kind: 'info', source: 's', id: 'i' })).toBe('s');
    expect(deliveryKey({ kind: 'info', id: 'i' })).toBe('i');
    expect(deliveryKey({ kind: 'info' })).toBe('notification');
  });
});

describe('delivery order', () => {
  it('sends the calls of one key one after another, a failure not stopping the next', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const order: string[] = [];
    const release: (() => void)[] = [];
    const realInvoke = bridge.invoke.bind(bridge);
    bridge.invoke = (command, argsJson) => {
      order.push(`start ${command}`);
      return new Promise<string>((resolve, reject) => {
        release.push(() => {
          order.push(`end ${command}`);
          if (command === 'notification_publish') realInvoke(command, argsJson).then(resolve);
          else reject(new Error('"gone"'));
        });
      });
    };
    const first = notifier.start('core-mode', 'Switch');
    const second = notifier.resolve('core-mode');
    const third = notifier.success('done', 'core-mode');
    await flush();
    expect(order).toEqual(['start notification_publish']);
    release.shift()!();
    await flush();
    expect(order.at(-1)).toBe('start notification_resolve');
    release.shift()!();
    await flush();
    expect(order.at(-1)).toBe('start notification_publish');
    release.shift()!();
    await Promise.all([first, second, third]);
    expect(order).toEqual([
      'start notification_publish',
      'end notification_publish',
      'start notification_resolve',
      'end notification_resolve',
      'start notification_publish',
      'end notification_publish',
    ]);
  });

  it('does not hold back a different key', async () => {
    let hold: (() => void) | undefined;
    const realInvoke = bridge.invoke.bind(bridge);
    bridge.invoke = (command, argsJson) => {
      const args = JSON.parse(argsJson);
      if (args.notice?.source === 'slow') {
        return new Promise((resolve) => {
          hold = () => realInvoke(command, argsJson).then(resolve);
        });
      }
      return realInvoke(command, argsJson);
    };
    void notifier.info('slow one', 'slow');
    await notifier.info('fast one', 'fast');
    expect(published().map((notice) => notice.source)).toEqual(['fast']);
    hold!();
  });
});

describe('run', () => {
  it('publishes no progress for a task that ends within 800 ms, then one success', async () => {
    vi.useFakeTimers();
    const result = notifier.run('core-mode', 'Switch proxy mode', async () => {
      await new Promise((resolve) => setTimeout(resolve, 799));
      return 7;
    });
    await vi.advanceTimersByTimeAsync(799);
    await expect(result).resolves.toEqual({ ok: true, value: 7 });
    await flush();
    const notices = published();
    expect(notices.map((notice) => notice.kind)).toEqual(['success']);
    expect(notices[0]).toMatchObject({
      source: 'core-mode',
      dedupeKey: 'core-mode',
      title: '',
      description: 'Switch proxy mode',
      actions: [],
    });
    expect(notices[0]!.operationId).toMatch(/^core-mode:\d+:1$/);
  });

  it('publishes progress after 800 ms and the result under the same dedupe key', async () => {
    vi.useFakeTimers();
    const result = notifier.run(
      'profile-update-p1',
      'Update',
      () => new Promise((resolve) => setTimeout(() => resolve('ok'), 1500)),
      'Updated',
      { nextActions: ['profiles'] },
    );
    await vi.advanceTimersByTimeAsync(1500);
    await result;
    await flush();
    const notices = published();
    expect(notices.map((notice) => notice.kind)).toEqual(['progress', 'success']);
    expect(notices[0]).toMatchObject({ title: 'Update', dedupeKey: 'profile-update-p1' });
    expect(notices[1]).toMatchObject({ description: 'Updated', actions: ['profiles'] });
    expect(notices[0]!.operationId).toBe(notices[1]!.operationId);
  });

  it('with error-only feedback and success publishes nothing and only resolves the source', async () => {
    const result = await notifier.run('profile-activate-p1', 'Activate', async () => undefined, undefined, {
      feedback: 'error-only',
      titleKey: 'profiles.setActive',
    });
    await flush();
    expect(result).toEqual({ ok: true, value: undefined });
    expect(published()).toEqual([]);
    expect(bridge.callsOf('notification_resolve').map((call) => call.argsJson)).toEqual([
      '{"source":"profile-activate-p1"}',
    ]);
  });

  it('turns a failure into an error notice with details and the default actions', async () => {
    const result = await notifier.run(
      'profile-activate-p1',
      'Activate',
      () => Promise.reject('profile not found'),
      undefined,
      { titleKey: 'profiles.setActive' },
    );
    await flush();
    expect(result).toEqual({ ok: false });
    expect(published()).toEqual([
      expect.objectContaining({
        kind: 'error',
        title: '',
        titleKey: 'profiles.setActive',
        details: 'profile not found',
        actions: ['profiles'],
      }),
    ]);
  });

  it('reports a refusal during a core restart as information, resolved when the core runs', async () => {
    setUiLanguage('en');
    await notifier.run('proxy-select', 'Select node', () => Promise.reject(new Error('core:restarting; retry')));
    await flush();
    expect(published().map((n) => ({ ...n, description: shownText(n.description as string) }))).toEqual([
      expect.objectContaining({ kind: 'info', code: 'core.restarting', title: 'Select node', description: 'Restarting core…' }),
    ]);
    resolveRestartingNotices();
    resolveRestartingNotices();
    await flush();
    expect(bridge.callsOf('notification_resolve').map((call) => call.argsJson)).toEqual([
      '{"source":"proxy-select","code":"core.restarting"}',
    ]);
  });

  it('gives two runs of one source in the same millisecond different operation ids', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
    void notifier.run('x', 't', async () => 1);
    void notifier.run('x', 't', async () => 1);
    await flush();
    const ids = published().map((notice) => notice.operationId);
    expect(new Set(ids).size).toBe(2);
  });
});

describe('error notices', () => {
  it.each([
    ['profile-import-url', ['profiles']],
    ['snapshot-restore', ['profiles']],
    ['logs-clear', ['logs']],
    ['terminal-proxy-copy', []],
    ['logs-export', []],
    ['settings-read', ['settings']],
    ['update-check', ['settings']],
    ['core-mode', ['diagnostics']],
  ])('of source %s carry %j', (source, actions) => {
    expect(defaultNoticeActions(source)).toEqual(actions);
  });

  it('carry the error text as details', async () => {
    await notifier.error(new Error('boom'), 'settings-read', 'Read');
    expect(published()[0]).toMatchObject({ kind: 'error', title: 'Read', details: 'boom', operationId: 'settings-read', actions: ['settings'] });
  });
});
