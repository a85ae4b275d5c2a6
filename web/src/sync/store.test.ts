import { IDBFactory } from 'fake-indexeddb';
import { describe, expect, it } from 'vitest';
import { done } from '../secure/idb';
import { LocalEncryption } from '../secure/local-encryption';
import { MemoryStorage } from '../testing/memory-storage';
import { harness, settle, userA, uuid, wsA } from '../testing/sync-harness';
import { syncMessages } from './messages';
import { pageWriter, WorkerWriter, writeRecord, type RecordAnswer, type RecordRequest, type RecordWorker, type RecordWrite } from './record-writes';
import { DatabaseStore, entryLength, fallbackKey, openChangeStore, openDatabase, type Sealer } from './store';
import type { QueueEntry } from './types';

const key = btoa(String.fromCharCode(...Array.from({ length: 32 }, (_, i) => i + 7)));

function encryption(local = new MemoryStorage(), indexedDB = new IDBFactory()): LocalEncryption {
  return new LocalEncryption({
    host: { GetLocalEncryptionKey: async () => key },
    local,
    session: new MemoryStorage(),
    indexedDB,
    crypto: globalThis.crypto,
    events: new EventTarget(),
  });
}

function entry(actor: string, data: Record<string, unknown>): QueueEntry {
  const request = uuid();
  return {
    key: `${actor}\n${request}`,
    actor,
    workspace: wsA,
    command: { request_id: request, created_at: '2030-01-01T00:00:00.000Z', kind: 'update-note', id: uuid(), data },
    optimistic: { id: 'x', workspace_id: wsA, name: '', parent_id: null, created_at: '', revision: 0 },
    before: null,
    order: 1,
    status: 'pending',
    attempts: 0,
    retry_at: 0,
    lease_until: 0,
    error: null,
  };
}

async function rawRecords(factory: IDBFactory, store: string): Promise<Record<string, unknown>[]> {
  const db = await openDatabase(factory);
  try {
    return (await done(db.transaction(store, 'readonly').objectStore(store).getAll())) as Record<string, unknown>[];
  } finally {
    db.close();
  }
}

