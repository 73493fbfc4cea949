// The configuration page: its frame, the sources tab (profile list and detail), the import
// dialog with its live compatibility check, and imports by file choice and by dropping files.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, listenerCleanup } from '../../api/client';
import { noticeRef, textRef, useTranslate } from '../../i18n/i18n';
import { errorText, notifier, type RunResult } from '../../notifications/notifier';
import { Button, Popover, SegmentedControl, Select } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { Icon } from '../../ui/Icon';
import { writeProgress } from '../home/overviewModel';
import type { PageProps } from '../types';
import { ExportPackageDialog, ImportPackageDialog, SnapshotDialog, usePackages } from './BackupDialogs';
import { OverridesView } from './OverridesView';
import { ProcessRulesView, RuleSetsView, UserRulesView } from './RulesViews';
import { runProfileSwitch } from '../../shell/profileSwitch';

type RulesView = 'user' | 'process' | 'rulesets';
import {
  dateTime,
  fileBaseName,
  INTERVAL_CHOICES,
  inspectionStatusText,
  nextUpdateLine,
  protocolLabel,
  quotaBytes,
  quotaPercent,
  relativeAge,
  supportLevel,
  type ImportInspection,
  type Profile,
  type ProfileStatus,
} from './sourcesModel';

type ImportItem = () => Promise<unknown>;
const nowSeconds = () => Math.floor(Date.now() / 1000);

