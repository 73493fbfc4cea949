// Light or dark: the class "dark" on the root element selects the dark palette.
export type ThemeMode = 'system' | 'light' | 'dark';

const THEME_KEY = 'kv-theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function systemPrefersDark(): boolean {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

// Any value other than "dark" or "system" reads as light.
export function isDarkMode(mode: unknown, prefersDark = systemPrefersDark()): boolean {
  return mode === 'dark' || (mode === 'system' && prefersDark);
}

export function setDarkClass(mode: unknown): void {
  document.documentElement.classList.toggle('dark', isDarkMode(mode));
}

// The main window also remembers the mode for the first frame of its next load.
export function applyTheme(mode: string): void {
  setDarkClass(mode);
  try {
    localStorage.setItem(THEME_KEY, mode);
  } catch {
    // Without storage the next load follows the system colour scheme.
  }
}

export function storedTheme(): string {
  try {
    return localStorage.getItem(THEME_KEY) ?? 'system';
  } catch {
    return 'system';
  }
}

export function onSystemSchemeChange(handler: () => void): () => void {
  let query: MediaQueryList;
  try {
    query = window.matchMedia(DARK_QUERY);
  } catch {
    return () => undefined;
  }
  query.addEventListener?.('change', handler);
  return () => query.removeEventListener?.('change', handler);
}
