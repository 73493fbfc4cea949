// The toolbar's update entry: shown while the updater has something to offer.
import { useTranslate } from '../i18n/i18n';
import { Icon } from '../ui/Icon';
import { ProgressCircle } from '../ui/controls';
import type { UpdaterState } from './updateEntry';
import { updateEntryView } from './updateEntry';

export function UpdateEntry({ state, onOpen }: { state: UpdaterState | null; onOpen: () => void }) {
  const t = useTranslate();
  if (!state) return null;
  const view = updateEntryView(state);
  const title = t(view.titleKey);
  const percent = view.percent === null ? null : `${view.percent}%`;
  const accessibleName = [title, view.versionText, percent, t(view.actionKey)].filter(Boolean).join(' · ');
  return (
    <button
      type="button"
      class={`kv-update-entry kv-update-entry--${view.icon}`}
      aria-label={accessibleName}
      title={accessibleName}
      onClick={onOpen}
    >
      {view.icon === 'progress' ? (
        <ProgressCircle value={view.percent} size={16} />
      ) : (
        <Icon name={view.icon} size={15} />
      )}
      <span class="kv-update-entry__title">{title}</span>
      <span class="kv-update-entry__meta kv-mono">{percent ?? view.versionText}</span>
    </button>
  );
}
