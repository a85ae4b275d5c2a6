// The page's offline library (desktop only): made by `startDesktopLibrary` at start, and the
// operations the request helper, the settings and the views call.
import { readInvalidatedEvent, regionChangedEvent, storageChangedEvent } from '../net/request';
import { accountsLeftEvent } from '../session/session';
import type { Sealer } from '../sync/store';
import { queueEvents } from '../sync/queue';
import { DesktopLibrary, libraryEvents, type LibraryEnvironment } from './library';
import { LibraryStore, openLibraryDatabase } from './store';
import { normalPath } from './paths';

export { DesktopLibrary, aheadLifeMs, libraryEvents, supersededMessage, walkLimits, type LibraryEnvironment } from './library';
export { LibraryStore, openLibraryDatabase, libraryLimits, unavailableMessage } from './store';
export { desktopCacheable as desktopCacheablePath, normalPath } from './paths';

let page: DesktopLibrary | null = null;
const searchIndexDelayMs = 2_000;

/** Makes `library` the page's library (tests install their own). */
export function installDesktopLibrary(library: DesktopLibrary | null): void {
  page = library;
}

/** Whether reads of this path go through the library (never outside the desktop host). */
export function desktopCacheable(path: string): boolean {
  return page !== null && page.keeps(path);
}

export function desktopRead(path: string, fetch: () => Promise<unknown>, fresh = false): Promise<unknown> {
  return page ? page.read(path, fetch, fresh) : fetch();
}

/**
 * Reads the library's stored copy of `path` ahead of a read that is about to follow (a note's row
 * pressed): no side effect, and nothing at all outside the desktop host.
 */
export function readAheadDesktop(path: string): void {
  page?.readAhead(path);
}

export function rememberDesktopResult(path: string, answer: unknown, user: string): Promise<void> {
  return page ? page.remember(path, answer, user) : Promise.resolve();
}

export function hasLocalDocument(workspace: string, note: string): Promise<boolean> {
  return page ? page.hasDocument(workspace, note) : Promise.resolve(false);
}

/** Bytes and records the current account keeps on this device. */
export function localLibraryUsage(): Promise<{ bytes: number; count: number }> {
  return page ? page.usage() : Promise.resolve({ bytes: 0, count: 0 });
}

/** Deletes the current account's library (the settings' "clear local storage"). */
export function clearLocalLibrary(): Promise<void> {
  return page ? page.clearCurrent() : Promise.resolve();
}

/**
 * The stored notes of the workspace that match the query, from the in-memory index of the library;
 * null outside the desktop host or without a signed-in account.
 */
export function searchLocalLibrary(workspace: string, query: string): Promise<Record<string, unknown>[] | null> {
  return page ? page.searchNotes(workspace, query) : Promise.resolve(null);
}

/**
 * What the library's index finds for the query at once, without waiting for the index to be
 * built; `complete` settles once every stored note is indexed (null when it already is). Null
 * outside the desktop host or without a signed-in account.
 */
export function searchLocalLibraryNow(workspace: string, query: string): { items: Record<string, unknown>[]; complete: Promise<void> | null } | null {
  return page ? page.searchIndexed(workspace, query) : null;
}

/**
 * Holds the library's background work (storing fresh copies, the search index's build, the walk's
 * pages) back while a note is being opened; returns the function that lets go.
 */
export function holdLibraryBackground(): () => void {
  return page ? page.holdBackground() : () => {};
}

/**
 * Settles once the library's background may run (at once outside the desktop host): the further
 * pages of long lists wait for it, so that a note being opened is read and drawn first.
 */
export function libraryBackgroundFree(): Promise<void> {
  return page ? page.backgroundFree() : Promise.resolve();
}

/** Starts building the search index (the first screen is drawn). */
export function prepareLocalSearch(): void {
  page?.prepareSearch();
}

export function invalidateDesktopReads(): void {
  page?.invalidate();
}

export function desktopActor(): string | null {
  return page ? page.desktopActor() : null;
}

/** The stored path a read is kept under (a note read by "/notes/" and "/pages/" is one record). */
export function libraryPath(path: string): string {
  return normalPath(path);
}

/**
 * Calls `run` with the service's copy of `path` whenever it arrives after the library answered
 * that read from an older stored copy; returns the way to stop.
 */
