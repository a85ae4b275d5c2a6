// The shapes the workspace views read from the service (and from the change queue's optimistic
// items, which have the same fields).

export interface NoteSummary {
  id: string;
  workspace_id: string;
  title: string;
  /** Present on a note read on its own, absent in lists. */
  body?: string;
  collection_id: string | null;
  parent_id: string | null;
  kind: string;
  pinned: boolean;
  deleted_at: string | null;
  created_at: string;
  updated_at?: string;
  revision: number;
  system_role?: string | null;
  excerpt?: string;
  [field: string]: unknown;
}

export interface Note extends NoteSummary {
  body: string;
}

export interface Folder {
  id: string;
  workspace_id: string;
  name: string;
  parent_id: string | null;
  revision: number;
  created_at: string;
  deleted_at?: string | null;
  [field: string]: unknown;
}

export interface WorkspaceInfo {
  id: string;
  name: string;
  kind: string;
  role: 'owner' | 'editor' | 'viewer' | string;
}

/** What a list shows: one of the fixed views, or the notes of one folder. */
export type ListSource = { view: 'all' | 'starred' | 'trash' } | { folder: string };

/** A note in a list, with the mark of its pending changes. */
export type ListedNote = NoteSummary & { pending: 'review' | 'pending' | null };

export const homeRole = 'workspace-root';

export function isHome(note: Pick<NoteSummary, 'system_role'>): boolean {
  return note.system_role === homeRole;
}