describe('encrypted change store', () => {
  it('keeps entries and cached reads sealed, with a new stamp at every write', async () => {
    const indexedDB = new IDBFactory();
    const secure = encryption(undefined, indexedDB);
    await secure.initialise();
    const h = await harness({ indexedDB, sealer: secure });
    h.state.online = false;
    const note = await h.queue.change(wsA, 'create-note', uuid(), { title: 'Secret plan', body: 'launch codes' }, null);
    const [first] = await rawRecords(indexedDB, 'changes');
    expect(Object.keys(first).sort()).toEqual(['actor', 'key', 'sealed', 'stamp', 'state']);
    expect(JSON.stringify(first)).not.toContain('launch codes');
    await h.queue.change(wsA, 'update-note', note.id, { body: 'new codes' }, note);
    const [second] = await rawRecords(indexedDB, 'changes');
    expect(second.key).toBe(first.key);
    expect(second.stamp).not.toBe(first.stamp);

    await h.queue.rememberRead(`/workspaces/${wsA}/notes`, { items: ['private title'] }, userA);
    const [model] = await rawRecords(indexedDB, 'models');
    expect(JSON.stringify(model)).not.toContain('private title');
    expect([model.path, (model.key as string).length]).toEqual(['', 64]);
    expect(await h.queue.peekRead(`/workspaces/${wsA}/notes`, userA)).toEqual({ items: ['private title'] });

    // Another page over the same data reads the sealed entry back.
    const again = await harness({ indexedDB, sealer: secure, online: false });
    expect((again.queue.current().items[0].command.data as { body: string }).body).toBe('new codes');
  });

  it('a sealed record moved under another key or actor, or a state from another record, is refused as unavailable storage', async () => {
    const indexedDB = new IDBFactory();
    const secure = encryption(undefined, indexedDB);
    await secure.initialise();
    const db = await openDatabase(indexedDB);
    const store = new DatabaseStore(db, secure, uuid);
    const actor = JSON.stringify(['http://api.test', userA]);
    const kept = entry(actor, { body: 'a' });
    const other = entry(actor, { body: 'b' });
    await store.update(kept.key, () => kept);
    await store.update(other.key, () => other);
    const [record, second] = await rawRecords(indexedDB, 'changes');
    const put = async (value: Record<string, unknown>) => {
      const tx = db.transaction('changes', 'readwrite');
      tx.objectStore('changes').put(value);
      await new Promise((resolve) => (tx.oncomplete = resolve));
    };
    await put({ ...record, key: `${actor}\nother` });
    const fresh = () => new DatabaseStore(db, secure, uuid);
    await expect(fresh().get(`${actor}\nother`)).rejects.toThrow(syncMessages.storage);
    await expect(fresh().list(actor)).rejects.toThrow(syncMessages.storage);
    // The state of one entry laid on another's sealed change does not belong to it.
    await put({ ...second, stamp: uuid(), state: record.state });
    await expect(fresh().get(second.key as string)).rejects.toThrow(syncMessages.storage);
    // Nor does a state sealed for another key, even with the right tie.
    const state = await secure.decrypt(second.state, `pindral-background-sync/changes/${second.key as string}/state`);
    await put({ ...second, stamp: uuid(), state: await secure.encrypt(state, `pindral-background-sync/changes/${record.key as string}/state`) });
    await expect(fresh().get(second.key as string)).rejects.toThrow(syncMessages.storage);
  });

  it('a write that meets another window’s write in between starts again on top of it', async () => {
    const indexedDB = new IDBFactory();
    const secure = encryption(undefined, indexedDB);
    await secure.initialise();
    // The first writer stops inside its encryption until the second has written.
    let hold: (() => void) | null = null;
    const slow: Sealer = {
      enabled: true,
      hashKey: (k) => secure.hashKey(k),
      decrypt: (r, c) => secure.decrypt(r, c),
      encrypt: async (v, c) => {
        if (hold === null) await new Promise<void>((resolve) => (hold = resolve));
        return secure.encrypt(v, c);
      },
    };
    const actor = JSON.stringify(['http://api.test', userA]);
    const first = new DatabaseStore(await openDatabase(indexedDB), slow, uuid);
    const second = new DatabaseStore(await openDatabase(indexedDB), secure, uuid);
    const kept = entry(actor, {});
    await second.update(kept.key, () => kept);
    const add = (field: string) => (current: QueueEntry | undefined) =>
      current ? { ...current, command: { ...current.command, data: { ...current.command.data, [field]: true } } } : undefined;
    const racing = first.update(kept.key, add('first'));
    await settle();
    await second.update(kept.key, add('second'));
    hold!();
    await racing;
    expect((await second.get(kept.key))?.command.data).toEqual({ first: true, second: true });

    // A record that changes under every attempt gives up after 12 tries.
    let tries = 0;
    const busy: Sealer = {
      ...secure,
      enabled: true,
      hashKey: (k) => secure.hashKey(k),
      decrypt: (r, c) => secure.decrypt(r, c),
      // Every attempt seals the entry's state once (and its change too when that changed).
      encrypt: async (v, c) => {
        if (c.endsWith('/state')) {
          tries += 1;
          await second.update(kept.key, add(`other${tries}`));
        }
        return secure.encrypt(v, c);
      },
    };
    const loser = new DatabaseStore(await openDatabase(indexedDB), busy, uuid);
    await expect(loser.update(kept.key, add('never'))).rejects.toThrow(syncMessages.storage);
    expect(tries).toBe(12);
  });

  it('a window that wrote an entry itself still sees what another window wrote over it since', async () => {
    const indexedDB = new IDBFactory();
    const secure = encryption(undefined, indexedDB);
    await secure.initialise();
    const actor = JSON.stringify(['http://api.test', userA]);
    const mine = new DatabaseStore(await openDatabase(indexedDB), secure, uuid);
    const other = new DatabaseStore(await openDatabase(indexedDB), secure, uuid);
    const kept = entry(actor, {});
    await mine.update(kept.key, () => kept);
    await other.update(kept.key, (current) => current && { ...current, command: { ...current.command, data: { theirs: true } } });
    const written = await mine.update(kept.key, (current) => current && { ...current, command: { ...current.command, data: { ...current.command.data, mine: true } } });
    expect(written?.command.data).toEqual({ theirs: true, mine: true });
    expect((await other.get(kept.key))?.command.data).toEqual({ theirs: true, mine: true });

    // A step that finds nothing to do in this window's copy runs again on the other window's.
    await other.update(kept.key, (current) => current && { ...current, status: 'blocked', error: 'refused' });
    const retried = await mine.update(kept.key, (current) => (current?.status === 'blocked' ? { ...current, status: 'pending', error: null } : undefined));
    expect(retried?.status).toBe('pending');
    expect((await other.get(kept.key))?.status).toBe('pending');
    // And one deleted by the other window is gone here too.
    await other.delete([kept.key]);
    expect(await mine.update(kept.key, (current) => current && { ...current, attempts: 9 })).toBeUndefined();
    expect(await mine.list(actor)).toEqual([]);
  });
});