export function onNewerCopy(path: string, run: (value: unknown) => void): () => void {
  const wanted = normalPath(path);
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<{ path?: unknown; value?: unknown }>).detail;
    if (typeof detail?.path === 'string' && normalPath(detail.path) === wanted) run(detail.value);
  };
  window.addEventListener(libraryEvents.readUpdated, listener);
  return () => window.removeEventListener(libraryEvents.readUpdated, listener);
}

/**
 * Calls `run` whenever the library has stored the service's newer copy of a list it answered from
 * storage (a single note's copy is the open note's business); returns the way to stop.
 */
export function onListUpdated(run: () => void): () => void {
  const listener = (event: Event) => {
    if (!/\/(notes|pages)\/[^/?]+$/.test(String((event as CustomEvent).detail?.path ?? ''))) run();
  };
  window.addEventListener(libraryEvents.readUpdated, listener);
  return () => window.removeEventListener(libraryEvents.readUpdated, listener);
}

// Runs `work` in a task after the next frame is drawn, so that a note handed over is on screen
// before its copy is sealed and stored; a page that draws no frames (hidden) runs it shortly anyway.
function afterFrame(win: Window, work: () => void): void {
  let ran = false;
  const run = () => {
    if (ran) return;
    ran = true;
    work();
  };
  win.requestAnimationFrame(() => win.setTimeout(run, 0));
  win.setTimeout(run, behindAtMostMs);
}
const behindAtMostMs = 250;

export interface PageLibraryOptions extends Omit<LibraryEnvironment, 'store' | 'now' | 'setTimer' | 'online' | 'events'> {
  win: Window;
  sealer: Sealer;
}

/**
 * Builds the page's library over the window's database and wires the window events it follows:
 * synchronised changes, invalidated reads, region changes and accounts leaving the device.
 */
export function startDesktopLibrary(options: PageLibraryOptions): DesktopLibrary {
  const { win, sealer, ...rest } = options;
  const now = () => Date.now();
  let opened: LibraryStore | null = null;
  const store = (async () => {
    const factory = win.indexedDB;
    if (!factory) return null;
    const db = await openLibraryDatabase(factory);
    // The speed figures time the start's steps; the database's opening is one of them.
    performance.mark('pindral-start-library-open');
    opened = new LibraryStore(db, sealer, now);
    return opened;
  })();
  store.catch(() => {});
  // A page leaving (perhaps into the back-forward cache, suspended) must not keep a transaction
  // open that the next page's reads would wait behind.
  win.addEventListener('pagehide', () => opened?.abandon());
  const library = new DesktopLibrary({
    ...rest,
    store,
    now,
    setTimer: (callback, ms) => {
      const timer = win.setTimeout(callback, ms);
      return () => win.clearTimeout(timer);
    },
    online: () => win.navigator.onLine,
    events: win,
    behind: (work) => afterFrame(win, work),
  });
  const detail = (event: Event) => (event as CustomEvent).detail as Record<string, unknown> | undefined;
  win.addEventListener(queueEvents.synced, (event) => {
    const value = detail(event)?.value;
    const user = rest.user()?.id ?? '';
    void library.remember('', value, user).catch(() => {});
  });
  win.addEventListener(queueEvents.collaborationSynced, (event) => {
    const value = detail(event)?.result;
    const user = rest.user()?.id ?? '';
    void library.remember('', value, user).catch(() => {});
  });
  win.addEventListener(readInvalidatedEvent, () => library.invalidate());
  win.addEventListener(storageChangedEvent, () => library.changed());
  win.addEventListener(regionChangedEvent, () => void library.clearCurrent().catch(() => {}));
  win.addEventListener(accountsLeftEvent, (event) => {
    const ids = (event as CustomEvent).detail;
    if (Array.isArray(ids)) void library.accountsLeft(ids.filter((id): id is string => typeof id === 'string')).catch(() => {});
  });
  installDesktopLibrary(library);
  // The search index is built from the stored notes once the list's first screen is drawn (the
  // workspace asks for it then), or shortly after the start on pages without a list.
  win.setTimeout(() => library.prepareSearch(), searchIndexDelayMs);
  return library;
}
