// The three routing-rule views of the configuration page: user rules (saved as one list), process
// rules and rule sets. Each reloads on the events that change what it lists.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, listenerCleanup, type Unlisten } from '../../api/client';
import { textRef, useTranslate } from '../../i18n/i18n';
import { notifier } from '../../notifications/notifier';
import { Button, Popover, Select, Switch } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { Icon } from '../../ui/Icon';
import { VirtualTable } from '../../ui/VirtualTable';
import { formatDateTime } from '../../ui/format';
import {
  asAnswer,
  intervalChoices,
  kindLabel,
  newRuleSetDraft,
  overlapped,
  presetRule,
  swapped,
  unavailable,
  urlHost,
  USER_RULE_KINDS,
  type ProcessRule,
  type ProcessRulesAnswer,
  type RuleSetDraft,
  type RuleSetsAnswer,
  type UserRule,
  type UserRulesAnswer,
} from './rulesModel';

// Loads with a sequence number, reloading on the given events; late answers are dropped.
function useRulesLoad<T>(read: () => Promise<T>, source: string, events: ((handler: (value: unknown) => void) => Promise<Unlisten>)[], resolveOnSuccess = false, listenerSource?: string) {
  const [answer, setAnswer] = useState<T | null>(null);
  const [failed, setFailed] = useState(false);
  const sequence = useRef(0);
  const shown = useRef(true);
  const load = async () => {
    const mine = ++sequence.current;
    try {
      const value = await read();
      if (!shown.current || mine !== sequence.current) return;
      setAnswer(value);
      setFailed(false);
      if (resolveOnSuccess) void notifier.resolve(source);
    } catch (error) {
      if (!shown.current || mine !== sequence.current) return;
      setFailed(true);
      void notifier.error(error, source);
    }
  };
  const loadRef = useRef(load);
  loadRef.current = load;
  useEffect(() => {
    shown.current = true;
    void loadRef.current();
    const cleanups = events.map((subscribe) => {
      const registration = subscribe(() => void loadRef.current());
      if (listenerSource) registration.catch((error) => shown.current && void notifier.error(error, listenerSource));
      return listenerCleanup(registration);
    });
    return () => {
      shown.current = false;
      sequence.current += 1;
      cleanups.forEach((cleanup) => cleanup());
    };
  }, []);
  return { answer, failed, load, shown };
}

const targetText = (target: string, t: (key: string) => string) =>
  target === 'DIRECT' ? t('pr.direct') : target === 'REJECT' ? t('pr.reject') : target;

function TargetSelect({ value, targets, onChange, disabled, id }: { value: string; targets: string[]; onChange: (v: string) => void; disabled?: boolean; id?: string }) {
  const t = useTranslate();
  return (
    <Select
      id={id}
      label={t('pr.targetLabel')}
      value={targets.includes(value) ? value : null}
      options={targets.map((name) => ({ value: name, label: targetText(name, t) }))}
      disabled={disabled}
      onChange={onChange}
    />
  );
}

// ---------------------------------------------------------------------------------------------