describe('sealing the text the queue measured', () => {
  // Real encryption takes more rounds of the event loop than one settle gives.
  const settleUntil = async (test: () => boolean) => {
    for (let i = 0; i < 50 && !test(); i += 1) await settle();
  };
  type Scene = { elements: { text: string }[] };
  const scene = (text: string) => ({ type: 'excalidraw', elements: [{ id: 'a', type: 'text', text, isDeleted: false }], appState: {}, files: {} });
  const context = (key: unknown) => `pindral-background-sync/changes/${key as string}`;

  it('seals a drawing’s change once and its sending state apart, which alone is sealed again while it is sent', async () => {
    const indexedDB = new IDBFactory();
    const secure = encryption(undefined, indexedDB);
    await secure.initialise();
    const h = await harness({ indexedDB, sealer: secure });
    h.state.online = false;
    const drawing = h.service.seedNote({ id: uuid(), kind: 'drawing', title: 'Sketch' });
    let item = await h.queue.change(wsA, 'save-drawing', drawing.id, { title: 'Sketch', scene: scene('first') }, drawing);
    item = await h.queue.change(wsA, 'save-drawing', drawing.id, { title: 'Sketch', scene: scene('second') }, item);
    await h.queue.change(wsA, 'save-drawing', drawing.id, { title: 'Sketch', scene: scene('third') }, item);
    const [queued] = await rawRecords(indexedDB, 'changes');
    const change = (await secure.decrypt(queued.sealed, context(queued.key))) as QueueEntry;
    const state = await secure.decrypt(queued.state, `${context(queued.key)}/state`);
    expect((change.command.data.scene as Scene).elements[0].text).toBe('third');
    expect(state).toEqual({ status: 'pending', attempts: 0, retry_at: 0, lease_until: 0, error: null, of: (queued.sealed as { iv: string }).iv });
    // The two parts hold the queue's entry exactly (the scene once, not in the item).
    const shown = h.queue.current().items[0];
    const { of: _of, ...fields } = state as Record<string, unknown>;
    void _of;
    expect({ ...change, ...fields }).toEqual(JSON.parse(JSON.stringify({ ...shown, optimistic: { ...shown.optimistic, local_scene: undefined } })));

    // Sending marks it: the sealed change stays as it was, only the state is new.
    h.service.holding = true;
    h.state.online = true;
    h.queue.handleOnline();
    await settleUntil(() => h.queue.current().items[0]?.status === 'sending');
    const [sending] = await rawRecords(indexedDB, 'changes');
    expect(sending.sealed).toEqual(queued.sealed);
    expect(sending.stamp).not.toBe(queued.stamp);
    expect(await secure.decrypt(sending.state, `${context(sending.key)}/state`)).toMatchObject({ status: 'sending', attempts: 1, of: (queued.sealed as { iv: string }).iv });
    // Another window reads the entry as it now stands.
    const other = new DatabaseStore(await openDatabase(indexedDB), secure, uuid);
    expect(await other.get(sending.key as string)).toEqual({ ...change, ...fields, status: 'sending', attempts: 1, lease_until: h.clock.now + 45_000 });
    h.service.release();
    await settleUntil(() => h.queue.current().items.length === 0);
    expect((h.service.mutations[0].data.scene as Scene).elements[0].text).toBe('third');
    expect(await rawRecords(indexedDB, 'changes')).toEqual([]);
  });

  it('measures an entry as its JSON text, from the kept length of its change, whatever its state', () => {
    const actor = JSON.stringify(['http://api.test', userA]);
    const queued = entry(actor, { body: 'ünïcode "quoted"\n' });
    expect(entryLength(queued)).toBe(JSON.stringify(queued).length);
    const states: Partial<QueueEntry>[] = [
      { status: 'sending', attempts: 1, lease_until: 1_893_456_045_000 },
      { status: 'blocked', attempts: 12, retry_at: 1_893_456_060_000, error: 'The service refused "this" change.' },
      { status: 'pending', error: undefined as unknown as null, retry_at: undefined as unknown as number },
    ];
    for (const state of states) {
      const next = { ...queued, ...state };
      expect(entryLength(next)).toBe(JSON.stringify(next).length);
    }
    // A new change is measured anew, not from the kept length of the one it replaced.
    const merged = { ...queued, command: { ...queued.command, data: { body: 'longer body than before' } } };
    expect(entryLength(merged)).toBe(JSON.stringify(merged).length);
  });

  it('records written whole by earlier versions open, are sent, and are written in two parts at their next change', async () => {
    const indexedDB = new IDBFactory();
    const secure = encryption(undefined, indexedDB);
    await secure.initialise();
    const actor = JSON.stringify(['http://api.test', userA]);
    const id = uuid();
    const whole = (text: string, order: number): QueueEntry => {
      const request = uuid();
      return {
        key: `${actor}\n${request}`,
        actor,
        workspace: wsA,
        command: { request_id: request, created_at: '2030-01-01T00:00:00.000Z', kind: 'save-drawing', id, data: { title: 'Old', scene: scene(text) }, revision: 1 },
        optimistic: { id, workspace_id: wsA, title: 'Old', body: text, kind: 'drawing', local_scene: scene(text) } as QueueEntry['optimistic'],
        before: null,
        order,
        status: order === 1 ? 'sending' : 'pending',
        attempts: order === 1 ? 1 : 0,
        retry_at: 0,
        lease_until: order === 1 ? 99 : 0,
        error: null,
      };
    };
    const older = [whole('old one', 1), whole('old two', 2)];
    const sealed = await Promise.all(older.map((e) => secure.encrypt(e, context(e.key))));
    const db = await openDatabase(indexedDB);
    const tx = db.transaction('changes', 'readwrite');
    older.forEach((e, i) => tx.objectStore('changes').put({ key: e.key, actor, stamp: uuid(), sealed: sealed[i] }));
    await new Promise((resolve) => (tx.oncomplete = resolve));
    db.close();

    const h = await harness({ indexedDB, sealer: secure, online: false });
    // The entry left "sending" by a closed page went back to "pending", in two parts now.
    expect(h.queue.current().items.map((e) => [e.status, (e.optimistic as { local_scene: Scene }).local_scene.elements[0].text])).toEqual([
      ['pending', 'old one'],
      ['pending', 'old two'],
    ]);
    const records = await rawRecords(indexedDB, 'changes');
    expect(records.map((r) => r.state !== undefined)).toEqual([true, false]);
    h.state.online = true;
    h.queue.handleOnline();
    await settleUntil(() => h.queue.current().items.length === 0);
    expect(h.service.mutations.map((c) => (c.data.scene as Scene).elements[0].text)).toEqual(['old one', 'old two']);
    expect(await rawRecords(indexedDB, 'changes')).toEqual([]);
  });
});

