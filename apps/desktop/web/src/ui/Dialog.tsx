// A modal dialog over a mask: a title, a close button, content and an optional footer. Every way
// of closing (Escape, the mask, the close button) goes through `onClose`, which may refuse.
import type { ComponentChildren } from 'preact';
import { useEffect, useId, useRef } from 'preact/hooks';
import { Icon } from './Icon';

export function Dialog({
  title,
  onClose,
  closeDisabled = false,
  width = 560,
  footer,
  children,
  closeLabel,
}: {
  title: ComponentChildren;
  onClose: () => void;
  closeDisabled?: boolean;
  width?: number;
  footer?: ComponentChildren;
  children: ComponentChildren;
  closeLabel: string;
}) {
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close.current();
      }
    };
    window.addEventListener('keydown', onKey);
    const previous = document.activeElement as HTMLElement | null;
    if (!panel.current?.contains(document.activeElement)) panel.current?.focus();
    return () => {
      window.removeEventListener('keydown', onKey);
      previous?.focus?.();
    };
  }, []);
  return (
    <div class="kv-dialog-mask" onMouseDown={(event) => event.target === event.currentTarget && close.current()}>
      <div
        class="kv-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        ref={panel}
        style={{ width: `min(${width}px, calc(100vw - 32px))` }}
      >
        <header class="kv-dialog__head">
          <h2 id={titleId}>{title}</h2>
          <button
            type="button"
            class="kv-dialog__close"
            aria-label={closeLabel}
            title={closeLabel}
            disabled={closeDisabled}
            onClick={() => close.current()}
          >
            <Icon name="close" size={14} />
          </button>
        </header>
        <div class="kv-dialog__body">{children}</div>
        {footer && <footer class="kv-dialog__foot">{footer}</footer>}
      </div>
    </div>
  );
}
