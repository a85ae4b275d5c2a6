// The library's database: stored answers in "models" and the byte and record counts per actor (and
// for all actors under "*") in "usage", changed together in one transaction so the counts always
// match the records. With local encryption the key is a hash and the value a sealed {path, value}.
// "usage" also keeps when the background walk last finished per actor and workspace (under keys
// starting with "walked\n"), so a page load does not walk again what was walked minutes ago.
import { done, finished } from '../secure/idb';
import { desktopLibrary } from '../secure/local-encryption';
import { isEncryptedRecord, utf8, utf8Length } from '../secure/records';
import { writeJson } from '../sync/json-texts';
import type { Sealer } from '../sync/store';
import { isObject, noteOf, revisionOf } from './paths';

export const libraryLimits = {
  lifeMs: 2_592_000_000,
  valueBytes: 8_388_608,
  totalBytes: 128_000_000,
  records: 10_000,
} as const;

export const unavailableMessage = 'Local library is unavailable.';
const allActors = '*';
const keyMemory = 20_000;
const walkedPrefix = 'walked\n';
const walkedKey = (actor: string, workspace: string) => `${walkedPrefix}${actor}\n${workspace}`;
// Every walk time of an actor: the keys between "walked\n<actor>\n" and that prefix's last string.
const walkedOf = (actor: string) => IDBKeyRange.bound(`${walkedPrefix}${actor}\n`, `${walkedPrefix}${actor}\n\uffff`);

export interface LibraryRecord {
  key: string;
  actor: string;
  workspace: string;
  path: string;
  value: unknown;
  priority: number;
  at: number;
  access: number;
  bytes: number;
  value_revision?: number;
}

export interface WriteItem {
  path: string;
  workspace: string;
  value: unknown;
  priority: number;
}

export interface Usage {
  key: string;
  bytes: number;
  count: number;
}

/** A stored answer as the reader sees it. */
export interface StoredAnswer {
  key: string;
  /** The answer, the reader's own to keep or change. */
  value: unknown;
  at: number;
  access: number;
  /** Whether a fresh answer is the same as the stored one (compared as JSON text). */
  matches(value: unknown): Promise<boolean>;
}

export function openLibraryDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(desktopLibrary, 1);
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains('models')) {
        const models = db.createObjectStore('models', { keyPath: 'key' });
        models.createIndex('actor', 'actor');
        models.createIndex('workspace', ['actor', 'workspace']);
        models.createIndex('lists', ['actor', 'workspace', 'priority']);
        models.createIndex('eviction', ['priority', 'access']);
        models.createIndex('expiry', 'at');
      }
      if (!db.objectStoreNames.contains('usage')) db.createObjectStore('usage', { keyPath: 'key' });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error(unavailableMessage));
    request.onblocked = () => reject(new Error(unavailableMessage));
  });
}

// The UTF-8 length of a sealed value's JSON text. A sealed record's ciphertext is Base64 (one byte
// a character, nothing to escape), so a large record is not written out only to be measured.
function sealedBytes(sealed: unknown): number {
  if (!isEncryptedRecord(sealed)) return utf8(JSON.stringify(sealed)).length;
  return utf8(JSON.stringify({ ...sealed, ciphertext: '' })).length + sealed.ciphertext.length;
}

function modelContext(actor: string, key: string): string {
  return `${desktopLibrary}/models/${actor}\n${key}`;
}

export class LibraryStore {
  private readonly live = new Set<IDBTransaction>();

  constructor(
    private readonly db: IDBDatabase,
    private readonly sealer: Sealer,
    private readonly now: () => number,
  ) {}

  // A count of the read-write transactions' starts and ends, and at which count each record (or
  // any record: deleting a workspace, expiry, eviction) was last written by one starting or ending.
  private writes = 0;
  private anyWritten = 0;
  private readonly written = new Map<string, number>();

  /** The write count now: a read begun after it sees every write that had ended by then. */
  get writeMark(): number {
    return this.writes;
  }

