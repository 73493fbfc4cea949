// Uncaught errors, unhandled rejections and a heartbeat go to the backend's UI log.
import { bridge } from '../api/bridge';

const LINE_LIMIT = 2000;
const HEARTBEAT_MS = 2000;

export function diagLine(kind: 'error' | 'rejection' | 'heartbeat', message: string): string {
  return `[${kind}] ${message}`.slice(0, LINE_LIMIT);
}

// Straight to the bridge: a reporter must never fail, and never report its own failure.
export function sendDiagLine(line: string): void {
  try {
    const door = bridge();
    if (!door) return;
    door.invoke('diag_log', JSON.stringify({ line })).catch(() => undefined);
  } catch {
    // Ignored on purpose.
  }
}

export function rejectionMessage(reason: unknown): string {
  if (reason && typeof reason === 'object' && typeof (reason as { stack?: unknown }).stack === 'string') {
    return (reason as { stack: string }).stack;
  }
  return String(reason);
}

export function installDiagReporter(): () => void {
  const onError = (event: ErrorEvent) =>
    sendDiagLine(diagLine('error', `${event.message} @ ${event.filename}:${event.lineno}:${event.colno}`));
  const onRejection = (event: PromiseRejectionEvent) =>
    sendDiagLine(diagLine('rejection', rejectionMessage(event.reason)));
  window.addEventListener('error', onError);
  window.addEventListener('unhandledrejection', onRejection);
  const heartbeat = setInterval(() => sendDiagLine(diagLine('heartbeat', 'alive')), HEARTBEAT_MS);
  return () => {
    window.removeEventListener('error', onError);
    window.removeEventListener('unhandledrejection', onRejection);
    clearInterval(heartbeat);
  };
}
