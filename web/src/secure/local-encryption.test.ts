import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/memory-storage';
import { done, finished } from './idb';
import {
  LocalEncryption,
  blockedMessage,
  checkText,
  keyCheckKey,
  keyMismatch,
  migrationNeeded,
  schemaKey,
  secureStorageEvent,
  storageErrorEvent,
  updateNeeded,
  type EncryptionEnvironment,
} from './local-encryption';
import { isEncryptedRecord, toBase64 } from './records';

const keyA = toBase64(new Uint8Array(32).fill(7));
const keyB = toBase64(new Uint8Array(32).fill(9));

// One device: the storage and databases outlive a page; each page makes a new layer over them.
function device() {
  const local = new MemoryStorage();
  const session = new MemoryStorage();
  const indexedDB = new IDBFactory();
  const events = new EventTarget();
  const seen: CustomEvent[] = [];
  for (const name of [storageErrorEvent, secureStorageEvent]) {
    events.addEventListener(name, (e) => seen.push(e as CustomEvent));
  }
  const keyCalls: boolean[] = [];
  let key = keyA;
  const host = {
    GetLocalEncryptionKey: async (mustExist: boolean) => {
      keyCalls.push(mustExist);
      return key;
    },
  };
  const page = (overrides: Partial<EncryptionEnvironment> = {}) =>
    new LocalEncryption({ host, local, session, indexedDB, crypto: globalThis.crypto, events, ...overrides });
  return { local, session, indexedDB, events, seen, keyCalls, page, setKey: (k: string) => (key = k) };
}

async function makeDatabase(
  factory: IDBFactory,
  name: string,
  stores: { name: string; keyPath?: string; records: [IDBValidKey | undefined, unknown][] }[],
) {
  const open = factory.open(name, 1);
  open.onupgradeneeded = () => {
    for (const s of stores) open.result.createObjectStore(s.name, s.keyPath ? { keyPath: s.keyPath } : undefined);
  };
  const db = await done(open);
  const tx = db.transaction(
    stores.map((s) => s.name),
    'readwrite',
  );
  for (const s of stores) {
    for (const [key, value] of s.records) {
      if (key === undefined) tx.objectStore(s.name).put(value);
      else tx.objectStore(s.name).put(value, key);
    }
  }
  await finished(tx);
  db.close();
}

async function readAll(factory: IDBFactory, name: string, store: string) {
  const db = await done(factory.open(name));
  const tx = db.transaction(store, 'readonly');
  const [keys, values] = await Promise.all([done(tx.objectStore(store).getAllKeys()), done(tx.objectStore(store).getAll())]);
  db.close();
  return keys.map((key, i) => [key, values[i]] as [IDBValidKey, any]);
}

