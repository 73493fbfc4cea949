// The DNS settings dialog: keep the profile's DNS or give custom upstreams, checked here before
// the backend checks them again against a rendered configuration.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type Engine } from '../../api/client';
import { textRef, useTranslate } from '../../i18n/i18n';
import { errorText, notifier } from '../../notifications/notifier';
import { Button, SegmentedControl } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import {
  dnsDirty,
  formFromSettings,
  settingsFromForm,
  validateDnsForm,
  type DnsField,
  type DnsForm,
  type DnsFormError,
  type DnsSettings,
} from './dnsModel';

const EMPTY_FORM: DnsForm = { mode: 'inherit', proxy: '', direct: '', bootstrap: '' };

export function DnsDialog({
  engine,
  onClose,
  onSaved,
}: {
  engine: Engine | null;
  onClose: () => void;
  onSaved: () => void;
}) {
  const t = useTranslate();
  const [form, setForm] = useState<DnsForm>(EMPTY_FORM);
  const [baseline, setBaseline] = useState<DnsSettings | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<DnsFormError | null>(null);
  const loads = useRef(0);
  const open = useRef(true);
  const savingNow = useRef(false);

  async function load(): Promise<void> {
    const mine = ++loads.current;
    setLoadFailed(false);
    try {
      const settings = (await api.getDnsSettings()) as DnsSettings;
      if (!open.current || mine !== loads.current) return;
      setForm(formFromSettings(settings));
      setBaseline(settingsFromForm(formFromSettings(settings)));
      setProblem(null);
      void notifier.resolve('dns-settings-load');
    } catch (error) {
      if (!open.current || mine !== loads.current) return;
      setLoadFailed(true);
      void notifier.error(error, 'dns-settings-load', textRef('dns.loadFailed'));
    }
  }

  useEffect(() => {
    open.current = true;
    void load();
    return () => {
      open.current = false;
    };
  }, []);
  useEffect(() => setProblem(null), [engine]);

  const edit = (patch: Partial<DnsForm>) => {
    setForm((current) => ({ ...current, ...patch }));
    setProblem(null);
  };

  async function save(): Promise<void> {
    if (savingNow.current || !dnsDirty(form, baseline)) return;
    const found = validateDnsForm(form, engine ?? '');
    if (found) {
      setProblem(found);
      return;
    }
    const settings = settingsFromForm(form);
    savingNow.current = true;
    setSaving(true);
    try {
      await api.setDnsSettings(settings);
      if (open.current) setBaseline(settings);
      onSaved();
      void notifier.resolve('dns-settings');
      void notifier.success(textRef('dns.saved'), 'dns-settings');
    } catch (error) {
      void notifier.error(errorText(error), 'dns-settings', textRef('dns.mode'));
    } finally {
      savingNow.current = false;
      if (open.current) setSaving(false);
    }
  }

  const loaded = baseline !== null;
  const locked = !loaded || engine === null || saving;
  const singbox = engine === 'singbox';
  const invalid = (field: DnsField) => problem !== null && (problem.field === field || problem.field === 'form');
  const field = (name: 'proxy' | 'direct' | 'bootstrap', label: string, hint: string, disabled = false) => (
    <label class="kv-dns__field">
      <span class="kv-field-label">{label}</span>
      <span class="kv-hint">{hint}</span>
      <textarea
        id={`kv-dns-${name}`}
        class={invalid(name) ? 'kv-textarea is-invalid' : 'kv-textarea'}
        rows={2}
        spellcheck={false}
        aria-invalid={invalid(name) || undefined}
        placeholder={t('dns.upstreamPlaceholder')}
        value={form[name]}
        disabled={locked || disabled}
        onInput={(event) => edit({ [name]: (event.currentTarget as HTMLTextAreaElement).value })}
      />
    </label>
  );

  return (
    <Dialog title={t('dns.mode')} width={560} onClose={onClose} closeLabel={t('studio.close')}>
      <fieldset class="kv-dns" disabled={locked} aria-busy={saving || undefined}>
        <div class="kv-dns__mode">
          <span class="kv-field-label">{t('dns.mode')}</span>
          <span class="kv-hint">{t('dns.modeHint')}</span>
          <SegmentedControl
            label={t('dns.mode')}
            value={form.mode}
            disabled={locked}
            options={[
              { value: 'inherit', label: t('dns.modeInherit') },
              { value: 'custom', label: t('dns.modeCustom') },
            ]}
            onChange={(mode) => edit({ mode: mode === 'custom' ? 'custom' : 'inherit' })}
          />
        </div>
        {form.mode === 'custom' && (
          <>
            {field('proxy', t('dns.proxy'), t('dns.proxyHint'))}
            {field('direct', t('dns.direct'), singbox ? t('dns.directSingboxHint') : t('dns.directHint'))}
            {field(
              'bootstrap',
              t('dns.bootstrap'),
              singbox ? t('dns.bootstrapSingboxHint') : t('dns.bootstrapHint'),
              singbox && form.bootstrap.trim() === '',
            )}
            <p class="kv-hint">{singbox ? t('dns.noteSingbox') : t('dns.noteMihomo')}</p>
            <p class="kv-hint">{t('dns.noteIpv6')}</p>
          </>
        )}
      </fieldset>
      {problem && (
        <p class="kv-dns__error" role="alert">
          {t(problem.key)}
        </p>
      )}
      {loadFailed && (
        <div class="kv-dns__status" role="status">
          <span>{t('dns.loadFailed')}</span>
          <Button size="small" onClick={() => void load()}>
            {t('dns.retry')}
          </Button>
        </div>
      )}
      {loaded && (
        <div class="kv-dns__actions">
          <Button variant="primary" loading={saving} disabled={!dnsDirty(form, baseline) || engine === null} onClick={() => void save()}>
            {t('dns.save')}
          </Button>
        </div>
      )}
    </Dialog>
  );
}