  /**
   * Whether the record of `path` may differ from what a read begun at `mark` found: a read-write
   * transaction writing it (or deleting records it does not name) started or ended since. A copy
   * read ahead is handed over only while this stays false (see `DesktopLibrary.readAhead`).
   */
  async writtenSince(mark: number, actor: string, path: string): Promise<boolean> {
    const key = await this.keyOf(actor, path);
    return this.anyWritten > mark || (this.written.get(key) ?? 0) > mark;
  }

  private noteWrite(keys: readonly string[] | 'any'): void {
    this.writes += 1;
    if (keys === 'any' || this.written.size + keys.length > keyMemory) {
      this.written.clear();
      this.anyWritten = this.writes;
      return;
    }
    for (const key of keys) this.written.set(key, this.writes);
  }

  // Every transaction is tracked until it ends, so that a page leaving can abort what it still
  // has running (see `abandon`). A read-write one names the records it writes, or 'any'.
  private begin(stores: string | string[], mode: IDBTransactionMode, writes: readonly string[] | 'any' = 'any'): IDBTransaction {
    const tx = this.db.transaction(stores, mode);
    this.live.add(tx);
    if (mode !== 'readonly') {
      this.noteWrite(writes);
      const ended = () => this.noteWrite(writes);
      tx.addEventListener('complete', ended);
      tx.addEventListener('abort', ended);
    }
    const end = () => this.live.delete(tx);
    tx.addEventListener('complete', end);
    tx.addEventListener('abort', end);
    tx.addEventListener('error', end);
    return tx;
  }

  /**
   * Aborts the transactions still running, as the page is hidden. A page kept suspended in the
   * back-forward cache never finishes a transaction it had open, and the database then holds
   * every later transaction over the same stores, in every page, until that page is dropped:
   * the next page's reads would wait for ever. Only stored copies are lost, which the next read
   * fetches again.
   */
  abandon(): void {
    for (const tx of [...this.live]) {
      try {
        tx.abort();
      } catch {
        // Already finished.
      }
    }
    this.live.clear();
  }

  // Record keys already hashed, so reading a path again does not hash it again.
  private readonly keys = new Map<string, string>();

  private async keyOf(actor: string, path: string): Promise<string> {
    const name = `${actor}\n${path}`;
    const known = this.keys.get(name);
    if (known !== undefined) return known;
    const key = await this.sealer.hashKey(name);
    if (this.keys.size >= keyMemory) this.keys.clear();
    this.keys.set(name, key);
    return key;
  }

  /**
   * The stored answer for the path, or undefined when there is none, it is older than 30 days, or
   * it cannot be read back (a corrupt or undecryptable record is skipped, and the next fetch
   * replaces it).
   */
  async read(actor: string, path: string): Promise<StoredAnswer | undefined> {
    const key = await this.keyOf(actor, path);
    const record = (await done(this.begin('models', 'readonly').objectStore('models').get(key))) as LibraryRecord | undefined;
    if (!record || record.actor !== actor || typeof record.at !== 'number') return undefined;
    if (this.now() - record.at > libraryLimits.lifeMs) return undefined;
    // Unsealing makes a new object on every read, so a sealed answer is handed over as it comes;
    // a plain one is the database's own object, which the reader gets a copy of.
    const opened = await this.open(record, path).catch(() => undefined);
    if (opened === undefined) return undefined;
    const at = record.at;
    const access = typeof record.access === 'number' ? record.access : 0;
    if (!this.sealer.enabled) {
      const value = record.value;
      return { key, value: structuredClone(value), at, access, matches: async (fresh) => JSON.stringify(fresh) === JSON.stringify(value) };
    }
    // The sealed text is kept to compare the service's answer with: the record is not unsealed
    // and parsed a second time for that (a note list's page or a long note is hundreds of KB).
    const { value, text } = opened;
    const matches = async (fresh: unknown) => {
      if (text !== undefined) return JSON.stringify({ path, value: fresh }) === text;
      const again = await this.open(record, path);
      return again !== undefined && JSON.stringify(again.value) === JSON.stringify(fresh);
    };
    return { key, value, at, access, matches };
  }

