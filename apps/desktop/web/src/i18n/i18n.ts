// The window's UI language and the text lookups over the two catalogues.
import { useEffect, useReducer } from 'preact/hooks';
import { api } from '../api/client';
import { noticeTexts } from './noticeTexts';
import { uiTexts } from './uiTexts';

export type UiLanguage = 'zh' | 'en';
export type TextParams = Record<string, string | number>;

// The last language the store answered, kept by the page so that the next start paints in it
// from the first frame instead of waiting for the settings answer.
const languageKey = 'kv-lang';

function rememberedLanguage(): string | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(languageKey);
  } catch {
    return null;
  }
}

let currentLanguage: string = rememberedLanguage() ?? 'zh';
if (typeof document !== 'undefined') {
  document.documentElement.lang = currentLanguage === 'en' ? 'en' : 'zh-CN';
}
const refreshCallbacks = new Set<() => void>();
let initialised = false;

// Fills "{name}" placeholders one parameter after another, each into the first occurrence only,
// so a value that itself holds a later placeholder gets filled in too.
export function fillPlaceholders(text: string, params?: TextParams): string {
  if (!params) return text;
  let result = text;
  for (const [name, value] of Object.entries(params)) {
    const placeholder = `{${name}}`;
    const at = result.indexOf(placeholder);
    if (at < 0) continue;
    result = result.slice(0, at) + String(value) + result.slice(at + placeholder.length);
  }
  return result;
}

export function uiLanguage(): string {
  return currentLanguage;
}

// Any language other than "en" reads the Chinese catalogue. A count of exactly one ("n", else
// "count") picks the key's singular form ("<key>.one") where the catalogue has one.
export function translate(key: string, params?: TextParams): string {
  const texts = currentLanguage === 'en' ? uiTexts.en : uiTexts.zh;
  const count = params?.n ?? params?.count;
  const singular = count === 1 || count === '1' ? texts[`${key}.one`] : undefined;
  const text = singular ?? texts[key] ?? uiTexts.zh[key] ?? key;
  return fillPlaceholders(text, params);
}

export function hasUiText(key: string): boolean {
  return key in uiTexts.zh;
}

export function noticeText(code: string, params?: TextParams): string {
  const entry = noticeTexts[code];
  if (!entry) return fillPlaceholders(code, params);
  return fillPlaceholders(currentLanguage === 'en' ? entry[1] : entry[0], params);
}

// A text that is looked up when it is shown, in the language of that moment, instead of the
// words of the language it was made in: what a notice keeps as its title, description or details
// when a page reports in UI texts. It travels as an ordinary text: a mark no catalogue text
// begins with, then the catalogue ("ui" or "notice"), the key and the values as JSON.
const TEXT_REF_MARK = '\u2063kv-text:';

export function textRef(key: string, params?: TextParams): string {
  return TEXT_REF_MARK + JSON.stringify(params ? ['ui', key, params] : ['ui', key]);
}

export function noticeRef(code: string, params?: TextParams): string {
  return TEXT_REF_MARK + JSON.stringify(params ? ['notice', code, params] : ['notice', code]);
}

function refParams(value: unknown): TextParams | undefined {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return undefined;
  const params: TextParams = {};
  for (const [name, item] of Object.entries(value as Record<string, unknown>)) {
    if (typeof item === 'string' || typeof item === 'number') params[name] = item;
  }
  return params;
}

// The words of `text` now: a reference in the current language, any other text as it is.
export function shownText(text: string): string {
  if (!text.startsWith(TEXT_REF_MARK)) return text;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.slice(TEXT_REF_MARK.length));
  } catch {
    return text;
  }
  if (!Array.isArray(parsed) || typeof parsed[1] !== 'string') return text;
  const params = refParams(parsed[2]);
  if (parsed[0] === 'ui') return translate(parsed[1], params);
  if (parsed[0] === 'notice') return noticeText(parsed[1], params);
  return text;
}

export function noticeHint(code: string): string {
  const hintCode = `${code}.hint`;
  return noticeTexts[hintCode] ? noticeText(hintCode) : '';
}

export function setUiLanguage(lang: string): void {
  try {
    if (typeof localStorage !== 'undefined') localStorage.setItem(languageKey, lang);
  } catch {
    // A page without storage still follows the language, only not from its first frame.
  }
  if (lang === currentLanguage) return;
  currentLanguage = lang;
  if (typeof document !== 'undefined') {
    document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
  }
  for (const refresh of [...refreshCallbacks]) refresh();
}

export function onLanguageChange(refresh: () => void): () => void {
  refreshCallbacks.add(refresh);
  return () => refreshCallbacks.delete(refresh);
}

function languageOf(value: unknown): string {
  return typeof value === 'string' && value !== '' ? value : 'zh';
}

// Called by the root of each window; acts once per window. The settings answer and a
// "ui://lang" event may arrive in either order: the last one to arrive wins.
export function initUiLanguage(): void {
  if (initialised) return;
  initialised = true;
  api.getUiSettings().then(
    (settings) => setUiLanguage(languageOf((settings as { lang?: unknown } | null)?.lang)),
    () => undefined,
  );
  api.onLang((payload) => setUiLanguage(languageOf(payload))).catch(() => undefined);
}

// A view's subscription to the language: re-renders the view on every change while mounted.
export function useTranslate(): typeof translate {
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  useEffect(() => onLanguageChange(() => refresh(undefined)), []);
  return translate;
}

// For tests: a fresh window.
export function resetLanguageForTests(): void {
  currentLanguage = 'zh';
  try {
    localStorage.removeItem(languageKey);
  } catch {
    // no storage
  }
  initialised = false;
  refreshCallbacks.clear();
}
