// Lays the change queue's pending items over what the service answered, so a change shows at once
// in every list: the newest optimistic item of each pending note (and folder) replaces or adds the
// item of the same id, and the view's own filter then decides whether it belongs in the list.
import { isFolderEntry, type PendingEntry } from './changes';
import { folderTrashEffects } from './folder-trash';
import { isHome, type Folder, type ListSource, type ListedNote, type NoteSummary } from './types';

export type PendingMark = ListedNote['pending'];

export function pendingMarks(entries: readonly PendingEntry[], workspace: string): Map<string, PendingMark> {
  const marks = new Map<string, PendingMark>();
  for (const entry of entries) {
    if (entry.workspace !== workspace) continue;
    const id = entry.command.id;
    if (entry.status === 'blocked') marks.set(id, 'review');
    else if (!marks.has(id)) marks.set(id, 'pending');
  }
  return marks;
}

function newestItems(entries: readonly PendingEntry[], workspace: string, folders: boolean): Map<string, Record<string, unknown>> {
  const newest = new Map<string, Record<string, unknown>>();
  for (const entry of entries) {
    if (entry.workspace !== workspace || isFolderEntry(entry) !== folders) continue;
    // A permanent deletion leaves nothing to show, whatever its optimistic item holds.
    const purged = entry.command.kind === 'delete-note' || entry.command.kind === 'delete-folder';
    newest.set(entry.command.id, purged ? { ...entry.optimistic, purged: true } : entry.optimistic);
  }
  return newest;
}

/** Whether a note belongs in the list of `source`. The home note is shown apart, never listed. */
export function belongsTo(note: NoteSummary, source: ListSource): boolean {
  if (isHome(note)) return false;
  if (note.purged === true) return false;
  if ('folder' in source) return !note.deleted_at && note.collection_id === source.folder;
  if (source.view === 'trash') return Boolean(note.deleted_at);
  if (note.deleted_at) return false;
  return source.view === 'starred' ? note.pinned : true;
}

function newestFirst(a: NoteSummary, b: NoteSummary): number {
  const byTime = (b.updated_at ?? '\uffff').localeCompare(a.updated_at ?? '\uffff');
  return byTime !== 0 ? byTime : b.id.localeCompare(a.id);
}

export function overlayNotes(
  listed: readonly NoteSummary[],
  entries: readonly PendingEntry[],
  workspace: string,
  source: ListSource,
  folders: readonly Folder[] = [],
): ListedNote[] {
  const marks = pendingMarks(entries, workspace);
  const pending = newestItems(entries, workspace, false);
  // Notes go to the Trash and come back with their folder.
  const effects = folderTrashEffects(folders, entries, workspace);
  const byId = new Map<string, NoteSummary>();
  for (const note of listed) byId.set(note.id, note);
  for (const [id, item] of pending) byId.set(id, { ...byId.get(id), ...(item as NoteSummary) });
  const out: ListedNote[] = [];
  for (const stored of byId.values()) {
    const note = effects.note(stored);
    if (belongsTo(note, source)) out.push({ ...note, pending: marks.get(note.id) ?? null });
  }
  return out.sort(newestFirst);
}

/** Every folder, live and trashed, as it will look once the pending changes land. */
function allFolders(listed: readonly Folder[], entries: readonly PendingEntry[], workspace: string): Folder[] {
  const byId = new Map<string, Folder>();
  for (const folder of listed) byId.set(folder.id, folder);
  for (const [id, item] of newestItems(entries, workspace, true)) byId.set(id, { ...byId.get(id), ...(item as Folder) });
  const effects = folderTrashEffects(listed, entries, workspace);
  return [...byId.values()].map((folder) => effects.folder(folder)).filter((folder) => folder.purged !== true);
}

const byName = (a: Folder, b: Folder) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id);

export function overlayFolders(listed: readonly Folder[], entries: readonly PendingEntry[], workspace: string): Folder[] {
  return allFolders(listed, entries, workspace).filter((folder) => !folder.deleted_at).sort(byName);
}

/**
 * The folders the Trash lists: each trashed folder whose parent is not in the Trash too (a trashed
 * subtree is restored or deleted through its top).
 */
export function trashedFolders(listed: readonly Folder[], entries: readonly PendingEntry[], workspace: string): Folder[] {
  const all = allFolders(listed, entries, workspace);
  const trashed = new Set(all.filter((f) => f.deleted_at).map((f) => f.id));
  return all.filter((f) => f.deleted_at && (f.parent_id === null || !trashed.has(f.parent_id))).sort(byName);
}

export interface FolderRow {
  folder: Folder;
  depth: number;
}

/**
 * The folders as an indented tree, parents before their children. A folder whose parent is
 * missing, or that sits in a cycle, is shown at the top level rather than lost.
 */
export function folderTree(folders: readonly Folder[]): FolderRow[] {
  const ids = new Set(folders.map((f) => f.id));
  const children = new Map<string | null, Folder[]>();
  for (const folder of folders) {
    const parent = folder.parent_id !== null && ids.has(folder.parent_id) ? folder.parent_id : null;
    children.set(parent, [...(children.get(parent) ?? []), folder]);
  }
  const rows: FolderRow[] = [];
  const placed = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    for (const folder of children.get(parent) ?? []) {
      if (placed.has(folder.id)) continue;
      placed.add(folder.id);
      rows.push({ folder, depth });
      walk(folder.id, depth + 1);
    }
  };
  walk(null, 0);
  for (const folder of folders) {
    if (!placed.has(folder.id)) {
      placed.add(folder.id);
      rows.push({ folder, depth: 0 });
      walk(folder.id, 1);
    }
  }
  return rows;
}

/** The folders a folder may move into: not itself and not one of its own descendants. */
export function moveTargets(folders: readonly Folder[], moving: string): Folder[] {
  const below = new Set([moving]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders) {
      if (f.parent_id !== null && below.has(f.parent_id) && !below.has(f.id)) {
        below.add(f.id);
        grew = true;
      }
    }
  }
  return folders.filter((f) => !below.has(f.id));
}
