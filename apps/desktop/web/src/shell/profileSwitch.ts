// A profile switch this window asked for. Until the backend answers, the new profile is not yet
// the one the core runs: the pages say that a switch is in progress instead of showing the old
// profile's state as current, and report no failed reads for the time the core reloads.
import { useEffect, useReducer } from 'preact/hooks';

let switchingTo: string | null = null;
const watchers = new Set<() => void>();

function announce(): void {
  for (const watcher of [...watchers]) watcher();
}

// The name of the profile being switched to, or null when no switch runs.
export function profileSwitchTarget(): string | null {
  return switchingTo;
}

// Runs the switch `task` to the profile called `name`, marked as in progress meanwhile.
export async function runProfileSwitch<T>(name: string, task: () => Promise<T>): Promise<T> {
  switchingTo = name;
  announce();
  try {
    return await task();
  } finally {
    switchingTo = null;
    announce();
  }
}

// The view re-renders whenever a switch starts or ends; the target as profileSwitchTarget.
export function useProfileSwitch(): string | null {
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const watcher = () => refresh(undefined);
    watchers.add(watcher);
    return () => {
      watchers.delete(watcher);
    };
  }, []);
  return switchingTo;
}
