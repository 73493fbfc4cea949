// The notice client: every page reports its own operations to the notification centre here.
import { invoke } from '../api/client';
import { noticeRef } from '../i18n/i18n';
import type { NoticeAction, NoticeDraft } from './types';

const PROGRESS_DELAY_MS = 800;
const RESTARTING_MARK = 'core:restarting';

// Calls with the same delivery key reach the centre one after another, in the order issued.
const chains = new Map<string, Promise<void>>();
let operationCounter = 0;
const restartingSources = new Set<string>();

function deliver<T>(key: string, send: () => Promise<T>): Promise<T | undefined> {
  let result: T | undefined;
  const previous = chains.get(key) ?? Promise.resolve();
  const next: Promise<void> = previous
    .then(send)
    .then((value) => {
      result = value;
    })
    .catch((error) => console.error('notification delivery failed', error))
    .then(() => {
      if (chains.get(key) === next) chains.delete(key);
    });
  chains.set(key, next);
  return next.then(() => result);
}

export function deliveryKey(draft: NoticeDraft): string {
  return draft.dedupeKey || draft.operationId || draft.source || draft.id || 'notification';
}

export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export function defaultNoticeActions(source: string): NoticeAction[] {
  if (source.includes('copy') || source.includes('export')) return [];
  if (source.startsWith('setting') || source.startsWith('update')) return ['settings'];
  if (source.startsWith('profile') || source.startsWith('snapshot')) return ['profiles'];
  if (source.startsWith('logs')) return ['logs'];
  return ['diagnostics'];
}

function publish(draft: NoticeDraft): Promise<string | undefined> {
  const notice = {
    kind: draft.kind,
    id: draft.id ?? '',
    code: draft.code ?? '',
    title: draft.title ?? '',
    titleKey: draft.titleKey ?? '',
    description: draft.description ?? '',
    details: draft.details ?? '',
    source: draft.source ?? 'ui',
    operationId: draft.operationId ?? '',
    dedupeKey: draft.dedupeKey ?? '',
    duration: draft.duration ?? null,
    actions: draft.actions ?? [],
    progress: draft.progress ?? null,
  };
  return deliver(deliveryKey(draft), () => invoke<string>('notification_publish', { notice }));
}

function resolve(source: string, code?: string): Promise<void> {
  const args = code === undefined ? { source } : { source, code };
  return deliver(source, () => invoke('notification_resolve', args)).then(() => undefined);
}

function dismiss(id: string): Promise<void> {
  return deliver(id, () => invoke('notification_dismiss', { id })).then(() => undefined);
}

export interface RunOptions {
  feedback?: 'error-only';
  titleKey?: string;
  nextActions?: NoticeAction[];
  // The refusal's own text is the notice's line, not only its details: for a failure the user
  // mends (a file that is not UTF-8, a profile that is not valid YAML).
  showReason?: boolean;
}

export type RunResult<T> = { ok: true; value: T } | { ok: false };

async function run<T>(
  source: string,
  title: string,
  task: () => Promise<T>,
  successText?: string,
  options: RunOptions = {},
): Promise<RunResult<T>> {
  operationCounter += 1;
  const operationId = `${source}:${Date.now()}:${operationCounter}`;
  const titleKey = options.titleKey ?? '';
  const shownTitle = titleKey ? '' : title;
  const base = { source, operationId, dedupeKey: source, titleKey };
  const errorOnly = options.feedback === 'error-only';
  const timer = errorOnly
    ? undefined
    : setTimeout(() => void publish({ ...base, kind: 'progress', title: shownTitle }), PROGRESS_DELAY_MS);
  try {
    const value = await task();
    clearTimeout(timer);
    if (errorOnly) {
      void resolve(source);
    } else {
      void publish({
        ...base,
        kind: 'success',
        title: '',
        description: successText || title,
        actions: options.nextActions ?? [],
      });
    }
    return { ok: true, value };
  } catch (error) {
    clearTimeout(timer);
    const text = errorText(error);
    if (text.includes(RESTARTING_MARK)) {
      restartingSources.add(source);
      void publish({
        ...base,
        kind: 'info',
        code: 'core.restarting',
        title: shownTitle,
        description: noticeRef('core.restarting'),
      });
    } else {
      void publish({
        ...base,
        kind: 'error',
        title: shownTitle,
        ...(options.showReason ? { description: text } : {}),
        details: text,
        actions: defaultNoticeActions(source),
      });
    }
    return { ok: false };
  }
}

export const notifier = {
  publish,
  resolve,
  dismiss,
  start: (source: string, title: string, description = '') =>
    publish({ kind: 'progress', title, description, source, operationId: source }),
  success: (description: string, source: string, title = '') =>
    publish({ kind: 'success', title, description, source, operationId: source }),
  info: (description: string, source: string) =>
    publish({ kind: 'info', description, source, operationId: source }),
  error: (error: unknown, source: string, title = '') =>
    publish({
      kind: 'error',
      title,
      details: errorText(error),
      source,
      operationId: source,
      actions: defaultNoticeActions(source),
    }),
  run,
};

// Called each time the core reports "Running": the notices of refused operations are over.
export function resolveRestartingNotices(): void {
  const sources = [...restartingSources];
  restartingSources.clear();
  for (const source of sources) void resolve(source, 'core.restarting');
}

export function resetNotifierForTests(): void {
  chains.clear();
  restartingSources.clear();
  operationCounter = 0;
}
