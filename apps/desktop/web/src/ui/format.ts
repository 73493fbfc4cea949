// Formatters shared by the pages.
import { uiLanguage } from '../i18n/i18n';

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

function measurable(value: number | null | undefined): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0;
}

export function formatBytes(bytes: number | null | undefined): string {
  if (!measurable(bytes)) return '—';
  if (bytes === 0) return '0 B';
  // Counting up avoids the rounding of a base-1024 logarithm at exact powers.
  let unit = 0;
  while (unit < BYTE_UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit++;
  return `${(bytes / 1024 ** unit).toFixed(1)} ${BYTE_UNITS[unit]}`;
}

export function formatDuration(ms: number | null | undefined): string {
  if (!measurable(ms)) return '—';
  if (ms < 1000) return `${Math.floor(ms)}ms`;
  const totalSeconds = Math.floor(ms / 1000);
  if (totalSeconds < 60) return `${totalSeconds}s`;
  const totalMinutes = Math.floor(totalSeconds / 60);
  if (totalMinutes < 60) {
    return `${totalMinutes}m${String(totalSeconds % 60).padStart(2, '0')}s`;
  }
  const totalHours = Math.floor(totalMinutes / 60);
  if (totalHours < 24) return `${totalHours}h ${totalMinutes % 60}m`;
  return `${Math.floor(totalHours / 24)}d ${totalHours % 24}h`;
}

// Colour role of a measured delay: none faint, 0 (timeout) bad, up to 200 ok, up to 500 warn.
export type DelayTone = 'faint' | 'ok' | 'warn' | 'bad';

export function delayTone(delayMs: number | null | undefined): DelayTone {
  if (typeof delayMs !== 'number' || !Number.isFinite(delayMs)) return 'faint';
  if (delayMs <= 0) return 'bad';
  if (delayMs <= 200) return 'ok';
  if (delayMs <= 500) return 'warn';
  return 'bad';
}

// Dates and times in the UI's language, as the reader of that language writes them.
function uiLocale(): string {
  return uiLanguage() === 'en' ? 'en-US' : 'zh-CN';
}

// The fields of which toLocaleString shows all six when options name none.
const DATE_TIME_FIELDS = ['weekday', 'year', 'month', 'day', 'dayPeriod', 'hour', 'minute', 'second', 'fractionalSecondDigits', 'dateStyle', 'timeStyle'];
const ALL_DATE_TIME: Intl.DateTimeFormatOptions = { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' };

// One formatter per language and options: toLocaleString makes a new one on every call, which
// costs more than a millisecond, and a page of node cards writes dozens of dates at a time.
const dateTimeFormats = new Map<string, Intl.DateTimeFormat>();

export function formatDateTime(ms: number, options?: Intl.DateTimeFormatOptions): string {
  const locale = uiLocale();
  const key = `${locale}|${JSON.stringify(options ?? {})}`;
  let format = dateTimeFormats.get(key);
  if (!format) {
    const named = options !== undefined && DATE_TIME_FIELDS.some((field) => field in options);
    format = new Intl.DateTimeFormat(locale, named ? options : { ...ALL_DATE_TIME, ...options });
    dateTimeFormats.set(key, format);
  }
  return format.format(new Date(ms));
}

export function formatDate(ms: number): string {
  return new Date(ms).toLocaleDateString(uiLocale());
}

export function formatTime(ms: number): string {
  return new Date(ms).toLocaleTimeString(uiLocale());
}
