// How fast the change queue drains 1,000 queued edits against the real local service: the service
// runs as its own process (temporary database, free port), the queue sends through the real
// request helper, and its entries live in an in-memory IndexedDB (plain, then sealed with the
// local key). Prints entries per second; asserts nothing about time.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { LocalEncryption } from '../src/secure/local-encryption';
import { ChangeQueue } from '../src/sync/queue';
import { noSealer, openChangeStore, type ChangeStore, type Sealer } from '../src/sync/store';
import type { NoteItem } from '../src/sync/types';
import { startLocalService, type LocalService } from '../src/testing/local-service';
import { MemoryStorage } from '../src/testing/memory-storage';

const edits = 1000;
const notes = 100;
const rateLimit = process.env.BENCH_RATE_LIMIT ?? '0';
let service: LocalService;

beforeAll(async () => {
  service = await startLocalService({ PINDRAL_RATE_LIMIT: rateLimit });
});

afterAll(() => service?.stop());

// Adds up the time the queue spends waiting on its store while `timing.on`: on a loaded machine the
// service's answers swing the drain rate more than the store moves it, so its share is printed too.
function timed(store: Promise<ChangeStore>, timing: { on: boolean; ms: number }): Promise<ChangeStore> {
  return store.then(
    (inner) =>
      new Proxy(inner, {
        get(target, name, receiver) {
          const value = Reflect.get(target, name, receiver);
          if (typeof value !== 'function') return value;
          return async (...args: unknown[]) => {
            const start = performance.now();
            try {
              return await value.apply(target, args);
            } finally {
              if (timing.on) timing.ms += performance.now() - start;
            }
          };
        },
      }),
  );
}

async function drain(label: string, sealer: Sealer): Promise<void> {
  const timing = { on: false, ms: 0 };
  const user = await service.signUp();
  const { workspace } = user;
  const origin = service.origin;
  let online = false;
  const client = service.client(user);
  const queue = new ChangeQueue({
    apiOrigin: origin,
    identityRegion: 'us-west-2',
    user: () => ({ id: user.id }),
    request: (p, m, b, o) => client.request(p, m, b, o),
    store: timed(openChangeStore({ indexedDB: new IDBFactory(), local: null, sealer, uuid: () => crypto.randomUUID() }), timing),
    now: () => Date.now(),
    setTimer: (callback, ms) => {
      const timer = setTimeout(callback, ms);
      return () => clearTimeout(timer);
    },
    online: () => online,
    uuid: () => crypto.randomUUID(),
    events: new EventTarget(),
    saveText: async () => {},
  });
  await queue.activate();

  // Notes that exist on the service, then ten edits of each, round robin, so none fold together.
  const current: NoteItem[] = [];
  for (let i = 0; i < notes; i += 1) {
    current.push((await client.request(`/workspaces/${encodeURIComponent(workspace)}/mutations`, 'POST', {
      request_id: crypto.randomUUID(), created_at: new Date().toISOString(), kind: 'create-note', id: crypto.randomUUID(), data: { title: `Note ${i}`, body: '' },
    })) as NoteItem);
  }
  // The queue holds at most 512 entries, so the edits are queued offline in two rounds of 500,
  // and each round is timed from going online until the queue is empty.
  let enqueued = 0;
  let drainMs = 0;
  for (let round = 0; round < 2; round += 1) {
    online = false;
    const enqueueStart = performance.now();
    for (let i = round * (edits / 2); i < (round + 1) * (edits / 2); i += 1) {
      const n = i % notes;
      current[n] = (await queue.change(workspace, 'update-note', current[n].id, { body: `edit ${i}\n`.repeat(20) }, current[n])) as NoteItem;
    }
    enqueued += performance.now() - enqueueStart;
    expect(queue.current().items).toHaveLength(edits / 2);
    const start = performance.now();
    online = true;
    timing.on = true;
    await new Promise<void>((resolve) => {
      const stop = queue.subscribe((state) => {
        if (state.items.length === 0) {
          queueMicrotask(() => stop());
          resolve();
        }
      });
      queue.handleOnline();
    });
    drainMs += performance.now() - start;
    timing.on = false;
  }
  const seconds = drainMs / 1000;
  const check = (await client.request(`/workspaces/${encodeURIComponent(workspace)}/notes/${current[0].id}`, 'GET', undefined, { fresh: true })) as NoteItem;
  expect(check.revision).toBe(1 + edits / notes);
  console.log(
    `[queue drain, ${label}] ${edits} entries in ${seconds.toFixed(2)} s: ${(edits / seconds).toFixed(0)} entries/s ` +
      `(target 200, ratio ${(edits / seconds / 200).toFixed(2)}); queuing took ${(enqueued / edits).toFixed(2)} ms an entry; ` +
      `store ${(timing.ms / edits).toFixed(2)} ms an entry while draining; service rate limit ${rateLimit === '0' ? 'off' : rateLimit}`,
  );
}