export function ProfilesPage(props: PageProps) {
  const t = useTranslate();
  const mounted = useRef(true);
  const generation = useRef(0);
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [statuses, setStatuses] = useState<ProfileStatus[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [busyOp, setBusyOp] = useState<string | null>(null);
  const [importOpen, setImportOpen] = useState(false);
  const [importText, setImportText] = useState('');
  const [importReady, setImportReady] = useState(false);
  const [dropping, setDropping] = useState(false);
  const [overrideCreateOpen, setOverrideCreateOpen] = useState(false);
  const [snapshotsOpen, setSnapshotsOpen] = useState(false);
  const [rulesView, setRulesView] = useState<RulesView>('user');
  const [rulesPreset, setRulesPreset] = useState<string | null>(null);
  const packages = usePackages();
  const batchRunning = useRef(false);

  async function load(): Promise<void> {
    const mine = ++generation.current;
    const [list, active, status] = await Promise.allSettled([
      api.listProfiles() as Promise<Profile[]>,
      api.activeProfileId(),
      api.profileStatuses() as Promise<ProfileStatus[]>,
    ]);
    if (!mounted.current || mine !== generation.current) return;
    if (list.status === 'fulfilled') setProfiles(Array.isArray(list.value) ? list.value : []);
    if (active.status === 'fulfilled') setActiveId(typeof active.value === 'string' ? active.value : null);
    if (status.status === 'fulfilled') setStatuses(Array.isArray(status.value) ? status.value : []);
    const failures = [list, active, status].filter((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (failures.length > 0) {
      void notifier.error(failures.map((f) => errorText(f.reason)).join('; '), 'profiles-read');
    }
  }
  const loadRef = useRef(load);
  loadRef.current = load;

  useEffect(() => {
    mounted.current = true;
    void loadRef.current();
    const registration = api.onProfileUpdated(() => void loadRef.current());
    const cleanup = listenerCleanup(registration);
    // A switch made elsewhere (the header's switcher, the tray) moves the active mark here too.
    const onSwitched = () => void loadRef.current();
    window.addEventListener('kv:profile-switched', onSwitched);
    return () => {
      mounted.current = false;
      generation.current += 1;
      window.removeEventListener('kv:profile-switched', onSwitched);
      cleanup();
    };
  }, []);

  // Navigation requests: a profile to show, or the import dialog to open.
  const request = props.pendingRequest;
  useEffect(() => {
    if (!request || request.page !== 'profiles') return;
    if (request.profileId) {
      setSelectedId(request.profileId);
      requestAnimationFrame(() => document.getElementById('kv-profile-detail')?.focus());
    }
    if (request.control === 'kv-import-profile') setImportOpen(true);
    if (request.control === 'kv-config-recovery') setSnapshotsOpen(true);
    if (request.control === 'kv-user-rule' || request.control === 'kv-process-rule') {
      setRulesView(request.control === 'kv-user-rule' ? 'user' : 'process');
      setRulesPreset(request.source ?? '');
    }
  }, [request]);

  async function runOperation(key: string, task: () => Promise<unknown>): Promise<RunResult<unknown>> {
    setBusyOp(key);
    const result = await notifier.run(`profile-${key}`, textRef('profiles.title'), task, undefined, {
      feedback: 'error-only',
      titleKey: 'profiles.title',
    });
    if (mounted.current) {
      await load();
      setBusyOp(null);
    }
    return result;
  }

  async function importBatch(items: ImportItem[], showReason = false): Promise<boolean> {
    if (items.length === 0 || batchRunning.current) return false;
    batchRunning.current = true;
    setBusyOp('import');
    let allOk = true;
    try {
      for (let i = 0; i < items.length; i++) {
        let activeBefore: string | null | undefined;
        try {
          activeBefore = await api.activeProfileId();
        } catch {
          activeBefore = undefined;
        }
        const first = activeBefore === null;
        const result = await notifier.run(`profile-import-${i}`, '', items[i]!, noticeRef('import.done'), {
          titleKey: 'profiles.title',
          nextActions: first ? ['continueSetup'] : [],
          showReason,
        });
        if (!result.ok) {
          allOk = false;
        } else if (first) {
          writeProgress('pending');
          window.dispatchEvent(new Event('kv:profile-switched'));
        }
      }
      await load();
      if (allOk && mounted.current) setImportOpen(false);
      return allOk;
    } finally {
      batchRunning.current = false;
      if (mounted.current) setBusyOp(null);
    }
  }

  async function importText_(text: string) {
    const ok = await importBatch([() => api.importProfileUrl(text.trim(), null)]);
    if (ok && mounted.current) setImportText('');
  }

  function importFiles(files: File[]) {
    // A file's refusal names the file and what is wrong with it: the notice shows it.
    void importBatch(
      files.map((file) => async () => api.importProfileFileBytes(fileBaseName(file.name), file.name, await readFileBase64(file))),
      true,
    );
  }

  // Dropping files anywhere on the page.
  useEffect(() => {
    const hasFiles = (event: DragEvent) => [...(event.dataTransfer?.types ?? [])].includes('Files');
    const over = (event: DragEvent) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      setDropping(true);
    };
    const leave = (event: DragEvent) => {
      if (event.relatedTarget === null) setDropping(false);
    };
    const drop = (event: DragEvent) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      setDropping(false);
      importFiles([...(event.dataTransfer?.files ?? [])]);
    };
    window.addEventListener('dragenter', over);
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', over);
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
    };
  }, []);

  const tab = props.profilesTab;
  const shown = profiles.find((p) => p.id === selectedId) ?? profiles.find((p) => p.id === activeId) ?? profiles[0];

  return (
    <div class="kv-profiles">
      {tab === 'sources' ? (
        <>
          <div class="kv-page-head">
            <p class="kv-page-head__hint">{t('studio.configHint')}</p>
            <div class="kv-page-head__actions">
              <Popover
                label={t('settings.backupMigrate')}
                trigger={({ ref, ...trigger }) => (
                  <Button buttonRef={ref} {...trigger} disabled={packages.running !== null}>
                    {t('settings.backupMigrate')} <Icon name="chevron" size={12} />
                  </Button>
                )}
              >
                {(close: () => void) => (
                  <div class="kv-backup__menu">
                    <button
                      type="button"
                      disabled={packages.running !== null}
                      onClick={() => {
                        close();
                        packages.openExport();
                      }}
                    >
                      <Icon name="download" size={14} />
                      <span>
                        <strong>{t('backup.exportEntry')}</strong>
                        <small>{t('backup.exportEntryHint')}</small>
                      </span>
                    </button>
                    <button
                      type="button"
                      disabled={packages.running !== null}
                      onClick={() => {
                        close();
                        void packages.previewPackage();
                      }}
                    >
                      <Icon name="upload" size={14} />
                      <span>
                        <strong>{t('backup.importEntry')}</strong>
                        <small>{t('backup.importEntryHint')}</small>
                      </span>
                    </button>
                    <hr />
                    <button
                      type="button"
                      onClick={() => {
                        close();
                        setSnapshotsOpen(true);
                      }}
                    >
                      <Icon name="refresh" size={14} />
                      <span>
                        <strong>{t('backup.title')}</strong>
                        <small>{t('backup.menuHint')}</small>
                      </span>
                    </button>
                  </div>
                )}
              </Popover>
              <Button variant="primary" onClick={() => setImportOpen(true)}>
                <Icon name="download" size={14} /> {t('studio.importSource')}
              </Button>
            </div>
          </div>
          {profiles.length === 0 ? (
            <div class="kv-state-block kv-profiles__empty">
              <Icon name="document" size={32} />
              <h2>{t('profiles.empty')}</h2>
              <p>{t('profiles.dropHint')}</p>
              <Button variant="primary" onClick={() => setImportOpen(true)}>
                {t('studio.importSource')}
              </Button>
            </div>
          ) : (
            <div class="kv-sources">
              <nav class="kv-sources__list" aria-label={t('studio.sources')}>
                {profiles.map((profile) => (
                  <ProfileItem
                    profile={profile}
                    current={profile.id === shown?.id}
                    active={profile.id === activeId}
                    onSelect={() => setSelectedId(profile.id)}
                  />
                ))}
              </nav>
              {shown && (
                <ProfileDetail
                  key={shown.id}
                  profile={shown}
                  active={shown.id === activeId}
                  status={statuses.find((s) => s.id === shown.id)}
                  busy={busyOp !== null}
                  run={runOperation}
                />
              )}
            </div>
          )}
        </>
      ) : tab === 'overrides' ? (
        <>
          <div class="kv-page-head">
            <p class="kv-page-head__hint">{t('ov.hint')}</p>
            <div class="kv-page-head__actions">
              <Button variant="primary" onClick={() => setOverrideCreateOpen(true)}>
                {t('ov.create')}
              </Button>
            </div>
          </div>
          <OverridesView
            profiles={profiles}
            activeId={activeId}
            createOpen={overrideCreateOpen}
            onCreateClose={() => setOverrideCreateOpen(false)}
            reloadLists={() => void load()}
          />
        </>
      ) : (
        <>
          <div class="kv-page-head">
            <p class="kv-page-head__hint">{t(rulesView === 'user' ? 'ur.hint' : rulesView === 'process' ? 'pr.hint' : 'rs.hint')}</p>
            <div class="kv-page-head__actions">
              <SegmentedControl
                compact
                label={t('studio.routingRules')}
                value={rulesView}
                options={[
                  { value: 'user', label: t('ur.title') },
                  { value: 'process', label: t('studio.processRules') },
                  { value: 'rulesets', label: t('rs.title') },
                ]}
                onChange={(value) => {
                  props.clearPendingRequest();
                  setRulesPreset(null);
                  setRulesView(value as RulesView);
                }}
              />
            </div>
          </div>
          {rulesView === 'user' ? (
            <UserRulesView preset={rulesPreset} />
          ) : rulesView === 'process' ? (
            <ProcessRulesView preset={rulesPreset} />
          ) : (
            <RuleSetsView />
          )}
        </>
      )}
      {snapshotsOpen && <SnapshotDialog onClose={() => setSnapshotsOpen(false)} onRestored={() => void load()} />}
      {packages.exportOpen && <ExportPackageDialog packages={packages} />}
      {packages.preview && <ImportPackageDialog packages={packages} preview={packages.preview} />}
      {importOpen && (
        <ImportDialog
          text={importText}
          ready={importReady}
          busy={busyOp !== null}
          importing={busyOp === 'import'}
          onText={(value) => {
            setImportReady(false);
            setImportText(value);
          }}
          onReady={setImportReady}
          onImport={() => void importText_(importText)}
          onFiles={importFiles}
          onClose={() => busyOp !== 'import' && setImportOpen(false)}
        />
      )}
      {dropping && (
        <div class="kv-drop-indicator" aria-hidden="true">
          <Icon name="upload" size={28} />
          <span>{t('profiles.dropHint')}</span>
        </div>
      )}
    </div>
  );
}

