import { render } from 'preact';
import { NotificationProvider } from './notifications/NotificationProvider';
import { NotificationWindow } from './NotificationWindow';
import { installDiagReporter } from './shell/diagLog';
import { isNotificationWindow } from './shell/navigation';
import { Shell } from './shell/Shell';
import './styles/index.css';

installDiagReporter();

const root = document.getElementById('root')!;
if (isNotificationWindow(window.location.search)) {
  document.documentElement.classList.add('notification-window');
  render(<NotificationWindow />, root);
} else {
  render(
    <NotificationProvider windowKind="main">
      <Shell />
    </NotificationProvider>,
    root,
  );
}
