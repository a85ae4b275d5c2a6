// Where queue entries and cached reads live: the database "pindral-background-sync" (stores
// "changes" and "models"), or, when it cannot be opened, one object in local storage. While local
// encryption is on, every change record holds its entry sealed under a context bound to its key
// plus a stamp that every write renews, so that two windows writing the same entry notice each
// other instead of overwriting: a write lands only if the stamp it read is still there.
import { done, finished } from '../secure/idb';
import { StorageUnavailableError } from './messages';
import type { QueueEntry } from './types';

export const databaseName = 'pindral-background-sync';
export const fallbackKey = 'pindral.pending-changes';
const maxFallbackChars = 4_194_304;
const maxWriteTries = 12;

/** The local-encryption layer as the store uses it (`LocalEncryption` fits). */
export interface Sealer {
  readonly enabled: boolean;
  encrypt(value: unknown, context: string): Promise<unknown>;
  /** `encrypt` for a value given as its JSON text; without it the value is encrypted. */
  encryptJson?(json: string, context: string): Promise<unknown>;
  decrypt(record: unknown, context: string): Promise<unknown>;
  /** `decrypt` giving the sealed JSON text itself; without it the record is decrypted and parsed. */
  decryptJson?(record: unknown, context: string): Promise<string>;
  hashKey(key: string): Promise<string>;
}

export const noSealer: Sealer = {
  enabled: false,
  encrypt: async (value) => value,
  decrypt: async (record) => record,
  hashKey: async (key) => key,
};

/**
 * `update`'s step: the entry to write, null to delete it, undefined to leave it as it is. The
 * step gets the entry the store knows and returns a new object instead of changing it in place
 * (spread what stays): the store keeps what it wrote or read, without copying it, to save a
 * window its own writes' decryption.
 */
export type EntryChange = (current: QueueEntry | undefined) => QueueEntry | null | undefined;

// The JSON text of an entry, written once when the queue measures the entry against its limit
// and taken again by the write that seals it: a drawing's entry is about a megabyte of text.
const texts = new WeakMap<QueueEntry, string>();

/** The entry's JSON text; kept for the next write of the same entry object. */
export function entryJson(entry: QueueEntry): string {
  let text = texts.get(entry);
  if (text === undefined) {
    text = JSON.stringify(entry);
    texts.set(entry, text);
  }
  return text;
}

// The text of an entry that is being written, taken out of the cache so it is not kept beside it.
function takeJson(entry: QueueEntry): string {
  const text = entryJson(entry);
  texts.delete(entry);
  return text;
}

export interface ModelRecord {
  value: unknown;
  at: number;
}

export interface ChangeStore {
  /** The actor's entries in order. */
  list(actor: string): Promise<QueueEntry[]>;
  get(key: string): Promise<QueueEntry | undefined>;
  /**
   * Reads the entry, applies the step and writes the result unless another write came between.
   * The entry returned is the one written; it is read only for the caller, as the step's input is.
   */
  update(key: string, change: EntryChange): Promise<QueueEntry | null | undefined>;
  delete(keys: string[]): Promise<void>;
  readModel(actor: string, path: string): Promise<ModelRecord | undefined>;
  writeModel(actor: string, path: string, value: unknown, at: number, bytes: number, limits: ModelLimits): Promise<void>;
  clearModels(actor: string): Promise<void>;
}

export interface ModelLimits {
  records: number;
  bytes: number;
}

function storageError(cause: unknown): StorageUnavailableError {
  return cause instanceof StorageUnavailableError ? cause : new StorageUnavailableError(cause);
}

async function guarded<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error) {
    throw storageError(error);
  }
}

function byOrder(a: QueueEntry, b: QueueEntry): number {
  return a.order - b.order;
}

// --- The database --------------------------------------------------------------------------------

interface SealedRecord {
  key: string;
  actor: string;
  stamp: string;
  sealed: unknown;
}

export function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(databaseName, 1);
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains('changes')) {
        db.createObjectStore('changes', { keyPath: 'key' }).createIndex('actor', 'actor');
      }
      if (!db.objectStoreNames.contains('models')) db.createObjectStore('models', { keyPath: 'key' });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error('database could not be opened'));
    request.onblocked = () => reject(new Error('database upgrade blocked'));
  });
}