  // The record's answer and, when the sealer gives it, the JSON text it was sealed from.
  private async open(record: LibraryRecord, path: string): Promise<{ value: unknown; text?: string } | undefined> {
    if (!this.sealer.enabled) return record.path === path ? { value: record.value } : undefined;
    const context = modelContext(record.actor, record.key);
    const text = this.sealer.decryptJson ? await this.sealer.decryptJson(record.value, context) : undefined;
    const inner = text !== undefined ? JSON.parse(text) : await this.sealer.decrypt(record.value, context);
    if (!isObject(inner) || inner.path !== path) return undefined;
    return { value: inner.value, text };
  }

  /** Marks a record as read now (the eviction order's "last read"). */
  async touch(key: string): Promise<void> {
    const tx = this.begin('models', 'readwrite', [key]);
    const models = tx.objectStore('models');
    const record = (await done(models.get(key))) as LibraryRecord | undefined;
    if (record) models.put({ ...record, access: this.now() });
    await finished(tx);
  }

  /**
   * Marks a stored answer as fetched again unchanged now: its age starts again, and nothing is
   * sealed or counted anew.
   */
  async confirm(actor: string, path: string): Promise<void> {
    const key = await this.keyOf(actor, path);
    const tx = this.begin('models', 'readwrite', [key]);
    const models = tx.objectStore('models');
    const record = (await done(models.get(key))) as LibraryRecord | undefined;
    if (record && record.actor === actor) {
      const now = this.now();
      models.put({ ...record, at: now, access: now });
    }
    await finished(tx);
  }

  /** Every stored list (priority 1) of a workspace, with its path. */
  async lists(actor: string, workspace: string): Promise<{ path: string; value: unknown }[]> {
    const index = this.begin('models', 'readonly').objectStore('models').index('lists');
    const records = (await done(index.getAll(IDBKeyRange.only([actor, workspace, 1])))) as LibraryRecord[];
    const lists = [];
    for (const record of records) {
      if (this.now() - record.at > libraryLimits.lifeMs) continue;
      try {
        if (!this.sealer.enabled) {
          lists.push({ path: record.path, value: record.value });
          continue;
        }
        const inner = await this.sealer.decrypt(record.value, modelContext(record.actor, record.key));
        if (isObject(inner) && typeof inner.path === 'string') lists.push({ path: inner.path, value: inner.value });
      } catch {
        // Unreadable lists are left to be replaced by the next read.
      }
    }
    return lists;
  }

  /** Every stored note of the actor (the page records), for the search index. */
  async notes(actor: string, isIndexed: (path: string, value: unknown) => boolean): Promise<unknown[]> {
    const all: unknown[] = [];
    for await (const batch of this.noteBatches(actor, isIndexed, Infinity)) all.push(...batch);
    return all;
  }

  /**
   * The actor's stored notes in batches of at most `size` records, unsealed batch by batch; a
   * corrupt or undecryptable record is left out. Only the keys are read in one go: each batch of
   * records is read in a transaction of its own, so a reader arriving meanwhile waits for one
   * batch in the database, not for the whole library. Reading every record in one request kept
   * the database busy for half a second with 5,000 notes, and a page loaded meanwhile (a reload
   * just after the start) waited that long to open it, even after the page that asked had gone.
   */
  async *noteBatches(actor: string, isIndexed: (path: string, value: unknown) => boolean, size: number): AsyncGenerator<unknown[]> {
    const index = this.begin('models', 'readonly').objectStore('models').index('actor');
    // An index's keys come in the order of the records' own keys, so each batch is one key range.
    const keys = (await done(index.getAllKeys(IDBKeyRange.only(actor)))) as string[];
    for (let start = 0; start < keys.length; start += size) {
      const batch = keys.slice(start, start + size);
      const range = IDBKeyRange.bound(batch[0], batch[batch.length - 1]);
      // The range may hold other actors' records, which the filter leaves out.
      const records = (await done(this.begin('models', 'readonly').objectStore('models').getAll(range))) as LibraryRecord[];
      const now = this.now();
      const live = records.filter((record) => record.actor === actor && record.priority === 0 && now - record.at <= libraryLimits.lifeMs);
      const opened = await Promise.all(
        live.map(async (record) => {
          try {
            if (!this.sealer.enabled) return isIndexed(record.path, record.value) ? record.value : undefined;
            const inner = await this.sealer.decrypt(record.value, modelContext(record.actor, record.key));
            return isObject(inner) && typeof inner.path === 'string' && isIndexed(inner.path, inner.value) ? inner.value : undefined;
          } catch {
            return undefined;
          }
        }),
      );
      yield opened.filter((value) => value !== undefined);
    }
  }

