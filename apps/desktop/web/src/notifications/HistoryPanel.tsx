// The bell in the main window's toolbar and the panel of the session's notices.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../api/client';
import { noticeText, uiLanguage, useTranslate } from '../i18n/i18n';
import { Icon } from '../ui/Icon';
import { historyCounts, historyPanelPosition, historyRows, historyTime } from './history';
import { CopyDetails, useNotifications } from './NotificationProvider';
import { historyDescription, historyTitle, isUnreadRow, progressPercent, shownDetails, shownKind } from './noticeView';
import { notifier } from './notifier';
import type { Notice } from './types';

const CLEARED_KEEP_MS = 10_000;

function logFailure(what: string) {
  return (error: unknown) => console.error(what, error);
}

export function HistoryPanel() {
  useTranslate();
  const { snapshot, historyOpen, setHistoryOpen } = useNotifications();
  const bellRef = useRef<HTMLButtonElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const [filter, setFilter] = useState<'all' | 'pending'>('all');
  const [cleared, setCleared] = useState(0);
  const [busy, setBusy] = useState(false);
  const resetTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [position, setPosition] = useState({ top: 64, right: 16, maxHeight: 590 });

  const counts = historyCounts(snapshot.history);
  const rows = historyRows(snapshot.history, filter);

  const close = (refocus: boolean) => {
    setHistoryOpen(false);
    if (refocus) bellRef.current?.focus();
  };

  useLayoutEffect(() => {
    if (!historyOpen) return;
    const measure = () => {
      const bell = bellRef.current?.getBoundingClientRect();
      if (!bell) return;
      setPosition(historyPanelPosition(bell, { width: window.innerWidth, height: window.innerHeight }));
    };
    measure();
    window.addEventListener('resize', measure);
    const observer = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(measure);
    if (bellRef.current) observer?.observe(bellRef.current);
    return () => {
      window.removeEventListener('resize', measure);
      observer?.disconnect();
    };
  }, [historyOpen]);

  useEffect(() => {
    if (!historyOpen) return;
    const onPointer = (event: MouseEvent) => {
      const target = event.target as Node | null;
      if (target && (bellRef.current?.contains(target) || panelRef.current?.contains(target))) return;
      close(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close(true);
    };
    document.addEventListener('mousedown', onPointer, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPointer, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [historyOpen]);

  useEffect(() => () => clearTimeout(resetTimer.current), []);

  const clearCompleted = async () => {
    setBusy(true);
    try {
      const removed = await invoke<number>('notification_clear_completed');
      setCleared(typeof removed === 'number' ? removed : 0);
      clearTimeout(resetTimer.current);
      resetTimer.current = setTimeout(() => setCleared(0), CLEARED_KEEP_MS);
    } catch (error) {
      void notifier.error(error, 'notification-history');
    } finally {
      setBusy(false);
    }
  };

  const undoClear = async () => {
    setBusy(true);
    try {
      await invoke('notification_restore_completed');
      setCleared(0);
      clearTimeout(resetTimer.current);
    } catch (error) {
      void notifier.error(error, 'notification-history');
    } finally {
      setBusy(false);
    }
  };

  const unreadText = counts.unread > 0 ? ` · ${counts.unread} ${noticeText('unread')}` : '';
  const bellLabel = `${noticeText('history')}${unreadText}`;
  const headerLine =
    (counts.pending > 0 ? `${counts.pending} ${noticeText('pending')}` : noticeText('noPending')) + unreadText;

  return (
    <>
      <button
        ref={bellRef}
        type="button"
        class={`kv-bell${historyOpen ? ' is-open' : ''}`}
        aria-label={bellLabel}
        title={bellLabel}
        aria-expanded={historyOpen}
        onClick={() => setHistoryOpen(!historyOpen)}
      >
        <Icon name="bell" size={16} />
        {counts.unread > 0 && <span class="kv-bell__dot" aria-hidden="true" />}
      </button>
      {historyOpen && (
        <div
          ref={panelRef}
          class="kv-history"
          role="dialog"
          aria-label={noticeText('history')}
          style={{ top: `${position.top}px`, right: `${position.right}px`, maxHeight: `${position.maxHeight}px` }}
        >
          <header class="kv-history__header">
            <div>
              <h2 class="kv-history__title">{noticeText('history')}</h2>
              <div class="kv-history__summary">{headerLine}</div>
            </div>
            <button
              type="button"
              class="kv-toast__close"
              aria-label={noticeText('close')}
              title={noticeText('close')}
              onClick={() => close(true)}
            >
              ×
            </button>
          </header>
          <div class="kv-history__toolbar">
            <div class="kv-history__filters">
              <button type="button" class="kv-chip" aria-pressed={filter === 'all'} onClick={() => setFilter('all')}>
                {noticeText('all')}
              </button>
              <button type="button" class="kv-chip" aria-pressed={filter === 'pending'} onClick={() => setFilter('pending')}>
                {noticeText('pending')}
                {counts.pending > 0 && ` ${counts.pending}`}
              </button>
            </div>
            <button
              type="button"
              class="kv-link-button"
              disabled={counts.unread === 0}
              onClick={() => invoke('notification_mark_read', { id: null }).catch(logFailure('notification mark read failed'))}
            >
              {noticeText('markRead')}
            </button>
          </div>
          <div class="kv-history__list">
            {rows.length === 0 ? (
              <div class="kv-history__empty">
                <Icon name="bell" size={24} />
                <h3>{filter === 'pending' ? noticeText('noPending') : noticeText('empty')}</h3>
                <p>{noticeText('emptyHint')}</p>
              </div>
            ) : (
              rows.map((notice) => <HistoryRow key={notice.id} notice={notice} onAction={() => close(false)} />)
            )}
          </div>
          <footer class="kv-history__footer">
            {cleared > 0 ? (
              <>
                <span>{noticeText('cleared', { n: cleared })}</span>
                <button type="button" class="kv-link-button" disabled={busy} onClick={undoClear}>
                  {noticeText('undo')}
                </button>
              </>
            ) : (
              <>
                <span>{noticeText('session')}</span>
                <button
                  type="button"
                  class="kv-link-button"
                  disabled={busy || counts.completed === 0 || filter === 'pending'}
                  onClick={clearCompleted}
                >
                  {noticeText('clear')}
                </button>
              </>
            )}
          </footer>
        </div>
      )}
    </>
  );
}

function HistoryRow({ notice, onAction }: { notice: Notice; onAction: () => void }) {
  const [open, setOpen] = useState(false);
  const kind = shownKind(notice);
  const resolved = Boolean(notice.resolvedAt);
  const description = historyDescription(notice);
  const percent = kind === 'progress' ? progressPercent(notice.progress) : null;
  const actions = resolved ? [] : notice.actions;
  const markRead = () =>
    invoke('notification_mark_read', { id: notice.id }).catch(logFailure('notification mark read failed'));
  const runAction = (action: string) => {
    markRead();
    onAction();
    invoke('notification_action', { action, id: notice.id }).catch(logFailure('notification action failed'));
  };
  const hasDetails = Boolean(notice.details) || actions.length > 1;
  return (
    <article class={`kv-history-row kv-history-row--${kind}${isUnreadRow(notice) ? ' is-unread' : ''}`}>
      <span class="kv-history-row__mark" aria-hidden="true" />
      <div class="kv-history-row__body">
        <div class="kv-history-row__head">
          <span class="kv-history-row__title">{historyTitle(notice)}</span>
          {notice.count > 1 && <span class="kv-badge">×{notice.count}</span>}
          {percent !== null && <span class="kv-badge kv-mono">{percent}</span>}
          <time class="kv-history-row__time">{historyTime(notice, uiLanguage())}</time>
        </div>
        {description && <p class="kv-history-row__text">{description}</p>}
        {(actions.length > 0 || hasDetails) && (
          <div class="kv-history-row__actions">
            {actions[0] && (
              <button type="button" class="kv-link-button kv-link-button--strong" onClick={() => runAction(actions[0]!)}>
                {noticeText(actions[0])} →
              </button>
            )}
            {hasDetails && (
              <button
                type="button"
                class="kv-link-button"
                aria-expanded={open}
                onClick={() => {
                  markRead();
                  setOpen(!open);
                }}
              >
                {noticeText('details')} {open ? '−' : '+'}
              </button>
            )}
          </div>
        )}
        {open && (
          <div class="kv-notice-details kv-notice-details--history">
            {notice.details && (
              <>
                <pre class="kv-selectable kv-mono">{shownDetails(notice)}</pre>
                <CopyDetails details={shownDetails(notice)} />
              </>
            )}
            {actions.slice(1).map((action) => (
              <button key={action} type="button" class="kv-link-button" onClick={() => runAction(action)}>
                {noticeText(action)}
              </button>
            ))}
          </div>
        )}
      </div>
    </article>
  );
}
