import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLanguageForTests, setUiLanguage } from '../src/i18n/i18n';
import { HistoryPanel } from '../src/notifications/HistoryPanel';
import { historyCounts, historyPanelPosition, historyRows } from '../src/notifications/history';
import { NotificationProvider } from '../src/notifications/NotificationProvider';
import {
  historyDescription,
  historyTitle,
  noticeTitle,
  progressLine,
  progressPercent,
  toastDescription,
} from '../src/notifications/noticeView';
import { resetNotifierForTests } from '../src/notifications/notifier';
import { applySnapshot, resetNotificationStoreForTests } from '../src/notifications/store';
import { LEAVE_MS, ToastStackModel } from '../src/notifications/toastStack';
import { flush, installBridge, type FakeBridge } from './fakeBridge';
import { notice } from './fixtures';

beforeEach(() => {
  resetLanguageForTests();
  setUiLanguage('en');
});

afterEach(() => vi.useRealTimers());

describe('toast stack model', () => {
  function model() {
    const dismissed: string[] = [];
    const stack = new ToastStackModel(
      () => undefined,
      (id) => dismissed.push(id),
    );
    const ids = () => stack.toasts().map((toast) => `${toast.notice.id}${toast.leaving ? ' leaving' : ''}`);
    return { stack, dismissed, ids };
  }

  it('shows the active notices in order, then the leaving ones for 180 ms', () => {
    vi.useFakeTimers();
    const { stack, ids } = model();
    stack.update([notice({ id: 'a' }), notice({ id: 'b' })], false);
    expect(ids()).toEqual(['a', 'b']);
    stack.update([notice({ id: 'b' }), notice({ id: 'c' })], false);
    expect(ids()).toEqual(['b', 'c', 'a leaving']);
    vi.advanceTimersByTime(LEAVE_MS - 1);
    expect(ids()).toEqual(['b', 'c', 'a leaving']);
    vi.advanceTimersByTime(1);
    expect(ids()).toEqual(['b', 'c']);
  });

  it('shows a notice that returns within 180 ms once, as active', () => {
    vi.useFakeTimers();
    const { stack, ids } = model();
    stack.update([notice({ id: 'a' })], false);
    stack.update([], false);
    vi.advanceTimersByTime(100);
    stack.update([notice({ id: 'a' })], false);
    expect(ids()).toEqual(['a']);
    vi.advanceTimersByTime(LEAVE_MS);
    expect(ids()).toEqual(['a']);
  });

  it('restarts the timer of a second departure', () => {
    vi.useFakeTimers();
    const { stack, ids } = model();
    stack.update([notice({ id: 'a' })], false);
    stack.update([], false);
    vi.advanceTimersByTime(100);
    stack.update([notice({ id: 'a' })], false);
    stack.update([], false);
    vi.advanceTimersByTime(100);
    expect(ids()).toEqual(['a leaving']);
    vi.advanceTimersByTime(80);
    expect(ids()).toEqual([]);
  });

  it('dismisses every active notice and shows nothing while the history is open', () => {
    vi.useFakeTimers();
    const { stack, ids, dismissed } = model();
    stack.update([notice({ id: 'x' })], false);
    stack.update([notice({ id: 'a' }), notice({ id: 'b' }), notice({ id: 'c' })], true);
    expect(dismissed).toEqual(['a', 'b', 'c']);
    expect(ids()).toEqual([]);
  });
});