// Local encryption with a fresh random key, as a new device has.
async function freshEncryption(): Promise<LocalEncryption> {
  const secure = new LocalEncryption({
    host: { GetLocalEncryptionKey: async () => btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(32)))) },
    local: new MemoryStorage(),
    session: new MemoryStorage(),
    crypto: globalThis.crypto,
    events: new EventTarget(),
  });
  await secure.initialise();
  return secure;
}

it('drains 1,000 queued edits (plain store)', async () => {
  await drain('plain store', noSealer);
});

it('drains 1,000 queued edits (sealed store)', async () => {
  const secure = await freshEncryption();
  await drain('sealed store', secure);
});

// The store's own part of draining, without the service: each entry is marked as being sent and
// then deleted, as the worker does, 500 entries of 20 lines each.
it('store work per drained entry (sealed)', async () => {
  const secure = await freshEncryption();
  for (const [label, sealer] of [['plain', noSealer], ['sealed', secure]] as const) {
    const store = await openChangeStore({ indexedDB: new IDBFactory(), local: null, sealer, uuid: () => crypto.randomUUID() });
    const count = 500;
    const keys: string[] = [];
    for (let i = 0; i < count; i += 1) {
      const key = `actor\n${crypto.randomUUID()}`;
      keys.push(key);
      const body = `edit ${i}\n`.repeat(20);
      await store.update(key, () => ({
        key, actor: 'actor', workspace: 'w', order: i, status: 'pending', attempts: 0, retry_at: 0, lease_until: 0, error: null,
        command: { request_id: key, created_at: '', kind: 'update-note', id: `n${i % 100}`, data: { body } },
        optimistic: { id: `n${i % 100}`, workspace_id: 'w', title: '', body, revision: 2 } as unknown as NoteItem,
        before: { id: `n${i % 100}`, workspace_id: 'w', title: '', body, revision: 1 } as unknown as NoteItem,
      }));
    }
    const start = performance.now();
    for (const key of keys) {
      await store.update(key, (current) => current && { ...current, status: 'sending', attempts: current.attempts + 1, lease_until: 1 });
      await store.delete([key]);
    }
    const ms = (performance.now() - start) / count;
    expect(await store.list('actor')).toEqual([]);
    console.log(`[queue store, ${label}] mark sending and delete: ${ms.toFixed(2)} ms an entry`);
  }
});

// The same for drawings of 2,000 elements (about a megabyte of scene each, as the drawing
// benchmark's): marking one as being sent is what the page does in the second after a save.
it('store work per drawing entry (sealed)', async () => {
  const secure = await freshEncryption();
  const types = ['rectangle', 'ellipse', 'diamond', 'arrow', 'text'];
  const scene = {
    type: 'excalidraw', version: 2, appState: { viewBackgroundColor: '#ffffff' }, files: {},
    elements: Array.from({ length: 2000 }, (_, i) => ({
      id: `el-${i}`, type: types[i % 5], x: (i % 50) * 140, y: Math.floor(i / 50) * 110, width: 120, height: 80, angle: 0,
      strokeColor: '#1e1e1e', backgroundColor: i % 3 ? 'transparent' : '#a5d8ff', fillStyle: 'solid', strokeWidth: 2,
      strokeStyle: 'solid', roughness: 1, opacity: 100, seed: i + 1, version: 1, versionNonce: i + 7, isDeleted: false,
      groupIds: [], frameId: null, boundElements: null, updated: 1, link: null, locked: false, ...(i % 5 === 4 ? { text: `Service ${i}`, fontSize: 20 } : {}),
    })),
  };
  const store = await openChangeStore({ indexedDB: new IDBFactory(), local: null, sealer: secure, uuid: () => crypto.randomUUID() });
  const count = 20;
  const keys: string[] = [];
  let queuing = 0;
  for (let i = 0; i < count; i += 1) {
    const key = `actor\n${crypto.randomUUID()}`;
    keys.push(key);
    const start = performance.now();
    await store.update(key, () => ({
      key, actor: 'actor', workspace: 'w', order: i, status: 'pending', attempts: 0, retry_at: 0, lease_until: 0, error: null,
      command: { request_id: key, created_at: '', kind: 'save-drawing', id: `d${i}`, data: { title: 'Big drawing', scene: structuredClone(scene), preview: null } },
      optimistic: { id: `d${i}`, workspace_id: 'w', title: 'Big drawing', body: '', kind: 'drawing', revision: 2 } as unknown as NoteItem,
      before: { id: `d${i}`, workspace_id: 'w', title: 'Big drawing', body: '', kind: 'drawing', revision: 1 } as unknown as NoteItem,
    }));
    queuing += performance.now() - start;
  }
  let marking = 0;
  for (const key of keys) {
    const start = performance.now();
    await store.update(key, (current) => current && { ...current, status: 'sending', attempts: current.attempts + 1, lease_until: 1 });
    marking += performance.now() - start;
    await store.delete([key]);
  }
  expect(await store.list('actor')).toEqual([]);
  console.log(`[queue store, sealed, drawings of 2,000 elements] queue: ${(queuing / count).toFixed(2)} ms an entry; mark sending: ${(marking / count).toFixed(2)} ms an entry`);
});
