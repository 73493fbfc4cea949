import type { Notice } from '../src/notifications/types';

export function notice(fields: Partial<Notice> & { id: string }): Notice {
  return {
    kind: 'info',
    code: '',
    title: '',
    titleKey: '',
    description: '',
    details: '',
    source: 'ui',
    operationId: '',
    dedupeKey: '',
    duration: null,
    actions: [],
    progress: null,
    createdAt: 1000,
    updatedAt: 1000,
    readAt: null,
    resolvedAt: null,
    count: 1,
    dismissed: false,
    ...fields,
  };
}