describe('a full disk', () => {
  it('a write the database refuses fails with the storage message and publishes nothing', async () => {
    const indexedDB = new IDBFactory();
    const h = await harness({ indexedDB, online: false });
    const db = await openDatabase(indexedDB);
    const transaction = db.transaction.bind(db);
    db.transaction = ((stores: string | string[], mode?: IDBTransactionMode) => {
      if (mode === 'readwrite') throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      return transaction(stores, mode);
    }) as typeof db.transaction;
    const { ChangeQueue } = await import('./queue');
    const full = new ChangeQueue({ ...h.env, store: Promise.resolve(new DatabaseStore(db, { enabled: false } as Sealer, uuid)) });
    await full.activate();
    await expect(full.change(wsA, 'create-note', uuid(), { body: 'typed' }, null)).rejects.toThrow(syncMessages.storage);
    expect(full.current().items).toHaveLength(0);
    await expect(full.retryPending()).resolves.toBeUndefined();
  });
});

describe('fallbacks', () => {
  const refusing = { open: () => { throw new Error('no databases here'); } } as unknown as IDBFactory;

  it('keeps entries in local storage when the database cannot be opened', async () => {
    const local = new MemoryStorage();
    const h = await harness({ indexedDB: refusing, local });
    h.state.online = false;
    const folder = await h.queue.change(wsA, 'create-folder', uuid(), { name: 'Offline' }, null);
    const stored = JSON.parse(local.getItem(fallbackKey)!) as Record<string, QueueEntry>;
    expect(Object.values(stored).map((e) => [e.command.id, e.command.data])).toEqual([[folder.id, { name: 'Offline' }]]);
    // The next page finds the entry there and sends it.
    const again = await harness({ indexedDB: refusing, local });
    await settle();
    expect(again.service.mutations.map((c) => c.id)).toEqual([folder.id]);
    expect(JSON.parse(local.getItem(fallbackKey)!)).toEqual({});
    // Past 4,194,304 characters local storage takes no more.
    await expect(again.queue.change(wsA, 'create-note', uuid(), { body: 'x'.repeat(2_200_000) }, null)).rejects.toThrow(syncMessages.storage);
  });

  it('reports unavailable storage when neither can be used, and the window keeps running', async () => {
    const store = await openChangeStore({ indexedDB: refusing, local: null, sealer: { enabled: false } as Sealer, uuid });
    await expect(store.list('a')).rejects.toThrow(syncMessages.storage);
    const h = await harness({ indexedDB: refusing, local: null }).catch((e: Error) => e);
    expect(h).toBeInstanceOf(Error);
    expect((h as Error).message).toBe(syncMessages.storage);
  });

  it('a local-storage object that is not a map of entries is unavailable storage, not a crash', async () => {
    const local = new MemoryStorage();
    local.setItem(fallbackKey, '[1,2]');
    const store = await openChangeStore({ indexedDB: refusing, local, sealer: { enabled: false } as Sealer, uuid });
    await expect(store.list('a')).rejects.toThrow(syncMessages.storage);
    local.setItem(fallbackKey, '{broken');
    await expect(store.list('a')).rejects.toThrow(syncMessages.storage);
  });
});

