// What the views need from the change queue: its published state, and the operations that change
// notes and folders. Views never send changes to the service themselves.
import type { Folder, Note, NoteSummary } from './types';

export type EntryStatus = 'pending' | 'sending' | 'blocked';

/** One queued change, as far as the views read it. */
export interface PendingEntry {
  key: string;
  workspace: string;
  command: { kind: string; id: string; data: Record<string, unknown> };
  /** The item as it will look after the change. */
  optimistic: Record<string, unknown> & { id: string };
  status: EntryStatus;
  error: string | null;
}

export interface PendingState {
  actor: string | null;
  items: readonly PendingEntry[];
  offline: boolean;
}

export interface Changes {
  state(): PendingState;
  /** Calls `listener` with every published state; returns the function that ends it. */
  subscribe(listener: (state: PendingState) => void): () => void;
  /** `handOver`: the data is the queue's from now on and is not copied (the caller never changes it). */
  change(workspace: string, kind: string, id: string, data: Record<string, unknown>, before?: unknown, options?: { handOver?: boolean }): Promise<unknown>;
  createLocalNote(workspace: string, data: Partial<Note>): Promise<Note>;
  updateLocalNote(note: NoteSummary, data: Partial<Note>): Promise<Note>;
  createLocalFolder(workspace: string, name: string, parent: string | null): Promise<Folder>;
  /** The newest pending optimistic note of that id, or null. */
  localNote(workspace: string, id: string): Note | null | Promise<Note | null>;
}

export function isFolderEntry(entry: PendingEntry): boolean {
  return entry.command.kind.includes('folder');
}