// As many bytes as the backend reads of a file by its path: one beyond the content cap, so that
// its content check tells a file over the cap from one at it.
const FILE_READ_LIMIT = 8 * 1024 * 1024 + 1;

// The file's bytes in Base64, unchanged: read as text they would lose what is not UTF-8 (each bad
// sequence becomes U+FFFD) before the backend could refuse the file for it.
function readFileBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      // "data:<type>;base64,<bytes>"; an empty file may come as "data:" alone.
      const url = String(reader.result ?? '');
      const comma = url.indexOf(',');
      resolve(comma < 0 ? '' : url.slice(comma + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file.slice(0, FILE_READ_LIMIT));
  });
}

function QuotaBar({ percent, large = false }: { percent: number; large?: boolean }) {
  return (
    <span class={`kv-quota${large ? ' kv-quota--large' : ''}`}>
      <span class="kv-quota__fill" style={{ width: `${percent}%` }} />
    </span>
  );
}

function ProfileItem({
  profile,
  current,
  active,
  onSelect,
}: {
  profile: Profile;
  current: boolean;
  active: boolean;
  onSelect: () => void;
}) {
  const t = useTranslate();
  const percent = quotaPercent(profile.traffic);
  return (
    <button
      type="button"
      class={`kv-pick-card kv-source-item${current ? ' is-current' : ''}`}
      aria-current={current ? 'true' : undefined}
      onClick={onSelect}
    >
      <span class="kv-source-item__name">
        <span class="kv-source-item__text" title={profile.name}>
          {profile.name}
        </span>
        {active && <span class="kv-badge">{t('profiles.inUse')}</span>}
      </span>
      <span class="kv-source-item__meta">
        {t(profile.kind === 'remote' ? 'profiles.remote' : 'profiles.local')} ·{' '}
        {relativeAge(profile.last_updated, nowSeconds())}
      </span>
      {percent !== null && <QuotaBar percent={percent} />}
    </button>
  );
}

