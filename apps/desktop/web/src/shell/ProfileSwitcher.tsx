// The toolbar's profile switcher.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api/client';
import { textRef, useTranslate } from '../i18n/i18n';
import { notifier } from '../notifications/notifier';
import { Icon } from '../ui/Icon';
import { Popover, nextEnabled } from '../ui/controls';
import { requestNavigation } from './navigation';
import { runProfileSwitch, useProfileSwitch } from './profileSwitch';

interface ProfileSummary {
  id: string;
  name: string;
  kind: string;
}

const READ_SOURCE = 'profile-switch-read';

function asProfiles(value: unknown): ProfileSummary[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item): item is Record<string, unknown> => Boolean(item) && typeof item === 'object')
    .map((item) => ({ id: String(item.id ?? ''), name: String(item.name ?? ''), kind: String(item.kind ?? '') }));
}

export function ProfileSwitcher({ activeName }: { activeName: string }) {
  const t = useTranslate();
  const [profiles, setProfiles] = useState<ProfileSummary[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [failed, setFailed] = useState(false);
  const [activating, setActivating] = useState<string | null>(null);
  const switchingTo = useProfileSwitch();
  const loadSequence = useRef(0);
  const optionRefs = useRef<(HTMLButtonElement | null)[]>([]);

  const load = async () => {
    const sequence = ++loadSequence.current;
    setLoading(true);
    try {
      const [list, active] = await Promise.all([api.listProfiles(), api.activeProfileId()]);
      if (sequence !== loadSequence.current) return;
      setProfiles(asProfiles(list));
      setActiveId(typeof active === 'string' ? active : null);
      setFailed(false);
      void notifier.resolve(READ_SOURCE);
    } catch (error) {
      if (sequence !== loadSequence.current) return;
      setFailed(true);
      void notifier.error(error, READ_SOURCE);
    } finally {
      if (sequence === loadSequence.current) {
        setLoading(false);
        setLoadedOnce(true);
      }
    }
  };

  useEffect(() => {
    void load();
  }, [activeName]);

  const activate = async (profile: ProfileSummary, close: () => void) => {
    if (profile.id === activeId || activating !== null || loading || switchingTo !== null) return;
    setActivating(profile.id);
    const result = await notifier.run(
      `profile-activate-${profile.id}`,
      textRef('profiles.setActive'),
      () => runProfileSwitch(profile.name, () => api.setActiveProfile(profile.id)),
      undefined,
      { feedback: 'error-only' },
    );
    setActivating(null);
    if (result.ok) {
      setActiveId(profile.id);
      window.dispatchEvent(new Event('kv:profile-switched'));
      close();
    }
    void load();
  };

  // A switch started elsewhere (the tray) runs to its end before another starts here.
  const busy = activating !== null || loading || switchingTo !== null;
  const onListKey = (event: KeyboardEvent) => {
    const enabled = profiles.map(() => ({ disabled: busy }));
    const at = optionRefs.current.findIndex((element) => element === document.activeElement);
    let target = -1;
    if (event.key === 'ArrowDown') target = nextEnabled(enabled, at, 1);
    else if (event.key === 'ArrowUp') target = nextEnabled(enabled, at < 0 ? 0 : at, -1);
    else if (event.key === 'Home') target = nextEnabled(enabled, -1, 1);
    else if (event.key === 'End') target = nextEnabled(enabled, profiles.length, -1);
    else return;
    event.preventDefault();
    if (target >= 0) optionRefs.current[target]?.focus();
  };

  const activeProfile = profiles.find((profile) => profile.id === activeId);
  const triggerName =
    switchingTo !== null
      ? t('home.switchingProfile', { name: switchingTo })
      : activeProfile?.name || activeName || t('studio.sources');

  return (
    <Popover
      label={t('layout.quickProfiles')}
      panelClass="kv-profile-switcher"
      onOpen={() => void load()}
      trigger={(props) => (
        <button {...props} type="button" class="kv-button kv-button--secondary kv-button--toolbar kv-profile-trigger">
          <span class="kv-profile-trigger__name">{triggerName}</span>
          <Icon name="chevron" size={12} />
        </button>
      )}
    >
      {(close) => (
        <div class="kv-profile-panel">
          <div class="kv-profile-panel__header">
            <span>{t('layout.quickProfiles')}</span>
            <span class="kv-badge kv-badge--grey">{profiles.length}</span>
          </div>
          <div class="kv-profile-panel__list" role="group" aria-label={t('layout.quickProfiles')} onKeyDown={onListKey}>
            {failed ? (
              <button type="button" class="kv-button kv-button--secondary kv-button--small" onClick={() => void load()}>
                {t('home.retryState')}
              </button>
            ) : !loadedOnce && profiles.length === 0 ? (
              <div class="kv-profile-panel__note">{t('workflow.loading')}</div>
            ) : profiles.length === 0 ? (
              <div class="kv-profile-panel__note">{t('profiles.empty')}</div>
            ) : (
              profiles.map((profile, index) => {
                const active = profile.id === activeId;
                return (
                  <button
                    key={profile.id}
                    ref={(element) => {
                      optionRefs.current[index] = element;
                    }}
                    type="button"
                    class={`kv-profile-option${active ? ' is-active' : ''}`}
                    aria-pressed={active}
                    disabled={busy}
                    onClick={() => void activate(profile, close)}
                  >
                    <Icon name="document" size={15} />
                    <span class="kv-profile-option__name">{profile.name}</span>
                    <span class="kv-profile-option__kind">
                      {profile.kind === 'remote' ? t('profiles.remote') : t('profiles.local')}
                    </span>
                    <span class="kv-profile-option__mark">
                      {activating === profile.id ? '…' : active ? <Icon name="check" size={14} /> : null}
                    </span>
                  </button>
                );
              })
            )}
          </div>
          <div class="kv-profile-panel__footer">
            <button
              type="button"
              class="kv-link-button"
              onClick={() => {
                close();
                requestNavigation({ page: 'profiles' });
              }}
            >
              {t('layout.manageProfiles')}
            </button>
          </div>
        </div>
      )}
    </Popover>
  );
}