export class DatabaseStore implements ChangeStore {
  // The entry behind each sealed record this window last read or wrote, under the record's stamp.
  // A stamp is new on every write, so a record still carrying it holds exactly that entry and need
  // not be decrypted again; another window's write brings a new stamp and a real read.
  private readonly known = new Map<string, { stamp: string; entry: QueueEntry }>();

  constructor(
    private readonly db: IDBDatabase,
    private readonly sealer: Sealer,
    private readonly uuid: () => string,
  ) {}

  private changeContext(key: string): string {
    return `${databaseName}/changes/${key}`;
  }

  private async open(record: unknown): Promise<QueueEntry> {
    if (!this.sealer.enabled) return record as QueueEntry;
    const outer = record as SealedRecord;
    const known = this.known.get(outer.key);
    if (known && known.stamp === outer.stamp && known.entry.actor === outer.actor) return known.entry;
    const entry = (await this.sealer.decrypt(outer.sealed, this.changeContext(outer.key))) as QueueEntry;
    if (typeof entry !== 'object' || entry === null || entry.key !== outer.key || entry.actor !== outer.actor) {
      throw new StorageUnavailableError();
    }
    this.remember(outer.key, outer.stamp, entry);
    return entry;
  }

  // Entries are never changed in place (see EntryChange), so the entry itself is kept.
  private remember(key: string, stamp: string, entry: QueueEntry | null): void {
    if (entry === null) this.known.delete(key);
    else this.known.set(key, { stamp, entry });
  }

  private async seal(entry: QueueEntry): Promise<SealedRecord> {
    const context = this.changeContext(entry.key);
    const sealed = this.sealer.encryptJson
      ? await this.sealer.encryptJson(takeJson(entry), context)
      : await this.sealer.encrypt(entry, context);
    return { key: entry.key, actor: entry.actor, stamp: this.uuid(), sealed };
  }

  list(actor: string): Promise<QueueEntry[]> {
    return guarded(async () => {
      const tx = this.db.transaction('changes', 'readonly');
      const records = await done(tx.objectStore('changes').index('actor').getAll(actor));
      const entries = await Promise.all(records.map((r) => this.open(r)));
      return entries.sort(byOrder);
    });
  }

  get(key: string): Promise<QueueEntry | undefined> {
    return guarded(async () => {
      const record = await done(this.db.transaction('changes', 'readonly').objectStore('changes').get(key));
      return record === undefined ? undefined : this.open(record);
    });
  }

  update(key: string, change: EntryChange): Promise<QueueEntry | null | undefined> {
    return guarded(() => (this.sealer.enabled ? this.sealedUpdate(key, change) : this.plainUpdate(key, change)));
  }

  // Without encryption the step runs inside one read-write transaction.
  private plainUpdate(key: string, change: EntryChange): Promise<QueueEntry | null | undefined> {
    return new Promise((resolve, reject) => {
      const tx = this.db.transaction('changes', 'readwrite');
      const store = tx.objectStore('changes');
      let result: QueueEntry | null | undefined;
      const read = store.get(key);
      read.onsuccess = () => {
        try {
          result = change(read.result as QueueEntry | undefined);
        } catch (error) {
          tx.abort();
          reject(error);
          return;
        }
        if (result === null) store.delete(key);
        else if (result !== undefined) {
          texts.delete(result);
          store.put(result);
        }
      };
      tx.oncomplete = () => resolve(result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error ?? new Error('write aborted'));
    });
  }

