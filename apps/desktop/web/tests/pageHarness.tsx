// Mounts a page the way the shell does, against a fake bridge.
import { render, type FunctionComponent } from 'preact';
import { act } from 'preact/test-utils';
import { resetLanguageForTests, setUiLanguage, shownText } from '../src/i18n/i18n';
import { resetNotifierForTests } from '../src/notifications/notifier';
import { resetNotificationStoreForTests } from '../src/notifications/store';
import type { PageProps } from '../src/pages/types';
import { installBridge, type FakeBridge } from './fakeBridge';

export const host = document.createElement('div');
document.body.appendChild(host);

export function freshBridge(lang: 'en' | 'zh' = 'en'): FakeBridge {
  resetLanguageForTests();
  resetNotificationStoreForTests();
  resetNotifierForTests();
  window.localStorage.clear();
  setUiLanguage(lang);
  return installBridge();
}

export function pageProps(fields: Partial<PageProps> = {}): PageProps {
  return {
    page: 'home',
    capabilities: { system_proxy: true, tun: true, app_update: true },
    revision: { current: 0 },
    listenersReady: Promise.resolve(),
    appVersion: '0.1.0',
    settingsSection: 'general',
    profilesTab: 'sources',
    pendingRequest: null,
    clearPendingRequest: () => undefined,
    ...fields,
  };
}

export async function mountPage<P>(Page: FunctionComponent<P>, props: P): Promise<void> {
  await act(() => {
    render(<Page {...(props as P & object)} />, host);
  });
  await settle();
}

export async function unmountPage(): Promise<void> {
  await act(() => render(null, host));
}

export async function settle(rounds = 3): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

export const text = (selector: string) => host.querySelector(selector)?.textContent ?? null;

export function buttonByText(label: string): HTMLButtonElement | undefined {
  return [...host.querySelectorAll('button')].find((b) => b.textContent?.includes(label)) as
    | HTMLButtonElement
    | undefined;
}

// The notices the page published, their texts as the toast shows them now.
export function publishedNotices(bridge: FakeBridge): Record<string, unknown>[] {
  return bridge.callsOf('notification_publish').map((call) => {
    const notice = { ...(call.args.notice as Record<string, unknown>) };
    for (const field of ['title', 'description', 'details']) {
      if (typeof notice[field] === 'string') notice[field] = shownText(notice[field] as string);
    }
    return notice;
  });
}

// A promise whose settling the test controls.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
