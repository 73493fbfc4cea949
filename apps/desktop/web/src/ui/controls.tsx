// The shared controls every view draws with. Their look is in styles/controls.css.
import type { ComponentChildren, JSX, Ref } from 'preact';
import { createContext } from 'preact';
import {
  useContext,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
} from 'preact/hooks';
import { Icon } from './Icon';

function classes(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

// ---------------------------------------------------------------------------------------------
// Buttons

type NativeButtonProps = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'loading' | 'size'>;

export interface ButtonBaseProps extends NativeButtonProps {
  loading?: boolean;
  buttonRef?: Ref<HTMLButtonElement>;
}

export function ButtonBase({
  loading = false,
  disabled,
  type,
  buttonRef,
  children,
  ...rest
}: ButtonBaseProps) {
  return (
    <button
      {...rest}
      ref={buttonRef}
      type={(type as 'button' | 'submit' | 'reset' | undefined) ?? 'button'}
      disabled={Boolean(disabled) || loading}
      aria-busy={loading ? 'true' : undefined}
    >
      {children}
    </button>
  );
}

export interface ButtonProps extends ButtonBaseProps {
  variant?: 'secondary' | 'primary';
  context?: 'content' | 'toolbar';
  size?: 'default' | 'small';
  tone?: 'neutral' | 'danger';
  iconOnly?: boolean;
}

export function Button({
  variant = 'secondary',
  context = 'content',
  size = 'default',
  tone = 'neutral',
  iconOnly = false,
  loading = false,
  class: className,
  children,
  ...rest
}: ButtonProps) {
  return (
    <ButtonBase
      {...rest}
      loading={loading}
      class={classes(
        'kv-button',
        `kv-button--${variant}`,
        `kv-button--${context}`,
        size === 'small' && 'kv-button--small',
        tone === 'danger' && 'kv-button--danger',
        iconOnly && 'kv-button--icon',
        loading && 'is-loading',
        className as string | undefined,
      )}
    >
      <span class="kv-button__label">{children}</span>
      {loading && <Spinner size={15} />}
    </ButtonBase>
  );
}

export function Spinner({ size = 15 }: { size?: number }) {
  return (
    <svg class="kv-spinner" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="2.4" stroke-dasharray="42 100" stroke-linecap="round" />
    </svg>
  );
}

// ---------------------------------------------------------------------------------------------
// Floating panels: placed under their anchor and kept inside the window.

export interface FloatingPlacement {
  align: 'start' | 'end';
  gap: number;
  margin: number;
}

export function placeBelow(
  anchor: DOMRect,
  panel: { width: number; height: number },
  viewport: { width: number; height: number },
  placement: FloatingPlacement,
): { top: number; left: number } {
  const preferredLeft = placement.align === 'end' ? anchor.right - panel.width : anchor.left;
  const maxLeft = viewport.width - placement.margin - panel.width;
  const left = Math.max(placement.margin, Math.min(preferredLeft, maxLeft));
  const maxTop = viewport.height - placement.margin - panel.height;
  const top = Math.max(placement.margin, Math.min(anchor.bottom + placement.gap, maxTop));
  return { top, left };
}

function useFloating(
  open: boolean,
  anchorRef: { current: HTMLElement | null },
  panelRef: { current: HTMLElement | null },
  placement: FloatingPlacement,
) {
  const [position, setPosition] = useState<{ top: number; left: number } | null>(null);
  useLayoutEffect(() => {
    if (!open) {
      setPosition(null);
      return;
    }
    const measure = () => {
      const anchor = anchorRef.current;
      const panel = panelRef.current;
      if (!anchor || !panel) return;
      setPosition(
        placeBelow(
          anchor.getBoundingClientRect(),
          { width: panel.offsetWidth, height: panel.offsetHeight },
          { width: window.innerWidth, height: window.innerHeight },
          placement,
        ),
      );
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [open]);
  return position;
}

function useDismiss(
  open: boolean,
  close: (refocus: boolean) => void,
  inside: { current: HTMLElement | null }[],
) {
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      const target = event.target as Node | null;
      if (target && inside.some((ref) => ref.current?.contains(target))) return;
      close(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.stopPropagation();
        close(true);
      }
    };
    document.addEventListener('mousedown', onPointer, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPointer, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);
}

export interface PopoverTriggerProps {
  ref: Ref<HTMLButtonElement>;
  onClick: (event: MouseEvent) => void;
  'aria-expanded': boolean;
  'aria-haspopup': 'dialog';
  'aria-controls': string;
}

export interface PopoverProps {
  trigger: (props: PopoverTriggerProps, open: boolean) => ComponentChildren;
  children: (close: () => void) => ComponentChildren;
  label: string;
  onOpen?: () => void;
  panelClass?: string;
}

export function Popover({ trigger, children, label, onOpen, panelClass }: PopoverProps) {
  const [open, setOpen] = useState(false);
  const [fromKeyboard, setFromKeyboard] = useState(false);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const panelId = useId();
  const close = (refocus = false) => {
    setOpen(false);
    if (refocus) triggerRef.current?.focus();
  };
  useDismiss(open, close, [triggerRef, panelRef]);
  const position = useFloating(open, triggerRef, panelRef, { align: 'end', gap: 8, margin: 12 });
  const onClick = (event: MouseEvent) => {
    if (open) {
      close();
      return;
    }
    // A click raised by the keyboard has no pointer detail; such an opening skips the animation.
    setFromKeyboard(event.detail === 0);
    setOpen(true);
    onOpen?.();
  };
  return (
    <>
      {trigger(
        {
          ref: triggerRef,
          onClick,
          'aria-expanded': open,
          'aria-haspopup': 'dialog',
          'aria-controls': panelId,
        },
        open,
      )}
      {open && (
        <div
          ref={panelRef}
          id={panelId}
          role="dialog"
          aria-label={label}
          class={classes(
            'kv-popover',
            fromKeyboard && 'kv-no-anim',
            position === null && 'is-measuring',
            panelClass,
          )}
          style={position ? { top: `${position.top}px`, left: `${position.left}px` } : undefined}
        >
          {children(() => close(true))}
        </div>
      )}
    </>
  );
}

export function HelpButton({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <Popover
      label={label}
      panelClass="kv-help-popover"
      trigger={(props) => (
        <button {...props} type="button" class="kv-help-button" aria-label={label} title={label}>
          ?
        </button>
      )}
    >
      {() => <div class="kv-help-text">{children}</div>}
    </Popover>
  );
}

// ---------------------------------------------------------------------------------------------
// Progress circle

export function progressArc(value: number | null | undefined): { fraction: number; indeterminate: boolean } {
  if (typeof value !== 'number' || !Number.isFinite(value)) return { fraction: 0.24, indeterminate: true };
  return { fraction: Math.min(100, Math.max(0, value)) / 100, indeterminate: false };
}

export function ProgressCircle({
  value,
  size = 32,
  label,
}: {
  value?: number | null;
  size?: number;
  label?: string;
}) {
  const { fraction, indeterminate } = progressArc(value);
  const stroke = Math.max(2, size / 10);
  const radius = (size - stroke) / 2;
  const circumference = 2 * Math.PI * radius;
  return (
    <svg
      class={classes('kv-progress-circle', indeterminate && 'is-indeterminate')}
      width={size}
      height={size}
      viewBox={`0 0 ${size} ${size}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : Math.round(fraction * 100)}
    >
      <circle class="kv-progress-circle__track" cx={size / 2} cy={size / 2} r={radius} stroke-width={stroke} fill="none" />
      <circle
        class="kv-progress-circle__arc"
        cx={size / 2}
        cy={size / 2}
        r={radius}
        stroke-width={stroke}
        fill="none"
        stroke-linecap="round"
        stroke-dasharray={`${fraction * circumference} ${circumference}`}
        transform={`rotate(-90 ${size / 2} ${size / 2})`}
      />
    </svg>
  );
}

// ---------------------------------------------------------------------------------------------
// Segmented control

export interface ChoiceOption {
  value: string;
  label: string;
  // What the option list draws in place of the label text (a node name with its flags).
  content?: ComponentChildren;
  disabled?: boolean;
}

// Next enabled option from `from` in direction `step`, wrapping around; -1 when none is enabled.
export function nextEnabled(options: readonly { disabled?: boolean }[], from: number, step: 1 | -1): number {
  const count = options.length;
  for (let i = 1; i <= count; i++) {
    const index = (((from + step * i) % count) + count) % count;
    if (!options[index]?.disabled) return index;
  }
  return -1;
}

export function SegmentedControl({
  options,
  value,
  onChange,
  label,
  disabled = false,
  compact = false,
}: {
  options: ChoiceOption[];
  value: string;
  onChange: (value: string) => void;
  label: string;
  disabled?: boolean;
  compact?: boolean;
}) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const matched = options.findIndex((option) => option.value === value);
  const focusIndex = matched >= 0 ? matched : 0;
  const choose = (index: number) => {
    const option = options[index];
    if (!option || option.disabled || disabled) return;
    refs.current[index]?.focus();
    if (option.value !== value) onChange(option.value);
  };
  const onKeyDown = (event: KeyboardEvent, index: number) => {
    const enabled = options.map((option) => ({ disabled: disabled || option.disabled }));
    let target = -1;
    if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') target = nextEnabled(enabled, index, -1);
    else if (event.key === 'ArrowRight' || event.key === 'ArrowDown') target = nextEnabled(enabled, index, 1);
    else if (event.key === 'Home') target = nextEnabled(enabled, -1, 1);
    else if (event.key === 'End') target = nextEnabled(enabled, options.length, -1);
    else return;
    event.preventDefault();
    if (target >= 0) choose(target);
  };
  return (
    <div
      role="radiogroup"
      aria-label={label}
      aria-disabled={disabled || undefined}
      data-unknown={matched < 0 ? 'true' : undefined}
      class={classes('kv-segmented', compact && 'kv-segmented--compact', matched < 0 && 'is-unknown')}
      style={{ '--kv-seg-count': String(options.length), '--kv-seg-index': String(focusIndex) }}
    >
      {matched >= 0 && <span class="kv-segmented__highlight" aria-hidden="true" />}
      {options.map((option, index) => (
        <button
          key={option.value}
          ref={(element) => {
            refs.current[index] = element;
          }}
          type="button"
          role="radio"
          aria-checked={index === matched}
          tabIndex={index === focusIndex ? 0 : -1}
          disabled={disabled || option.disabled}
          class={classes('kv-segmented__option', index === matched && 'is-selected')}
          onClick={() => choose(index)}
          onKeyDown={(event) => onKeyDown(event, index)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Select

type SelectProps = {
  options: ChoiceOption[];
  label: string;
  disabled?: boolean;
  id?: string;
} & (
  | { multiple?: false; value: string | null; onChange: (value: string) => void; selectionLabel?: undefined }
  | { multiple: true; value: string[]; onChange: (values: string[]) => void; selectionLabel: string }
);

export function Select(props: SelectProps) {
  const { options, label, disabled = false, id } = props;
  const [open, setOpen] = useState(false);
  const [fromKeyboard, setFromKeyboard] = useState(false);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const listId = useId();
  const chosen = new Set(props.multiple ? props.value.map(String) : props.value === null ? [] : [String(props.value)]);
  const isDisabled = disabled || options.length === 0;
  const close = (refocus = false) => {
    setOpen(false);
    if (refocus) triggerRef.current?.focus();
  };
  useDismiss(open, close, [triggerRef, listRef]);
  const position = useFloating(open, triggerRef, listRef, { align: 'start', gap: 6, margin: 8 });
  useEffect(() => {
    if (!open) return;
    const selected = listRef.current?.querySelector<HTMLElement>('[aria-selected="true"]');
    (selected ?? listRef.current?.querySelector<HTMLElement>('[role="option"]:not([disabled])'))?.focus();
  }, [open, position === null]);

  let triggerText = '—';
  if (props.multiple) {
    if (props.value.length > 0) triggerText = props.selectionLabel;
  } else {
    const option = options.find((candidate) => candidate.value === String(props.value));
    if (option) triggerText = option.label;
  }

  const pick = (option: ChoiceOption) => {
    if (option.disabled) return;
    if (props.multiple) {
      const next = chosen.has(option.value)
        ? props.value.map(String).filter((value) => value !== option.value)
        : [...props.value.map(String), option.value];
      props.onChange(next);
    } else {
      props.onChange(option.value);
      close(true);
    }
  };
  const onListKey = (event: KeyboardEvent) => {
    const items = [...(listRef.current?.querySelectorAll<HTMLElement>('[role="option"]:not([disabled])') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    let target = -1;
    if (event.key === 'ArrowDown') target = at < 0 ? 0 : (at + 1) % items.length;
    else if (event.key === 'ArrowUp') target = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
    else if (event.key === 'Home') target = 0;
    else if (event.key === 'End') target = items.length - 1;
    else return;
    event.preventDefault();
    items[target]?.focus();
  };

  return (
    <>
      <button
        ref={triggerRef}
        id={id}
        type="button"
        class={classes('kv-select', open && 'is-open')}
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={listId}
        title={props.multiple && props.value.length > 0 ? props.selectionLabel : undefined}
        disabled={isDisabled}
        onClick={(event) => {
          if (open) {
            close();
            return;
          }
          setFromKeyboard(event.detail === 0);
          setOpen(true);
        }}
      >
        <span class="kv-select__value">{triggerText}</span>
        <Icon name="chevron" size={12} />
      </button>
      {open && (
        <div
          ref={listRef}
          id={listId}
          role="listbox"
          aria-label={label}
          aria-multiselectable={props.multiple || undefined}
          class={classes('kv-select-list', fromKeyboard && 'kv-no-anim', position === null && 'is-measuring')}
          style={position ? { top: `${position.top}px`, left: `${position.left}px` } : undefined}
          onKeyDown={onListKey}
        >
          {options.map((option) => (
            <button
              key={option.value}
              type="button"
              role="option"
              aria-selected={chosen.has(option.value)}
              disabled={option.disabled}
              class={classes('kv-select-list__option', chosen.has(option.value) && 'is-selected')}
              onClick={() => pick(option)}
            >
              <span>{option.content ?? option.label}</span>
              {chosen.has(option.value) && <Icon name="check" size={14} />}
            </button>
          ))}
        </div>
      )}
    </>
  );
}

// ---------------------------------------------------------------------------------------------
// Setting rows and the inputs that take their label from them

interface RowLabels {
  labelId: string;
  hintId?: string;
}

const SettingRowContext = createContext<RowLabels | null>(null);

export function SettingRow({
  label,
  hint,
  id,
  children,
}: {
  label: ComponentChildren;
  hint?: ComponentChildren;
  id?: string;
  children: ComponentChildren;
}) {
  const base = useId();
  const labels: RowLabels = { labelId: `${base}-label`, hintId: hint ? `${base}-hint` : undefined };
  return (
    <div class="kv-setting-row" role="group" aria-labelledby={labels.labelId} aria-describedby={labels.hintId} id={id}>
      <div class="kv-setting-row__text">
        <div class="kv-setting-row__label" id={labels.labelId}>
          {label}
        </div>
        {hint && (
          <div class="kv-setting-row__hint" id={labels.hintId}>
            {hint}
          </div>
        )}
      </div>
      <div class="kv-setting-row__control">
        <SettingRowContext.Provider value={labels}>{children}</SettingRowContext.Provider>
      </div>
    </div>
  );
}

function useRowLabels(ownLabel?: string) {
  const row = useContext(SettingRowContext);
  if (ownLabel !== undefined) return { 'aria-label': ownLabel, 'aria-describedby': row?.hintId };
  return { 'aria-labelledby': row?.labelId, 'aria-describedby': row?.hintId };
}

type InputProps = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'onChange' | 'value' | 'label'> & {
  value: string;
  onChange: (value: string) => void;
  label?: string;
  invalid?: boolean;
};

export function TextInput({ value, onChange, label, invalid = false, class: className, ...rest }: InputProps) {
  const labels = useRowLabels(label);
  return (
    <input
      {...rest}
      {...labels}
      type={(rest.type as string | undefined) ?? 'text'}
      class={classes('kv-input', invalid && 'is-invalid', className as string | undefined)}
      aria-invalid={invalid || undefined}
      value={value}
      onInput={(event) => onChange((event.currentTarget as HTMLInputElement).value)}
    />
  );
}

export function SearchInput({ value, onChange, label, ...rest }: InputProps & { label: string }) {
  return (
    <span class="kv-search">
      <Icon name="search" size={14} class="kv-search__icon" />
      <TextInput {...rest} type="search" label={label} value={value} onChange={onChange} />
    </span>
  );
}

export function Switch({
  checked,
  onChange,
  label,
  disabled = false,
  compact = false,
  id,
}: {
  checked: boolean;
  onChange: (value: boolean) => void;
  label?: string;
  disabled?: boolean;
  compact?: boolean;
  id?: string;
}) {
  const [keyboard, setKeyboard] = useState(false);
  const labels = useRowLabels(label);
  return (
    <button
      {...labels}
      id={id}
      type="button"
      role="switch"
      aria-checked={checked}
      disabled={disabled}
      class={classes('kv-switch', compact && 'kv-switch--compact', checked && 'is-on', keyboard && 'kv-no-anim')}
      onKeyDown={() => setKeyboard(true)}
      onPointerDown={() => setKeyboard(false)}
      onClick={(event) => {
        if (event.defaultPrevented) return;
        onChange(!checked);
      }}
    >
      <span class="kv-switch__thumb" aria-hidden="true" />
    </button>
  );
}