  // Encryption cannot run inside a transaction (it would commit while waiting), so the new record
  // is sealed outside and written only while the record still carries the stamp the step saw. The
  // step first runs on the entry this window last wrote or read (no read, no decryption); when the
  // stamp has moved on, the record is read and opened, and the step runs again on what it holds.
  private async sealedUpdate(key: string, change: EntryChange): Promise<QueueEntry | null | undefined> {
    const known = this.known.get(key);
    let base: { stamp: string | undefined; current: QueueEntry | undefined } | null = known
      ? { stamp: known.stamp, current: known.entry }
      : null;
    for (let attempt = 0; attempt < maxWriteTries; attempt += 1) {
      if (base === null) {
        const record = (await done(this.db.transaction('changes', 'readonly').objectStore('changes').get(key))) as
          | SealedRecord
          | undefined;
        base = { stamp: record?.stamp, current: record === undefined ? undefined : await this.open(record) };
      }
      const next = change(base.current);
      if (next === undefined) {
        // Nothing to write: fine when the step saw the record as it is, else look again.
        if (await this.stampIs(key, base.stamp)) return undefined;
        base = null;
        continue;
      }
      const sealed = next === null ? null : await this.seal(next);
      const expected = base.stamp;
      const written = await new Promise<boolean>((resolve, reject) => {
        const tx = this.db.transaction('changes', 'readwrite');
        const store = tx.objectStore('changes');
        let wrote = false;
        const again = store.get(key);
        again.onsuccess = () => {
          const now = again.result as SealedRecord | undefined;
          if (now?.stamp !== expected) return;
          wrote = true;
          if (sealed === null) store.delete(key);
          else store.put(sealed);
        };
        tx.oncomplete = () => resolve(wrote);
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error ?? new Error('write aborted'));
      });
      if (written) {
        this.remember(key, sealed?.stamp ?? '', sealed === null ? null : next);
        return next;
      }
      base = null;
    }
    throw new StorageUnavailableError();
  }

  private async stampIs(key: string, stamp: string | undefined): Promise<boolean> {
    const record = (await done(this.db.transaction('changes', 'readonly').objectStore('changes').get(key))) as
      | SealedRecord
      | undefined;
    return record?.stamp === stamp;
  }

  delete(keys: string[]): Promise<void> {
    return guarded(async () => {
      const tx = this.db.transaction('changes', 'readwrite');
      const store = tx.objectStore('changes');
      for (const key of keys) store.delete(key);
      await finished(tx);
      for (const key of keys) this.known.delete(key);
    });
  }

  private async modelKey(actor: string, path: string): Promise<string> {
    return this.sealer.hashKey(`${actor}\n${path}`);
  }

  private modelContext(actor: string, key: string): string {
    return `${databaseName}/models/${actor}\n${key}`;
  }

  readModel(actor: string, path: string): Promise<ModelRecord | undefined> {
    return guarded(async () => {
      const key = await this.modelKey(actor, path);
      const record = (await done(this.db.transaction('models', 'readonly').objectStore('models').get(key))) as
        | Record<string, unknown>
        | undefined;
      if (!record || record.actor !== actor || typeof record.at !== 'number') return undefined;
      if (!this.sealer.enabled) return record.path === path ? { value: record.value, at: record.at } : undefined;
      const inner = (await this.sealer.decrypt(record.value, this.modelContext(actor, key))) as { path?: unknown; value?: unknown };
      if (typeof inner !== 'object' || inner === null || inner.path !== path) return undefined;
      return { value: inner.value, at: record.at };
    });
  }

  writeModel(actor: string, path: string, value: unknown, at: number, bytes: number, limits: ModelLimits): Promise<void> {
    return guarded(async () => {
      const key = await this.modelKey(actor, path);
      const record = this.sealer.enabled
        ? { key, actor, path: '', value: await this.sealer.encrypt({ path, value }, this.modelContext(actor, key)), at, bytes }
        : { key, actor, path, value, at, bytes };
      const tx = this.db.transaction('models', 'readwrite');
      const store = tx.objectStore('models');
      store.put(record);
      const all = (await done(store.getAll())) as { key: string; actor: string; at: number; bytes: number }[];
      const mine = all.filter((r) => r.actor === actor).sort((a, b) => a.at - b.at);
      let total = mine.reduce((sum, r) => sum + (typeof r.bytes === 'number' ? r.bytes : 0), 0);
      let count = mine.length;
      for (const oldest of mine) {
        if (count <= limits.records && total <= limits.bytes) break;
        if (oldest.key === key && count === 1) break;
        store.delete(oldest.key);
        count -= 1;
        total -= oldest.bytes;
      }
      await finished(tx);
    });
  }

  clearModels(actor: string): Promise<void> {
    return guarded(async () => {
      const tx = this.db.transaction('models', 'readwrite');
      const store = tx.objectStore('models');
      const all = (await done(store.getAll())) as { key: string; actor: string }[];
      for (const record of all) if (record.actor === actor) store.delete(record.key);
      await finished(tx);
    });
  }
}

