// The override chain as listed by the backend, and the paging of its list column.

export interface Override {
  id: string;
  name: string;
  kind: 'script' | 'merge' | string;
  enabled: boolean;
  content: string;
  last_error: string | null;
}

export const OVERRIDE_ROW_HEIGHT = 68;
const GAP = 8;
const PAGER = 40;

const rowsThatFit = (height: number) => Math.max(1, Math.floor((height + GAP) / (OVERRIDE_ROW_HEIGHT + GAP)));

export interface OverridePaging {
  perPage: number;
  pages: number;
  page: number;
  pager: boolean;
}

export function overridePaging(columnHeight: number, count: number, pageIndex: number): OverridePaging {
  const pager = count > rowsThatFit(columnHeight);
  const perPage = Math.min(rowsThatFit(pager ? columnHeight - PAGER : columnHeight), Math.max(1, count));
  const pages = Math.max(1, Math.ceil(count / perPage));
  return { perPage, pages, page: Math.min(Math.max(0, pageIndex), pages - 1), pager: pages > 1 };
}

export function asOverrides(value: unknown): Override[] {
  if (!Array.isArray(value)) throw new Error('unexpected answer');
  return value.filter((item): item is Override => !!item && typeof item === 'object' && typeof item.id === 'string');
}