describe('notice texts in toasts and rows', () => {
  it('title: title key, then title, then the code, then the kind', () => {
    expect(noticeTitle(notice({ id: '1', titleKey: 'profiles.setActive', title: 'x', code: 'core.mode' }))).toBe('Activate');
    expect(noticeTitle(notice({ id: '1', title: 'Own', code: 'core.mode' }))).toBe('Own');
    expect(noticeTitle(notice({ id: '1', code: 'core.mode' }))).toBe('Switch proxy mode');
    expect(noticeTitle(notice({ id: '1', kind: 'error' }))).toBe('Operation failed');
  });

  it('a title key of the notice catalogue reads in both languages, in a toast and in the history', () => {
    const recovered = notice({ id: '1', kind: 'warning', code: 'store.recovered', titleKey: 'store.recovered' });
    expect(noticeTitle(recovered)).toBe('Configuration recovery result');
    expect(historyTitle(recovered)).toBe('Configuration recovery result');
    setUiLanguage('zh');
    expect(noticeTitle(recovered)).toBe('配置恢复结果');
    expect(noticeTitle(notice({ id: '1', titleKey: 'no.such.key' }))).toBe('no.such.key');
  });

  it('a core.install toast names its download stage', () => {
    expect(toastDescription(notice({ id: '1', kind: 'progress', code: 'core.install', description: 'downloading' }))).toBe(
      'Downloading core…',
    );
  });

  it('description rules of a toast', () => {
    expect(toastDescription(notice({ id: '1', kind: 'error', code: 'sysproxy.restoreFailed' }))).toMatch(/^The system proxy may still/);
    expect(toastDescription(notice({ id: '1', kind: 'error', code: 'tun.disabled' }))).toBe(
      'The operation could not finish. Check the details before retrying.',
    );
    expect(toastDescription(notice({ id: '1', kind: 'warning', code: 'core.safeMode' }))).toMatch(/^Overrides prevented/);
    expect(toastDescription(notice({ id: '1', kind: 'warning', code: 'tun.disabled' }))).toMatch(/^Core stayed/);
    expect(toastDescription(notice({ id: '1', kind: 'info', code: 'core.mode' }))).toBe('');
  });

  it('progress line and percentage', () => {
    expect(progressLine(notice({ id: '1', kind: 'progress', code: 'update.download' }))).toBe('Connecting to download…');
    expect(progressLine(notice({ id: '1', kind: 'progress', code: 'update.verifying' }))).toBe('Download complete. Verifying signature…');
    expect(progressPercent(42.6)).toBe('43%');
    expect(progressPercent(140)).toBe('100%');
    expect(progressPercent(-3)).toBe('0%');
    expect(progressPercent(null)).toBeNull();
  });

  it('a resolved record reads recovered unless its code says so already', () => {
    expect(historyTitle(notice({ id: '1', kind: 'error', code: 'tun.disabled', resolvedAt: 5 }))).toBe(
      'TUN turned off automatically · Recovered',
    );
    expect(historyTitle(notice({ id: '1', code: 'core.recovered', resolvedAt: 5 }))).toBe('Core is running again');
    expect(historyDescription(notice({ id: '1', kind: 'error', resolvedAt: 5 }))).toBe(
      'This issue has recovered. Original details remain available.',
    );
  });

  it('in the history an error hint comes before the generic failure hint', () => {
    expect(historyDescription(notice({ id: '1', kind: 'error', code: 'tun.disabled' }))).toMatch(/^Core stayed/);
    expect(historyDescription(notice({ id: '1', kind: 'error', code: 'core.crashed' }))).toBe(
      'The operation could not finish. Check the details before retrying.',
    );
  });

  it('a failed start is titled as one and reads its own reason', () => {
    const failed = notice({
      id: '1',
      kind: 'error',
      code: 'core.startFailed',
      description: 'Core failed to start: the core ended 120 ms after it was started (exit code 1): bind',
    });
    expect(noticeTitle(failed)).toBe('Core failed to start');
    expect(toastDescription(failed)).toBe(failed.description);
    expect(historyDescription(failed)).toBe(failed.description);
  });
});

describe('history lists', () => {
  const records = [
    notice({ id: 'old-error', kind: 'error', updatedAt: 100 }),
    notice({ id: 'new-ok', kind: 'success', updatedAt: 300, readAt: 301 }),
    notice({ id: 'warning', kind: 'warning', updatedAt: 200 }),
    notice({ id: 'fixed', kind: 'error', updatedAt: 400, resolvedAt: 401 }),
    notice({ id: 'running', kind: 'progress', updatedAt: 500 }),
  ];

  it('counts pending, unread and completed records', () => {
    expect(historyCounts(records)).toEqual({ pending: 2, unread: 3, completed: 2 });
  });

  it('puts pending records first, then newer ones', () => {
    expect(historyRows(records, 'all').map((record) => record.id)).toEqual([
      'warning',
      'old-error',
      'running',
      'fixed',
      'new-ok',
    ]);
    expect(historyRows(records, 'pending').map((record) => record.id)).toEqual(['warning', 'old-error']);
  });

  it('places the panel below the bell within the window', () => {
    expect(historyPanelPosition({ bottom: 50, right: 900 }, { width: 1000, height: 800 })).toEqual({
      top: 58,
      right: 100,
      maxHeight: 590,
    });
    expect(historyPanelPosition({ bottom: 50, right: 995 }, { width: 1000, height: 150 })).toEqual({
      top: 58,
      right: 16,
      maxHeight: 120,
    });
  });
});

