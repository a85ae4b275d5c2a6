import { IDBFactory } from 'fake-indexeddb';
import { afterEach, describe, expect, it } from 'vitest';
import { MemoryStorage } from '../testing/memory-storage';
import { settle, userA, wsA } from '../testing/sync-harness';
import {
  createLocalFolder,
  createLocalNote,
  installChangeQueue,
  localNote,
  startChangeQueue,
  syncState,
  updateLocalNote,
  type SyncState,
} from './index';
import { noSealer } from './store';

// A window as far as the queue's page start uses it: offline, so nothing is sent.
function fakeWindow(indexedDB: IDBFactory) {
  const target = new EventTarget();
  return Object.assign(target, {
    indexedDB,
    crypto: globalThis.crypto,
    navigator: { onLine: false },
    setTimeout: (callback: () => void, ms: number) => setTimeout(callback, ms),
    clearTimeout: (timer: ReturnType<typeof setTimeout>) => clearTimeout(timer),
  }) as unknown as Window;
}

async function until(test: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !test(); i += 1) await settle(5);
  expect(test()).toBe(true);
}

const options = (win: Window) => ({
  win,
  sealer: noSealer,
  local: new MemoryStorage(),
  drafts: null,
  apiOrigin: 'http://api.test',
  identityRegion: 'us-west-2',
  user: () => ({ id: userA }),
  request: async () => {
    throw new Error('offline');
  },
  saveText: async () => {},
});

afterEach(() => installChangeQueue(null));

describe('the page queue', () => {
  it('publishes to subscribers and tells the other windows, which read the change', async () => {
    const indexedDB = new IDBFactory();
    const other = startChangeQueue(options(fakeWindow(indexedDB)));
    const page = startChangeQueue(options(fakeWindow(indexedDB)));
    await page.initialize();
    await other.initialize();
    const seen: SyncState[] = [];
    const stop = syncState.subscribe((state) => seen.push(state));

    const note = await createLocalNote(wsA, { title: 'Shared' });
    await updateLocalNote(note, { body: 'typed' });
    await createLocalFolder(wsA, 'Folder');
    expect(seen.at(-1)?.items.map((e) => e.command.kind)).toEqual(['create-note', 'create-folder']);
    expect(seen.at(-1)?.offline).toBe(true);
    expect(localNote(wsA, note.id)?.body).toBe('typed');

    // The other window hears "changed" on the broadcast channel and reads the store again.
    await until(() => other.current().items.length === 2);
    stop();
  });
});
