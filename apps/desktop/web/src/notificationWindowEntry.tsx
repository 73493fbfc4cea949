// The notification window's app: toasts only.
import { render } from 'preact';
import { NotificationWindow } from './NotificationWindow';

export function mountNotificationWindow(root: HTMLElement): void {
  document.documentElement.classList.add('notification-window');
  render(<NotificationWindow />, root);
}
