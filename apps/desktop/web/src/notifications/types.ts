// Notices and the notification centre's snapshot, as the UI reads them from the wire.

export const NOTICE_KINDS = ['success', 'info', 'warning', 'error', 'progress'] as const;
export type NoticeKind = (typeof NOTICE_KINDS)[number];

export const NOTICE_ACTIONS = [
  'settings',
  'diagnostics',
  'logs',
  'profiles',
  'nodes',
  'continueSetup',
  'retryDownload',
  'retrySystemProxy',
] as const;
export type NoticeAction = (typeof NOTICE_ACTIONS)[number];

export interface Notice {
  id: string;
  kind: NoticeKind;
  code: string;
  title: string;
  titleKey: string;
  description: string;
  details: string;
  source: string;
  operationId: string;
  dedupeKey: string;
  duration: number | null;
  actions: NoticeAction[];
  progress: number | null;
  createdAt: number;
  updatedAt: number | null;
  readAt: number | null;
  resolvedAt: number | null;
  count: number;
  dismissed: boolean;
}

export interface NotificationSnapshot {
  revision: number;
  active: Notice[];
  history: Notice[];
  navigateTo: string | null;
}

export const EMPTY_SNAPSHOT: NotificationSnapshot = {
  revision: -1,
  active: [],
  history: [],
  navigateTo: null,
};

// What a page hands to `publish`; the centre fills in the rest.
export interface NoticeDraft {
  kind: NoticeKind;
  id?: string;
  code?: string;
  title?: string;
  titleKey?: string;
  description?: string;
  details?: string;
  source?: string;
  operationId?: string;
  dedupeKey?: string;
  duration?: number | null;
  actions?: NoticeAction[];
  progress?: number | null;
}

export function isPending(notice: Pick<Notice, 'kind' | 'resolvedAt'>): boolean {
  return (notice.kind === 'error' || notice.kind === 'warning') && !notice.resolvedAt;
}

export function isCompleted(notice: Pick<Notice, 'kind' | 'resolvedAt'>): boolean {
  return !isPending(notice) && notice.kind !== 'progress';
}
