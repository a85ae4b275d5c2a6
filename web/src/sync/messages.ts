// The sentences the change queue reports; the views show them as they are.
export const syncMessages = {
  signIn: 'Please sign in again.',
  home: 'Workspace Home cannot be moved or trashed. Edit its content instead.',
  limit: 'Pending changes have reached this device’s limit. Download them or sync before adding more.',
  accountChanged: 'Your signed-in account changed. Try again.',
  storage: 'Browser storage is unavailable. Keep this window open until your changes are saved.',
  notSynced: 'Sync your pending changes before continuing. Review any changes that need attention.',
  folderHasNotes: 'This folder still has pending notes. Sync or download them before discarding it.',
  drawingDraft: 'Download this drawing draft before discarding it.',
} as const;

/** A failure of the change store (the database and local storage). */
export class StorageUnavailableError extends Error {
  constructor(readonly cause?: unknown) {
    super(syncMessages.storage);
    this.name = 'StorageUnavailableError';
  }
}
