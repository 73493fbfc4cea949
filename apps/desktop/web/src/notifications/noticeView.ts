// How a notice reads in a toast and in a history row.
import { hasUiText, noticeHint, noticeText, shownText, translate } from '../i18n/i18n';
import type { Notice, NoticeKind } from './types';

type Shown = Pick<Notice, 'kind' | 'code' | 'title' | 'titleKey' | 'description'>;

// A title key names a UI text, or for notices the backend makes (the store recovery), a notice
// code of the notice catalogue.
export function noticeTitle(notice: Shown): string {
  if (notice.titleKey) return hasUiText(notice.titleKey) ? translate(notice.titleKey) : noticeText(notice.titleKey);
  if (notice.title) return shownText(notice.title);
  return noticeText(notice.code || notice.kind);
}

function ownDescription(notice: Shown): string {
  if (notice.code === 'core.install') return noticeText(`stage.${notice.description}`);
  return shownText(notice.description);
}

// The details block's text, in the current language when a page made it from UI texts.
export function shownDetails(notice: Pick<Notice, 'details'>): string {
  return shownText(notice.details);
}

export function toastDescription(notice: Shown): string {
  if (notice.description) return ownDescription(notice);
  if (notice.code === 'sysproxy.restoreFailed' || notice.code === 'sysproxy.retakeFailed') {
    return noticeHint(notice.code);
  }
  if (notice.kind === 'error') return noticeText('failedHint');
  if (notice.code === 'core.safeMode') return noticeText('safeMode.hint');
  return noticeHint(notice.code);
}

// The transfer line of a progress toast.
export function progressLine(notice: Shown): string {
  const line = toastDescription(notice);
  if (line) return line;
  if (notice.code === 'update.download') return noticeText('update.connecting');
  if (notice.code === 'update.verifying') return noticeText('update.verifying.hint');
  return '';
}

export function progressPercent(progress: number | null | undefined): string | null {
  if (typeof progress !== 'number' || !Number.isFinite(progress)) return null;
  return `${Math.round(Math.min(100, Math.max(0, progress)))}%`;
}

export function shownKind(notice: Pick<Notice, 'kind' | 'resolvedAt'>): NoticeKind {
  return notice.resolvedAt ? 'success' : notice.kind;
}

export function historyTitle(notice: Shown & Pick<Notice, 'resolvedAt'>): string {
  const title = noticeTitle(notice);
  if (!notice.resolvedAt) return title;
  if (notice.code.includes('recovered') || notice.code.includes('resolved')) return title;
  return `${title} · ${noticeText('resolved')}`;
}

// In the history a code's own hint comes before the generic failure hint.
export function historyDescription(notice: Shown & Pick<Notice, 'resolvedAt'>): string {
  if (notice.resolvedAt) return noticeText('resolvedHint');
  if (notice.description) return ownDescription(notice);
  if (notice.code === 'core.safeMode') return noticeText('safeMode.hint');
  const hint = noticeHint(notice.code);
  if (hint) return hint;
  if (shownKind(notice) === 'error') return noticeText('failedHint');
  return '';
}

export function isUnreadRow(notice: Pick<Notice, 'kind' | 'resolvedAt' | 'readAt'>): boolean {
  return !notice.readAt && shownKind(notice) !== 'progress';
}