describe('toasts and history in the main window', () => {
  let bridge: FakeBridge;
  const host = document.createElement('div');
  document.body.appendChild(host);

  beforeEach(() => {
    resetNotificationStoreForTests();
    resetNotifierForTests();
    bridge = installBridge();
  });
  afterEach(() => act(() => render(null, host)));

  async function mount() {
    await act(async () => {
      render(
        <NotificationProvider windowKind="main">
          <HistoryPanel />
        </NotificationProvider>,
        host,
      );
    });
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }

  it('shows toasts with their roles, and dismissing one asks the centre', async () => {
    bridge.answer('notification_snapshot', {
      revision: 1,
      active: [notice({ id: 'e', kind: 'error', code: 'core.crashed' }), notice({ id: 'i', code: 'core.mode', count: 3 })],
      history: [],
      navigateTo: null,
    });
    await mount();
    const toasts = host.querySelectorAll('.kv-toast');
    expect([...toasts].map((toast) => toast.getAttribute('role'))).toEqual(['alert', 'status']);
    expect(toasts[1]!.textContent).toContain('×3');
    await act(async () => {
      (toasts[0]!.querySelector('.kv-toast__close') as HTMLButtonElement).click();
      await flush();
    });
    expect(bridge.callsOf('notification_dismiss').map((call) => call.args)).toEqual([{ id: 'e' }]);
    expect(bridge.callsOf('notification_pause').map((call) => call.args)).toEqual([
      { id: 'e', paused: false },
      { id: 'i', paused: false },
    ]);
  });

  it('opening the history with three toasts dismisses all three; they stay in the list', async () => {
    const three = [notice({ id: 'a', code: 'core.mode' }), notice({ id: 'b', code: 'tray.tun' }), notice({ id: 'c', code: 'tray.node' })];
    bridge.answer('notification_snapshot', { revision: 1, active: three, history: three, navigateTo: null });
    await mount();
    expect(host.querySelectorAll('.kv-toast')).toHaveLength(3);
    await act(async () => {
      (host.querySelector('.kv-bell') as HTMLButtonElement).click();
      await flush();
    });
    expect(bridge.callsOf('notification_dismiss').map((call) => call.args.id)).toEqual(['a', 'b', 'c']);
    expect(host.querySelectorAll('.kv-toast')).toHaveLength(0);
    expect(host.querySelectorAll('.kv-history-row')).toHaveLength(3);
  });

  it('labels the bell with the unread count and disables clearing under the pending filter', async () => {
    const history = [notice({ id: 'ok', kind: 'success' }), notice({ id: 'bad', kind: 'error' })];
    bridge.answer('notification_snapshot', { revision: 1, active: [], history, navigateTo: null });
    await mount();
    const bell = host.querySelector('.kv-bell') as HTMLButtonElement;
    expect(bell.getAttribute('aria-label')).toBe('Recent notifications · 2 unread');
    await act(async () => {
      bell.click();
      await flush();
    });
    const clear = () => [...host.querySelectorAll('.kv-history__footer button')][0] as HTMLButtonElement;
    expect(clear().textContent).toBe('Clear completed');
    expect(clear().disabled).toBe(false);
    await act(async () => {
      ([...host.querySelectorAll('.kv-chip')][1] as HTMLButtonElement).click();
      await flush();
    });
    expect(clear().disabled).toBe(true);
  });

  it('ignores an event whose revision is not newer, also after the initial read', async () => {
    bridge.answer('notification_snapshot', { revision: 4, active: [notice({ id: 'now' })], history: [], navigateTo: null });
    await mount();
    await act(async () => {
      bridge.emit('app://notifications', { revision: 4, active: [notice({ id: 'stale' })], history: [], navigateTo: null });
      bridge.emit('app://notifications', { revision: 3, active: [], history: [], navigateTo: null });
      await flush();
    });
    expect(applySnapshot({ revision: 4, active: [], history: [], navigateTo: null })).toBe(false);
    expect([...host.querySelectorAll('.kv-toast__title span:first-child')].map((node) => node.textContent)).toEqual([
      'Information',
    ]);
  });
});