function ProfileDetail({
  profile,
  active,
  status,
  busy,
  run,
}: {
  profile: Profile;
  active: boolean;
  status: ProfileStatus | undefined;
  busy: boolean;
  run: (key: string, task: () => Promise<unknown>) => Promise<RunResult<unknown>>;
}) {
  const t = useTranslate();
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(profile.name);
  const [copied, setCopied] = useState(false);
  const cancelled = useRef(false);
  const remote = profile.kind === 'remote';
  const percent = quotaPercent(profile.traffic);
  const overrides = profile.override_ids?.length ?? 0;
  const now = nowSeconds();

  function endEditing() {
    setEditing(false);
    if (cancelled.current) {
      cancelled.current = false;
      setName(profile.name);
      return;
    }
    const trimmed = name.trim();
    if (trimmed && trimmed !== profile.name) void run(`rename-${profile.id}`, () => api.renameProfile(profile.id, trimmed));
  }

  function copyUrl() {
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(profile.url ?? ''))
      .then(
        () => {
          setCopied(true);
          window.setTimeout(() => setCopied(false), 1500);
        },
        (error) => void notifier.error(error, 'profile-url-copy'),
      );
  }

  return (
    <section class="kv-source-detail" id="kv-profile-detail" tabIndex={-1}>
      <header class="kv-source-detail__head">
        <div class="kv-source-detail__title">
          {editing ? (
            <input
              class="kv-input"
              aria-label={t('profiles.rename')}
              value={name}
              ref={(el) => el?.focus()}
              onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') (e.currentTarget as HTMLInputElement).blur();
                if (e.key === 'Escape') {
                  e.stopPropagation();
                  cancelled.current = true;
                  (e.currentTarget as HTMLInputElement).blur();
                }
              }}
              onBlur={endEditing}
            />
          ) : (
            <h2 title={profile.name}>{profile.name}</h2>
          )}
          {!editing && (
            <Button
              size="small"
              iconOnly
              aria-label={t('profiles.rename')}
              title={t('profiles.rename')}
              disabled={busy}
              onClick={() => {
                setName(profile.name);
                setEditing(true);
              }}
            >
              <Icon name="edit" size={14} />
            </Button>
          )}
          {active && <span class="kv-badge">{t('profiles.inUse')}</span>}
          <div class="kv-source-detail__actions">
            {remote && (
              <Button disabled={busy} onClick={() => void run(`update-${profile.id}`, () => api.updateProfile(profile.id))}>
                {t('profiles.update')}
              </Button>
            )}
            {!active && (
              <Button
                variant="primary"
                disabled={busy}
                onClick={async () => {
                  const result = await run(`activate-${profile.id}`, () =>
                    runProfileSwitch(profile.name, () => api.setActiveProfile(profile.id)),
                  );
                  if (result.ok) window.dispatchEvent(new Event('kv:profile-switched'));
                }}
              >
                {t('profiles.setActive')}
              </Button>
            )}
          </div>
        </div>
        <p class="kv-source-detail__sub">
          {t(remote ? 'profiles.remote' : 'profiles.local')} ·{' '}
          {t('profiles.updatedAt', { time: relativeAge(profile.last_updated, now) })}
          {overrides > 0 && ` · ${overrides} ${t('studio.overrides')}`}
        </p>
      </header>

      {(profile.url || percent !== null) && (
        <section class="kv-source-section">
          <h3>{t('profiles.basicInfo')}</h3>
          {profile.url && (
            <div class="kv-source-row">
              <span class="kv-source-row__label">{t('profiles.sourceUrl')}</span>
              <code class="kv-source-row__url" title={profile.url}>
                {profile.url}
              </code>
              <Button size="small" onClick={copyUrl}>
                {copied ? t('workflow.copied') : t('profiles.copyUrl')}
              </Button>
            </div>
          )}
          {percent !== null && (
            <div class="kv-source-row">
              <span class="kv-source-row__label">{t('profiles.quota')}</span>
              <span>
                {Math.round(percent)}% ·{' '}
                {t('profiles.quotaUsage', {
                  used: quotaBytes((profile.traffic?.upload ?? 0) + (profile.traffic?.download ?? 0)),
                  total: quotaBytes(profile.traffic?.total),
                })}
              </span>
              <QuotaBar percent={percent} large />
            </div>
          )}
        </section>
      )}

      {remote && (
        <section class="kv-source-section">
          <h3>{t('profiles.syncPolicy')}</h3>
          <div class="kv-source-row">
            <span class="kv-source-row__label">
              {t('profiles.autoUpdate')}
              <small>{t('profiles.autoUpdateHint')}</small>
            </span>
            <Select
              label={t('profiles.autoUpdate')}
              disabled={busy}
              value={String(profile.update_interval_min ?? 0)}
              onChange={(value) =>
                void run(`interval-${profile.id}`, () => api.setProfileInterval(profile.id, Number(value)))
              }
              options={INTERVAL_CHOICES.map((n) => ({
                value: String(n),
                label: n === 0 ? t('profiles.autoOff') : t('profiles.autoH', { n: n / 60 }),
              }))}
            />
          </div>
          <div class="kv-source-row">
            <span class="kv-source-row__label">{t('profiles.lastSuccess')}</span>
            <span>
              {status?.last_success ? dateTime(status.last_success) : '—'} · {t('profiles.changesUnknown')}
            </span>
          </div>
          <p class="kv-source-next">{nextUpdateLine(profile, status, now)}</p>
          {status?.failure && (
            <div class="kv-callout is-warn" role="status">
              <strong>{t('profiles.previousConfig')}</strong>
              <p>{status.failure}</p>
              {status.failure_at ? <small>{dateTime(status.failure_at)}</small> : null}
            </div>
          )}
        </section>
      )}

      <section class="kv-source-section">
        <h3>{t('profiles.dangerZone')}</h3>
        <div class="kv-source-row">
          <span class="kv-source-row__label">
            {t('profiles.remove')}
            <small>{t('profiles.removeHint')}</small>
          </span>
          <Button tone="danger" disabled={busy} onClick={() => void run(`remove-${profile.id}`, () => api.removeProfile(profile.id))}>
            {t('profiles.remove')}
          </Button>
        </div>
      </section>
    </section>
  );
}