describe('local storage wrappers', () => {
  it('first start encrypts plain data in place; the next start must find the same key', async () => {
    const d = device();
    d.local.setItem('pindral.cognito:pool:client', '{"refresh":"cookie"}');
    d.local.setItem('pindral.cognito:pool:client:login-wait', '{"failures":1}');
    d.local.setItem('pindral.theme.v1', 'dark');
    d.local.setItem('pindral.workspace-menu.v1:["a"]', 'menu');
    d.session.setItem('pindral.cognito:pool:client:pkce', 'pkce');

    const first = d.page();
    await first.initialise();
    expect(d.keyCalls).toEqual([false]);
    expect(d.local.getItem(schemaKey)).toBe('1');
    for (const key of ['pindral.cognito:pool:client', 'pindral.workspace-menu.v1:["a"]']) {
      expect(isEncryptedRecord(JSON.parse(d.local.getItem(key)!))).toBe(true);
    }
    expect(isEncryptedRecord(JSON.parse(d.session.getItem('pindral.cognito:pool:client:pkce')!))).toBe(true);
    // The limiter's state and other plain keys stay plain.
    expect(d.local.getItem('pindral.cognito:pool:client:login-wait')).toBe('{"failures":1}');
    expect(d.local.getItem('pindral.theme.v1')).toBe('dark');
    expect(first.local.getItem('pindral.cognito:pool:client')).toBe('{"refresh":"cookie"}');
    expect(first.session.getItem('pindral.cognito:pool:client:pkce')).toBe('pkce');
    // Properties other than the four operations are the storage's own.
    expect(first.local.length).toBe(d.local.length);

    const second = d.page();
    await second.initialise();
    expect(d.keyCalls).toEqual([false, true]);
    expect(second.local.getItem('pindral.cognito:pool:client')).toBe('{"refresh":"cookie"}');
    expect(second.local.getItem('pindral.workspace-menu.v1:["a"]')).toBe('menu');
  });

  it('keeps only the last of two quick writes, and a removal beats a queued write', async () => {
    const d = device();
    const page = d.page();
    await page.initialise();
    page.local.setItem('pindral.pending-changes', 'one');
    page.local.setItem('pindral.pending-changes', 'two');
    page.local.setItem('pindral.cognito:x', 'soon gone');
    page.local.removeItem('pindral.cognito:x');
    expect(page.local.getItem('pindral.pending-changes')).toBe('two');
    expect(page.local.getItem('pindral.cognito:x')).toBeNull();
    await page.pendingWrites();
    expect(d.local.getItem('pindral.cognito:x')).toBeNull();
    const stored = JSON.parse(d.local.getItem('pindral.pending-changes')!);
    expect(await page.decrypt(stored, 'local:pindral.pending-changes')).toBe('two');
    // Nothing is written in plain text.
    expect(d.local.getItem('pindral.pending-changes')).not.toContain('two');
  });

  it('clear() drops queued writes too', async () => {
    const d = device();
    const page = d.page();
    await page.initialise();
    page.session.setItem('pindral.a', '1');
    page.session.clear();
    await page.pendingWrites();
    expect(d.session.length).toBe(0);
    expect(page.session.getItem('pindral.a')).toBeNull();
  });

  it('binds a record to its key: a copy under another key does not decrypt', async () => {
    const d = device();
    const page = d.page();
    await page.initialise();
    const record = await page.encrypt('secret', 'local:pindral.cognito:a');
    await expect(page.decrypt(record, 'local:pindral.cognito:b')).rejects.toThrow();
    await expect(page.decrypt(record, 'session:pindral.cognito:a')).rejects.toThrow();
    expect(await page.decrypt(record, 'local:pindral.cognito:a')).toBe('secret');
    await expect(page.decrypt('plain', 'local:x')).rejects.toThrow(migrationNeeded);
  });

  it('reports a failed write and keeps the new text in the cache', async () => {
    const d = device();
    const page = d.page();
    await page.initialise();
    const failing = vi.spyOn(d.local, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    page.local.setItem('pindral.pending-changes', 'kept');
    page.local.setItem('pindral.cognito:y', 'also');
    await page.pendingWrites();
    failing.mockRestore();
    expect(d.seen.filter((e) => e.type === storageErrorEvent)).toHaveLength(2);
    expect(page.local.getItem('pindral.pending-changes')).toBe('kept');
  });

  it('passes everything through unchanged without the host', async () => {
    const d = device();
    const page = d.page({ host: null });
    await page.initialise();
    page.local.setItem('pindral.cognito:z', 'plain');
    expect(d.local.getItem('pindral.cognito:z')).toBe('plain');
    expect(await page.encrypt('v', 'c')).toBe('v');
    expect(await page.hashKey('k')).toBe('k');
  });
});

describe('initialise failures', () => {
  it('needs the key binding', async () => {
    const d = device();
    await expect(d.page({ host: {} }).initialise()).rejects.toThrow(updateNeeded);
  });

  it('refuses another key, and is not retried within the page', async () => {
    const d = device();
    await d.page().initialise();
    d.setKey(keyB);
    const page = d.page();
    await expect(page.initialise()).rejects.toThrow(keyMismatch);
    d.setKey(keyA);
    await expect(page.initialise()).rejects.toThrow(keyMismatch);
  });

  it('still asks for an existing key when the key check is gone but encrypted data remains', async () => {
    const d = device();
    const first = d.page();
    await first.initialise();
    first.local.setItem('pindral.cognito:p', 'session');
    await first.pendingWrites();
    d.local.removeItem(keyCheckKey);
    d.local.removeItem(schemaKey);
    await d.page().initialise();
    expect(d.keyCalls).toEqual([false, true]);
  });

  it('passes on the host error when the key is missing', async () => {
    const d = device();
    d.session.setItem('pindral.x', JSON.stringify(await d.page().encrypt('v', 'session:pindral.x')));
    const failing = d.page({
      host: { GetLocalEncryptionKey: async () => Promise.reject(new Error('local encryption key unavailable (Keychain status -25300)')) },
    });
    await expect(failing.initialise()).rejects.toThrow('Keychain status -25300');
  });

  it('the key check is the fixed text under its own context', async () => {
    const d = device();
    const page = d.page();
    await page.initialise();
    expect(await page.decrypt(JSON.parse(d.local.getItem(keyCheckKey)!), 'key-check')).toBe(checkText);
  });
});

describe('database migration', () => {
  it('encrypts changes, drafts and models, and rebuilds usage', async () => {
    const d = device();
    await makeDatabase(d.indexedDB, 'pindral-background-sync', [
      {
        name: 'changes',
        records: [
          [1, { key: 'n1', actor: 'u1', body: 'draft text' }],
          [2, { key: 'n2', actor: 'u1', sealed: { already: true } }],
        ],
      },
    ]);
    await makeDatabase(d.indexedDB, 'pindral-drawing-drafts', [{ name: 'drafts', records: [['d1', { scene: 'lines' }]] }]);
    await makeDatabase(d.indexedDB, 'pindral-desktop-library', [
      {
        name: 'models',
        keyPath: 'key',
        records: [
          [undefined, { key: '/notes/a', actor: 'u1', path: '/notes/a', value: { note: { revision: 4 }, body: 'alpha' } }],
          [undefined, { key: '/notes/b', actor: 'u2', path: '/notes/b', value: { revision: 2.5 } }],
        ],
      },
      { name: 'usage', keyPath: 'key', records: [[undefined, { key: 'stale', bytes: 1, count: 1 }]] },
    ]);

    const page = d.page();
    await page.initialise();

    const [changes, stillSealed] = await readAll(d.indexedDB, 'pindral-background-sync', 'changes');
    expect(changes[1]).toMatchObject({ key: 'n1', actor: 'u1' });
    expect(changes[1].stamp).toMatch(/^[0-9a-f-]{36}$/);
    expect(await page.decrypt(changes[1].sealed, 'pindral-background-sync/changes/1')).toEqual({
      key: 'n1',
      actor: 'u1',
      body: 'draft text',
    });
    expect(stillSealed[1]).toEqual({ key: 'n2', actor: 'u1', sealed: { already: true } });

    const [[, draft]] = await readAll(d.indexedDB, 'pindral-drawing-drafts', 'drafts');
    expect(await page.decrypt(draft, 'pindral-drawing-drafts/drafts/d1')).toEqual({ scene: 'lines' });

    const models = await readAll(d.indexedDB, 'pindral-desktop-library', 'models');
    const hashA = await page.hashKey('/notes/a');
    expect(models.map(([k]) => k).sort()).toEqual([hashA, await page.hashKey('/notes/b')].sort());
    const a = models.find(([k]) => k === hashA)![1];
    expect(a).toMatchObject({ key: hashA, actor: 'u1', path: '', value_revision: 4 });
    expect(a.bytes).toBe(JSON.stringify(a.value).length);
    expect(await page.decrypt(a.value, `pindral-desktop-library/models/u1\n${hashA}`)).toEqual({
      path: '/notes/a',
      value: { note: { revision: 4 }, body: 'alpha' },
    });
    const b = models.find(([k]) => k !== hashA)![1];
    expect(b.value_revision).toBeUndefined();

    const usage = Object.fromEntries((await readAll(d.indexedDB, 'pindral-desktop-library', 'usage')).map(([k, v]) => [k, v]));
    expect(Object.keys(usage).sort()).toEqual(['*', 'u1', 'u2']);
    expect(usage['*']).toEqual({ key: '*', bytes: a.bytes + b.bytes, count: 2 });
    expect(usage.u1).toEqual({ key: 'u1', bytes: a.bytes, count: 1 });

    // A second page finds encrypted data even without the schema mark and the key check.
    d.local.clear();
    await d.page().initialise();
    expect(d.keyCalls).toEqual([false, true]);
  });

  // Seals several megabytes: about a second on an idle machine, so it gets room on a busy one.
  it('rewrites in batches of 16 records, or fewer once values pass 1,048,576 characters', { timeout: 30_000 }, async () => {
    const d = device();
    const small = Array.from({ length: 40 }, (_, i) => [`k${String(i).padStart(2, '0')}`, { n: i }] as [string, unknown]);
    const big = 'x'.repeat(600_000);
    await makeDatabase(d.indexedDB, 'pindral-drawing-drafts', [
      { name: 'drafts', records: small },
      { name: 'big', records: [] },
    ]);
    await makeDatabase(d.indexedDB, 'pindral-background-sync', [
      {
        name: 'changes',
        records: [
          [1, { big }],
          [2, { big }],
          [3, { big }],
        ],
      },
    ]);
    const writes: string[] = [];
    const original = IDBDatabase.prototype.transaction;
    const spy = vi.spyOn(IDBDatabase.prototype, 'transaction').mockImplementation(function (this: IDBDatabase, ...args: any[]) {
      if (args[1] === 'readwrite') writes.push(`${this.name}:${String(args[0])}`);
      return original.apply(this, args as never);
    });
    try {
      await d.page().initialise();
    } finally {
      spy.mockRestore();
    }
    expect(writes.filter((w) => w === 'pindral-drawing-drafts:drafts')).toHaveLength(3);
    expect(writes.filter((w) => w === 'pindral-background-sync:changes')).toHaveLength(2);
    const drafts = await readAll(d.indexedDB, 'pindral-drawing-drafts', 'drafts');
    expect(drafts.every(([, v]) => isEncryptedRecord(v))).toBe(true);
  });

  it('does not create a database that never existed', async () => {
    const d = device();
    await d.page().initialise();
    const names = (await d.indexedDB.databases()).map((db) => db.name);
    expect(names).toEqual([]);
  });

  it('asks to close other windows when a database is blocked', async () => {
    const d = device();
    const blocking = {
      open() {
        const request = {} as IDBOpenDBRequest;
        queueMicrotask(() => request.onblocked?.({} as IDBVersionChangeEvent));
        return request;
      },
    } as unknown as IDBFactory;
    await d.page().initialise();
    d.local.removeItem(schemaKey);
    await expect(d.page({ indexedDB: blocking }).initialise()).rejects.toThrow(blockedMessage);
  });
});

describe('keeping windows in step', () => {
  it('takes another window’s change after its own writes, and tells the page', async () => {
    const d = device();
    const mine = d.page();
    await mine.initialise();
    const other = d.page();
    await other.initialise();
    other.local.setItem('pindral.cognito:pool:client', 'from the other window');
    await other.pendingWrites();
    await mine.handleStorageEvent({ key: 'pindral.cognito:pool:client', storageArea: d.local });
    expect(mine.local.getItem('pindral.cognito:pool:client')).toBe('from the other window');
    expect(d.seen.at(-1)?.type).toBe(secureStorageEvent);
    expect(d.seen.at(-1)?.detail).toEqual({ key: 'pindral.cognito:pool:client' });

    other.local.clear();
    await mine.handleStorageEvent({ key: null, storageArea: d.local });
    expect(mine.local.getItem('pindral.cognito:pool:client')).toBeNull();
    expect(d.seen.at(-1)?.detail).toEqual({ key: null });
  });
});
