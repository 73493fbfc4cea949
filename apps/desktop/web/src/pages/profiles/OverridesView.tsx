// The override chain: create, edit, rename, enable, delete and bind overrides to the active
// profile. The editor is a plain text area, which stays responsive with scripts of 100 kB.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../api/client';
import { textRef, useTranslate } from '../../i18n/i18n';
import { errorText, notifier } from '../../notifications/notifier';
import { Button, SegmentedControl, Switch } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { Icon } from '../../ui/Icon';
import { asOverrides, overridePaging, type Override } from './overridesModel';
import type { Profile } from './sourcesModel';

export function OverridesView({
  profiles,
  activeId,
  createOpen,
  onCreateClose,
  reloadLists,
}: {
  profiles: Profile[];
  activeId: string | null;
  createOpen: boolean;
  onCreateClose: () => void;
  reloadLists: () => void;
}) {
  const t = useTranslate();
  const [overrides, setOverrides] = useState<Override[]>([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [unsaved, setUnsaved] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const busyRef = useRef<string | null>(null);
  const [createName, setCreateName] = useState('');
  const [createKind, setCreateKind] = useState<'script' | 'merge'>('script');
  const [creating, setCreating] = useState(false);
  const creatingRef = useRef(false);
  const generation = useRef(0);
  const mounted = useRef(true);
  const column = useRef<HTMLElement>(null);
  const [columnHeight, setColumnHeight] = useState(600);
  const [pageIndex, setPageIndex] = useState(0);
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (createOpen) requestAnimationFrame(() => nameField.current?.focus());
  }, [createOpen]);

  async function load(): Promise<boolean> {
    const mine = ++generation.current;
    try {
      const list = asOverrides(await api.listOverrides());
      if (!mounted.current || mine !== generation.current) return false;
      setOverrides(list);
      setLoadFailed(false);
      void notifier.resolve('override-load');
      return true;
    } catch (error) {
      if (!mounted.current || mine !== generation.current) return false;
      setLoadFailed(true);
      void notifier.error(error, 'override-load', textRef('ov.loadFailed'));
      return false;
    }
  }

  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
      generation.current += 1;
    };
  }, []);

  useLayoutEffect(() => {
    const element = column.current;
    if (!element) return;
    const measure = () => element.clientHeight > 0 && setColumnHeight(element.clientHeight);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [overrides.length > 0]);

  const shown = overrides.find((o) => o.id === selectedId) ?? overrides[0];
  const active = profiles.find((p) => p.id === activeId);
  const bound = (id: string) => active?.override_ids?.includes(id) === true;

  async function operation(key: string, source: string, steps: (() => Promise<unknown>)[], after: () => Promise<void> | void, onFailure?: () => void) {
    if (busyRef.current !== null || creatingRef.current) return;
    busyRef.current = key;
    setBusy(key);
    try {
      for (const step of steps) await step();
      if (!mounted.current) return;
      await after();
      void notifier.resolve(source);
    } catch (error) {
      void notifier.error(errorText(error), source, textRef('ov.title'));
      onFailure?.();
    } finally {
      busyRef.current = null;
      if (mounted.current) setBusy(null);
    }
  }

  const save = (item: Override) => {
    const content = unsaved ?? item.content;
    void operation(
      `save:${item.id}`,
      `override-save-${item.id}`,
      [() => api.updateOverride(item.id, content, null), () => api.validateOverrides(), () => api.applyOverrides()],
      async () => {
        const reloaded = await load();
        setSelectedId(item.id);
        if (reloaded) setUnsaved(null);
        reloadLists();
      },
      () => {
        void load();
        reloadLists();
      },
    );
  };

  const remove = (item: Override) =>
    void operation(`remove:${item.id}`, `override-remove-${item.id}`, [() => api.removeOverride(item.id)], async () => {
      if (selectedId === item.id || selectedId === null) {
        setSelectedId(null);
        setUnsaved(null);
      }
      await load();
      reloadLists();
    });

  const finishRename = (item: Override, commit: boolean) => {
    const text = renaming?.text.trim() ?? '';
    setRenaming(null);
    if (!commit || text === '') return;
    void operation(`rename:${item.id}`, `override-rename-${item.id}`, [() => api.updateOverride(item.id, null, text)], async () => {
      await load();
    });
  };

  async function create() {
    const name = createName.trim();
    if (name === '' || creatingRef.current || busyRef.current !== null) return;
    creatingRef.current = true;
    setCreating(true);
    try {
      const created = (await api.createOverride(name, createKind)) as { id?: string } | null;
      if (!mounted.current) return;
      setCreateName('');
      await load();
      if (created && typeof created.id === 'string') setSelectedId(created.id);
      setUnsaved(null);
      reloadLists();
      onCreateClose();
      void notifier.resolve('override-create');
    } catch (error) {
      void notifier.error(errorText(error), 'override-create', textRef('ov.create'));
    } finally {
      creatingRef.current = false;
      if (mounted.current) setCreating(false);
    }
  }

  const paging = overridePaging(columnHeight, overrides.length, pageIndex);
  const pageItems = overrides.slice(paging.page * paging.perPage, (paging.page + 1) * paging.perPage);
  const running = busy !== null;

  return (
    <div class="kv-ov">
      {overrides.length === 0 ? (
        loadFailed ? (
          <div class="kv-ov__status" role="status">
            <span>{t('ov.loadFailed')}</span>
            <Button size="small" onClick={() => void load()}>
              {t('ov.retry')}
            </Button>
          </div>
        ) : (
          <div class="kv-state-block">
            <Icon name="class" size={32} />
            <p>{t('ov.empty')}</p>
          </div>
        )
      ) : (
        <div class="kv-ov__columns">
          <nav class="kv-ov__list" aria-label={t('ov.title')} ref={column}>
            <div class="kv-ov__rows">
              {pageItems.map((item) => (
                <button
                  key={item.id}
                  type="button"
                  class={item.id === shown?.id ? 'kv-ov__item is-current' : 'kv-ov__item'}
                  aria-current={item.id === shown?.id || undefined}
                  title={item.name}
                  disabled={running}
                  onClick={() => {
                    if (busyRef.current !== null) return;
                    setRenaming(null);
                    setSelectedId(item.id);
                    setUnsaved(null);
                  }}
                >
                  <span class="kv-ov__name">{item.name}</span>
                  <span class="kv-badge kv-badge--grey">{item.kind === 'script' ? t('ov.kindScript') : t('ov.kindMerge')}</span>
                </button>
              ))}
            </div>
            {paging.pager && (
              <div class="kv-ov__pager">
                <Button size="small" iconOnly aria-label={t('studio.previous')} disabled={paging.page === 0} onClick={() => setPageIndex(paging.page - 1)}>
                  ‹
                </Button>
                <span>
                  {paging.page + 1} / {paging.pages}
                </span>
                <Button
                  size="small"
                  iconOnly
                  aria-label={t('studio.next')}
                  disabled={paging.page >= paging.pages - 1}
                  onClick={() => setPageIndex(paging.page + 1)}
                >
                  ›
                </Button>
              </div>
            )}
          </nav>
          {shown && (
            <section class="kv-card kv-ov__detail">
              <div class="kv-ov__head">
                {renaming?.id === shown.id ? (
                  <input
                    class="kv-input"
                    aria-label={t('profiles.rename')}
                    value={renaming.text}
                    ref={(element) => element?.focus()}
                    onInput={(event) => setRenaming({ id: shown.id, text: (event.currentTarget as HTMLInputElement).value })}
                    onKeyDown={(event) => {
                      if (event.key === 'Enter') (event.currentTarget as HTMLInputElement).blur();
                      if (event.key === 'Escape') {
                        event.stopPropagation();
                        setRenaming(null);
                      }
                    }}
                    onBlur={() => finishRename(shown, true)}
                  />
                ) : (
                  <h2 title={shown.name}>{shown.name}</h2>
                )}
                <Button
                  size="small"
                  iconOnly
                  aria-label={t('profiles.rename')}
                  title={t('profiles.rename')}
                  disabled={running}
                  onClick={() => setRenaming({ id: shown.id, text: shown.name })}
                >
                  <Icon name="edit" size={14} />
                </Button>
                <label class="kv-ov__switch">
                  <Switch
                    compact
                    label={t('ov.enabled')}
                    checked={shown.enabled}
                    disabled={running}
                    onChange={(enabled) =>
                      void operation(`enable:${shown.id}`, `override-enabled-${shown.id}`, [() => api.setOverrideEnabled(shown.id, enabled)], async () => {
                        await load();
                        reloadLists();
                      })
                    }
                  />
                  {t('ov.enabled')}
                </label>
                <label class="kv-ov__switch">
                  <Switch
                    compact
                    label={t('ov.bind')}
                    checked={activeId !== null && bound(shown.id)}
                    disabled={running || activeId === null}
                    onChange={(enabled) =>
                      activeId !== null &&
                      void operation(
                        `bind:${shown.id}`,
                        `override-bind-${activeId}-${shown.id}`,
                        [() => api.toggleOverrideBinding(activeId, shown.id, enabled)],
                        () => reloadLists(),
                      )
                    }
                  />
                  {t('ov.bind')}
                </label>
              </div>
              <div class="kv-ov__lang">{shown.kind === 'script' ? 'JavaScript' : 'YAML'}</div>
              <textarea
                class="kv-textarea kv-ov__editor kv-selectable"
                aria-label={t('ov.edit')}
                spellcheck={false}
                readOnly={running}
                value={unsaved ?? shown.content}
                onInput={(event) => {
                  setSelectedId(shown.id);
                  setUnsaved((event.currentTarget as HTMLTextAreaElement).value);
                }}
              />
              {shown.last_error && <p class="kv-ov__error">{shown.last_error}</p>}
              <div class="kv-ov__actions">
                <Button tone="danger" loading={busy === `remove:${shown.id}`} disabled={running} onClick={() => remove(shown)}>
                  {t('profiles.remove')}
                </Button>
                <Button variant="primary" loading={busy === `save:${shown.id}`} disabled={running} onClick={() => save(shown)}>
                  {busy === `save:${shown.id}` ? '…' : t('ov.save')}
                </Button>
              </div>
            </section>
          )}
        </div>
      )}
      {createOpen && (
        <Dialog
          title={t('ov.create')}
          width={460}
          closeDisabled={creating}
          onClose={() => !creating && onCreateClose()}
          closeLabel={t('studio.close')}
          footer={
            <>
              <Button disabled={creating} onClick={onCreateClose}>
                {t('ov.cancel')}
              </Button>
              <Button
                variant="primary"
                loading={creating}
                disabled={creating || running || createName.trim() === ''}
                onClick={() => void create()}
              >
                {t('ov.createAction')}
              </Button>
            </>
          }
        >
          <form
            class="kv-ov__form"
            onSubmit={(event) => {
              event.preventDefault();
              void create();
            }}
          >
            <input
              id="kv-override-name"
              class="kv-input"
              aria-label={t('ov.namePlaceholder')}
              placeholder={t('ov.namePlaceholder')}
              value={createName}
              disabled={creating}
              ref={nameField}
              onInput={(event) => setCreateName((event.currentTarget as HTMLInputElement).value)}
            />
            <SegmentedControl
              label={t('ov.type')}
              value={createKind}
              options={[
                { value: 'script', label: t('ov.newScript') },
                { value: 'merge', label: t('ov.newMerge') },
              ]}
              onChange={(kind) => setCreateKind(kind === 'merge' ? 'merge' : 'script')}
            />
          </form>
        </Dialog>
      )}
    </div>
  );
}