function ImportDialog({
  text,
  ready,
  busy,
  importing,
  onText,
  onReady,
  onImport,
  onFiles,
  onClose,
}: {
  text: string;
  ready: boolean;
  busy: boolean;
  importing: boolean;
  onText: (value: string) => void;
  onReady: (ready: boolean) => void;
  onImport: () => void;
  onFiles: (files: File[]) => void;
  onClose: () => void;
}) {
  const t = useTranslate();
  const fileInput = useRef<HTMLInputElement>(null);
  const enabled = ready && text.trim() !== '' && !busy;
  return (
    <Dialog
      title={t('studio.importSource')}
      closeLabel={t('studio.close')}
      closeDisabled={importing}
      onClose={onClose}
      footer={
        <>
          <Button disabled={busy} onClick={() => fileInput.current?.click()}>
            {t('profiles.importFile')}
          </Button>
          <Button variant="primary" disabled={!enabled} onClick={onImport}>
            {importing ? t('profiles.importing') : t('profiles.import')}
          </Button>
        </>
      }
    >
      <p class="kv-help-text">{t('profiles.dropHint')}</p>
      <label class="kv-field-label" for="profile-url">
        {t('profiles.sourceLabel')}
      </label>
      <textarea
        id="profile-url"
        class="kv-input kv-textarea"
        rows={4}
        spellcheck={false}
        autocomplete="off"
        autocorrect="off"
        autocapitalize="off"
        aria-describedby="profile-source-hint"
        value={text}
        onInput={(e) => onText((e.currentTarget as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && enabled) {
            e.preventDefault();
            onImport();
          }
        }}
      />
      <p id="profile-source-hint" class="kv-help-text">
        {t('profiles.sourceHint')}
      </p>
      <input
        ref={fileInput}
        type="file"
        hidden
        multiple
        accept=".yaml,.yml,.txt,.conf"
        onChange={(e) => {
          const input = e.currentTarget as HTMLInputElement;
          const files = [...(input.files ?? [])];
          input.value = '';
          if (files.length > 0) onFiles(files);
        }}
      />
      <CompatibilityPanel text={text} onReady={onReady} />
    </Dialog>
  );
}

