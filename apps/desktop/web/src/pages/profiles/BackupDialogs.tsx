// The "Backup & migrate" tools: restoring a configuration snapshot, and exporting or importing a
// configuration package after a preview of what it changes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../api/client';
import { textRef, useTranslate } from '../../i18n/i18n';
import { notifier } from '../../notifications/notifier';
import { Button } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { count, packageErrorText, reportLines, type ConfigSnapshot, type PackageOperation, type PackagePreview } from './backupModel';
import { formatDateTime } from '../../ui/format';

export function SnapshotDialog({ onClose, onRestored }: { onClose: () => void; onRestored: () => void }) {
  const t = useTranslate();
  const [list, setList] = useState<ConfigSnapshot[]>([]);
  const [state, setState] = useState<'loading' | 'ready' | 'error'>('loading');
  const [restoring, setRestoring] = useState<string | null>(null);
  const restoringRef = useRef(false);
  const open = useRef(true);

  async function load() {
    setState('loading');
    try {
      const answer = await api.configSnapshots();
      if (!open.current) return;
      setList(Array.isArray(answer) ? (answer as ConfigSnapshot[]) : []);
      setState('ready');
    } catch (error) {
      if (!open.current) return;
      setState('error');
      void notifier.error(error, 'snapshot-list', textRef('backup.title'));
    }
  }
  useEffect(() => {
    open.current = true;
    void load();
    return () => {
      open.current = false;
    };
  }, []);

  async function restore(id: string) {
    if (restoringRef.current) return;
    restoringRef.current = true;
    setRestoring(id);
    const result = await notifier.run(`snapshot-restore-${id}`, textRef('backup.title'), () => api.restoreConfigSnapshot(id), textRef('backup.done'), {
      titleKey: 'backup.title',
    });
    restoringRef.current = false;
    if (!open.current) return;
    setRestoring(null);
    if (result.ok) {
      onRestored();
      void load();
    }
  }

  return (
    <Dialog title={t('backup.title')} width={520} closeDisabled={restoring !== null} onClose={() => restoring === null && onClose()} closeLabel={t('studio.close')}>
      <p class="kv-callout">{t('backup.impact')}</p>
      {state === 'loading' && <p role="status">{t('workflow.loading')}</p>}
      {state === 'error' && (
        <Button size="small" onClick={() => void load()}>
          {t('home.retryState')}
        </Button>
      )}
      {state === 'ready' && list.length === 0 && <p class="kv-hint">{t('backup.empty')}</p>}
      {state !== 'loading' &&
        list.map((snapshot) => (
          <section class="kv-backup__item" key={snapshot.id}>
            <div>
              <h3>{formatDateTime(snapshot.at * 1000)}</h3>
              <p class="kv-hint">{t('backup.counts', { profiles: snapshot.profiles, overrides: snapshot.overrides })}</p>
              <p class="kv-selectable kv-backup__active">{snapshot.active ?? '—'}</p>
            </div>
            <Button size="small" loading={restoring === snapshot.id} disabled={restoring !== null} onClick={() => void restore(snapshot.id)}>
              {t('backup.restore')}
            </Button>
          </section>
        ))}
    </Dialog>
  );
}

