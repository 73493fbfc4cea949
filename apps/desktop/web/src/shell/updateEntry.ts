// What the toolbar's update entry shows for an updater state.

export interface UpdaterState {
  version: string;
  notes?: string | null;
  downloaded: boolean;
  progress: [number, number] | null;
}

export interface UpdateEntryView {
  titleKey: 'home.updateReady' | 'home.updateDownloading' | 'home.updateAvailable';
  actionKey: 'home.updateInstall' | 'home.updateViewProgress' | 'home.updateGoBtn';
  icon: 'progress' | 'check' | 'download';
  versionText: string;
  percent: number | null;
}

export function asUpdaterState(value: unknown): UpdaterState | null {
  if (!value || typeof value !== 'object') return null;
  const fields = value as Record<string, unknown>;
  const progress = Array.isArray(fields.progress) && fields.progress.length === 2 ? fields.progress : null;
  return {
    version: typeof fields.version === 'string' ? fields.version : String(fields.version ?? ''),
    notes: typeof fields.notes === 'string' ? fields.notes : null,
    downloaded: fields.downloaded === true,
    progress: progress ? [Number(progress[0]), Number(progress[1])] : null,
  };
}

export function updateEntryView(state: UpdaterState): UpdateEntryView {
  const progress = state.downloaded ? null : state.progress;
  let percent: number | null = null;
  if (progress && progress[1] > 0) {
    percent = Math.min(100, Math.max(0, Math.floor((progress[0] / progress[1]) * 100)));
  }
  const versionText = `v${state.version.replace(/^[vV]/, '')}`;
  if (state.downloaded) {
    return { titleKey: 'home.updateReady', actionKey: 'home.updateInstall', icon: 'check', versionText, percent };
  }
  if (progress) {
    return { titleKey: 'home.updateDownloading', actionKey: 'home.updateViewProgress', icon: 'progress', versionText, percent };
  }
  return { titleKey: 'home.updateAvailable', actionKey: 'home.updateGoBtn', icon: 'download', versionText, percent };
}
