// Tells the host whether this window holds changes its account does not have yet: changes this
// window queued that are still pending, or editor text not yet handed to the queue. The host asks
// before closing, reloading or quitting while the mark is set.
import type { PendingEntry } from './changes';

export interface UnsavedHost {
  SetUnsaved(unsaved: boolean): Promise<void>;
}

export class UnsavedReporter {
  /** Items this window changed, as workspace + newline + item id. */
  private readonly mine = new Set<string>();
  private drafts = 0;
  private entries: readonly PendingEntry[] = [];
  private reported: boolean | null = null;

  constructor(private readonly host: UnsavedHost | null) {}

  /** Records an item this window queued a change for. */
  queued(workspace: string, id: string): void {
    this.mine.add(`${workspace}\n${id}`);
    this.update();
  }

  /** The editor's text that is not in the queue yet: one count per open editor with a draft. */
  draft(holding: boolean): void {
    this.drafts = Math.max(0, this.drafts + (holding ? 1 : -1));
    this.update();
  }

  /** The queue's newest entries. Items of this window that have no entry left are done. */
  pending(entries: readonly PendingEntry[]): void {
    this.entries = entries;
    const left = new Set(entries.map((e) => `${e.workspace}\n${e.command.id}`));
    for (const item of this.mine) if (!left.has(item)) this.mine.delete(item);
    this.update();
  }

  get unsaved(): boolean {
    return this.drafts > 0 || this.entries.some((e) => this.mine.has(`${e.workspace}\n${e.command.id}`));
  }

  /** The view closes: nothing of it is unsaved any more from the host's point of view. */
  close(): void {
    this.mine.clear();
    this.drafts = 0;
    this.report(false);
  }

  private update(): void {
    this.report(this.unsaved);
  }

  private report(flag: boolean): void {
    if (flag === this.reported || !this.host) return;
    this.reported = flag;
    this.host.SetUnsaved(flag).catch(() => {
      // The next change reports again.
      this.reported = null;
    });
  }
}