// --- Local storage ---------------------------------------------------------------------------------

/**
 * The fallback when the database cannot be opened: every entry in one JSON object under
 * "pindral.pending-changes" (which the encryption layer seals as a whole). Cached reads are then
 * kept in memory only.
 */
export class LocalStorageStore implements ChangeStore {
  private readonly models = new Map<string, { actor: string; path: string; value: unknown; at: number; bytes: number }>();

  constructor(private readonly storage: Pick<Storage, 'getItem' | 'setItem'>) {}

  private readAll(): Record<string, QueueEntry> {
    const text = this.storage.getItem(fallbackKey);
    if (text === null) return {};
    const parsed = JSON.parse(text) as unknown;
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) throw new StorageUnavailableError();
    return parsed as Record<string, QueueEntry>;
  }

  private writeAll(all: Record<string, QueueEntry>): void {
    const text = JSON.stringify(all);
    if (text.length > maxFallbackChars) throw new StorageUnavailableError();
    this.storage.setItem(fallbackKey, text);
  }

  async list(actor: string): Promise<QueueEntry[]> {
    return guarded(async () => Object.values(this.readAll()).filter((e) => e.actor === actor).sort(byOrder));
  }

  async get(key: string): Promise<QueueEntry | undefined> {
    return guarded(async () => this.readAll()[key]);
  }

  async update(key: string, change: EntryChange): Promise<QueueEntry | null | undefined> {
    return guarded(async () => {
      const all = this.readAll();
      const next = change(all[key]);
      if (next === undefined) return undefined;
      if (next === null) delete all[key];
      else all[key] = next;
      this.writeAll(all);
      return next;
    });
  }

  async delete(keys: string[]): Promise<void> {
    return guarded(async () => {
      const all = this.readAll();
      for (const key of keys) delete all[key];
      this.writeAll(all);
    });
  }

  async readModel(actor: string, path: string): Promise<ModelRecord | undefined> {
    const record = this.models.get(`${actor}\n${path}`);
    return record ? { value: structuredClone(record.value), at: record.at } : undefined;
  }

  async writeModel(actor: string, path: string, value: unknown, at: number, bytes: number, limits: ModelLimits): Promise<void> {
    const key = `${actor}\n${path}`;
    this.models.delete(key);
    this.models.set(key, { actor, path, value: structuredClone(value), at, bytes });
    const mine = [...this.models].filter(([, r]) => r.actor === actor);
    let total = mine.reduce((sum, [, r]) => sum + r.bytes, 0);
    let count = mine.length;
    for (const [oldest, record] of mine) {
      if (count <= limits.records && total <= limits.bytes) break;
      this.models.delete(oldest);
      count -= 1;
      total -= record.bytes;
    }
  }

  async clearModels(actor: string): Promise<void> {
    for (const [key, record] of this.models) if (record.actor === actor) this.models.delete(key);
  }
}

/** Neither the database nor local storage can be used: every operation reports it. */
export class UnavailableStore implements ChangeStore {
  private fail(): Promise<never> {
    return Promise.reject(new StorageUnavailableError());
  }
  list = () => this.fail();
  get = () => this.fail();
  update = () => this.fail();
  delete = () => this.fail();
  readModel = () => this.fail();
  writeModel = () => this.fail();
  clearModels = () => this.fail();
}

export interface StoreEnvironment {
  indexedDB?: IDBFactory | null;
  local: Pick<Storage, 'getItem' | 'setItem'> | null;
  sealer: Sealer;
  uuid: () => string;
}

/** Opens the database, falling back to local storage, then to a store that always fails. */
export async function openChangeStore(env: StoreEnvironment): Promise<ChangeStore> {
  if (env.indexedDB) {
    try {
      return new DatabaseStore(await openDatabase(env.indexedDB), env.sealer, env.uuid);
    } catch {
      // Private modes and broken profiles refuse databases; local storage may still work.
    }
  }
  if (env.local) {
    try {
      env.local.getItem(fallbackKey);
      return new LocalStorageStore(env.local);
    } catch {
      // Local storage is disabled as well.
    }
  }
  return new UnavailableStore();
}
