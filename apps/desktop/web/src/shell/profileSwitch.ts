// A running profile switch, whoever started it: this window (known at once, before the backend
// has answered) or the backend's "profile://switching" events (a switch from the tray, a command
// or another window). Until it ends the new profile is not yet the one the core runs: the pages
// say that a switch is in progress instead of showing the old profile's state as current, and
// report no failed reads for the time the core reloads. When it ends, watchers hear it once more
// with the outcome, so the pages read the state the core runs now.
import { useEffect, useReducer } from 'preact/hooks';

// The end of a switch: the profile it went to (or tried to) and whether the core runs it now.
export interface SwitchEnd {
  name: string;
  ok: boolean;
}

type Watcher = (ended: SwitchEnd | null) => void;

let local: string | null = null;
let announced: { id: string; name: string } | null = null;
const watchers = new Set<Watcher>();

function announce(ended: SwitchEnd | null): void {
  for (const watcher of [...watchers]) watcher(ended);
}

// The name of the profile being switched to, or null when no switch runs.
export function profileSwitchTarget(): string | null {
  return local ?? announced?.name ?? null;
}

// Runs the switch `task` to the profile called `name`, marked as in progress meanwhile.
export async function runProfileSwitch<T>(name: string, task: () => Promise<T>): Promise<T> {
  local = name;
  announce(null);
  let ok = false;
  try {
    const value = await task();
    ok = true;
    return value;
  } finally {
    local = null;
    announce(profileSwitchTarget() === null ? { name, ok } : null);
  }
}

// One "profile://switching" payload: {id, name, ended, ok}. Anything else is ignored.
export function followSwitchEvent(payload: unknown): void {
  if (!payload || typeof payload !== 'object') return;
  const { id, name, ended, ok } = payload as Record<string, unknown>;
  if (typeof id !== 'string' || typeof name !== 'string' || typeof ended !== 'boolean') return;
  if (!ended) {
    announced = { id, name };
    announce(null);
    return;
  }
  if (announced?.id !== id) return;
  announced = null;
  announce(profileSwitchTarget() === null ? { name, ok: ok === true } : null);
}

// Calls `watcher` whenever a switch starts (null) or ends (its outcome, once nothing else runs).
export function watchProfileSwitch(watcher: Watcher): () => void {
  watchers.add(watcher);
  return () => {
    watchers.delete(watcher);
  };
}

// The view re-renders whenever a switch starts or ends; the target as profileSwitchTarget.
export function useProfileSwitch(): string | null {
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  useEffect(() => watchProfileSwitch(() => refresh(undefined)), []);
  return profileSwitchTarget();
}