describe('the request helper answers from the read cache', () => {
  it('keeps own-workspace reads and answers them while the service cannot be reached', async () => {
    const { ServiceClient } = await import('../net/request');
    const { ConnectionError } = await import('../net/errors');
    const h = await harness();
    let reachable = true;
    const client = new ServiceClient({
      apiOrigin: 'http://api.test',
      identityRegion: 'us-west-2',
      desktop: true,
      session: { user: () => ({ id: userA }), accessToken: async () => 'token' },
      fetch: (async (url: string) => {
        if (!reachable) throw new TypeError('Load failed');
        if (String(url).includes('/routing/')) return new Response(JSON.stringify({ region: 'us-west-2', generation: 1 }));
        return new Response(JSON.stringify({ items: ['kept'] }));
      }) as typeof fetch,
      now: () => h.clock.now,
      sleep: async () => {},
      online: () => true,
      language: () => 'en',
      events: new EventTarget(),
      storage: null,
      hooks: {
        rememberRead: (user, path, answer) => void h.queue.rememberRead(path, answer, user),
        cachedRead: (user, path) => h.queue.cachedRead(path, user),
        forgetReads: (user) => void h.queue.clearReadCache(user),
      },
    });
    const path = `/workspaces/${wsA}/notes?limit=100`;
    expect(await client.request(path)).toEqual({ items: ['kept'] });
    await settle();
    reachable = false;
    client.clearReads(false);
    expect(await client.request(path)).toEqual({ items: ['kept'] });
    expect(h.queue.current().offline).toBe(true);
    // Reads the queue does not keep fail as they are.
    await expect(client.request(`/workspaces/${wsA}/notes/search?q=x`)).rejects.toBeInstanceOf(ConnectionError);
  });
});

