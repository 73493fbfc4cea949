// The main window's app: notification centre around the shell.
import { render } from 'preact';
import { NotificationProvider } from './notifications/NotificationProvider';
import { Shell } from './shell/Shell';

export function mountMainWindow(root: HTMLElement): void {
  render(
    <NotificationProvider windowKind="main">
      <Shell />
    </NotificationProvider>,
    root,
  );
}
