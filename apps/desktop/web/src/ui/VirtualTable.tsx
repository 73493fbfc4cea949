// A scrolling table that renders only the rows near the visible part: a sticky header, a body as
// high as all rows, and the rows in view (plus 5 above and 10 below) placed inside it.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

// Which rows of a virtual table to render for a scroll position.
export function tableWindow(count: number, rowHeight: number, viewport: number, header: number, scrollTop: number) {
  const body = Math.max(0, viewport - header);
  const maxOffset = Math.max(0, count * rowHeight - body);
  const offset = Math.min(scrollTop, maxOffset);
  const first = Math.max(0, Math.floor(Math.max(0, offset - header) / rowHeight) - 5);
  const rendered = Math.ceil(body / rowHeight) + 10;
  return { first, last: Math.min(count, first + rendered) };
}

export function VirtualTable<T>({
  items,
  rowHeight,
  header,
  empty,
  minWidth,
  columns,
  label,
  renderRow,
}: {
  items: readonly T[];
  rowHeight: number;
  header: ComponentChildren;
  empty: ComponentChildren;
  minWidth: number;
  columns: string;
  label: string;
  renderRow: (item: T, index: number) => ComponentChildren;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const head = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ height: 0, header: 0 });
  const [scrollTop, setScrollTop] = useState(0);
  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const measure = () => setBox({ height: element.clientHeight, header: head.current?.offsetHeight ?? 0 });
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  // Before layout (height 0) a window-sized viewport is assumed, so the first paint has rows.
  const viewport = box.height > 0 ? box.height : 720;
  const view = tableWindow(items.length, rowHeight, viewport, box.header, scrollTop);
  const rows: ComponentChildren[] = [];
  for (let index = view.first; index < view.last; index++) rows.push(renderRow(items[index]!, index));
  return (
    <div
      ref={scroller}
      class="kv-vtable"
      role="table"
      aria-label={label}
      aria-rowcount={items.length + 1}
      style={{ '--kv-vtable-columns': columns, '--kv-vtable-row': `${rowHeight}px` }}
      onScroll={(event) => setScrollTop((event.currentTarget as HTMLDivElement).scrollTop)}
    >
      <div class="kv-vtable__inner" style={{ minWidth: `${minWidth}px` }}>
        <div ref={head} class="kv-vtable__head" role="row">
          {header}
        </div>
        {items.length === 0 ? (
          <div class="kv-vtable__empty">{empty}</div>
        ) : (
          <div class="kv-vtable__body" role="rowgroup" style={{ height: `${items.length * rowHeight}px` }}>
            <div class="kv-vtable__rows" style={{ transform: `translateY(${view.first * rowHeight}px)` }}>
              {rows}
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
