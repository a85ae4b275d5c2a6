// The shapes of the change queue: commands sent to the service, the queue entries that carry them,
// and the state the views read.

/** Kinds of change the service's mutations call accepts (besides "collaboration"). */
export type CommandKind =
  | 'create-note'
  | 'update-note'
  | 'save-drawing'
  | 'move-page'
  | 'create-folder'
  | 'rename-folder'
  | 'move-folder'
  | 'trash-folder'
  | 'restore-folder'
  | 'delete-folder'
  | 'delete-note'
  | 'collaboration';

export type EntryStatus = 'pending' | 'sending' | 'blocked';

export interface Command {
  request_id: string;
  created_at: string;
  kind: CommandKind;
  /** The note's or folder's identifier. */
  id: string;
  /** The changed fields. */
  data: Record<string, unknown>;
  /** The item's known revision (0 when unknown); present when the change is based on an existing item. */
  revision?: number;
}

/** A note as the service answers it; the queue only relies on the fields named here. */
export interface NoteItem {
  id: string;
  workspace_id: string;
  title: string;
  body: string;
  collection_id: string | null;
  parent_id: string | null;
  kind: string;
  pinned: boolean;
  deleted_at: string | null;
  created_at: string;
  updated_at?: string;
  position: string;
  child_count: number;
  revision: number;
  system_role?: string | null;
  /** A drawing's scene while it has not reached the service. */
  local_scene?: unknown;
  [field: string]: unknown;
}

export interface FolderItem {
  id: string;
  workspace_id: string;
  name: string;
  parent_id: string | null;
  created_at: string;
  revision: number;
  deleted_at?: string | null;
  [field: string]: unknown;
}

export type Item = NoteItem | FolderItem;

export interface QueueEntry {
  /** Actor, a newline and the first command's request id. */
  key: string;
  actor: string;
  workspace: string;
  command: Command;
  /** The item as it will look after the change. */
  optimistic: Item;
  /** The item before the change (a note's body is the merge base). */
  before: Item | null;
  order: number;
  status: EntryStatus;
  attempts: number;
  retry_at: number;
  lease_until: number;
  error: string | null;
}

/** What the views read: the signed-in actor's entries in order, and whether the app is offline. */
export interface SyncState {
  actor: string | null;
  items: readonly QueueEntry[];
  offline: boolean;
}

/** The mark a note carries in lists: "review" when a change of it is blocked, "pending" while it has changes. */
export type PendingMark = 'review' | 'pending' | null;

export function isFolderKind(kind: string): boolean {
  return kind.includes('folder');
}