  /** Writes a batch of answers (see the class comment); fails with "Local library is unavailable.". */
  async write(actor: string, items: WriteItem[]): Promise<void> {
    const last = new Map<string, WriteItem>();
    for (const item of items) {
      last.delete(item.path);
      last.set(item.path, item);
    }
    const records: LibraryRecord[] = [];
    const now = this.now();
    try {
      for (const item of last.values()) {
        // A drawing's scene was written out when its change was queued: its text is taken again.
        const text = writeJson(item.value) ?? 'null';
        const plainBytes = utf8Length(text);
        if (plainBytes > libraryLimits.valueBytes) continue;
        const key = await this.keyOf(actor, item.path);
        const record: LibraryRecord = {
          key,
          actor,
          workspace: item.workspace,
          path: item.path,
          value: item.value,
          priority: item.priority,
          at: now,
          access: now,
          bytes: plainBytes,
        };
        if (this.sealer.enabled) {
          record.path = '';
          const context = modelContext(actor, key);
          // The text of { path, value }, as JSON.stringify writes it, around the value's text.
          record.value = this.sealer.encryptJson && item.value !== undefined
            ? await this.sealer.encryptJson(`{"path":${JSON.stringify(item.path)},"value":${text}}`, context)
            : await this.sealer.encrypt({ path: item.path, value: item.value }, context);
          record.bytes = sealedBytes(record.value);
          const revision = revisionOf(item.value);
          if (revision !== undefined) record.value_revision = revision;
        }
        records.push(record);
      }
      await this.commit(actor, records, now);
    } catch {
      throw new Error(unavailableMessage);
    }
  }

  private async commit(actor: string, records: LibraryRecord[], now: number): Promise<void> {
    const tx = this.begin(['models', 'usage'], 'readwrite', records.map((record) => record.key));
    const models = tx.objectStore('models');
    const usage = new UsageBook(tx.objectStore('usage'));
    // All the stored versions are asked for at once: the transaction, which holds back every read
    // of the library while it runs, then lasts one round trip instead of one per record.
    const before = (await Promise.all(records.map((record) => done(models.get(record.key))))) as (LibraryRecord | undefined)[];
    for (const [i, record] of records.entries()) {
      const stored = before[i];
      if (stored && this.isOlder(record, stored)) continue;
      models.put(record);
      await usage.add(actor, record.bytes - (stored?.bytes ?? 0), stored ? 0 : 1);
    }
    const expired = (await done(models.index('expiry').getAll(IDBKeyRange.upperBound(now - libraryLimits.lifeMs, true)))) as LibraryRecord[];
    if (expired.length > 0) this.noteWrite('any');
    for (const record of expired) {
      models.delete(record.key);
      await usage.add(record.actor, -record.bytes, -1);
    }
    await this.evict(models, usage);
    usage.save();
    await finished(tx);
  }

