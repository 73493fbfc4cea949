// This window's copy of the notification centre's state. Snapshots only move forward by revision.
import { invoke, listen } from '../api/client';
import { EMPTY_SNAPSHOT, type Notice, type NotificationSnapshot } from './types';

let snapshot: NotificationSnapshot = EMPTY_SNAPSHOT;
const watchers = new Set<(snapshot: NotificationSnapshot) => void>();

export function currentSnapshot(): NotificationSnapshot {
  return snapshot;
}

function asSnapshot(value: unknown): NotificationSnapshot | null {
  const parsed = typeof value === 'string' ? safeParse(value) : value;
  if (!parsed || typeof parsed !== 'object') return null;
  const candidate = parsed as Partial<NotificationSnapshot>;
  if (typeof candidate.revision !== 'number') return null;
  return {
    revision: candidate.revision,
    active: Array.isArray(candidate.active) ? candidate.active : [],
    history: Array.isArray(candidate.history) ? candidate.history : [],
    navigateTo: typeof candidate.navigateTo === 'string' ? candidate.navigateTo : null,
  };
}

function safeParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// Applies a snapshot only when its revision is newer than the one held; returns whether it did.
export function applySnapshot(value: unknown): boolean {
  const next = asSnapshot(value);
  if (!next || next.revision <= snapshot.revision) return false;
  snapshot = next;
  for (const watcher of [...watchers]) watcher(snapshot);
  return true;
}

export function watchSnapshot(watcher: (snapshot: NotificationSnapshot) => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

// Subscribe first, then read, so that no change between the two is lost.
export function startNotificationFeed(): () => void {
  let stopped = false;
  const registration = listen('app://notifications', (record) => applySnapshot(record.payload));
  registration
    .then(() => (stopped ? undefined : invoke('notification_snapshot')))
    .then((initial) => {
      if (initial !== undefined) applySnapshot(initial);
    })
    .catch((error) => console.error('notification initialization failed', error));
  return () => {
    stopped = true;
    registration.then((unlisten) => unlisten()).catch(() => undefined);
  };
}

export function noticeForOperation(operationId: string): Notice | undefined {
  return snapshot.history.find((notice) => notice.operationId === operationId);
}

// The main window follows a navigation request that a notice action stored in the centre.
export function followNoticeNavigation(navigate: (target: string) => void): () => void {
  let last: string | null = snapshot.navigateTo;
  const follow = (current: NotificationSnapshot) => {
    const target = current.navigateTo;
    if (target === last) return;
    last = target;
    if (target === null) return;
    navigate(target);
    invoke('notification_ack_navigation').catch((error) =>
      console.error('notification navigation acknowledgement failed', error),
    );
  };
  if (last !== null) {
    const pending = last;
    last = null;
    follow({ ...snapshot, navigateTo: pending });
  }
  return watchSnapshot(follow);
}

export function resetNotificationStoreForTests(): void {
  snapshot = EMPTY_SNAPSHOT;
  watchers.clear();
}
