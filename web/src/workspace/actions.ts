// The note and folder commands of the workspace views. Every change goes through the change queue,
// which shows it at once and sends it in the background.
import { emptyScene } from '../drawing/scene';
import type { Changes } from './changes';
import { isHome, type Folder, type Note, type NoteSummary } from './types';

export const homeRefusal = 'Workspace Home cannot be moved or trashed. Edit its content instead.';

export class HomeProtectedError extends Error {
  constructor() {
    super(homeRefusal);
    this.name = 'HomeProtectedError';
  }
}

export interface NoteActions {
  newNote(workspace: string, folder: string | null): Promise<Note>;
  /** A new, empty drawing, created on the service by its first "save-drawing". */
  newDrawing(workspace: string, folder: string | null): Promise<Note>;
  rename(note: NoteSummary, title: string): Promise<Note>;
  move(note: NoteSummary, folder: string | null): Promise<unknown>;
  star(note: NoteSummary, starred: boolean): Promise<Note>;
  trash(note: NoteSummary): Promise<Note>;
  restore(note: NoteSummary): Promise<Note>;
  deleteForever(note: NoteSummary): Promise<unknown>;
  createFolder(workspace: string, name: string, parent: string | null): Promise<Folder>;
  renameFolder(folder: Folder, name: string): Promise<unknown>;
  moveFolder(folder: Folder, parent: string | null): Promise<unknown>;
  /** The folder, its subfolders and their notes go to the Trash together, and come back together. */
  trashFolder(folder: Folder): Promise<unknown>;
  restoreFolder(folder: Folder): Promise<unknown>;
  deleteFolderForever(folder: Folder): Promise<unknown>;
}

export function noteActions(changes: Changes, now: () => number = Date.now, newId: () => string = () => crypto.randomUUID()): NoteActions {
  // The queue refuses these too; refusing here first keeps the message the same when the queue's
  // copy of the note does not know its role yet.
  const guardHome = (note: NoteSummary) => {
    if (isHome(note)) throw new HomeProtectedError();
  };
  return {
    newNote: (workspace, folder) => changes.createLocalNote(workspace, { title: '', body: '', kind: 'markdown', collection_id: folder }),
    newDrawing: async (workspace, folder) => {
      const data: Record<string, unknown> = { title: '', scene: emptyScene(), preview: null };
      if (folder !== null) data.collection_id = folder;
      return (await changes.change(workspace, 'save-drawing', newId(), data, null)) as Note;
    },
    rename: (note, title) => changes.updateLocalNote(note, { title: title.trim() }),
    move: async (note, folder) => {
      guardHome(note);
      return changes.change(note.workspace_id, 'move-page', note.id, { collection_id: folder }, note);
    },
    star: (note, starred) => changes.updateLocalNote(note, { pinned: starred }),
    trash: async (note) => {
      guardHome(note);
      return changes.updateLocalNote(note, { deleted_at: new Date(now()).toISOString() });
    },
    restore: (note) => changes.updateLocalNote(note, { deleted_at: null }),
    deleteForever: async (note) => {
      guardHome(note);
      return changes.change(note.workspace_id, 'delete-note', note.id, {}, note);
    },
    createFolder: (workspace, name, parent) => changes.createLocalFolder(workspace, name.trim(), parent),
    renameFolder: (folder, name) => changes.change(folder.workspace_id, 'rename-folder', folder.id, { name: name.trim() }, folder),
    moveFolder: (folder, parent) => changes.change(folder.workspace_id, 'move-folder', folder.id, { parent_id: parent }, folder),
    trashFolder: (folder) => changes.change(folder.workspace_id, 'trash-folder', folder.id, {}, folder),
    restoreFolder: (folder) => changes.change(folder.workspace_id, 'restore-folder', folder.id, {}, folder),
    deleteFolderForever: (folder) => changes.change(folder.workspace_id, 'delete-folder', folder.id, {}, folder),
  };
}
