// The notification state of a window, the toast stack under its content, and the toasts.
import type { ComponentChildren } from 'preact';
import { createContext } from 'preact';
import { useContext, useEffect, useLayoutEffect, useReducer, useRef, useState } from 'preact/hooks';
import { invoke } from '../api/client';
import { noticeText, useTranslate } from '../i18n/i18n';
import { Icon } from '../ui/Icon';
import { ProgressCircle } from '../ui/controls';
import { noticeTitle, progressLine, progressPercent, shownDetails, toastDescription } from './noticeView';
import { currentSnapshot, startNotificationFeed, watchSnapshot } from './store';
import { ToastStackModel, type ShownToast } from './toastStack';
import type { Notice, NotificationSnapshot } from './types';

export type WindowKind = 'main' | 'notifications';

interface NotificationState {
  snapshot: NotificationSnapshot;
  historyOpen: boolean;
  setHistoryOpen: (open: boolean) => void;
}

const NotificationContext = createContext<NotificationState>({
  snapshot: currentSnapshot(),
  historyOpen: false,
  setHistoryOpen: () => undefined,
});

export function useNotifications(): NotificationState {
  return useContext(NotificationContext);
}

function logFailure(what: string) {
  return (error: unknown) => console.error(what, error);
}

export function NotificationProvider({
  windowKind,
  children,
}: {
  windowKind: WindowKind;
  children?: ComponentChildren;
}) {
  const [snapshot, setSnapshot] = useState(currentSnapshot());
  const [historyOpen, setHistoryOpen] = useState(false);
  useEffect(() => {
    const unwatch = watchSnapshot(setSnapshot);
    const stop = startNotificationFeed();
    setSnapshot(currentSnapshot());
    return () => {
      unwatch();
      stop();
    };
  }, []);
  return (
    <NotificationContext.Provider value={{ snapshot, historyOpen, setHistoryOpen }}>
      {children}
      <div class="kv-toast-region" aria-live="polite" aria-atomic="false">
        <ToastStack windowKind={windowKind} />
      </div>
    </NotificationContext.Provider>
  );
}

function ToastStack({ windowKind }: { windowKind: WindowKind }) {
  useTranslate();
  const { snapshot, historyOpen } = useNotifications();
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const model = useRef<ToastStackModel | null>(null);
  if (!model.current) {
    model.current = new ToastStackModel(
      () => rerender(undefined),
      (id) => void invoke('notification_dismiss', { id }).catch(logFailure('notification dismiss failed')),
    );
  }
  useEffect(() => () => model.current?.dispose(), []);
  useLayoutEffect(() => model.current?.update(snapshot.active, historyOpen), [snapshot, historyOpen]);

  const stackRef = useRef<HTMLDivElement>(null);
  const toasts = model.current.toasts();
  const present = toasts.length > 0;
  useEffect(() => {
    const stack = stackRef.current;
    if (windowKind !== 'notifications' || !stack || typeof ResizeObserver === 'undefined') return;
    const report = () => {
      invoke('notification_resize', { height: stack.scrollHeight + 32 }).catch(
        logFailure('notification resize failed'),
      );
    };
    const observer = new ResizeObserver(report);
    observer.observe(stack);
    return () => observer.disconnect();
  }, [windowKind, present]);

  if (!present) return null;
  return (
    <div ref={stackRef} class={`kv-toast-stack kv-toast-stack--${windowKind}`}>
      {toasts.map((toast) => (
        <Toast key={toast.notice.id} toast={toast} />
      ))}
    </div>
  );
}

function kindIcon(kind: Notice['kind']): string {
  if (kind === 'success') return 'check';
  if (kind === 'error') return 'close';
  return 'bolt';
}