export function UserRulesView({ preset }: { preset: string | null }) {
  const t = useTranslate();
  const { answer, failed, load, shown } = useRulesLoad<UserRulesAnswer>(
    () => api.userRules().then((value) => asAnswer<UserRulesAnswer>(value, 'rules')),
    'user-rules-read',
    [api.onProfileSwitched, api.onProfileUpdated, api.onEngineChanged],
    true,
    'user-rules-listener',
  );
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const [draft, setDraft] = useState<UserRule | null>(null);
  const [base, setBase] = useState<UserRule[]>([]);
  const rules = answer?.rules ?? [];
  const targets = answer?.targets ?? [];
  useEffect(() => {
    if (answer) setBase(answer.rules);
  }, [answer]);

  useEffect(() => {
    if (preset === null) return;
    setDraft({ id: crypto.randomUUID(), ...presetRule(preset), target: 'DIRECT', enabled: true });
  }, [preset]);

  async function save(expected: UserRule[], next: UserRule[]) {
    if (!answer || failed || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    const result = await notifier.run('user-rules-save', textRef('ur.title'), () => api.setUserRules(expected, next), textRef('ur.title'), {
      titleKey: 'ur.title',
    });
    savingRef.current = false;
    if (!shown.current) return;
    setSaving(false);
    if (result.ok) setDraft(null);
    void load();
  }

  const known = draft !== null && base.some((rule) => rule.id === draft.id);
  return (
    <section class="kv-rules">
      <div class="kv-rules__toolbar">
        <h2>
          {t('ur.title')} <span class="kv-badge kv-badge--grey">{answer ? rules.length : '—'}</span>
        </h2>
        <Button
          variant="primary"
          disabled={!answer || saving || failed}
          onClick={() => setDraft({ id: crypto.randomUUID(), kind: 'DOMAIN', value: '', target: 'DIRECT', enabled: true })}
        >
          {t('pr.add')}
        </Button>
      </div>
      <p class="kv-hint">{t('ur.priority')}</p>
      {failed ? (
        <Button onClick={() => void load()}>{t('home.retryState')}</Button>
      ) : !answer ? (
        <p role="status">{t('workflow.loading')}</p>
      ) : rules.length === 0 ? (
        <p class="kv-state-block">{t('ur.empty')}</p>
      ) : (
        <div class="kv-card kv-rules__table">
          <VirtualTable
            items={rules}
            rowHeight={56}
            minWidth={560}
            columns="minmax(220px,1fr) minmax(140px,0.6fr) 180px"
            label={t('ur.title')}
            header={
              <>
                <span role="columnheader">{t('ur.match')}</span>
                <span role="columnheader">{t('pr.targetLabel')}</span>
                <span role="columnheader">{t('pr.actions')}</span>
              </>
            }
            empty={null}
            renderRow={(rule, index) => (
              <div key={rule.id} class="kv-vtable__row kv-rules__row" role="row">
                <span role="cell" class="kv-rules__match">
                  <small>
                    {index + 1} · {kindLabel(rule.kind)}
                  </small>
                  <span class="kv-selectable" title={rule.value}>
                    {rule.value}
                  </span>
                  {overlapped(index, answer.overlaps ?? []) && <small class="kv-rules__warn">{t('ur.overlap')}</small>}
                </span>
                <span role="cell">
                  {rule.target}
                  {unavailable(rule.target, targets) && <small class="kv-rules__warn"> {t('pr.unavailable')}</small>}
                </span>
                <span role="cell" class="kv-rules__actions">
                  <Button size="small" iconOnly aria-label={t('ur.up')} title={t('ur.up')} disabled={saving || index === 0} onClick={() => void save(rules, swapped(rules, index, -1))}>
                    ↑
                  </Button>
                  <Button
                    size="small"
                    iconOnly
                    aria-label={t('ur.down')}
                    title={t('ur.down')}
                    disabled={saving || index === rules.length - 1}
                    onClick={() => void save(rules, swapped(rules, index, 1))}
                  >
                    ↓
                  </Button>
                  <Button
                    size="small"
                    aria-pressed={rule.enabled}
                    disabled={saving}
                    onClick={() => void save(rules, rules.map((r) => (r.id === rule.id ? { ...r, enabled: !r.enabled } : r)))}
                  >
                    {rule.enabled ? t('ur.on') : t('ur.off')}
                  </Button>
                  <Button size="small" iconOnly aria-label={t('pr.edit')} title={t('pr.edit')} disabled={saving} onClick={() => setDraft({ ...rule })}>
                    <Icon name="edit" size={14} />
                  </Button>
                </span>
              </div>
            )}
          />
        </div>
      )}
      {answer && rules.length > 0 && <p class="kv-hint">{t('ur.explain')}</p>}
      {draft && (
        <Dialog
          title={t('ur.title')}
          width={520}
          closeDisabled={saving}
          onClose={() => !saving && setDraft(null)}
          closeLabel={t('studio.close')}
          footer={
            <>
              {known && (
                <Button tone="danger" disabled={saving} onClick={() => void save(base, base.filter((rule) => rule.id !== draft.id))}>
                  {t('pr.remove')}
                </Button>
              )}
              <Button onClick={() => setDraft(null)}>{t('pr.cancel')}</Button>
              <Button
                variant="primary"
                loading={saving}
                disabled={saving || !answer || failed || draft.value.trim() === '' || unavailable(draft.target, targets)}
                onClick={() => {
                  const rule = { ...draft, value: draft.value.trim() };
                  const next = known ? base.map((r) => (r.id === rule.id ? rule : r)) : [...base, rule];
                  void save(base, next);
                }}
              >
                {t('pr.save')}
              </Button>
            </>
          }
        >
          <div class="kv-rules__form">
            <label class="kv-field-label">{t('ur.match')}</label>
            <Select
              label={t('ur.match')}
              value={draft.kind}
              options={USER_RULE_KINDS.map((kind) => ({ value: kind, label: kindLabel(kind) }))}
              onChange={(kind) => setDraft({ ...draft, kind: kind as UserRule['kind'] })}
            />
            <input
              id="kv-user-rule-value"
              class="kv-input"
              aria-label={t('ur.match')}
              maxLength={253}
              placeholder="example.com / 192.0.2.0/24 / 2001:db8::/64"
              value={draft.value}
              ref={(element) => {
                if (element && document.activeElement?.id !== 'kv-user-rule-value' && !element.dataset.focused) {
                  element.dataset.focused = '1';
                  element.focus();
                }
              }}
              onInput={(event) => setDraft({ ...draft, value: (event.currentTarget as HTMLInputElement).value })}
            />
            <label class="kv-field-label">{t('pr.targetLabel')}</label>
            <TargetSelect value={draft.target} targets={targets} onChange={(target) => setDraft({ ...draft, target })} />
            <p class="kv-hint">{t('ur.editor')}</p>
          </div>
        </Dialog>
      )}
    </section>
  );
}

// ---------------------------------------------------------------------------------------------

interface ProcessDraft {
  id: string | null;
  process: string;
  target: string;
}

export function ProcessRulesView({ preset }: { preset: string | null }) {
  const t = useTranslate();
  const { answer, failed, load, shown } = useRulesLoad<ProcessRulesAnswer>(
    () => api.processRules().then((value) => asAnswer<ProcessRulesAnswer>(value, 'rules')),
    'process-rules-read',
    [api.onProfileSwitched, api.onProfileUpdated],
  );
  const [busy, setBusy] = useState<string | null>(null);
  const busyRef = useRef(false);
  const [draft, setDraft] = useState<ProcessDraft | null>(null);
  const [invalid, setInvalid] = useState(false);
  const rules = answer?.rules ?? [];
  const targets = answer ? answer.targets : ['DIRECT', 'REJECT'];

  useEffect(() => {
    if (preset === null) return;
    setInvalid(false);
    setDraft({ id: null, process: preset, target: 'DIRECT' });
  }, [preset]);

  async function operate(key: string, source: string, task: () => Promise<unknown>, successKey: string): Promise<boolean> {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(key);
    const result = await notifier.run(source, textRef('studio.processRules'), task, textRef(successKey), { titleKey: 'studio.processRules' });
    busyRef.current = false;
    if (!shown.current) return result.ok;
    setBusy(null);
    if (result.ok) void load();
    return result.ok;
  }

  async function save() {
    if (!draft || busyRef.current) return;
    const process = draft.process.trim();
    if (process === '') {
      setInvalid(true);
      return;
    }
    const ok = await operate('save', `process-rule-${draft.id ?? 'new'}`, () => api.setProcessRule(draft.id ?? '', process, draft.target), 'pr.saved');
    if (ok && shown.current) setDraft(null);
  }

  return (
    <section class="kv-rules">
      <div class="kv-rules__toolbar">
        <h2>
          {t('pr.list')} <span class="kv-badge kv-badge--grey">{answer ? rules.length : '—'}</span>
        </h2>
        <Button
          variant="primary"
          disabled={!answer || busy !== null || failed}
          onClick={() => {
            setInvalid(false);
            setDraft({ id: null, process: '', target: 'DIRECT' });
          }}
        >
          ＋ {t('pr.add')}
        </Button>
      </div>
      {failed ? (
        <div class="kv-rules__failed">
          <span>{t('home.statePendingHint')}</span>
          <Button onClick={() => void load()}>{t('home.retryState')}</Button>
        </div>
      ) : !answer ? (
        <p role="status">{t('workflow.loading')}</p>
      ) : rules.length === 0 ? (
        <div class="kv-state-block">
          <Icon name="sliders" size={32} />
          <h2>{t('pr.emptyTitle')}</h2>
          <p>{t('pr.empty')}</p>
        </div>
      ) : (
        <table class="kv-card kv-rules__plain" aria-label={t('pr.list')}>
          <thead>
            <tr>
              <th>{t('pr.processLabel')}</th>
              <th>{t('pr.targetLabel')}</th>
              <th>{t('pr.actions')}</th>
            </tr>
          </thead>
          <tbody>
            {rules.map((rule: ProcessRule) => (
              <tr key={rule.id}>
                <td class="kv-selectable kv-rules__mono" title={rule.process}>
                  {rule.process}
                </td>
                <td>
                  {targetText(rule.target, t)}
                  {unavailable(rule.target, targets) && <small class="kv-rules__warn"> {t('pr.unavailable')}</small>}
                </td>
                <td class="kv-rules__actions">
                  <Button
                    size="small"
                    iconOnly
                    aria-label={t('pr.edit')}
                    disabled={busy !== null}
                    onClick={() => {
                      setInvalid(false);
                      setDraft({ ...rule });
                    }}
                  >
                    <Icon name="edit" size={14} />
                  </Button>
                  <Button
                    size="small"
                    tone="danger"
                    loading={busy === `remove-${rule.id}`}
                    disabled={busy !== null}
                    onClick={() => void operate(`remove-${rule.id}`, `process-rule-remove-${rule.id}`, () => api.removeProcessRule(rule.id), 'pr.removed')}
                  >
                    {t('pr.remove')}
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {answer && rules.length > 0 && <p class="kv-hint">{t('pr.footnote')}</p>}
      {draft && (
        <Dialog
          title={draft.id ? t('pr.editTitle') : t('pr.add')}
          width={480}
          closeDisabled={busy !== null}
          onClose={() => busy === null && setDraft(null)}
          closeLabel={t('studio.close')}
          footer={
            <>
              <Button onClick={() => setDraft(null)}>{t('pr.cancel')}</Button>
              <Button
                variant="primary"
                loading={busy === 'save'}
                disabled={busy !== null || draft.process.trim() === '' || unavailable(draft.target, targets)}
                onClick={() => void save()}
              >
                {t('pr.save')}
              </Button>
            </>
          }
        >
          <form
            class="kv-rules__form"
            onSubmit={(event) => {
              event.preventDefault();
              void save();
            }}
          >
            <label class="kv-field-label" for="kv-process-name">
              {t('pr.processLabel')}
            </label>
            <input
              id="kv-process-name"
              class={invalid ? 'kv-input is-invalid' : 'kv-input'}
              maxLength={128}
              aria-invalid={invalid || undefined}
              placeholder={t('pr.processPlaceholder')}
              value={draft.process}
              onInput={(event) => {
                setInvalid(false);
                setDraft({ ...draft, process: (event.currentTarget as HTMLInputElement).value });
              }}
            />
            {invalid && (
              <p role="alert" class="kv-dns__error">
                {t('pr.processRequired')}
              </p>
            )}
            <label class="kv-field-label">{t('pr.targetLabel')}</label>
            <TargetSelect value={draft.target} targets={targets} onChange={(target) => setDraft({ ...draft, target })} />
            <p class="kv-hint">{t('pr.editorHint')}</p>
          </form>
        </Dialog>
      )}
    </section>
  );
}

// ---------------------------------------------------------------------------------------------

export function RuleSetsView() {
  const t = useTranslate();
  const { answer, failed, load, shown } = useRulesLoad<RuleSetsAnswer>(
    () => api.ruleSets().then((value) => asAnswer<RuleSetsAnswer>(value, 'sets')),
    'rulesets-read',
    [api.onRuleSetsUpdated, api.onProfileSwitched, api.onProfileUpdated],
  );
  const [busy, setBusy] = useState<string | null>(null);
  const busyRef = useRef(false);
  const [draft, setDraft] = useState<RuleSetDraft | null>(null);
  const sets = answer?.sets ?? [];
  const targets = answer?.targets ?? [];

  async function operate(key: string, task: () => Promise<unknown>): Promise<boolean> {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(key);
    const result = await notifier.run(`ruleset-${key}`, textRef('rs.title'), task, undefined, { feedback: 'error-only', titleKey: 'rs.title' });
    busyRef.current = false;
    if (!shown.current) return result.ok;
    setBusy(null);
    if (result.ok && key === 'save') setDraft(null);
    void load();
    return result.ok;
  }

  const running = busy !== null;
  return (
    <section class="kv-rules">
      <div class="kv-rules__toolbar">
        <h2>
          {t('rs.title')} <span class="kv-badge kv-badge--grey">{answer ? sets.length : '—'}</span>
        </h2>
        <Button variant="primary" disabled={!answer || failed || running} onClick={() => setDraft(newRuleSetDraft(targets))}>
          {t('rs.add')}
        </Button>
      </div>
      {failed ? (
        <div class="kv-rules__failed">
          <span>{t('rs.loadFailed')}</span>
          <Button onClick={() => void load()}>{t('home.retryState')}</Button>
        </div>
      ) : !answer ? (
        <p role="status">{t('workflow.loading')}</p>
      ) : sets.length === 0 ? (
        <div class="kv-state-block">
          <h2>{t('rs.emptyTitle')}</h2>
          <p>{t('rs.emptyHint')}</p>
        </div>
      ) : (
        <table class="kv-card kv-rules__plain" aria-label={t('rs.title')}>
          <thead>
            <tr>
              <th>{t('rs.name')}</th>
              <th>{t('pr.targetLabel')}</th>
              <th>{t('rs.cache')}</th>
              <th>{t('pr.actions')}</th>
            </tr>
          </thead>
          <tbody>
            {sets.map((set, index) => (
              <tr key={set.id}>
                <td>
                  <strong title={set.name}>{set.name}</strong>
                  <small class="kv-rules__sub">
                    {urlHost(set.url)} · {set.behavior}
                  </small>
                </td>
                <td>
                  {targetText(set.target, t)}
                  {unavailable(set.target, targets) && <small class="kv-rules__warn"> {t('rs.unavailable')}</small>}
                </td>
                <td>
                  {t('rs.count', { n: set.count })}
                  <small class="kv-rules__sub">
                    {set.last_error
                      ? t('rs.cachedFailure')
                      : set.updated_at
                        ? formatDateTime(set.updated_at * 1000, {
                            month: 'numeric',
                            day: 'numeric',
                            hour: '2-digit',
                            minute: '2-digit',
                          })
                        : '—'}
                  </small>
                </td>
                <td class="kv-rules__actions">
                  <Switch
                    compact
                    label={`${t('rs.enabled')} ${set.name}`}
                    checked={set.enabled}
                    disabled={running}
                    onChange={(enabled) => void operate(`${enabled ? 'enable' : 'disable'}-${set.id}`, () => api.changeRuleSet(set.id, enabled ? 'enable' : 'disable'))}
                  />
                  <Popover
                    label={t('pr.actions')}
                    trigger={({ ref, ...trigger }) => (
                      <Button size="small" iconOnly buttonRef={ref} {...trigger} aria-label={t('pr.actions')} disabled={running}>
                        ⋯
                      </Button>
                    )}
                  >
                    {(close: () => void) => (
                      <div class="kv-conn__menu" role="menu">
                        <button type="button" role="menuitem" onClick={() => (close(), setDraft({ ...set }))}>
                          {t('pr.edit')}
                        </button>
                        <button type="button" role="menuitem" onClick={() => (close(), void operate(`update-${set.id}`, () => api.updateRuleSet(set.id)))}>
                          {t('rs.update')}
                        </button>
                        <button type="button" role="menuitem" disabled={index === 0} onClick={() => (close(), void operate(`up-${set.id}`, () => api.changeRuleSet(set.id, 'up')))}>
                          {t('rs.up')}
                        </button>
                        <button
                          type="button"
                          role="menuitem"
                          disabled={index === sets.length - 1}
                          onClick={() => (close(), void operate(`down-${set.id}`, () => api.changeRuleSet(set.id, 'down')))}
                        >
                          {t('rs.down')}
                        </button>
                        <button type="button" role="menuitem" class="is-danger" onClick={() => (close(), void operate(`remove-${set.id}`, () => api.changeRuleSet(set.id, 'remove')))}>
                          {t('pr.remove')}
                        </button>
                      </div>
                    )}
                  </Popover>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {answer && sets.length > 0 && <p class="kv-hint">{t('rs.priority')}</p>}
      {draft && (
        <Dialog
          title={draft.id ? t('rs.edit') : t('rs.add')}
          width={520}
          closeDisabled={running}
          onClose={() => !running && setDraft(null)}
          closeLabel={t('studio.close')}
          footer={
            <>
              <Button onClick={() => setDraft(null)}>{t('pr.cancel')}</Button>
              <Button
                variant="primary"
                loading={busy === 'save'}
                disabled={running || draft.name.trim() === '' || draft.url.trim() === '' || unavailable(draft.target, targets)}
                onClick={() =>
                  void operate('save', () =>
                    api.saveRuleSet({
                      id: draft.id,
                      name: draft.name,
                      url: draft.url,
                      behavior: draft.behavior,
                      target: draft.target,
                      interval_secs: draft.interval_secs,
                    }),
                  )
                }
              >
                {t('pr.save')}
              </Button>
            </>
          }
        >
          <fieldset class="kv-rules__form" disabled={running}>
            <label class="kv-field-label" for="kv-ruleset-name">
              {t('rs.name')}
            </label>
            <input
              id="kv-ruleset-name"
              class="kv-input"
              maxLength={80}
              value={draft.name}
              onInput={(event) => setDraft({ ...draft, name: (event.currentTarget as HTMLInputElement).value })}
            />
            <label class="kv-field-label" for="kv-ruleset-url">
              {t('rs.url')}
            </label>
            <input
              id="kv-ruleset-url"
              class="kv-input"
              type="url"
              placeholder="https://rules.example/ads/rules.yaml"
              value={draft.url}
              onInput={(event) => setDraft({ ...draft, url: (event.currentTarget as HTMLInputElement).value })}
            />
            <div class="kv-rules__pair">
              <div>
                <label class="kv-field-label">{t('rs.behavior')}</label>
                <Select
                  label={t('rs.behavior')}
                  value={draft.behavior}
                  options={['domain', 'ipcidr', 'classical'].map((value) => ({ value, label: value }))}
                  onChange={(behavior) => setDraft({ ...draft, behavior: behavior as RuleSetDraft['behavior'] })}
                />
              </div>
              <div>
                <label class="kv-field-label">{t('rs.interval')}</label>
                <Select
                  label={t('rs.interval')}
                  value={String(draft.interval_secs)}
                  options={intervalChoices(draft.interval_secs).map((secs) => ({ value: String(secs), label: t('rs.hours', { n: secs / 3600 }) }))}
                  onChange={(secs) => setDraft({ ...draft, interval_secs: Number(secs) })}
                />
              </div>
            </div>
            <label class="kv-field-label">{t('pr.targetLabel')}</label>
            <TargetSelect value={draft.target} targets={targets} onChange={(target) => setDraft({ ...draft, target })} />
            <p class="kv-hint">{t('rs.formHint')}</p>
          </fieldset>
        </Dialog>
      )}
    </section>
  );
}
