// The workspace views' window onto the page's change queue.
import * as sync from '../sync';
import type { Changes, PendingState } from './changes';
import type { Folder, Note, NoteSummary } from './types';

export function pageChanges(): Changes {
  let latest: PendingState = { actor: null, items: [], offline: false };
  sync.syncState.subscribe((state) => (latest = state))();
  return {
    state: () => latest,
    subscribe: (listener) =>
      sync.syncState.subscribe((state) => {
        latest = state;
        listener(state);
      }),
    change: (workspace, kind, id, data, before, options) =>
      sync.change(workspace, kind as sync.CommandKind, id, data, (before ?? null) as sync.Item | null, options),
    createLocalNote: async (workspace, data) => (await sync.createLocalNote(workspace, data)) as unknown as Note,
    updateLocalNote: async (note, data) => (await sync.updateLocalNote(note as unknown as sync.NoteItem, data)) as unknown as Note,
    createLocalFolder: async (workspace, name, parent) => (await sync.createLocalFolder(workspace, name, parent)) as unknown as Folder,
    localNote: (workspace, id) => sync.localNote(workspace, id) as unknown as Note | null,
  };
}

export type { NoteSummary };
