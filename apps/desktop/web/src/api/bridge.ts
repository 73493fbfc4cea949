// The page's only door to the backend: one global object that the native window installs before
// any page script runs (a user script at document start, in both windows).
//
//   window.__korvalen = {
//     invoke(command: string, argsJson: string): Promise<string>
//       Runs the UI command `command` (snake_case) with the JSON text of one argument object
//       (camelCase keys; "{}" when the command takes none). Answers every call exactly once:
//       resolves with the JSON text of the command's result ("null" when it has none), or rejects
//       with the JSON text of the command's error value, as an Error whose message is that text
//       or as the bare text. The error value is a JSON string for an ordinary failure text and a
//       JSON object where a command fails with one (core_start: {"kind","message","port"}).
//       JSON text travels both ways because the native bridge does not keep object key order.
//
//     subscribe(sink: (event: string, payloadJson: string) => void): void
//       Installs the page's one event sink. The native side calls it for every backend event
//       meant for this window, with the event name ("core://status") and the JSON text of its
//       payload ("null" when it has none). The page registers and forgets its own listeners on top
//       of this sink; nothing about them needs to reach the native side.
//
//     appVersion(): Promise<string>
//       The application's version text ("0.15.8"); no UI command behind it.
//   }
//
// A page running without the object (a plain browser, a unit test without a fake) sees every
// call rejected with BRIDGE_MISSING and never receives events.

export interface KorvalenBridge {
  invoke(command: string, argsJson: string): Promise<string>;
  subscribe(sink: (event: string, payloadJson: string) => void): void;
  appVersion(): Promise<string>;
}

declare global {
  interface Window {
    __korvalen?: KorvalenBridge;
  }
}

export const BRIDGE_MISSING = 'Korvalen bridge is not available';

export function bridge(): KorvalenBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__korvalen;
}