function CompatibilityPanel({ text, onReady }: { text: string; onReady: (ready: boolean) => void }) {
  const t = useTranslate();
  const [answer, setAnswer] = useState<ImportInspection | null>(null);
  const [failed, setFailed] = useState(false);
  const [version, setVersion] = useState('—');
  const [round, setRound] = useState(0);
  const sequence = useRef(0);

  useEffect(() => {
    const mine = ++sequence.current;
    onReady(false);
    setAnswer(null);
    setFailed(false);
    const check = () => {
      (api.inspectProfileImport(text) as Promise<ImportInspection>).then(
        (value) => {
          if (mine !== sequence.current) return;
          setAnswer(value);
          onReady(value?.status === 'compatible' || value?.status === 'remote');
          void notifier.resolve('import-inspection');
          setVersion('—');
          (api.coreBinaryInfoFor(value?.engine ?? 'mihomo') as Promise<{ version?: string }>).then(
            (info) => mine === sequence.current && setVersion(info?.version || '—'),
            (error) => void notifier.error(error, 'import-engine-info'),
          );
        },
        (error) => {
          if (mine !== sequence.current) return;
          setFailed(true);
          void notifier.error(error, 'import-inspection');
        },
      );
    };
    if (text.trim() === '') {
      check();
      return () => undefined;
    }
    const timer = window.setTimeout(check, 300);
    return () => window.clearTimeout(timer);
  }, [text, round]);

  useEffect(() => listenerCleanup(api.onEngineChanged(() => setRound((n) => n + 1))), []);
  useEffect(() => () => void (sequence.current += 1), []);

  const heading = answer
    ? version !== '—'
      ? version
      : answer.engine === 'mihomo'
        ? 'mihomo'
        : 'sing-box'
    : null;
  return (
    <section class="kv-caps" aria-label={t('importCaps.title')} aria-busy={!answer && !failed ? 'true' : undefined}>
      <header class="kv-caps__head">
        <strong>{t('importCaps.title')}</strong>
        {heading && <span class="kv-caps__engine">{heading}</span>}
      </header>
      <p class="kv-caps__status" role="status">
        {inspectionStatusText(answer, failed)}
      </p>
      {failed && (
        <Button size="small" onClick={() => setRound((n) => n + 1)}>
          {t('importCaps.retry')}
        </Button>
      )}
      {answer && (
        <details class="kv-caps__matrix">
          <summary>{t('importCaps.matrix')}</summary>
          <table>
            <caption>{t('importCaps.baseline', { version: answer.tested_version })}</caption>
            <thead>
              <tr>
                <th>{t('importCaps.protocol')}</th>
                <th>mihomo</th>
                <th>sing-box</th>
              </tr>
            </thead>
            <tbody>
              {(answer.capabilities ?? []).map((row) => (
                <tr>
                  <td>{protocolLabel(row.protocol)}</td>
                  <td>{supportLevel(row.mihomo)}</td>
                  <td>{supportLevel(row.singbox)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <p class="kv-help-text">{t('importCaps.limits')}</p>
        </details>
      )}
    </section>
  );
}
