import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { APIError, ConnectionError, requestMessages } from '../net/errors';
import { done } from '../secure/idb';
import { LocalEncryption } from '../secure/local-encryption';
import { MemoryStorage } from '../testing/memory-storage';
import { api, settle, userA, userB, VirtualClock, wsA } from '../testing/sync-harness';
import { keepJson } from '../sync/json-texts';
import { noSealer, type Sealer } from '../sync/store';
import { aheadLifeMs, DesktopLibrary, holdMostMs, indexSliceNotes, libraryEvents, walkLimits } from './library';
import { LibraryStore, openLibraryDatabase, type LibraryRecord } from './store';

const key = btoa(String.fromCharCode(...Array.from({ length: 32 }, (_, i) => i + 3)));
const actorA = `${api}\n${userA}`;

function id(n: number): string {
  return `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
}

function note(n: number, fields: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: id(n),
    workspace_id: wsA,
    title: `Note ${n}`,
    body: `Body of ${n}`,
    parent_id: null,
    collection_id: null,
    pinned: false,
    deleted_at: null,
    position: String(n).padStart(4, '0'),
    updated_at: '2030-01-01T00:00:00.000Z',
    revision: 1,
    ...fields,
  };
}

const ids = (found: Record<string, unknown>[] | null) => (found ?? []).map((n) => n.id);
const pagePath = (n: number) => `/workspaces/${wsA}/pages/${id(n)}`;
const notePath = (n: number) => `/workspaces/${wsA}/notes/${id(n)}`;

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function encryption(): LocalEncryption {
  return new LocalEncryption({
    host: { GetLocalEncryptionKey: async () => key },
    local: new MemoryStorage(),
    session: new MemoryStorage(),
    indexedDB: new IDBFactory(),
    crypto: globalThis.crypto,
    events: new EventTarget(),
  });
}

interface SetupOptions {
  sealer?: Sealer;
  /** The service's answers to the walk's reads. */
  direct?: (path: string) => unknown;
  /** Whether accounts other than the current one are still kept on the device. */
  kept?: boolean;
  yieldSlice?: () => Promise<void>;
  behind?: (work: () => void) => void;
}

async function setup(options: SetupOptions = {}) {
  const clock = new VirtualClock();
  const factory = new IDBFactory();
  const db = await openLibraryDatabase(factory);
  const store = new LibraryStore(db, options.sealer ?? noSealer, () => clock.now);
  let user: string | null = userA;
  const events: CustomEvent[] = [];
  const target = new EventTarget();
  for (const name of Object.values(libraryEvents)) target.addEventListener(name, (e) => events.push(e as CustomEvent));
  const offline: boolean[] = [];
  const direct: { path: string; at: number }[] = [];
  // A page loaded again makes a new library over the same database.
  const makeLibrary = () => new DesktopLibrary({
    apiOrigin: api,
    user: () => (user ? { id: user } : null),
    store: Promise.resolve(store),
    now: () => clock.now,
    setTimer: clock.setTimer,
    online: () => true,
    fetchDirect: async (path) => {
      direct.push({ path, at: clock.now });
      return options.direct ? options.direct(path) : { items: [], cursor: null };
    },
    setReadOffline: (flag) => offline.push(flag),
    isKeptAccount: () => options.kept ?? false,
    events: target,
    yieldSlice: options.yieldSlice,
    behind: options.behind ?? ((work) => work()),
  });
  const library = makeLibrary();
  const records = async () => (await done(db.transaction('models', 'readonly').objectStore('models').getAll())) as LibraryRecord[];
  return { clock, db, store, library, events, offline, direct, records, makeLibrary, switchUser: (next: string | null) => (user = next) };
}

describe('reading through the library', () => {
  it('answers a stored note at once, then tells the views when the service has a newer copy', async () => {
    const t = await setup();
    expect(await t.library.read(notePath(1), async () => note(1))).toEqual(note(1));
    const later = deferred();
    const fetch = vi.fn(() => later.promise);
    // Read by its page path: the same record answers before the service does.
    expect(await t.library.read(pagePath(1), fetch)).toEqual(note(1));
    expect(t.events).toEqual([]);
    later.resolve(note(1, { body: 'Edited elsewhere', revision: 2 }));
    await settle();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(t.events.map((e) => [e.type, e.detail.path, e.detail.value.body])).toEqual([[libraryEvents.readUpdated, pagePath(1), 'Edited elsewhere']]);
    expect(t.events[0].detail.actor).toBe(actorA);
    // The same answer again changes nothing the views need to redraw for.
    await t.library.read(pagePath(1), async () => note(1, { body: 'Edited elsewhere', revision: 2 }));
    await settle();
    expect(t.events).toHaveLength(1);
    expect((await t.records()).map((r) => r.path)).toEqual([pagePath(1)]);
    expect(await t.store.usage(actorA)).toMatchObject({ count: 1 });
  });

  it('shares one fetch per path, runs at most four at once, and hands out copies', async () => {
    const t = await setup();
    const pending = new Map<string, ReturnType<typeof deferred>>();
    const fetchOf = (path: string) => () => {
      const d = deferred();
      pending.set(path, d);
      return d.promise;
    };
    const reads = [1, 2, 3, 4, 5, 6].map((n) => t.library.read(pagePath(n), fetchOf(pagePath(n))));
    const joined = t.library.read(notePath(1), fetchOf('never'));
    await settle();
    expect([...pending.keys()]).toEqual([1, 2, 3, 4].map(pagePath));
    pending.get(pagePath(1))!.resolve(note(1));
    await settle();
    expect(pending.has(pagePath(5))).toBe(true);
    const [first, shared] = await Promise.all([reads[0], joined]);
    expect(first).toEqual(note(1));
    (first as Record<string, unknown>).title = 'changed by a view';
    expect(shared).toEqual(note(1));
    for (const n of [2, 3, 4, 5, 6]) {
      await settle();
      pending.get(pagePath(n))!.resolve(note(n));
    }
    expect((await Promise.all(reads)).map((n) => (n as { id: string }).id)).toEqual([1, 2, 3, 4, 5, 6].map(id));
  });

  it('drops a queued fetch whose generation changed before it started, then reads again', async () => {
    const t = await setup();
    const busy = [1, 2, 3, 4].map(() => deferred());
    const reads = busy.map((d, i) => t.library.read(pagePath(i + 1), () => d.promise));
    const fifth = vi.fn(async () => note(5));
    const waiting = t.library.read(pagePath(5), fifth);
    await settle();
    t.library.invalidate();
    busy.forEach((d, i) => d.resolve(note(i + 1)));
    expect(await waiting).toEqual(note(5));
    // One call: the superseded fetch never reached the service, the repeated read did.
    expect(fifth).toHaveBeenCalledTimes(1);
    await Promise.all(reads);
  });

  it('writes the access time back at most once a minute', async () => {
    const t = await setup();
    await t.library.read(pagePath(1), async () => note(1));
    await t.library.settled();
    const written = (await t.records())[0].access;
    const never = () => new Promise<never>(() => {});
    await t.clock.advance(30_000);
    await t.library.read(pagePath(1), never);
    await settle();
    expect((await t.records())[0].access).toBe(written);
    await t.clock.advance(31_000);
    await t.library.read(pagePath(1), never);
    await settle();
    expect((await t.records())[0].access).toBe(t.clock.now);
  });

  it('reads again when the reads were invalidated meanwhile, and refuses an answer for a previous account', async () => {
    const t = await setup();
    const first = deferred();
    const fetch = vi.fn().mockReturnValueOnce(first.promise).mockResolvedValueOnce(note(1, { revision: 2 }));
    const read = t.library.read(pagePath(1), fetch);
    await settle();
    t.library.invalidate();
    first.resolve(note(1));
    expect(await read).toMatchObject({ revision: 2 });
    expect(fetch).toHaveBeenCalledTimes(2);

    const slow = deferred();
    const other = t.library.read(pagePath(2), () => slow.promise);
    await settle();
    t.switchUser(userB);
    slow.resolve(note(2));
    await expect(other).rejects.toThrow(requestMessages.accountChanged);
    // Nothing of account A is answered to account B.
    expect(await t.store.read(`${api}\n${userB}`, pagePath(2))).toBeUndefined();
    expect(await t.library.read(pagePath(1), async () => 'fresh for B')).toBe('fresh for B');
  });

  it('marks the client offline on connection errors and 503, clears the mark on success, and serves stored answers offline', async () => {
    const t = await setup();
    await t.library.read(pagePath(1), async () => note(1));
    expect(await t.library.read(pagePath(1), async () => Promise.reject(new ConnectionError(false)))).toEqual(note(1));
    await settle();
    await expect(t.library.read(pagePath(2), async () => Promise.reject(new APIError('down', 503)))).rejects.toThrow('down');
    await expect(t.library.read(pagePath(3), async () => Promise.reject(new APIError('bad', 400)))).rejects.toThrow('bad');
    expect(t.offline).toEqual([false, true, true]);
  });
});

describe('reading ahead of a click', () => {
  // A stored note, and a count of the store's reads from here on.
  async function pressed(options: SetupOptions = {}) {
    const t = await setup(options);
    await t.library.read(notePath(1), async () => note(1));
    await t.library.settled();
    const reads = vi.spyOn(t.store, 'read');
    return { ...t, reads };
  }
  const never = () => new Promise<never>(() => {});

  it.each([
    ['without encryption', () => noSealer],
    ['with local encryption', () => encryption()],
  ])('hands the copy read ahead to the next read of the path, once, without reading the record again (%s)', async (_name, sealer) => {
    const t = await pressed({ sealer: sealer() });
    t.library.readAhead(pagePath(1));
    await settle();
    expect(t.reads).toHaveBeenCalledTimes(1);
    const first = (await t.library.read(notePath(1), never)) as Record<string, unknown>;
    expect(first).toEqual(note(1));
    expect(t.reads).toHaveBeenCalledTimes(1);
    // The reader owns what it was given; the next read reads the record again.
    first.body = 'changed in the view';
    expect(await t.library.read(notePath(1), never)).toEqual(note(1));
    expect(t.reads).toHaveBeenCalledTimes(2);
  });

  it('has no side effect: no fetch, no access time, no event, and the background is free once it is read', async () => {
    const t = await pressed();
    await t.clock.advance(120_000);
    const before = await t.records();
    const fetch = vi.fn(never);
    t.library.readAhead(notePath(1));
    t.library.readAhead(notePath(1));
    t.library.readAhead(notePath(7));
    t.library.readAhead('/not/kept');
    let free = false;
    void t.library.backgroundFree().then(() => (free = true));
    await settle();
    expect(free).toBe(true);
    expect(t.reads).toHaveBeenCalledTimes(2);
    expect(await t.records()).toEqual(before);
    expect(fetch).not.toHaveBeenCalled();
    expect(t.events).toEqual([]);
    expect(t.direct).toEqual([]);
    // The read that takes it writes the access time back as any read does.
    await t.library.read(notePath(1), fetch);
    await settle();
    expect((await t.records()).find((r) => r.path === pagePath(1))?.access).toBe(t.clock.now);
  });

  it.each([
    ['a newer copy stored meanwhile', async (t: Awaited<ReturnType<typeof pressed>>) => {
      await t.library.remember('', note(1, { body: 'synchronised', revision: 2 }), userA);
    }, 'synchronised'],
    ['the reads invalidated meanwhile', async (t: Awaited<ReturnType<typeof pressed>>) => t.library.invalidate(), 'Body of 1'],
    ['the copy left unread too long', async (t: Awaited<ReturnType<typeof pressed>>) => t.clock.advance(aheadLifeMs), 'Body of 1'],
  ])('reads the record again after %s', async (_name, between, body) => {
    const t = await pressed();
    t.library.readAhead(notePath(1));
    await settle();
    await between(t);
    expect(await t.library.read(notePath(1), never)).toMatchObject({ body });
    expect(t.reads).toHaveBeenCalledTimes(2);
  });

  it("is still handed over after writes to other records, and not after a workspace's records were deleted", async () => {
    const t = await pressed();
    t.library.readAhead(notePath(1));
    await settle();
    await t.library.remember('', note(2), userA);
    await t.store.touch((await t.records()).find((r) => r.path === pagePath(2))!.key);
    expect(await t.library.read(notePath(1), async () => note(1))).toEqual(note(1));
    expect(t.reads).toHaveBeenCalledTimes(1);
    await t.library.settled();
    t.library.readAhead(notePath(1));
    await settle();
    await t.store.remove(actorA, wsA);
    const fetch = vi.fn(async () => note(1, { body: 'from the service' }));
    expect(await t.library.read(notePath(1), fetch)).toMatchObject({ body: 'from the service' });
    expect(t.reads).toHaveBeenCalledTimes(3);
  });

  it('is not taken by another account, and reads nothing without one', async () => {
    const t = await pressed();
    t.library.readAhead(notePath(1));
    await settle();
    t.switchUser(userB);
    const fetch = vi.fn(async () => note(1, { body: "B's copy" }));
    expect(await t.library.read(notePath(1), fetch)).toMatchObject({ body: "B's copy" });
    t.switchUser(null);
    t.library.readAhead(notePath(1));
    await settle();
    expect(t.reads).toHaveBeenCalledTimes(2);
  });
});

describe('storing behind the reader', () => {
  it('hands the fresh answer over before storing it, stores one path in order, and drops what a change or another account superseded', async () => {
    const queued: (() => void)[] = [];
    const t = await setup({ behind: (work) => queued.push(work) });
    const runQueued = async () => {
      while (queued.length > 0) {
        queued.shift()!();
        await settle();
      }
    };
    const documents = `/workspaces/${wsA}/documents`;
    expect(await t.library.read(documents, async () => ({ items: [note(1)] }), true)).toEqual({ items: [note(1)] });
    expect(await t.library.read(documents, async () => ({ items: [note(2)] }), true)).toEqual({ items: [note(2)] });
    // Nothing is stored until the page has had its turn; then both answers, the later one last.
    expect(await t.records()).toEqual([]);
    await runQueued();
    await t.library.settled();
    expect((await t.records()).map((r) => r.value)).toEqual([{ items: [note(2)] }]);

    // A change made meanwhile (the reads were invalidated) or another account: not stored.
    await t.library.read(pagePath(5), async () => note(5));
    t.library.invalidate();
    t.switchUser(userA);
    await t.library.read(pagePath(6), async () => note(6));
    t.switchUser(userB);
    await runQueued();
    await t.library.settled();
    expect((await t.records()).map((r) => r.path)).toEqual([documents]);
  });

  it('waits with storing while a reader looks up its stored copy, and a reader of a path being stored gets the stored answer', async () => {
    const t = await setup();
    await t.store.write(actorA, [{ path: pagePath(1), workspace: wsA, value: note(1), priority: 0 }]);
    const gate = deferred<void>();
    const read = t.store.read.bind(t.store);
    const held = vi.spyOn(t.store, 'read').mockImplementation(async (actor, path) => {
      if (path === pagePath(1)) await gate.promise;
      return read(actor, path);
    });
    const opening = t.library.read(pagePath(1), () => new Promise(() => {}));
    await settle();
    await t.library.read(pagePath(2), async () => note(2));
    await settle();
    // The open note's lookup is still running: the other answer waits to be stored.
    expect((await t.records()).map((r) => r.path)).toEqual([pagePath(1)]);
    gate.resolve();
    expect(await opening).toEqual(note(1));
    // Asked whether the device holds it, the library answers once it is stored.
    expect(await t.library.hasDocument(wsA, id(2))).toBe(true);
    // Read again at once, the path being stored answers from the library without a second fetch.
    const again = vi.fn(() => new Promise<unknown>(() => {}));
    expect(await t.library.read(pagePath(2), again)).toEqual(note(2));
    expect(again).toHaveBeenCalledTimes(1);
    held.mockRestore();
    expect((await t.records()).map((r) => r.path).sort()).toEqual([pagePath(1), pagePath(2)]);
  });

  it('holds storing and the search index back while a view holds the background, until it lets go or the hold runs out', async () => {
    const t = await setup();
    await t.store.write(actorA, Array.from({ length: indexSliceNotes * 2 }, (_, i) => ({ path: pagePath(i + 1), workspace: wsA, value: note(i + 1, { body: `word${i + 1}` }), priority: 0 })));
    const release = t.library.holdBackground();
    const index = t.library.searchIndexed(wsA, 'word1')!.complete!;
    // The note being opened is answered while held; its fresh copy waits to be stored.
    expect(await t.library.read(pagePath(900), async () => note(900))).toEqual(note(900));
    await settle();
    expect((await t.records()).some((r) => r.path === pagePath(900))).toBe(false);
    // At most the first slice of the index is read while held.
    expect(ids(t.library.searchIndexed(wsA, `word${indexSliceNotes * 2}`)!.items)).not.toContain(id(indexSliceNotes * 2));
    // A stored note is handed over at once; its fresh copy is asked for once the hold ends.
    const behind = vi.fn(async () => note(1, { body: 'fresher', revision: 2 }));
    expect(await t.library.read(pagePath(1), behind)).toMatchObject({ body: 'word1' });
    await settle();
    expect(behind).not.toHaveBeenCalled();
    release();
    release();
    await index;
    await t.library.settled();
    expect((await t.records()).some((r) => r.path === pagePath(900))).toBe(true);
    expect(behind).toHaveBeenCalledTimes(1);
    expect(t.events.map((e) => e.detail.value.body)).toEqual(['fresher']);
    expect(ids(t.library.searchIndexed(wsA, `word${indexSliceNotes * 2}`)!.items)[0]).toBe(id(indexSliceNotes * 2));

    // A view that never lets go holds nothing back for longer than the limit.
    t.library.holdBackground();
    await t.library.read(pagePath(901), async () => note(901));
    await settle();
    expect((await t.records()).some((r) => r.path === pagePath(901))).toBe(false);
    await t.clock.advance(holdMostMs);
    await t.library.settled();
    expect((await t.records()).some((r) => r.path === pagePath(901))).toBe(true);
  });
});

describe('after a change made here', () => {
  it('waits for the service instead of showing a copy stored before the change, and falls back to it offline', async () => {
    const t = await setup();
    const folders = `/workspaces/${wsA}/collections`;
    await t.library.read(folders, async () => ({ items: [] }));
    await t.clock.advance(10);
    t.library.changed();
    await t.clock.advance(10);
    const made = { items: [{ id: id(900), name: 'Travel' }] };
    expect(await t.library.read(folders, async () => made)).toEqual(made);
    // Stored after the change: answered at once again.
    const later = deferred();
    expect(await t.library.read(folders, () => later.promise)).toEqual(made);
    later.resolve(made);
    await settle();
    t.library.changed();
    expect(await t.library.read(folders, async () => Promise.reject(new ConnectionError(false)))).toEqual(made);
  });
});

describe('refused access', () => {
  it.each([
    ['a stored note answered 404', pagePath(1), 404, true],
    ['a workspace list answered 403', `/workspaces/${wsA}/documents`, 403, false],
    ['a drawing answered 401', `/workspaces/${wsA}/notes/${id(1)}/drawing`, 401, true],
  ])('%s deletes the workspace and tells the views', async (_name, path, status, individual) => {
    const t = await setup();
    const otherWorkspace = 'us-west-2:team';
    await t.store.write(actorA, [
      { path: pagePath(1), workspace: wsA, value: note(1), priority: 0 },
      { path: `/workspaces/${wsA}/documents`, workspace: wsA, value: { items: [] }, priority: 1 },
      { path: '/workspace', workspace: otherWorkspace, value: { id: otherWorkspace }, priority: 2 },
    ]);
    // A stored answer is handed out and the refusal comes behind it; without one the read fails.
    const stored = await t.library.read(path, async () => Promise.reject(new APIError('This note is gone.', status))).catch((e: Error) => e.message);
    await settle();
    expect(stored).toEqual(path.endsWith('/drawing') ? 'This note is gone.' : expect.objectContaining({}));
    expect((await t.records()).map((r) => r.workspace)).toEqual([otherWorkspace]);
    expect(await t.store.usage(actorA)).toEqual({ bytes: expect.any(Number), count: 1 });
    expect(t.events.map((e) => e.detail)).toEqual([
      { actor: actorA, path, workspace: wsA, individual, message: 'This note is gone.' },
    ]);
  });

  it('passes the refusal on when nothing was stored', async () => {
    const t = await setup();
    await expect(t.library.read(pagePath(9), async () => Promise.reject(new APIError('Gone.', 404)))).rejects.toThrow('Gone.');
    expect(t.events.map((e) => e.detail.individual)).toEqual([true]);
  });
});

describe('answering from the stored copy', () => {
  it.each([
    ['without encryption', () => noSealer],
    ['with local encryption', () => encryption()],
  ])('hands each reader an answer of its own, and an unchanged answer from the service is not stored anew (%s)', async (_name, sealer) => {
    const t = await setup({ sealer: sealer() });
    await t.library.read(pagePath(1), async () => note(1));
    await t.library.settled();
    const [first] = await t.records();
    // Confirmed again within a minute of being stored: the record is left as it is.
    await t.clock.advance(5_000);
    await t.library.read(pagePath(1), async () => note(1));
    await t.library.settled();
    expect(await t.records()).toEqual([first]);
    await t.clock.advance(60_000);
    const later = deferred();
    const answer = (await t.library.read(pagePath(1), () => later.promise)) as Record<string, unknown>;
    // The view changes what it was given: neither the next reader nor the comparison sees it.
    answer.body = 'changed in the view';
    expect(await t.library.read(pagePath(1), () => later.promise)).toMatchObject({ body: 'Body of 1' });
    later.resolve(note(1));
    // The record is not sealed again: the same value, with its age started again.
    await vi.waitFor(async () => expect((await t.records())[0].at).toBe(first.at + 65_000));
    expect((await t.records())[0].value).toEqual(first.value);
    expect(t.events).toEqual([]);
    expect(await t.store.usage(actorA)).toEqual({ bytes: first.bytes, count: 1 });
    // A changed answer is stored and announced.
    await t.library.read(pagePath(1), async () => note(1, { body: 'newer', revision: 2 }));
    await vi.waitFor(() => expect(t.events.map((e) => e.detail.value.body)).toEqual(['newer']));
    expect((await t.store.read(actorA, pagePath(1)))?.value).toMatchObject({ body: 'newer' });
  });
});

describe('writing', () => {
  it.each([
    ['without encryption', () => noSealer],
    ['with local encryption', () => encryption()],
  ])('never replaces a note with an older revision (%s)', async (_name, sealer) => {
    const t = await setup({ sealer: sealer() });
    await t.store.write(actorA, [{ path: pagePath(1), workspace: wsA, value: note(1, { revision: 5, body: 'new' }), priority: 0 }]);
    await t.store.write(actorA, [{ path: pagePath(1), workspace: wsA, value: note(1, { revision: 3, body: 'old' }), priority: 0 }]);
    expect((await t.store.read(actorA, pagePath(1)))?.value).toMatchObject({ revision: 5, body: 'new' });
    await t.store.write(actorA, [{ path: pagePath(1), workspace: wsA, value: note(1, { revision: 6, body: 'newer' }), priority: 0 }]);
    expect((await t.store.read(actorA, pagePath(1)))?.value).toMatchObject({ body: 'newer' });
  });

  it('keeps encrypted records under hashed keys, without the path, with the note revision beside them', async () => {
    const t = await setup({ sealer: encryption() });
    await t.store.write(actorA, [{ path: pagePath(1), workspace: wsA, value: note(1, { revision: 4 }), priority: 0 }]);
    const [record] = await t.records();
    expect(record).toMatchObject({ actor: actorA, workspace: wsA, path: '', value_revision: 4 });
    expect(record.key).toMatch(/^[0-9a-f]{64}$/);
    expect(JSON.stringify(record)).not.toContain('Body of 1');
    expect(record.bytes).toBe(new TextEncoder().encode(JSON.stringify(record.value)).length);
  });

  it('seals a drawing with the scene text its queued change wrote, and reads it back whole', async () => {
    const t = await setup({ sealer: encryption() });
    const scene = { type: 'excalidraw', elements: [{ id: 'a', type: 'text', text: 'Zoë "quoted"\n' }], files: {} };
    keepJson(scene, JSON.stringify(scene));
    const drawing = { id: id(1), workspace_id: wsA, title: 'Plan', revision: 2, scene, preview: null };
    const path = `/workspaces/${wsA}/notes/${id(1)}/drawing`;
    await t.store.write(actorA, [{ path, workspace: wsA, value: drawing, priority: 0 }]);
    expect((await t.store.read(actorA, path))?.value).toEqual(drawing);
    const [record] = await t.records();
    expect(record.bytes).toBe(new TextEncoder().encode(JSON.stringify(record.value)).length);
  });

  it('skips a corrupt or undecryptable record and fetches it again', async () => {
    const t = await setup({ sealer: encryption() });
    await t.store.write(actorA, [{ path: pagePath(1), workspace: wsA, value: note(1), priority: 0 }]);
    const [record] = await t.records();
    const sealed = record.value as { ciphertext: string };
    const flipped = (sealed.ciphertext[5] === 'A' ? 'B' : 'A');
    const tx = t.db.transaction('models', 'readwrite');
    tx.objectStore('models').put({ ...record, value: { ...sealed, ciphertext: sealed.ciphertext.slice(0, 5) + flipped + sealed.ciphertext.slice(6) } });
    await done(tx.objectStore('models').count());
    const fetch = vi.fn(async () => note(1, { body: 'from the service' }));
    expect(await t.library.read(pagePath(1), fetch)).toMatchObject({ body: 'from the service' });
    expect(fetch).toHaveBeenCalledTimes(1);
    await t.library.settled();
    expect((await t.store.read(actorA, pagePath(1)))?.value).toMatchObject({ body: 'from the service' });
    expect(await t.store.usage(actorA)).toMatchObject({ count: 1 });
  });

  it('drops values over 8 MiB and answers older than 30 days', async () => {
    const t = await setup();
    await t.store.write(actorA, [
      { path: pagePath(1), workspace: wsA, value: note(1, { body: 'x'.repeat(8_388_608) }), priority: 0 },
      { path: pagePath(2), workspace: wsA, value: note(2), priority: 0 },
    ]);
    expect(await t.store.usage(actorA)).toMatchObject({ count: 1 });
    await t.clock.advance(2_592_000_001);
    expect(await t.store.read(actorA, pagePath(2))).toBeUndefined();
    await t.store.write(actorA, [{ path: pagePath(3), workspace: wsA, value: note(3), priority: 0 }]);
    expect((await t.records()).map((r) => r.path)).toEqual([pagePath(3)]);
    expect(await t.store.usage('*')).toMatchObject({ count: 1 });
  });

  describe('on a full disk', () => {
    afterEach(() => vi.restoreAllMocks());
    it('skips writes and still serves what is stored', async () => {
      const t = await setup();
      await t.library.read(pagePath(1), async () => note(1));
      await t.library.settled();
      const put = vi.spyOn(Object.getPrototypeOf(t.db.transaction('models', 'readonly').objectStore('models')), 'put');
      put.mockImplementation(() => {
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      });
      await expect(t.store.write(actorA, [{ path: pagePath(2), workspace: wsA, value: note(2), priority: 0 }])).rejects.toThrow(
        'Local library is unavailable.',
      );
      expect(await t.library.read(pagePath(2), async () => note(2))).toEqual(note(2));
      expect(await t.library.read(pagePath(1), async () => note(1, { body: 'newer' }))).toEqual(note(1));
      await t.library.settled();
      put.mockRestore();
      expect(await t.store.usage(actorA)).toMatchObject({ count: 1 });
      expect((await t.store.read(actorA, pagePath(1)))?.value).toEqual(note(1));
    });
  });

  it('evicts past 10,000 records: notes before lists before workspace records, the least recently read first', async () => {
    const t = await setup();
    const list = (n: number) => ({ path: `/workspaces/${wsA}/pages?parent=${id(n)}&view=`, workspace: wsA, value: { items: [] }, priority: 1 });
    const team = (n: number) => ({ path: `/teams/${id(n)}`, workspace: id(n), value: { id: id(n) }, priority: 2 });
    // Workspace records are the oldest of all, yet go last.
    await t.store.write(actorA, Array.from({ length: 998 }, (_, i) => team(i)));
    await t.clock.advance(1_000);
    await t.store.write(actorA, [list(100_000)]);
    await t.clock.advance(1_000);
    await t.store.write(actorA, Array.from({ length: 8_999 }, (_, i) => list(i)));
    await t.clock.advance(1_000);
    await t.store.write(actorA, [{ path: pagePath(1), workspace: wsA, value: note(1), priority: 0 }]);
    await t.clock.advance(1_000);
    await t.store.write(actorA, [{ path: pagePath(2), workspace: wsA, value: note(2), priority: 0 }]);
    expect(await t.store.usage('*')).toMatchObject({ count: 10_000 });
    // Reading note 1 makes note 2 the least recently read.
    await t.clock.advance(120_000);
    await t.library.read(pagePath(1), () => new Promise(() => {}));
    await settle();
    const gone: string[] = [];
    let before = new Set((await t.records()).map((r) => r.path));
    for (const n of [200_001, 200_002, 200_003]) {
      await t.store.write(actorA, [list(n)]);
      const after = new Set((await t.records()).map((r) => r.path));
      gone.push(...[...before].filter((p) => !after.has(p)));
      before = after;
    }
    expect(gone).toEqual([pagePath(2), pagePath(1), list(100_000).path]);
    expect(await t.store.usage('*')).toMatchObject({ count: 10_000 });
    expect(await t.store.usage(actorA)).toMatchObject({ count: 10_000 });
  }, 60_000);
});

describe('synchronised changes', () => {
  const folder = id(900);
  const listPath = `/workspaces/${wsA}/pages?parent=${folder}&view=`;
  const child = (n: number, position: string, fields: Record<string, unknown> = {}) => note(n, { parent_id: folder, position, ...fields });
  const summary = (value: Record<string, unknown>) => {
    const { body, ...rest } = value;
    return { ...rest, excerpt: String(body), child_count: 0 };
  };

  it.each([
    ['without encryption', () => noSealer],
    ['with local encryption', () => encryption()],
  ])('a rename moves the note within its folder by position and updates its excerpt; documents follow updated_at (%s)', async (_name, sealer) => {
    const t = await setup({ sealer: sealer() });
    await t.store.write(actorA, [
      { path: listPath, workspace: wsA, value: { items: [summary(child(1, 'a')), summary(child(2, 'b')), summary(child(3, 'c'))], cursor: null }, priority: 1 },
      { path: `/workspaces/${wsA}/documents`, workspace: wsA, value: { items: [summary(child(3, 'c', { updated_at: '2030-01-02' })), summary(child(2, 'b'))] }, priority: 1 },
      { path: `/workspaces/${wsA}/pages?view=trash`, workspace: wsA, value: { items: [] }, priority: 1 },
    ]);
    const renamed = child(2, 'd', { title: 'Renamed', body: 'New\n\n  text   here', updated_at: '2030-01-03', revision: 2 });
    await t.library.remember(`/workspaces/${wsA}/mutations`, renamed, userA);
    const folderList = (await t.store.read(actorA, listPath))!.value as { items: Record<string, unknown>[] };
    expect(folderList.items.map((i) => i.id)).toEqual([id(1), id(3), id(2)]);
    expect(folderList.items[2]).toMatchObject({ title: 'Renamed', excerpt: 'New text here' });
    expect(folderList.items[2]).not.toHaveProperty('body');
    const documents = (await t.store.read(actorA, `/workspaces/${wsA}/documents`))!.value as { items: { id: string }[] };
    expect(documents.items.map((i) => i.id)).toEqual([id(2), id(3)]);
    expect((await t.store.read(actorA, pagePath(2)))?.value).toMatchObject({ title: 'Renamed', revision: 2 });

    // Trashing moves it out of the folder and into the Trash.
    await t.library.remember('', { ...renamed, deleted_at: '2030-01-04', revision: 3 }, userA);
    expect(((await t.store.read(actorA, listPath))!.value as { items: { id: string }[] }).items.map((i) => i.id)).toEqual([id(1), id(3)]);
    expect(((await t.store.read(actorA, `/workspaces/${wsA}/pages?view=trash`))!.value as { items: { id: string }[] }).items.map((i) => i.id)).toEqual([id(2)]);
  });

  it('stores a drawing and collaborative state beside the note, and ignores results for another account', async () => {
    const t = await setup();
    await t.library.remember('', note(5, { scene: { elements: [] }, state: 'AAE=' }), userA);
    expect((await t.records()).map((r) => r.path).sort()).toEqual(
      [`/collaboration/${id(5)}?version=-1`, pagePath(5), `/workspaces/${wsA}/notes/${id(5)}/drawing`].sort(),
    );
    expect((await t.store.read(actorA, pagePath(5)))?.value).not.toHaveProperty('scene');
    await t.library.remember('', note(6), userB);
    await t.library.remember(`/workspaces/us-west-2:${userB}/catalog`, { notes: [] }, userA);
    expect(await t.store.usage(actorA)).toMatchObject({ count: 3 });

    // A drawing saved from here comes back with the scene it sent and its preview: those become
    // the drawing's stored copy, at the saved revision, so an older copy never answers its open.
    // The stored lists take the saved note as the service lists it: without the scene, the
    // preview or a collaborative state (a list holding them would seal the drawing again).
    const lists = [`/workspaces/${wsA}/notes`, `/workspaces/${wsA}/pages?view=all`];
    await t.store.write(actorA, lists.map((path) => ({ path, workspace: wsA, value: { items: [] }, priority: 1 })));
    const sent = { elements: [{ id: 'shape', type: 'diamond' }] };
    await t.library.remember('', note(5, { kind: 'drawing', revision: 4, local_scene: sent, preview: 'data:image/png;base64,AAAA', state: 'AAE=' }), userA);
    expect((await t.store.read(actorA, `/workspaces/${wsA}/notes/${id(5)}/drawing`))?.value).toMatchObject({ revision: 4, scene: sent, preview: 'data:image/png;base64,AAAA' });
    expect((await t.store.read(actorA, pagePath(5)))?.value).not.toHaveProperty('preview');
    expect((await t.store.read(actorA, pagePath(5)))?.value).not.toHaveProperty('local_scene');
    for (const path of lists) {
      const items = ((await t.store.read(actorA, path))!.value as { items: Record<string, unknown>[] }).items;
      expect(items).toEqual([expect.objectContaining({ id: id(5), revision: 4, kind: 'drawing' })]);
      for (const field of ['local_scene', 'scene', 'preview', 'state']) expect(items[0]).not.toHaveProperty(field);
    }
  });

  it("a saved note handed over twice with the same values writes its own records once and folds the lists both times", async () => {
    const t = await setup({ sealer: encryption() });
    const stale = { items: [summary(child(1, 'a'))], cursor: null };
    await t.store.write(actorA, [{ path: listPath, workspace: wsA, value: stale, priority: 1 }]);
    const writes = vi.spyOn(t.store, 'write');
    const paths = () => writes.mock.calls.map(([, items]) => items.map((item) => item.path).sort());
    const listed = async () => ((await t.store.read(actorA, listPath))!.value as { items: { id: string }[] }).items.map((i) => i.id);
    const answer = child(2, 'b', { body: 'Saved text', revision: 2, tags: ['x'], state: 'AAE=' });
    await t.library.remember(`/workspaces/${wsA}/mutations`, answer, userA);
    expect(paths()).toEqual([[`/collaboration/${id(2)}?version=-1`, listPath, pagePath(2)].sort()]);

    // The queue's item: the same values in another order. Meanwhile a stale list was stored.
    await t.store.write(actorA, [{ path: listPath, workspace: wsA, value: stale, priority: 1 }]);
    writes.mockClear();
    await t.library.remember('', Object.fromEntries(Object.entries(structuredClone(answer)).reverse()), userA);
    expect(paths()).toEqual([[listPath]]);
    expect(await listed()).toEqual([id(1), id(2)]);

    // A third arrival of the same values is written again, and so are other values, in a nested
    // member or in the body.
    for (const next of [answer, { ...answer, tags: ['y'] }, { ...answer, tags: ['y'], body: 'Saved text again', revision: 3 }]) {
      writes.mockClear();
      await t.library.remember('', next, userA);
      expect(paths()[0]).toContain(pagePath(2));
      expect((await t.store.read(actorA, pagePath(2)))?.value).toMatchObject({ tags: next.tags, revision: next.revision, body: next.body });
    }
  });
});

describe('the background walk', () => {
  const record = { id: wsA, status: 'ready', pages_ready: true, owner_id: userA };
  // Three result pages: a folder with two children (one of them with a child), and a trashed note.
  const notes = [
    note(1, { title: 'Folder page' }),
    note(2, { parent_id: id(1), position: 'b' }),
    note(3, { parent_id: id(1), position: 'a' }),
    note(4, { parent_id: id(2) }),
    note(5, { deleted_at: '2030-01-01' }),
  ];
  const paged = (path: string) => {
    const cursor = Number(new URL('http://x' + path).searchParams.get('cursor') ?? 0);
    return { items: notes.slice(cursor, cursor + 2), cursor: cursor + 2 < notes.length ? String(cursor + 2) : null };
  };

  it('starts 1.2 s after the workspace read, pauses 0.5 s between pages, and stores pages, folder lists and ancestors', async () => {
    const t = await setup({ direct: paged });
    const start = t.clock.now;
    await t.library.read('/workspace', async () => record);
    await t.clock.advance(1_199);
    expect(t.direct).toEqual([]);
    await t.clock.advance(5_000);
    expect(t.direct.map((d) => [d.path.replace(`/workspaces/${wsA}`, ''), d.at - start])).toEqual([
      ['/notes', 1_200],
      ['/notes?cursor=2', 1_700],
      ['/notes?cursor=4', 2_200],
    ]);
    const paths = new Set((await t.records()).map((r) => r.path));
    for (const n of [1, 2, 3, 4]) expect(paths.has(pagePath(n))).toBe(true);
    expect(paths.has(pagePath(5))).toBe(false);
    const folder = (await t.store.read(actorA, `/workspaces/${wsA}/pages?parent=${id(1)}&view=`))!.value as { items: Record<string, unknown>[] };
    expect(folder.items.map((i) => [i.id, i.child_count])).toEqual([[id(3), 0], [id(2), 1]]);
    expect(folder.items[0]).not.toHaveProperty('body');
    const top = (await t.store.read(actorA, `/workspaces/${wsA}/pages?parent=&view=`))!.value as { items: { id: string }[] };
    expect(top.items.map((i) => i.id)).toEqual([id(1)]);
    const chain = (await t.store.read(actorA, `${pagePath(4)}/ancestors`))!.value as { items: { id: string }[] };
    expect(chain.items.map((i) => i.id)).toEqual([id(1), id(2)]);

    // Not again within 15 minutes.
    await t.library.read('/workspace', async () => record);
    await t.clock.advance(600_000);
    expect(t.direct).toHaveLength(3);
    await t.clock.advance(walkLimits.everyMs);
    await t.library.read('/workspace', async () => record);
    await t.clock.advance(10_000);
    expect(t.direct).toHaveLength(6);
  });

  it("keeps the last walk's time in the library, per account and workspace, across page loads", async () => {
    const t = await setup({ direct: paged });
    await t.library.read('/workspace', async () => record);
    await t.clock.advance(10_000);
    expect(t.direct).toHaveLength(3);
    // The page is loaded again 10 minutes later: the walk is not repeated.
    await t.clock.advance(600_000);
    const reloaded = t.makeLibrary();
    await reloaded.read('/workspace', async () => record);
    await t.clock.advance(10_000);
    expect(t.direct).toHaveLength(3);
    // Another account on the same device has its own time, and so has another workspace.
    t.switchUser(userB);
    const other = t.makeLibrary();
    await other.read('/workspace', async () => ({ ...record, id: `ws-${userB}` }));
    await t.clock.advance(10_000);
    expect(t.direct.slice(3).map((d) => d.path)).toEqual([`/workspaces/ws-${userB}/notes`, `/workspaces/ws-${userB}/notes?cursor=2`, `/workspaces/ws-${userB}/notes?cursor=4`]);
    t.switchUser(userA);
    await reloaded.read('/teams/ws-other', async () => ({ ...record, id: 'ws-other' }));
    await t.clock.advance(10_000);
    expect(t.direct).toHaveLength(9);
    // Fifteen minutes after the walk, the next page load walks again.
    await t.clock.advance(walkLimits.everyMs);
    await t.makeLibrary().read('/workspace', async () => record);
    await t.clock.advance(10_000);
    expect(t.direct).toHaveLength(12);
    // Clearing the account's library forgets its walks: the next page load walks at once.
    const cleared = t.makeLibrary();
    await cleared.clearCurrent();
    await t.makeLibrary().read('/workspace', async () => record);
    await t.clock.advance(10_000);
    expect(t.direct).toHaveLength(15);
  });

  it.each([
    ['not a number', 'soon'],
    ['ahead of the clock', Date.UTC(2031, 0, 1)],
  ])('walks when the stored walk time is %s', async (_name, at) => {
    const t = await setup({ direct: paged });
    await done(t.db.transaction('usage', 'readwrite').objectStore('usage').put({ key: `walked\n${actorA}\n${wsA}`, at }));
    await t.library.read('/workspace', async () => record);
    await t.clock.advance(10_000);
    expect(t.direct).toHaveLength(3);
  });

  it('stops when another account signs in, storing nothing more for the previous one', async () => {
    let switchUser = (_: string) => {};
    const t = await setup({
      kept: true,
      direct: (path) => {
        if (path.includes('cursor=2')) switchUser(userB);
        return paged(path);
      },
    });
    switchUser = (next) => {
      t.switchUser(next);
      t.library.userChanged();
    };
    await t.library.read('/workspace', async () => record);
    await t.clock.advance(10_000);
    expect(t.direct.map((d) => d.path.replace(`/workspaces/${wsA}`, ''))).toEqual(['/notes', '/notes?cursor=2']);
    expect((await t.records()).map((r) => r.path).sort()).toEqual(['/workspace', pagePath(1), pagePath(2)].sort());
  });

  it('makes lists only for folders of at most 50 children', async () => {
    const small = id(8_000);
    const large = id(9_000);
    const all = [
      note(8_000),
      note(9_000),
      ...Array.from({ length: 50 }, (_, i) => note(i + 1, { parent_id: small })),
      ...Array.from({ length: 51 }, (_, i) => note(i + 100, { parent_id: large })),
    ];
    const t = await setup({ direct: () => ({ items: all, cursor: null }) });
    await t.library.read('/workspace', async () => record);
    await t.clock.advance(2_000);
    await settle(2_000);
    const list = (parent: string) => t.store.read(actorA, `/workspaces/${wsA}/pages?parent=${parent}&view=`);
    expect(((await list(small))?.value as { items: unknown[] }).items).toHaveLength(50);
    expect(await list(large)).toBeUndefined();
    const top = (await list(''))?.value as { items: Record<string, unknown>[] };
    expect(top.items.map((i) => i.child_count)).toEqual([50, 51]);
  });

  it('makes no lists for a workspace whose page tree is not ready, and does not walk a pending one', async () => {
    const t = await setup({ direct: paged });
    await t.library.read('/workspace', async () => ({ ...record, status: 'pending' }));
    await t.clock.advance(10_000);
    expect(t.direct).toEqual([]);
    await t.library.read('/workspace', async () => ({ ...record, pages_ready: false }), true);
    await t.clock.advance(10_000);
    expect(t.direct).toHaveLength(3);
    expect((await t.records()).filter((r) => r.priority === 1)).toEqual([]);
  });

  it('reads a page again after a generation change, and then only records its time', async () => {
    let invalidate = () => {};
    let first = true;
    const t = await setup({
      direct: (path) => {
        if (first) {
          first = false;
          invalidate();
        }
        return paged(path);
      },
    });
    invalidate = () => t.library.invalidate();
    await t.library.read('/workspace', async () => record);
    await t.clock.advance(10_000);
    expect(t.direct.map((d) => d.path.replace(`/workspaces/${wsA}`, ''))).toEqual(['/notes', '/notes', '/notes?cursor=2', '/notes?cursor=4']);
    expect((await t.records()).filter((r) => r.priority === 1)).toEqual([]);
    expect((await t.records()).filter((r) => r.priority === 0)).toHaveLength(4);
  });

  it('stops past 5,000 notes without lists and walks again next time', async () => {
    const many = Array.from({ length: 5_001 }, (_, i) => note(i + 1));
    const t = await setup({
      direct: (path) => {
        const cursor = Number(new URL('http://x' + path).searchParams.get('cursor') ?? 0);
        return { items: many.slice(cursor, cursor + 1000), cursor: cursor + 1000 < many.length ? String(cursor + 1000) : null };
      },
    });
    // Storing a thousand notes takes the fake database many turns: let time pass in small steps.
    const run = async () => {
      for (let i = 0; i < 8; i += 1) {
        await settle(5_000);
        await t.clock.advance(600);
      }
    };
    await t.library.read('/workspace', async () => record);
    await run();
    expect(t.direct).toHaveLength(6);
    expect((await t.records()).filter((r) => r.priority === 1)).toEqual([]);
    expect(await t.store.usage(actorA)).toMatchObject({ count: 5_001 });
    await t.library.read('/workspace', async () => record);
    await run();
    expect(t.direct).toHaveLength(12);
  }, 30_000);
});

describe('accounts and clearing', () => {
  it('clears the current account only, and forgets a previous account that left the device', async () => {
    const t = await setup();
    const actorB = `${api}\n${userB}`;
    await t.store.write(actorB, [{ path: '/workspace', workspace: 'b', value: { id: 'b' }, priority: 2 }]);
    await t.library.read(pagePath(1), async () => note(1));
    await t.library.settled();
    expect(await t.library.usage()).toMatchObject({ count: 1 });
    await t.library.clearCurrent();
    expect(await t.library.usage()).toEqual({ bytes: 0, count: 0 });
    expect(await t.store.usage(actorB)).toMatchObject({ count: 1 });
    await t.library.read(pagePath(1), async () => note(1));
    await t.library.settled();
    t.switchUser(userB);
    t.library.userChanged();
    await settle();
    expect(await t.store.usage(actorA)).toEqual({ bytes: 0, count: 0 });
    await t.library.accountsLeft([userB]);
    expect(await t.records()).toEqual([]);
    expect(await t.store.usage('*')).toEqual({ bytes: 0, count: 0 });
  });
});

describe('local search', () => {
  it.each([
    ['without encryption', () => noSealer],
    ['with local encryption', () => encryption()],
  ])('finds stored notes by words of their title and body, also those stored before the page started (%s)', async (_name, sealer) => {
    const t = await setup({ sealer: sealer() });
    // Stored by an earlier run of the app: the index is built from the records.
    await t.store.write(actorA, [
      { path: pagePath(1), workspace: wsA, value: note(1, { title: 'Trip to Lisbon', body: 'Pack the passport.' }), priority: 0 },
      { path: pagePath(2), workspace: wsA, value: note(2, { title: 'Groceries', body: 'Milk and bread' }), priority: 0 },
      { path: `/workspaces/${wsA}/documents`, workspace: wsA, value: { items: [note(3, { body: 'passport in a list' })] }, priority: 1 },
    ]);
    // Another account's notes lie among these records' keys; they are not this account's to find.
    await t.store.write(`${api}\n${userB}`, Array.from({ length: 20 }, (_, i) => ({ path: pagePath(100 + i), workspace: wsA, value: note(100 + i, { body: 'passport of B' }), priority: 0 })));
    expect(ids(await t.library.searchNotes(wsA, 'passport'))).toEqual([id(1)]);
    // Typing: a word's beginning is enough, and every word must match.
    expect(ids(await t.library.searchNotes(wsA, 'lisb pass'))).toEqual([id(1)]);
    expect(ids(await t.library.searchNotes(wsA, 'lisbon milk'))).toEqual([]);
    const [found] = (await t.library.searchNotes(wsA, 'groceries'))!;
    expect(found).toMatchObject({ id: id(2), title: 'Groceries', excerpt: 'Milk and bread' });
    expect(found).not.toHaveProperty('body');
    // A note read from the service joins the index as it is stored.
    await t.library.read(notePath(4), async () => note(4, { title: 'Museum hours', body: 'Closed on Mondays' }));
    await t.library.settled();
    expect(ids(await t.library.searchNotes(wsA, 'mondays'))).toEqual([id(4)]);
    expect(await t.library.searchNotes('us-west-2:team', 'mondays')).toEqual([]);
  });

  it('follows synchronised renames and trashing, ignores older copies, and forgets refused workspaces and cleared libraries', async () => {
    const t = await setup();
    await t.library.read(notePath(1), async () => note(1, { title: 'Draft', body: 'alpha' }));
    await t.library.settled();
    await t.library.remember('', note(1, { title: 'Final', body: 'omega', revision: 3 }), userA);
    expect(ids(await t.library.searchNotes(wsA, 'final omega'))).toEqual([id(1)]);
    expect(ids(await t.library.searchNotes(wsA, 'alpha'))).toEqual([]);
    await t.library.remember('', note(1, { title: 'Stale', body: 'alpha', revision: 2 }), userA);
    expect(ids(await t.library.searchNotes(wsA, 'stale'))).toEqual([]);
    await t.library.remember('', note(1, { title: 'Final', body: 'omega', revision: 4, deleted_at: '2030-01-02' }), userA);
    expect(ids(await t.library.searchNotes(wsA, 'omega'))).toEqual([]);

    await t.library.read(notePath(2), async () => note(2, { body: 'kept word' }));
    await t.library.settled();
    await t.library.read(`/workspaces/${wsA}/documents`, async () => Promise.reject(new APIError('No access.', 403))).catch(() => {});
    expect(ids(await t.library.searchNotes(wsA, 'kept'))).toEqual([]);

    await t.library.read(notePath(3), async () => note(3, { body: 'another word' }));
    await t.library.settled();
    expect(ids(await t.library.searchNotes(wsA, 'another'))).toEqual([id(3)]);
    await t.library.clearCurrent();
    expect(ids(await t.library.searchNotes(wsA, 'another'))).toEqual([]);
    // Another account never sees the previous one's notes.
    await t.library.read(notePath(5), async () => note(5, { body: 'private words' }));
    await t.library.settled();
    t.switchUser(userB);
    expect(ids(await t.library.searchNotes(wsA, 'private'))).toEqual([]);
  });

  it('answers from what is indexed while the index is built slice by slice, and completes with every note', async () => {
    const gates: (() => void)[] = [];
    let held = true;
    const t = await setup({ yieldSlice: () => (held ? new Promise<void>((resolve) => gates.push(resolve)) : Promise.resolve()) });
    const count = indexSliceNotes * 2 + 50;
    await t.store.write(actorA, Array.from({ length: count }, (_, i) => ({ path: pagePath(i + 1), workspace: wsA, value: note(i + 1, { body: `word${i + 1}` }), priority: 0 })));
    const started = t.library.searchIndexed(wsA, `word${count}`)!;
    expect(started.complete).not.toBeNull();
    // One slice is in: its notes are found, the others not yet.
    await vi.waitFor(() => expect(gates).toHaveLength(1));
    const partial = t.library.searchIndexed(wsA, `word${count}`)!;
    expect(ids(partial.items)).not.toContain(id(count));
    const inFirst = indexSliceNotes - 3;
    expect(ids(t.library.searchIndexed(wsA, `word${inFirst}`)!.items)[0]).toBe(id(inFirst));
    // A note stored meanwhile is found once the build is complete.
    await t.library.read(notePath(count + 1), async () => note(count + 1, { body: 'latecomer' }));
    await t.library.settled();
    held = false;
    gates.shift()!();
    await started.complete;
    const whole = t.library.searchIndexed(wsA, `word${count}`)!;
    expect(whole.complete).toBeNull();
    expect(ids(whole.items)[0]).toBe(id(count));
    expect(ids(t.library.searchIndexed(wsA, 'latecomer')!.items)).toEqual([id(count + 1)]);
  });

  it('skips a corrupt stored record when building the index, and takes any query without failing', async () => {
    const sealer = encryption();
    const t = await setup({ sealer });
    await t.store.write(actorA, [
      { path: pagePath(1), workspace: wsA, value: note(1, { body: 'sound words' }), priority: 0 },
      { path: pagePath(2), workspace: wsA, value: note(2, { body: 'broken words' }), priority: 0 },
    ]);
    const brokenKey = await sealer.hashKey(`${actorA}\n${pagePath(2)}`);
    const [broken] = (await t.records()).filter((r) => r.key === brokenKey);
    await done(t.db.transaction('models', 'readwrite').objectStore('models').put({ ...broken, value: { format: 'x', iv: 'AAAA', ciphertext: 'AAAA' } }));
    expect(ids(await t.library.searchNotes(wsA, 'words'))).toEqual([id(1)]);
    for (const query of ['(((', '*', '\\', '"', 'a'.repeat(100_000), '   ', '\u0000']) {
      expect(Array.isArray(await t.library.searchNotes(wsA, query))).toBe(true);
    }
  });

  it('finds the walked notes a view names percent-encoded', async () => {
    const t = await setup();
    await t.store.write(actorA, [{ path: pagePath(7), workspace: wsA, value: note(7), priority: 0 }]);
    const fetch = vi.fn(() => new Promise<unknown>(() => {}));
    expect(await t.library.read(`/workspaces/${encodeURIComponent(wsA)}/notes/${id(7)}`, fetch)).toEqual(note(7));
  });
});

describe('reading the stored notes for the search index', () => {
  it.each([
    ['without encryption', () => noSealer],
    ['with local encryption', () => encryption()],
  ])('reads a batch of records per request, only the actor live notes (%s)', async (_name, sealer) => {
    const t = await setup({ sealer: sealer() });
    const actorB = `${api}\n${userB}`;
    // Another account's notes sit between this account's keys once keys are hashed.
    await t.store.write(actorA, Array.from({ length: 25 }, (_, i) => ({ path: pagePath(i + 1), workspace: wsA, value: note(i + 1), priority: 0 })));
    await t.store.write(actorB, Array.from({ length: 25 }, (_, i) => ({ path: pagePath(i + 100), workspace: wsA, value: note(i + 100), priority: 0 })));
    await t.store.write(actorA, [{ path: `/workspaces/${wsA}/documents`, workspace: wsA, value: { items: [note(60)] }, priority: 1 }]);
    await t.clock.advance(1_000);
    const oldKey = (await t.records()).find((r) => r.actor === actorA && r.priority === 0)!.key;
    const old = (await t.records()).find((r) => r.key === oldKey)!;
    await done(t.db.transaction('models', 'readwrite').objectStore('models').put({ ...old, at: t.clock.now - 2_592_000_001 }));

    const wholeIndex = vi.spyOn(IDBIndex.prototype, 'getAll');
    const ranges = vi.spyOn(IDBObjectStore.prototype, 'getAll');
    try {
      const batches: unknown[][] = [];
      for await (const batch of t.store.noteBatches(actorA, () => true, 10)) batches.push(batch);
      const found = batches.flat() as Record<string, unknown>[];
      // 26 records of the account (25 notes and a list): three requests of at most 10 keys each.
      expect(wholeIndex).not.toHaveBeenCalled();
      expect(ranges).toHaveBeenCalledTimes(3);
      expect(batches.every((b) => b.length <= 10)).toBe(true);
      expect(found).toHaveLength(24);
      expect(found.every((n) => Number(String(n.id).slice(-3)) <= 25)).toBe(true);
      expect(new Set(found.map((n) => n.id)).size).toBe(24);
    } finally {
      wholeIndex.mockRestore();
      ranges.mockRestore();
    }
  });
});
