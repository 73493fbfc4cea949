// Which toasts the stack shows: the active notices in the centre's order, then the ones that just
// left, which stay LEAVE_MS longer for their leaving animation.
import type { Notice } from './types';

export const LEAVE_MS = 180;

export interface ShownToast {
  notice: Notice;
  leaving: boolean;
}

export class ToastStackModel {
  private lastActive: Notice[] = [];
  private readonly leaving = new Map<string, { notice: Notice; timer: ReturnType<typeof setTimeout> }>();

  constructor(
    private readonly changed: () => void,
    private readonly dismiss: (id: string) => void,
  ) {}

  // A new snapshot's active list. With the history panel open every active notice is dismissed
  // and nothing is shown.
  update(active: Notice[], historyOpen: boolean): void {
    if (historyOpen) {
      for (const notice of active) this.dismiss(notice.id);
      this.clearLeaving();
      this.lastActive = [];
      this.changed();
      return;
    }
    const activeIds = new Set(active.map((notice) => notice.id));
    for (const id of [...this.leaving.keys()]) {
      if (activeIds.has(id)) this.stopLeaving(id);
    }
    for (const notice of this.lastActive) {
      if (!activeIds.has(notice.id)) this.startLeaving(notice);
    }
    this.lastActive = active;
    this.changed();
  }

  toasts(): ShownToast[] {
    return [
      ...this.lastActive.map((notice) => ({ notice, leaving: false })),
      ...[...this.leaving.values()].map(({ notice }) => ({ notice, leaving: true })),
    ];
  }

  dispose(): void {
    this.clearLeaving();
  }

  private startLeaving(notice: Notice): void {
    const earlier = this.leaving.get(notice.id);
    if (earlier) clearTimeout(earlier.timer);
    const timer = setTimeout(() => {
      this.leaving.delete(notice.id);
      this.changed();
    }, LEAVE_MS);
    this.leaving.set(notice.id, { notice, timer });
  }

  private stopLeaving(id: string): void {
    const entry = this.leaving.get(id);
    if (!entry) return;
    clearTimeout(entry.timer);
    this.leaving.delete(id);
  }

  private clearLeaving(): void {
    for (const { timer } of this.leaving.values()) clearTimeout(timer);
    this.leaving.clear();
  }
}
