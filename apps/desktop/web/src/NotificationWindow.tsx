// The notification window: toasts only, in the language and theme of the user's settings.
import { useEffect } from 'preact/hooks';
import { api } from './api/client';
import { initUiLanguage } from './i18n/i18n';
import { NotificationProvider } from './notifications/NotificationProvider';
import { onSystemSchemeChange, setDarkClass } from './shell/theme';

function readTheme(): void {
  api.getUiSettings().then(
    (settings) => setDarkClass((settings as { theme?: unknown } | null)?.theme ?? 'system'),
    () => undefined,
  );
}

export function NotificationWindow() {
  useEffect(() => {
    initUiLanguage();
    readTheme();
    const registration = api.onTheme((payload) => setDarkClass(payload));
    registration.catch(() => undefined);
    const stopScheme = onSystemSchemeChange(readTheme);
    return () => {
      registration.then((unlisten) => unlisten()).catch(() => undefined);
      stopScheme();
    };
  }, []);
  return <NotificationProvider windowKind="notifications" />;
}
