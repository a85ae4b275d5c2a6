// The page's change queue: one instance per page, made by `startChangeQueue` at start, and the
// operations the views call. Views never write a note, drawing or folder to the service
// themselves; they call these and show what comes back at once.
import { StorageUnavailableError } from './messages';
import { ChangeQueue, channelName, pendingChangesFile, type ChangeOptions, type QueueEnvironment } from './queue';
import { openChangeStore, type Sealer } from './store';
import type { CommandKind, FolderItem, Item, NoteItem, QueueEntry, SyncState } from './types';

export * from './types';
export { syncMessages, StorageUnavailableError } from './messages';
export { mergeBodies } from './merge';
export {
  ChangeQueue,
  overlayPending,
  pendingItems,
  pendingMark,
  queueEvents,
  pendingChangesFile,
  type ChangeOptions,
  type QueueEnvironment,
} from './queue';

let page: ChangeQueue | null = null;
const emptyState: SyncState = Object.freeze({ actor: null, items: Object.freeze([]), offline: false });
const stateListeners = new Set<(state: SyncState) => void>();
let latest: SyncState = emptyState;
let detach: (() => void) | null = null;

function queue(): ChangeQueue {
  if (!page) throw new StorageUnavailableError();
  return page;
}

/** Makes `q` the page's queue (tests install their own). */
export function installChangeQueue(q: ChangeQueue | null): void {
  detach?.();
  detach = null;
  page = q;
  latest = emptyState;
  if (q) {
    detach = q.subscribe((state) => {
      latest = state;
      for (const listener of [...stateListeners]) listener(state);
    });
  } else {
    for (const listener of [...stateListeners]) listener(latest);
  }
}

/**
 * The published state as a Svelte store (`$syncState` in a component): the account's entries in
 * order and whether the app is offline.
 */
export const syncState = {
  subscribe(listener: (state: SyncState) => void): () => void {
    stateListeners.add(listener);
    listener(latest);
    return () => stateListeners.delete(listener);
  },
};

export function change(
  workspace: string,
  kind: CommandKind,
  id: string,
  data: Record<string, unknown>,
  before?: Item | null,
  options?: ChangeOptions,
): Promise<Item> {
  return queue().change(workspace, kind, id, data, before, options);
}

/** Queues a new note (its id is made here) and returns it. */
export async function createLocalNote(workspace: string, data: Record<string, unknown>): Promise<NoteItem> {
  return (await queue().change(workspace, 'create-note', queue().newId(), data, null)) as NoteItem;
}

export async function updateLocalNote(note: NoteItem, data: Record<string, unknown>): Promise<NoteItem> {
  return (await queue().change(note.workspace_id, 'update-note', note.id, data, note)) as NoteItem;
}

export async function createLocalFolder(workspace: string, name: string, parent: string | null = null): Promise<FolderItem> {
  return (await queue().change(workspace, 'create-folder', queue().newId(), { name, parent_id: parent }, null)) as FolderItem;
}

/** Queues a collaborative note's update (the whole update the service should apply). */
export async function queueCollaboration(note: NoteItem, update: unknown): Promise<NoteItem> {
  return (await queue().change(note.workspace_id, 'collaboration', note.id, { update }, note)) as NoteItem;
}

export function localNote(workspace: string, id: string): NoteItem | null {
  return page ? page.localNote(workspace, id) : null;
}

export function waitForSync(workspace: string, id?: string, limit = 20_000): Promise<void> {
  return queue().waitForSync(workspace, id, limit);
}

export function retryPending(): Promise<void> {
  return queue().retryPending();
}

export function discardPending(key: string): Promise<void> {
  return queue().discardPending(key);
}

export function copyPending(entry: QueueEntry): Promise<Item> {
  return queue().copyPending(entry);
}

export function downloadPending(): Promise<void> {
  return queue().downloadPending();
}

export function initializeMutations(): Promise<void> {
  return queue().initialize();
}

export function rememberRead(path: string, value: unknown, user: string): Promise<void> {
  return page ? page.rememberRead(path, value, user) : Promise.resolve();
}

export function cachedRead(path: string, user: string): Promise<unknown> {
  return page ? page.cachedRead(path, user) : Promise.resolve(undefined);
}

export function peekRead(path: string, user: string): Promise<unknown> {
  return page ? page.peekRead(path, user) : Promise.resolve(undefined);
}

export function clearReadCache(user: string): Promise<void> {
  return page ? page.clearReadCache(user) : Promise.resolve();
}

export function setReadOffline(flag: boolean, user: string): void {
  page?.setReadOffline(flag, user);
}

// --- Page start ---------------------------------------------------------------------------------------

export interface PageQueueOptions extends Omit<QueueEnvironment, 'store' | 'channel' | 'setTimer' | 'now' | 'online' | 'uuid' | 'events'> {
  win: Window;
  sealer: Sealer;
  /** Local storage for the fallback store (the encryption layer's wrapper in the desktop app). */
  local: Storage | null;
}

/**
 * Builds the page's queue over the window's database and storage, wires the window's "online",
 * "offline" and focus events and the broadcast channel, and activates the signed-in account.
 */
export function startChangeQueue(options: PageQueueOptions): ChangeQueue {
  const { win, sealer, local, ...rest } = options;
  let channel: BroadcastChannel | null = null;
  try {
    channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(channelName) : null;
  } catch {
    channel = null;
  }
  let indexedDB: IDBFactory | null = null;
  try {
    indexedDB = win.indexedDB ?? null;
  } catch {
    indexedDB = null;
  }
  const uuid = () => win.crypto.randomUUID();
  // Sealed records are written by a worker of their own where the web view has workers.
  const startWorker =
    typeof Worker === 'function' ? () => new Worker(new URL('./record-worker.ts', import.meta.url), { type: 'module' }) : null;
  const q = new ChangeQueue({
    ...rest,
    store: openChangeStore({ indexedDB, local, sealer, uuid, startWorker }),
    channel,
    now: () => Date.now(),
    setTimer: (callback, ms) => {
      const timer = win.setTimeout(callback, ms);
      return () => win.clearTimeout(timer);
    },
    online: () => win.navigator.onLine,
    uuid,
    events: win,
  });
  win.addEventListener('online', () => q.handleOnline());
  win.addEventListener('offline', () => q.handleOffline());
  win.addEventListener('focus', () => void q.handleWake());
  if (channel) channel.onmessage = (event) => event.data === 'changed' && void q.handleWake();
  installChangeQueue(q);
  q.activate().catch(() => {});
  return q;
}

/** Offers the pending-changes file as a download (in a browser). */
export function downloadText(win: Window, name: string, text: string): Promise<void> {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const link = win.document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  win.setTimeout(() => URL.revokeObjectURL(url), 0);
  return Promise.resolve();
}