describe('sealed records written by a worker', () => {
  // A stand-in for the store's worker: the same writes over a connection of its own, answered
  // asynchronously; `dies` makes it fail, unanswered, at its next write.
  function fakeWorker(indexedDB: IDBFactory, seen: RecordWrite[], dies: { next: boolean }) {
    const worker = {
      onmessage: null as ((event: MessageEvent<RecordAnswer>) => void) | null,
      onerror: null as ((event: ErrorEvent) => void) | null,
      postMessage(message: RecordRequest, transfer: Transferable[] = []) {
        // Transferred, as a real worker's message would be: the page keeps nothing of it.
        const { id, write } = structuredClone(message, { transfer });
        seen.push(write);
        void (async () => {
          if (dies.next) {
            dies.next = false;
            worker.onerror?.(new Event('error') as ErrorEvent);
            return;
          }
          const wrote = await writeRecord(await openDatabase(indexedDB), write);
          worker.onmessage?.(new MessageEvent('message', { data: { id, wrote } }));
        })();
      },
    };
    return worker;
  }

  it('stores the records the page would, hands over the ciphertext, and writes anew on the page after the worker died', async () => {
    const indexedDB = new IDBFactory();
    const secure = encryption(undefined, indexedDB);
    await secure.initialise();
    const db = await openDatabase(indexedDB);
    const seen: RecordWrite[] = [];
    const dies = { next: false };
    const worker = fakeWorker(indexedDB, seen, dies);
    const store = new DatabaseStore(db, secure, uuid, new WorkerWriter(pageWriter(db), () => worker as unknown as RecordWorker));
    const actor = JSON.stringify(['http://api.test', userA]);
    const first = entry(actor, { body: 'x'.repeat(5000) });
    await store.update(first.key, () => first);
    await store.update(first.key, (now) => (now ? { ...now, status: 'sending', attempts: 1 } : undefined));
    expect(seen.map((w) => w.kind)).toEqual(['whole', 'state']);
    const whole = seen[0] as RecordWrite & { kind: 'whole' };
    expect(whole.raw?.ciphertext.byteLength).toBeGreaterThan(5000);
    // A page reading through its own store finds the entry as written, in the usual record format.
    const [record] = await rawRecords(indexedDB, 'changes');
    expect(record.sealed).toEqual({ format: 'pindral-aes-gcm-v1', iv: whole.raw?.iv, ciphertext: expect.stringMatching(/^[A-Za-z0-9+/]+=*$/) });
    expect(await new DatabaseStore(db, secure, uuid).get(first.key)).toEqual({ ...first, status: 'sending', attempts: 1 });

    // The worker dies with a write in hand: the write is made again, on the page, and so are later ones.
    dies.next = true;
    const second = entry(actor, { body: 'second' });
    await store.update(second.key, () => second);
    await store.update(first.key, () => null);
    expect(seen).toHaveLength(3);
    const fresh = new DatabaseStore(db, secure, uuid);
    expect(await fresh.list(actor)).toEqual([second]);
  });
});
