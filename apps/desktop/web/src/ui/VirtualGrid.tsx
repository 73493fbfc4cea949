// A scrolling grid that renders only the rows in view (plus a margin), so that thousands of
// equal-height cards stay cheap. Columns follow the measured width.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface GridWindow {
  columns: number;
  firstRow: number;
  lastRow: number; // exclusive
  rows: number;
}

// Which rows to render for a scroll position; the viewport falls back to `fallbackHeight` while
// it has not been laid out (height 0).
export function gridWindow(
  count: number,
  width: number,
  height: number,
  scrollTop: number,
  minColumnWidth: number,
  gap: number,
  rowHeight: number,
  overscan = 3,
  fallbackHeight = 720,
): GridWindow {
  const columns = Math.max(1, Math.floor((width + gap) / (minColumnWidth + gap)));
  const rows = Math.ceil(count / columns);
  const stride = rowHeight + gap;
  const viewport = height > 0 ? height : fallbackHeight;
  const firstRow = Math.max(0, Math.floor(scrollTop / stride) - overscan);
  const lastRow = Math.min(rows, Math.ceil((scrollTop + viewport) / stride) + overscan);
  return { columns, firstRow, lastRow, rows };
}

export function VirtualGrid<T>({
  items,
  renderItem,
  itemKey,
  minColumnWidth = 220,
  rowHeight = 72,
  gap = 8,
  label,
  class: className,
}: {
  items: readonly T[];
  renderItem: (item: T, index: number) => ComponentChildren;
  itemKey: (item: T) => string;
  minColumnWidth?: number;
  rowHeight?: number;
  gap?: number;
  label?: string;
  class?: string;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ width: 0, height: 0 });
  const [scrollTop, setScrollTop] = useState(0);
  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const measure = () => setBox({ width: element.clientWidth, height: element.clientHeight });
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  const view = gridWindow(items.length, box.width || 960, box.height, scrollTop, minColumnWidth, gap, rowHeight);
  const stride = rowHeight + gap;
  const shown: ComponentChildren[] = [];
  for (let row = view.firstRow; row < view.lastRow; row++) {
    const cells: ComponentChildren[] = [];
    for (let column = 0; column < view.columns; column++) {
      const index = row * view.columns + column;
      if (index >= items.length) break;
      cells.push(renderItem(items[index]!, index));
    }
    shown.push(
      <div
        key={itemKey(items[row * view.columns]!)}
        class="kv-vgrid__row"
        role="presentation"
        style={{
          top: `${row * stride}px`,
          height: `${rowHeight}px`,
          gridTemplateColumns: `repeat(${view.columns}, minmax(0, 1fr))`,
          gap: `${gap}px`,
        }}
      >
        {cells}
      </div>,
    );
  }
  return (
    <div
      ref={scroller}
      class={className ? `kv-vgrid ${className}` : 'kv-vgrid'}
      aria-label={label}
      role="group"
      onScroll={(event) => setScrollTop((event.currentTarget as HTMLDivElement).scrollTop)}
    >
      <div class="kv-vgrid__space" style={{ height: `${Math.max(0, view.rows * stride - gap)}px` }}>
        {shown}
      </div>
    </div>
  );
}