export function CopyDetails({ details }: { details: string }) {
  const [state, setState] = useState<'idle' | 'copied' | 'failed'>('idle');
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(details);
      setState('copied');
    } catch {
      setState('failed');
    }
  };
  return (
    <div class="kv-notice-copy">
      <button type="button" class="kv-link-button" onClick={copy}>
        <Icon name="copy" size={13} />
        {state === 'copied' ? noticeText('copied') : noticeText('copy')}
      </button>
      {state === 'failed' && <span class="kv-notice-copy__failed">{noticeText('copyFailed')}</span>}
    </div>
  );
}

function usePauseReport(id: string, paused: boolean, leaving: boolean) {
  const reported = useRef<boolean | undefined>(undefined);
  const send = (value: boolean) => {
    reported.current = value;
    invoke('notification_pause', { id, paused: value }).catch(logFailure('notification pause failed'));
  };
  useEffect(() => {
    if (leaving) {
      if (reported.current === true) send(false);
      return;
    }
    if (reported.current !== paused) send(paused);
  }, [paused, leaving]);
  useEffect(
    () => () => {
      if (reported.current === true) send(false);
    },
    [],
  );
}

function Toast({ toast }: { toast: ShownToast }) {
  const { notice, leaving } = toast;
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [hover, setHover] = useState(false);
  const [focused, setFocused] = useState(false);
  usePauseReport(notice.id, hover || focused || detailsOpen, leaving);

  const title = noticeTitle(notice);
  const progress = notice.kind === 'progress';
  const description = progress ? progressLine(notice) : toastDescription(notice);
  const percent = progress ? progressPercent(notice.progress) : null;
  const role = leaving ? undefined : notice.kind === 'error' ? 'alert' : 'status';

  return (
    <div
      class={`kv-toast kv-toast--${notice.kind}${leaving ? ' is-leaving' : ''}`}
      role={role}
      aria-hidden={leaving ? 'true' : undefined}
      inert={leaving}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onFocusIn={() => setFocused(true)}
      onFocusOut={(event) => {
        const next = event.relatedTarget as Node | null;
        if (next && (event.currentTarget as HTMLElement).contains(next)) return;
        setFocused(false);
      }}
    >
      <div class="kv-toast__main">
        <span class="kv-toast__icon">
          {progress ? <ProgressCircle value={notice.progress} size={20} /> : <Icon name={kindIcon(notice.kind)} size={16} />}
        </span>
        <div class="kv-toast__body">
          <div class="kv-toast__title">
            <span>{title}</span>
            {notice.count > 1 && <span class="kv-badge">×{notice.count}</span>}
            {percent !== null && <span class="kv-toast__percent kv-mono">{percent}</span>}
          </div>
          {description && <p class={progress ? 'kv-toast__transfer' : 'kv-toast__text'}>{description}</p>}
          {(notice.details || notice.actions.length > 0) && (
            <div class="kv-toast__actions">
              {notice.details && (
                <button type="button" class="kv-link-button" aria-expanded={detailsOpen} onClick={() => setDetailsOpen(!detailsOpen)}>
                  {noticeText('details')}
                </button>
              )}
              {notice.actions.map((action) => (
                <button
                  key={action}
                  type="button"
                  class="kv-link-button kv-link-button--strong"
                  onClick={() =>
                    invoke('notification_action', { action, id: notice.id }).catch(
                      logFailure('notification action failed'),
                    )
                  }
                >
                  {noticeText(action)}
                </button>
              ))}
            </div>
          )}
          {detailsOpen && notice.details && (
            <div class="kv-notice-details">
              <pre class="kv-selectable kv-mono">{shownDetails(notice)}</pre>
              <CopyDetails details={shownDetails(notice)} />
            </div>
          )}
        </div>
        <button
          type="button"
          class="kv-toast__close"
          aria-label={noticeText('close')}
          title={noticeText('close')}
          onClick={() => invoke('notification_dismiss', { id: notice.id }).catch(logFailure('notification dismiss failed'))}
        >
          ×
        </button>
      </div>
    </div>
  );
}