// The page's package operations: one at a time, and at most one preview held in the backend.
export function usePackages() {
  const [running, setRunning] = useState<PackageOperation | null>(null);
  const runningRef = useRef<PackageOperation | null>(null);
  const [exportOpen, setExportOpen] = useState(false);
  const [preview, setPreviewState] = useState<PackagePreview | null>(null);
  const previewRef = useRef<PackagePreview | null>(null);
  const mounted = useRef(true);

  const setPreview = (next: PackagePreview | null) => {
    const previous = previewRef.current;
    if (previous && previous.id !== next?.id) void api.cancelConfigPackage(previous.id).catch(() => undefined);
    previewRef.current = next;
    if (mounted.current) setPreviewState(next);
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      const held = previewRef.current;
      previewRef.current = null;
      if (held) void api.cancelConfigPackage(held.id).catch(() => undefined);
    };
  }, []);

  async function operate(name: PackageOperation, task: () => Promise<void>): Promise<boolean> {
    if (runningRef.current !== null) return false;
    runningRef.current = name;
    setRunning(name);
    try {
      await task();
      return true;
    } catch (error) {
      void notifier.error(packageErrorText(error), `pkg-${name}`);
      return false;
    } finally {
      runningRef.current = null;
      if (mounted.current) setRunning(null);
    }
  }

  return {
    running,
    exportOpen,
    preview,
    openExport: () => setExportOpen(true),
    closeExport: () => runningRef.current === null && setExportOpen(false),
    exportPackage: () =>
      operate('export', async () => {
        const written = await api.exportConfigPackage();
        if (mounted.current) setExportOpen(false);
        if (written) void notifier.success(textRef('pkg.exported'), 'pkg-export');
      }),
    previewPackage: () =>
      operate('preview', async () => {
        const answer = (await api.previewConfigPackage()) as PackagePreview | null;
        if (!answer || typeof answer.id !== 'string') return;
        if (!mounted.current) {
          void api.cancelConfigPackage(answer.id).catch(() => undefined);
          return;
        }
        setPreview({ id: answer.id, report: answer.report ?? {} });
      }),
    closePreview: () => runningRef.current === null && setPreview(null),
    importPackage: () => {
      const shown = previewRef.current;
      if (!shown) return;
      void operate('import', async () => {
        try {
          await api.importConfigPackage(shown.id);
          void notifier.success(textRef('pkg.imported'), 'pkg-import');
        } finally {
          setPreview(null);
        }
      });
    },
  };
}

export type Packages = ReturnType<typeof usePackages>;

export function ExportPackageDialog({ packages }: { packages: Packages }) {
  const t = useTranslate();
  const busy = packages.running !== null;
  return (
    <Dialog
      title={t('pkg.export')}
      width={520}
      closeDisabled={busy}
      onClose={packages.closeExport}
      closeLabel={t('studio.close')}
      footer={
        <>
          <Button disabled={busy} onClick={packages.closeExport}>
            {t('ov.cancel')}
          </Button>
          <Button variant="primary" loading={packages.running === 'export'} disabled={busy} onClick={() => void packages.exportPackage()}>
            {t('pkg.chooseSave')}
          </Button>
        </>
      }
    >
      <p class="kv-hint">{t('pkg.exportHint')}</p>
    </Dialog>
  );
}

export function ImportPackageDialog({ packages, preview }: { packages: Packages; preview: PackagePreview }) {
  const t = useTranslate();
  const busy = packages.running !== null;
  const conflicts = count(preview.report.policy_conflicts) > 0;
  return (
    <Dialog
      title={t('pkg.import')}
      width={560}
      closeDisabled={busy}
      onClose={packages.closePreview}
      closeLabel={t('studio.close')}
      footer={
        <>
          <Button disabled={busy} onClick={packages.closePreview}>
            {t('ov.cancel')}
          </Button>
          <Button variant="primary" loading={packages.running === 'import'} disabled={conflicts || busy} onClick={packages.importPackage}>
            {t('pkg.import')}
          </Button>
        </>
      }
    >
      <div class="kv-backup__report">
        {reportLines(preview.report).map((line) => (
          <p key={line.key} role={line.alert ? 'alert' : undefined} class={line.alert ? 'kv-backup__alert' : undefined}>
            {t(line.key, line.params)}
          </p>
        ))}
        <details>
          <summary>{t('pkg.scope')}</summary>
          <p class="kv-hint">{t('pkg.range')}</p>
          <p class="kv-hint">{t('pkg.importHint')}</p>
        </details>
        <p>{preview.report.selects_profile ? t('pkg.selectsProfile') : t('pkg.keepsProfile')}</p>
      </div>
    </Dialog>
  );
}
