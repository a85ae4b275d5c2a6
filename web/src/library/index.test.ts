import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, describe, expect, it } from 'vitest';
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
  startDesktopLibrary({
    win,
    sealer: noSealer,
    apiOrigin: api,
    user: () => ({ id: userA }),
    fetchDirect: async () => ({ items: [], cursor: null }),
    setReadOffline: () => {},
    isKeptAccount: () => true,
  });
  return win;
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
    const win = start();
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
    const win = start();
    win.dispatchEvent(new CustomEvent('pindral-mutation-synced', { detail: { value: note } }));
    await settle(200);
    win.dispatchEvent(new CustomEvent('pindral-accounts-left', { detail: [userA] }));
    await settle(200);
    expect(await localLibraryUsage()).toEqual({ bytes: 0, count: 0 });
  });
});
