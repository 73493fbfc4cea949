import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applySnapshot,
  currentSnapshot,
  followNoticeNavigation,
  noticeForOperation,
  resetNotificationStoreForTests,
  startNotificationFeed,
} from '../src/notifications/store';
import type { NotificationSnapshot } from '../src/notifications/types';
import { notice } from './fixtures';
import { flush, installBridge, type FakeBridge } from './fakeBridge';

function snapshot(revision: number, fields: Partial<NotificationSnapshot> = {}): NotificationSnapshot {
  return { revision, active: [], history: [], navigateTo: null, ...fields };
}

let bridge: FakeBridge;
beforeEach(() => {
  resetNotificationStoreForTests();
  bridge = installBridge();
});

describe('snapshot ordering', () => {
  it('starts at revision -1 and only moves forward', () => {
    expect(currentSnapshot().revision).toBe(-1);
    expect(applySnapshot(snapshot(3))).toBe(true);
    expect(applySnapshot(snapshot(3))).toBe(false);
    expect(applySnapshot(snapshot(2))).toBe(false);
    expect(applySnapshot(snapshot(4))).toBe(true);
    expect(currentSnapshot().revision).toBe(4);
  });

  it('accepts a snapshot sent as JSON text and refuses garbage', () => {
    expect(applySnapshot(JSON.stringify(snapshot(0)))).toBe(true);
    expect(applySnapshot('not json')).toBe(false);
    expect(applySnapshot({ active: [] })).toBe(false);
  });

  it('subscribes before reading, and ignores an older initial read that arrives after an event', async () => {
    let answer: ((value: string) => void) | undefined;
    const realInvoke = bridge.invoke.bind(bridge);
    bridge.invoke = (command, argsJson) =>
      command === 'notification_snapshot'
        ? new Promise((resolve) => {
            answer = resolve;
          })
        : realInvoke(command, argsJson);
    const stop = startNotificationFeed();
    await flush();
    expect(answer).toBeDefined();
    bridge.emit('app://notifications', snapshot(5, { active: [notice({ id: 'new' })] }));
    answer!(JSON.stringify(snapshot(4, { active: [notice({ id: 'old' })] })));
    await flush();
    expect(currentSnapshot().revision).toBe(5);
    expect(currentSnapshot().active.map((item) => item.id)).toEqual(['new']);
    stop();
    await flush();
    bridge.emit('app://notifications', snapshot(9));
    expect(currentSnapshot().revision).toBe(5);
  });

  it('writes a failed initial read to the console', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.fail('notification_snapshot', 'no centre');
    startNotificationFeed();
    await flush();
    expect(errors).toHaveBeenCalledWith('notification initialization failed', 'no centre');
  });
});

describe('operations and navigation', () => {
  it('finds the first history record of an operation', () => {
    applySnapshot(
      snapshot(1, {
        history: [
          notice({ id: 'a', operationId: 'core-download', kind: 'progress', description: 'verifying' }),
          notice({ id: 'b', operationId: 'core-download' }),
        ],
      }),
    );
    expect(noticeForOperation('core-download')?.id).toBe('a');
    expect(noticeForOperation('core-restart')).toBeUndefined();
  });

  it('follows each new pending navigation once and acknowledges it', async () => {
    const targets: string[] = [];
    const stop = followNoticeNavigation((target) => targets.push(target));
    applySnapshot(snapshot(1, { navigateTo: '{"page":"settings","settingSection":"network"}' }));
    applySnapshot(snapshot(2, { navigateTo: '{"page":"settings","settingSection":"network"}' }));
    applySnapshot(snapshot(3, { navigateTo: null }));
    applySnapshot(snapshot(4, { navigateTo: 'logs' }));
    await flush();
    expect(targets).toEqual(['{"page":"settings","settingSection":"network"}', 'logs']);
    expect(bridge.callsOf('notification_ack_navigation')).toHaveLength(2);
    stop();
  });
});
