// The main window's app: notification centre around the shell.
import { options, render } from 'preact';
import { NotificationProvider } from './notifications/NotificationProvider';
import { Shell } from './shell/Shell';

// Preact runs effects after the next frame. The app's first effects hold its first reads of the
// program's state, and under a software renderer that first frame comes late, so they run as soon
// as the app has rendered. Later effects wait for their frame again.
function runFirstEffectsAtOnce(): void {
  const hooks = options as { requestAnimationFrame?: (callback: () => void) => void };
  const usual = hooks.requestAnimationFrame;
  hooks.requestAnimationFrame = (callback) => {
    hooks.requestAnimationFrame = usual;
    setTimeout(callback);
  };
}

export function mountMainWindow(root: HTMLElement): void {
  runFirstEffectsAtOnce();
  render(
    <NotificationProvider windowKind="main">
      <Shell />
    </NotificationProvider>,
    root,
  );
}
