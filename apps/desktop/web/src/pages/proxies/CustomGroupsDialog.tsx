// The custom group editor: the saved custom groups with their resolution, and one draft at a
// time with a live preview of the members it resolves to.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, listenerCleanup } from '../../api/client';
import { textRef, useTranslate } from '../../i18n/i18n';
import { errorText, notifier } from '../../notifications/notifier';
import { Button, Select, TextInput } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { Icon } from '../../ui/Icon';
import { NodeName } from '../../ui/NodeName';
import {
  listWith,
  memberOptions,
  membersSummary,
  missingSummary,
  newGroup,
  type CustomGroup,
  type EditorData,
  type Resolution,
} from './customGroupsModel';

export function CustomGroupsDialog({ onClose, onChanged }: { onClose: () => void; onChanged: () => void }) {
  const t = useTranslate();
  const mounted = useRef(true);
  const seq = useRef(0);
  const [data, setData] = useState<EditorData | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [draft, setDraft] = useState<CustomGroup | null>(null);
  const [expected, setExpected] = useState<CustomGroup[]>([]);
  const [preview, setPreview] = useState<Resolution | null>(null);
  const [previewLoading, setPreviewLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const savingGuard = useRef(false);
  const previewToken = useRef(0);

  async function load() {
    const mine = ++seq.current;
    try {
      const value = (await api.customGroups()) as EditorData;
      if (!mounted.current || mine !== seq.current) return;
      setData(value);
      setReadFailed(false);
      void notifier.resolve('custom-groups-read');
    } catch (error) {
      if (!mounted.current || mine !== seq.current) return;
      setReadFailed(true);
      void notifier.error(error, 'custom-groups-read');
    }
  }
  const loadRef = useRef(load);
  loadRef.current = load;

  useEffect(() => {
    mounted.current = true;
    void loadRef.current();
    const registrations = [
      api.onProfileSwitched(() => void loadRef.current()),
      api.onProfileUpdated(() => void loadRef.current()),
      api.onEngineChanged(() => void loadRef.current()),
    ];
    const cleanups = registrations.map(listenerCleanup);
    return () => {
      mounted.current = false;
      seq.current += 1;
      previewToken.current += 1;
      for (const registration of registrations) {
        registration.catch((error) => void notifier.error(error, 'custom-groups-listener'));
      }
      for (const cleanup of cleanups) cleanup();
    };
  }, []);

  // Preview: cleared on every change, asked 250 ms after the last one.
  const context = data?.context ?? null;
  useEffect(() => {
    const token = ++previewToken.current;
    setPreview(null);
    if (!draft || !data) {
      setPreviewLoading(false);
      return;
    }
    setPreviewLoading(true);
    const timer = window.setTimeout(() => {
      (api.previewCustomGroup(draft, data.context) as Promise<Resolution>).then(
        (value) => {
          if (token !== previewToken.current) return;
          setPreview(value);
          setPreviewLoading(false);
          void notifier.resolve('custom-group-preview');
        },
        (error) => {
          if (token !== previewToken.current) return;
          void notifier.error(error, 'custom-group-preview');
          setPreview({ members: [], missing: [], error: errorText(error) });
          setPreviewLoading(false);
        },
      );
    }, 250);
    return () => window.clearTimeout(timer);
  }, [draft, context]);

  function openDraft(group: CustomGroup) {
    setExpected(data?.groups ?? []);
    setDraft({ ...group, members: [...group.members] });
  }

  async function save(groups: CustomGroup[]) {
    if (!data || savingGuard.current || readFailed) return;
    savingGuard.current = true;
    setSaving(true);
    const result = await notifier.run('custom-groups-save', textRef('cg.title'), () =>
      api.setCustomGroups(expected, groups, data.context),
    );
    savingGuard.current = false;
    if (!mounted.current) return;
    setSaving(false);
    if (result.ok) {
      setDraft(null);
      await load();
      onChanged();
    }
  }

  const requestClose = () => {
    if (savingGuard.current) return;
    if (draft) setDraft(null);
    else onClose();
  };

  const currentSource = data?.profile_id ?? null;
  const sourceName = (profileId: string) => data?.sources.find(([id]) => id === profileId)?.[1];
  const canAdd = !saving && !readFailed && Boolean(data?.profile_id) && !data?.error && (data?.candidates.length ?? 0) > 0;
  const saveDisabled =
    readFailed || saving || previewLoading || !preview || Boolean(preview.error) || !draft || draft.name.trim() === '';
  const change = (fields: Partial<CustomGroup>) => setDraft((d) => (d ? { ...d, ...fields } : d));

  return (
    <Dialog
      width={680}
      title={draft ? t('cg.editor') : t('cg.title')}
      closeLabel={t('studio.close')}
      onClose={requestClose}
      footer={
        draft ? (
          <>
            {expected.some((g) => g.id === draft.id) && (
              <Button tone="danger" disabled={saving} onClick={() => void save(expected.filter((g) => g.id !== draft.id))}>
                {t('pr.remove')}
              </Button>
            )}
            <Button disabled={saving} onClick={() => setDraft(null)}>
              {t('pr.cancel')}
            </Button>
            <Button variant="primary" type="submit" form="kv-form-customgroups" loading={saving} disabled={saveDisabled}>
              {t('pr.save')}
            </Button>
          </>
        ) : undefined
      }
    >
      {!draft ? (
        <div class="kv-cg">
          <div class="kv-cg__toolbar">
            <div>
              <div class="kv-cg__caption">{t('cg.source')}</div>
              <strong>{data?.profile_name ?? '—'}</strong>
            </div>
            <div class="kv-page-head__actions">
              <Button disabled={saving} onClick={() => void load()}>
                {t('proxies.refresh')}
              </Button>
              <Button variant="primary" disabled={!canAdd} onClick={() => data?.profile_id && openDraft(newGroup(data.profile_id))}>
                {t('cg.add')}
              </Button>
            </div>
          </div>
          <p class="kv-help-text">{t('cg.summary')}</p>
          <details class="kv-cg__help">
            <summary>{t('cg.help')}</summary>
            <p>{t('cg.scope')}</p>
            <p>{t('cg.route')}</p>
          </details>
          {readFailed ? (
            <Button onClick={() => void load()}>{t('home.retryState')}</Button>
          ) : data?.error ? (
            <p class="kv-callout is-warn">{data.error}</p>
          ) : !data ? (
            <p class="kv-help-text">{t('workflow.loading')}</p>
          ) : null}
          {data && data.groups.length === 0 && <p class="kv-cg__empty">{t('cg.empty')}</p>}
          {data && data.groups.length > 0 && (
            <ul class="kv-cg__list">
              {data.groups.map((group) => {
                const resolution = data.resolutions.find(([id]) => id === group.id)?.[1];
                return (
                  <li class="kv-cg__row">
                    <div class="kv-cg__row-text">
                      <strong>{group.name}</strong>
                      <span class="kv-cg__meta">
                        {t(group.kind === 'url-test' ? 'cg.auto' : 'cg.manual')} ·{' '}
                        {sourceName(group.profile_id) ?? t('cg.inactive')}
                      </span>
                      <ResolutionLine resolution={resolution} current={group.profile_id === currentSource} />
                    </div>
                    <Button size="small" iconOnly aria-label={t('pr.edit')} title={t('pr.edit')} disabled={saving} onClick={() => openDraft(group)}>
                      <Icon name="edit" size={14} />
                    </Button>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      ) : (
        <form
          id="kv-form-customgroups"
          class="kv-cg__form"
          onSubmit={(event) => {
            event.preventDefault();
            if (!saveDisabled && preview && !preview.error && !previewLoading) void save(listWith(expected, draft));
          }}
        >
          <p class="kv-help-text">
            {t('cg.source')}:{' '}
            {sourceName(draft.profile_id) ??
              (draft.profile_id === currentSource ? (data?.profile_name ?? '—') : t('cg.inactive'))}
          </p>
          <label class="kv-field-label">
            {t('cg.name')}
            <TextInput autoFocus maxLength={80} value={draft.name} onChange={(name) => change({ name })} />
          </label>
          <div class="kv-cg__pair">
            <div>
              <div class="kv-field-label">{t('cg.kind')}</div>
              <Select
                label={t('cg.kind')}
                value={draft.kind}
                onChange={(kind) => change({ kind: kind as CustomGroup['kind'] })}
                options={[
                  { value: 'select', label: t('cg.manual') },
                  { value: 'url-test', label: t('cg.auto') },
                ]}
              />
            </div>
            <div>
              <div class="kv-field-label">{t('cg.membership')}</div>
              <Select
                label={t('cg.membership')}
                value={draft.membership}
                onChange={(membership) => change({ membership: membership as CustomGroup['membership'] })}
                options={[
                  { value: 'explicit', label: t('cg.explicit') },
                  { value: 'filter', label: t('cg.filter') },
                ]}
              />
            </div>
          </div>
          {draft.membership === 'explicit' ? (
            <div>
              <div class="kv-field-label">{t('cg.nodes')}</div>
              <Select
                multiple
                label={t('cg.nodes')}
                selectionLabel={t('cg.nodes')}
                value={draft.members}
                onChange={(members) => change({ members })}
                options={memberOptions(data?.candidates ?? [], draft.members, draft.profile_id === currentSource, t('cg.missingTag')).map(
                  (option) => ({
                    ...option,
                    content: (
                      <>
                        <NodeName name={option.value} />
                        {option.label.slice(option.value.length)}
                      </>
                    ),
                  }),
                )}
              />
            </div>
          ) : (
            <label class="kv-field-label">
              {t('cg.filter')}
              <TextInput maxLength={256} value={draft.filter} onChange={(filter) => change({ filter })} />
            </label>
          )}
          {draft.kind === 'url-test' && (
            <>
              <p class="kv-help-text">{t('cg.autoNote')}</p>
              <label class="kv-field-label">
                {t('cg.url')}
                <TextInput value={draft.url} onChange={(url) => change({ url })} />
              </label>
              <div class="kv-cg__pair">
                <label class="kv-field-label">
                  {t('cg.interval')}
                  <TextInput type="number" min={30} max={86400} value={String(draft.interval)} onChange={(v) => change({ interval: Number(v) || 0 })} />
                </label>
                <label class="kv-field-label">
                  {t('cg.tolerance')}
                  <TextInput type="number" min={1} max={65535} value={String(draft.tolerance)} onChange={(v) => change({ tolerance: Number(v) || 0 })} />
                </label>
              </div>
            </>
          )}
          <section class="kv-cg__preview" aria-busy={previewLoading ? 'true' : undefined}>
            <header>
              <strong>{t('cg.preview')}</strong>
              {!previewLoading && draft.membership === 'explicit' && (preview?.missing.length ?? 0) > 0 && (
                <Button
                  size="small"
                  onClick={() => change({ members: draft.members.filter((m) => !preview!.missing.includes(m)) })}
                >
                  {t('cg.removeMissing')}
                </Button>
              )}
            </header>
            <div class="kv-cg__preview-body">
              {previewLoading ? (
                t('workflow.loading')
              ) : preview?.error ? (
                <>
                  <p class="kv-cg__warn">
                    {preview.error}
                    {preview.missing.length > 0 && ` · ${preview.missing.join(', ')}`}
                  </p>
                  {preview.members.length > 0 && (
                    <p>
                      {t('cg.activeMembers')}: {preview.members.join(' · ')}
                    </p>
                  )}
                </>
              ) : preview && preview.members.length > 0 ? (
                preview.members.join(' · ')
              ) : (
                '—'
              )}
            </div>
          </section>
        </form>
      )}
    </Dialog>
  );
}

function ResolutionLine({ resolution, current }: { resolution: Resolution | undefined; current: boolean }) {
  const t = useTranslate();
  if (resolution && resolution.missing.length > 0 && resolution.members.length > 0) {
    return (
      <>
        <span class="kv-cg__members" title={resolution.members.join(', ')}>
          {membersSummary(resolution)}
        </span>
        <span class="kv-cg__warn" title={resolution.missing.join(', ')}>
          {t('cg.missingSkipped', { n: resolution.missing.length, nodes: missingSummary(resolution.missing) })}
        </span>
      </>
    );
  }
  if (resolution?.error) {
    const missing = resolution.missing.length > 0 ? ` · ${missingSummary(resolution.missing)}` : '';
    return (
      <span
        class={current ? 'kv-cg__warn' : 'kv-cg__members'}
        title={resolution.missing.length > 0 ? resolution.missing.join(', ') : resolution.error}
      >
        {resolution.error}
        {missing}
      </span>
    );
  }
  return (
    <span class="kv-cg__members" title={resolution?.members.join(', ')}>
      {membersSummary(resolution)}
    </span>
  );
}
