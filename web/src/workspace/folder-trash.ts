// What a folder's trip to the Trash does to the folders and notes under it, shown before the
// service has answered. The service moves a folder's whole subtree and the notes in it to the Trash
// with the folder's time; restoring brings back what carries that time (a note trashed on its own
// earlier stays); deleting for good removes the trashed notes and leaves notes restored out of it at
// the top level. The pending folder entries say which of these is on its way.
import { isFolderEntry, type PendingEntry } from './changes';
import type { Folder, NoteSummary } from './types';

type FolderKind = 'trash-folder' | 'restore-folder' | 'delete-folder';

interface Effect {
  kind: FolderKind;
  /** The time the folder went to the Trash (for a restore or deletion: the time it is leaving). */
  at: string | null;
}

export interface FolderTrashEffects {
  /** The folder as it will look: trashed, restored or gone with an ancestor. */
  folder(folder: Folder): Folder;
  /** The note as it will look once its folder's pending change lands. */
  note<T extends NoteSummary>(note: T): T;
}

const none: FolderTrashEffects = { folder: (f) => f, note: (n) => n };

/**
 * `listed` holds the service's folders, live and trashed; the newest pending kind of each folder
 * decides. Only the three Trash kinds reach further than the folder itself.
 */
export function folderTrashEffects(listed: readonly Folder[], entries: readonly PendingEntry[], workspace: string): FolderTrashEffects {
  const newest = new Map<string, PendingEntry>();
  for (const entry of entries) {
    if (entry.workspace === workspace && isFolderEntry(entry)) newest.set(entry.command.id, entry);
  }
  const roots: [string, Effect][] = [];
  const byId = new Map<string, Folder>(listed.map((f) => [f.id, f]));
  for (const [id, entry] of newest) {
    const kind = entry.command.kind;
    if (kind !== 'trash-folder' && kind !== 'restore-folder' && kind !== 'delete-folder') continue;
    const at = kind === 'trash-folder' ? String(entry.optimistic.deleted_at ?? '') : (byId.get(id)?.deleted_at ?? null);
    roots.push([id, { kind, at }]);
  }
  if (roots.length === 0) return none;

  // The tree as it will be (a folder made or moved offline counts), the times as the service has them.
  const shaped = new Map<string, Folder>(byId);
  for (const [id, entry] of newest) shaped.set(id, { ...shaped.get(id), ...(entry.optimistic as unknown as Folder) });
  const children = new Map<string, Folder[]>();
  for (const folder of shaped.values()) {
    if (folder.parent_id !== null) children.set(folder.parent_id, [...(children.get(folder.parent_id) ?? []), folder]);
  }
  // Each folder of a subtree gets the effect of its nearest affected ancestor (or its own).
  const effects = new Map<string, Effect>();
  for (const [rootId, effect] of roots) {
    const stack = [rootId];
    const seen = new Set<string>();
    while (stack.length > 0) {
      const id = stack.pop() as string;
      if (seen.has(id)) continue;
      seen.add(id);
      const folder = byId.get(id);
      // A restore brings back only what went to the Trash together with the folder.
      if (id !== rootId && effect.kind === 'restore-folder' && folder?.deleted_at !== effect.at) continue;
      if (id === rootId || !effects.has(id)) effects.set(id, effect);
      for (const child of children.get(id) ?? []) stack.push(child.id);
    }
  }

  return {
    folder(folder) {
      const effect = effects.get(folder.id);
      if (!effect) return folder;
      if (effect.kind === 'delete-folder') return { ...folder, purged: true };
      if (effect.kind === 'restore-folder') return { ...folder, deleted_at: null };
      return folder.deleted_at ? folder : { ...folder, deleted_at: effect.at };
    },
    note(note) {
      const effect = note.collection_id === null ? undefined : effects.get(note.collection_id);
      if (!effect) return note;
      if (effect.kind === 'trash-folder') return note.deleted_at ? note : { ...note, deleted_at: effect.at };
      if (effect.kind === 'restore-folder') return note.deleted_at !== null && note.deleted_at === effect.at ? { ...note, deleted_at: null } : note;
      return note.deleted_at ? { ...note, purged: true } : { ...note, collection_id: null };
    },
  };
}
