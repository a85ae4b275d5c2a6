import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { noSealer } from '../sync/store';
import { api, settle, userA, wsA } from '../testing/sync-harness';
import {
  clearLocalLibrary,
  desktopActor,
  desktopCacheable,
  desktopRead,
  hasLocalDocument,
  installDesktopLibrary,
  localLibraryUsage,
  startDesktopLibrary,
} from './index';

const noteId = '00000000-0000-4000-8000-000000000001';
const note = { id: noteId, workspace_id: wsA, title: 'T', body: 'b', parent_id: null, collection_id: null, revision: 1, deleted_at: null };

function fakeWindow() {
  const target = new EventTarget();
  return Object.assign(target, {
    indexedDB: new IDBFactory(),
    navigator: { onLine: true },
    setTimeout: (callback: () => void, ms: number) => setTimeout(callback, ms),
    clearTimeout: (timer: ReturnType<typeof setTimeout>) => clearTimeout(timer),
  }) as unknown as Window;
}

function start(win = fakeWindow()) {
  return startDesktopLibrary({
    win,
    sealer: noSealer,
    apiOrigin: api,
    user: () => ({ id: userA }),
    fetchDirect: async () => ({ items: [], cursor: null }),
    setReadOffline: () => {},
    isKeptAccount: () => true,
  });
}

afterEach(() => installDesktopLibrary(null));

describe('the page library', () => {
  it('does nothing outside the desktop host', async () => {
    expect(desktopCacheable('/workspace')).toBe(false);
    expect(desktopActor()).toBeNull();
    expect(await desktopRead('/workspace', async () => 'from the service')).toBe('from the service');
    expect(await localLibraryUsage()).toEqual({ bytes: 0, count: 0 });
  });

  it('folds synchronised notes in, and clears the account on a region change and from the settings', async () => {
    const win = fakeWindow();
    start(win);
    expect(desktopActor()).toBe(`${api}\n${userA}`);
    expect(desktopCacheable(`/workspaces/${wsA}/notes`)).toBe(true);
    win.dispatchEvent(new CustomEvent('pindral-mutation-synced', { detail: { workspace: wsA, kind: 'update-note', value: note } }));
    await settle(200);
    expect(await hasLocalDocument(wsA, noteId)).toBe(true);
    expect(await desktopRead(`/workspaces/${wsA}/notes/${noteId}`, () => new Promise(() => {}))).toEqual(note);
    win.dispatchEvent(new CustomEvent('pindral-region-changed', { detail: {} }));
    await settle(200);
    expect(await localLibraryUsage()).toEqual({ bytes: 0, count: 0 });

    win.dispatchEvent(new CustomEvent('pindral-collaboration-synced', { detail: { id: noteId, result: note } }));
    await settle(200);
    expect((await localLibraryUsage()).count).toBe(1);
    await clearLocalLibrary();
    expect(await hasLocalDocument(wsA, noteId)).toBe(false);
  });

  it('forgets accounts that left the device', async () => {
    const win = fakeWindow();
    start(win);
    win.dispatchEvent(new CustomEvent('pindral-mutation-synced', { detail: { value: note } }));
    await settle(200);
    win.dispatchEvent(new CustomEvent('pindral-accounts-left', { detail: [userA] }));
    await settle(200);
    expect(await localLibraryUsage()).toEqual({ bytes: 0, count: 0 });
  });

  it('a page that leaves aborts the transactions it still holds, so the next page is not held behind them', async () => {
    const factory = new IDBFactory();
    const first = Object.assign(fakeWindow(), { indexedDB: factory }) as Window;
    const library = start(first);
    await library.remember('', note, userA);
    // The next write's transaction never ends, as in a page suspended in the middle of it.
    const transaction = IDBDatabase.prototype.transaction;
    let held: IDBTransaction | null = null;
    const spy = vi.spyOn(IDBDatabase.prototype, 'transaction').mockImplementation(function (this: IDBDatabase, ...args) {
      const tx = transaction.apply(this, args);
      if (!held && args[1] === 'readwrite') {
        held = tx;
        const spin = () => {
          const request = tx.objectStore('usage').count();
          request.onsuccess = spin;
          request.onerror = (event) => event.preventDefault();
        };
        spin();
      }
      return tx;
    });
    void library.remember('', { ...note, revision: 2 }, userA);
    await settle(50);
    spy.mockRestore();
    expect(held).not.toBeNull();

    const next = start(Object.assign(fakeWindow(), { indexedDB: factory }) as Window);
    let answer: unknown = 'waiting';
    void next.read(`/workspaces/${wsA}/notes/${noteId}`, () => new Promise(() => {})).then((value) => (answer = value));
    await settle(100);
    expect(answer).toBe('waiting');
    first.dispatchEvent(new Event('pagehide'));
    await settle(100);
    expect(answer).toEqual(note);
  });
});