  // Whether the new record is an older version of the same note than the stored one.
  private isOlder(record: LibraryRecord, stored: LibraryRecord): boolean {
    if (this.sealer.enabled) {
      return record.value_revision !== undefined && stored.value_revision !== undefined && record.value_revision < stored.value_revision;
    }
    const next = noteOf(record.value);
    const old = noteOf(stored.value);
    if (!next || !old || next.id !== old.id || next.workspace_id !== old.workspace_id) return false;
    const a = revisionOf(record.value);
    const b = revisionOf(stored.value);
    return a !== undefined && b !== undefined && a < b;
  }

  // Deletes in (priority, last read) order while the library is over its limits.
  private async evict(models: IDBObjectStore, usage: UsageBook): Promise<void> {
    const total = await usage.get(allActors);
    if (total.bytes <= libraryLimits.totalBytes && total.count <= libraryLimits.records) return;
    await new Promise<void>((resolve, reject) => {
      const cursor = models.index('eviction').openCursor();
      cursor.onerror = () => reject(cursor.error);
      cursor.onsuccess = () => {
        const at = cursor.result;
        if (!at || (total.bytes <= libraryLimits.totalBytes && total.count <= libraryLimits.records)) return resolve();
        const record = at.value as LibraryRecord;
        this.noteWrite('any');
        at.delete();
        usage.add(record.actor, -record.bytes, -1).then(() => at.continue(), reject);
      };
    });
  }

  /** Deletes every record of a workspace of the actor, or all of the actor's records. */
  async remove(actor: string, workspace?: string): Promise<void> {
    const tx = this.begin(['models', 'usage'], 'readwrite');
    const models = tx.objectStore('models');
    const usage = new UsageBook(tx.objectStore('usage'));
    const range = workspace === undefined ? IDBKeyRange.only(actor) : IDBKeyRange.only([actor, workspace]);
    const index = models.index(workspace === undefined ? 'actor' : 'workspace');
    const records = (await done(index.getAll(range))) as LibraryRecord[];
    for (const record of records) {
      models.delete(record.key);
      await usage.add(record.actor, -record.bytes, -1);
    }
    usage.save();
    tx.objectStore('usage').delete(workspace === undefined ? walkedOf(actor) : walkedKey(actor, workspace));
    await finished(tx);
  }

  /** When the background walk of the actor's workspace last finished, if it did. */
  async walkedAt(actor: string, workspace: string): Promise<number | undefined> {
    const entry = (await done(this.begin('usage', 'readonly').objectStore('usage').get(walkedKey(actor, workspace)))) as { at?: unknown } | undefined;
    return typeof entry?.at === 'number' ? entry.at : undefined;
  }

  async setWalkedAt(actor: string, workspace: string, at: number): Promise<void> {
    const tx = this.begin('usage', 'readwrite', []);
    tx.objectStore('usage').put({ key: walkedKey(actor, workspace), at });
    await finished(tx);
  }

  async usage(actor: string): Promise<{ bytes: number; count: number }> {
    const entry = (await done(this.begin('usage', 'readonly').objectStore('usage').get(actor))) as Usage | undefined;
    return { bytes: entry?.bytes ?? 0, count: entry?.count ?? 0 };
  }

  close(): void {
    this.db.close();
  }
}

// The usage records a transaction changes, read once and written back at its end.
class UsageBook {
  private readonly entries = new Map<string, Usage>();

  constructor(private readonly store: IDBObjectStore) {}

  async get(key: string): Promise<Usage> {
    let entry = this.entries.get(key);
    if (!entry) {
      const stored = (await done(this.store.get(key))) as Usage | undefined;
      entry = this.entries.get(key) ?? { key, bytes: stored?.bytes ?? 0, count: stored?.count ?? 0 };
      this.entries.set(key, entry);
    }
    return entry;
  }

  async add(actor: string, bytes: number, count: number): Promise<void> {
    for (const key of [actor, allActors]) {
      const entry = await this.get(key);
      entry.bytes = Math.max(0, entry.bytes + bytes);
      entry.count = Math.max(0, entry.count + count);
    }
  }

  save(): void {
    for (const entry of this.entries.values()) this.store.put(entry);
  }
}
