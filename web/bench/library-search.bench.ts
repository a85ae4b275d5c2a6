// The library's search index at start, two ways: rebuilt in memory from the stored (sealed) note
// records, or kept sealed at rest and unsealed and loaded. Both start from the same sealed
// records of 5,000 and 10,000 notes in an in-memory IndexedDB; prints milliseconds and sizes,
// and the time of one search. Asserts nothing about time.
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import MiniSearch from 'minisearch';
import { expect, it } from 'vitest';
import { LibraryStore, openLibraryDatabase } from '../src/library/store';
import { indexedNote, LocalSearch } from '../src/library/search';
import { LocalEncryption } from '../src/secure/local-encryption';
import { MemoryStorage } from '../src/testing/memory-storage';

const key = btoa(String.fromCharCode(...Array.from({ length: 32 }, (_, i) => i + 7)));
const words = ['harbour', 'lantern', 'meadow', 'copper', 'violet', 'glacier', 'orchard', 'saffron'];
const actor = 'http://api.test\nuser';
const workspace = 'us-west-2:user';

function note(i: number) {
  return {
    id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
    workspace_id: workspace,
    title: `Note ${i}`,
    body: `Body of note ${i}: ${words[i % 8]} and ${words[(i * 3) % 8]}. Marker w${i}x. `.repeat(8),
    revision: 1,
    deleted_at: null,
  };
}

for (const count of [5_000, 10_000]) {
  it(`search index over ${count} notes`, async () => {
    const sealer = new LocalEncryption({
      host: { GetLocalEncryptionKey: async () => key },
      local: new MemoryStorage(),
      session: new MemoryStorage(),
      indexedDB: new IDBFactory(),
      crypto: globalThis.crypto,
      events: new EventTarget(),
    });
    await sealer.initialise();
    const store = new LibraryStore(await openLibraryDatabase(new IDBFactory()), sealer, () => Date.now());
    for (let start = 0; start < count; start += 500) {
      const items = Array.from({ length: Math.min(500, count - start) }, (_, j) => {
        const n = note(start + j);
        return { path: `/workspaces/${workspace}/pages/${n.id}`, workspace, value: n, priority: 0 };
      });
      await store.write(actor, items);
    }

    // Rebuilt: unseal every note record and index it.
    let t0 = performance.now();
    const notes = (await store.notes(actor, (path, value) => indexedNote(path, value) !== null)) as Record<string, unknown>[];
    const read = performance.now() - t0;
    t0 = performance.now();
    const search = new LocalSearch();
    search.load(actor, notes);
    const built = performance.now() - t0;

    // At rest: the same index serialised and sealed as one record, then unsealed and loaded.
    const plain = new MiniSearch({ fields: ['title', 'body'] });
    plain.addAll(notes.map((n) => ({ id: n.id, title: n.title, body: n.body })));
    const text = JSON.stringify(plain);
    const sealed = await sealer.encrypt(text, 'bench');
    t0 = performance.now();
    const opened = (await sealer.decrypt(sealed, 'bench')) as string;
    const loaded = MiniSearch.loadJSON(opened, { fields: ['title', 'body'] });
    const atRest = performance.now() - t0;

    t0 = performance.now();
    const found = search.search(actor, workspace, `w${Math.floor(count / 2)}x`);
    const one = performance.now() - t0;
    expect(found[0]?.title).toBe(`Note ${Math.floor(count / 2)}`);
    expect(loaded.documentCount).toBe(count);
    console.log(
      `${count} notes: unsealing the records ${read.toFixed(0)} ms, building the index ${built.toFixed(0)} ms; ` +
        `sealed index at rest (${(text.length / 1e6).toFixed(1)} MB of JSON) unsealed and loaded ${atRest.toFixed(0)} ms; one search ${one.toFixed(2)} ms`,
    );
  });
}
