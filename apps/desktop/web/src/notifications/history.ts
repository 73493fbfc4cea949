// Counting and ordering the records of the history panel.
import { isCompleted, isPending, type Notice } from './types';

export interface HistoryCounts {
  pending: number;
  unread: number;
  completed: number;
}

export function historyCounts(history: Notice[]): HistoryCounts {
  let pending = 0;
  let unread = 0;
  let completed = 0;
  for (const notice of history) {
    if (isPending(notice)) pending++;
    if (!notice.readAt && notice.kind !== 'progress') unread++;
    if (isCompleted(notice)) completed++;
  }
  return { pending, unread, completed };
}

function shownTime(notice: Notice): number {
  return notice.updatedAt || notice.createdAt || 0;
}

// Pending records first, then newer before older.
export function historyRows(history: Notice[], filter: 'all' | 'pending'): Notice[] {
  const rows = filter === 'pending' ? history.filter(isPending) : [...history];
  return rows.sort((a, b) => {
    const pendingOrder = Number(isPending(b)) - Number(isPending(a));
    return pendingOrder !== 0 ? pendingOrder : shownTime(b) - shownTime(a);
  });
}

export function historyTime(notice: Notice, language: string): string {
  const locale = language === 'en' ? 'en-GB' : 'zh-CN';
  return new Date(shownTime(notice)).toLocaleTimeString(locale, {
    hour: '2-digit',
    minute: '2-digit',
    hour12: false,
  });
}

// Where the history panel sits: below the bell, inside the window.
export function historyPanelPosition(
  bell: { bottom: number; right: number },
  window: { width: number; height: number },
): { top: number; right: number; maxHeight: number } {
  const top = bell.bottom + 8;
  const right = Math.max(16, window.width - bell.right);
  const maxHeight = Math.min(590, Math.max(120, window.height - top - 12));
  return { top, right, maxHeight };
}
