// Entry of both windows, kept small: each window's app is a chunk of its own. The main window
// imports its app only once the boot skeleton (index.html) has had its first frame; evaluating
// the app takes the page's thread for long enough that the skeleton would otherwise not paint
// before the app itself.
import { installDiagReporter } from './shell/diagLog';
import { isNotificationWindow } from './shell/navigation';
import { afterFirstFrame } from './shell/firstFrame';
import './styles/index.css';

installDiagReporter();

const root = document.getElementById('root')!;
if (isNotificationWindow(window.location.search)) {
  void import('./notificationWindowEntry').then(({ mountNotificationWindow }) => mountNotificationWindow(root));
} else {
  afterFirstFrame(() => {
    void import('./mainWindow').then(({ mountMainWindow }) => mountMainWindow(root));
  });
}
