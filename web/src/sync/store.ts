// Where queue entries and cached reads live: the database "pindral-background-sync" (stores
// "changes" and "models"), or, when it cannot be opened, one object in local storage. While local
// encryption is on, every change record holds its entry sealed under a context bound to its key
// plus a stamp that every write renews, so that two windows writing the same entry notice each
// other instead of overwriting: a write lands only if the stamp it read is still there.
//
// A sealed record keeps an entry in two parts: `sealed` holds the entry without its sending
// state, and `state` holds that state (status, attempts, retry time, lease, error) sealed on its
// own, tied to the `sealed` it belongs to. Marking a drawing's entry as being sent then seals a
// few dozen bytes instead of its whole scene again. Records written before this kept the whole
// entry in `sealed` and no `state`; they are read as they are and written in two parts at their
// next change.
import { done, finished } from '../secure/idb';
import { joinMembers, keepJson, keptJson, writeJson } from './json-texts';
import { StorageUnavailableError } from './messages';
import { LostWrite, pageWriter, WorkerWriter, type RawSealed, type RecordWorker, type RecordWrite, type RecordWriter } from './record-writes';
import type { Command, QueueEntry } from './types';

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
  /**
   * `encryptJson` giving the IV's Base64 and the ciphertext as bytes; the record's Base64 text is
   * then written where the record is stored (see record-writes.ts).
   */
  encryptJsonRaw?(json: string, context: string): Promise<RawSealed>;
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

/** The fields of an entry that change while it is sent; the rest stays as it was queued. */
const stateFields = ['status', 'attempts', 'retry_at', 'lease_until', 'error'] as const;
type EntryState = Pick<QueueEntry, (typeof stateFields)[number]>;

function stateOf(entry: QueueEntry): EntryState {
  const { status, attempts, retry_at, lease_until, error } = entry;
  return { status, attempts, retry_at, lease_until, error };
}

function withoutState(entry: QueueEntry): Omit<QueueEntry, keyof EntryState> {
  const { status: _s, attempts: _a, retry_at: _r, lease_until: _l, error: _e, ...rest } = entry;
  void [_s, _a, _r, _l, _e];
  return rest;
}

// Whether two entries hold the same queued change (only their sending state may differ). Steps
// build new entries by spreading the old one, so an unchanged part is the very same object.
function sameChange(a: QueueEntry, b: QueueEntry): boolean {
  return (
    a.key === b.key &&
    a.actor === b.actor &&
    a.workspace === b.workspace &&
    a.command === b.command &&
    a.optimistic === b.optimistic &&
    a.before === b.before &&
    a.order === b.order
  );
}

// The JSON text of an entry's queued change (the entry without its sending state), written once
// when the queue measures the entry against its limit and taken again by the write that seals
// it: a drawing's change is about a megabyte of text. Its length is kept for as long as the
// change lives, so that an entry whose state changed is measured without writing it out again.
interface ChangeText {
  entry: QueueEntry;
  length: number;
  text?: string;
}
const changeTexts = new WeakMap<object, ChangeText>();

function changeText(entry: QueueEntry): ChangeText {
  const known = changeTexts.get(entry.command);
  if (known && sameChange(known.entry, entry)) return known;
  const text = writeChange(entry);
  const made = { entry, length: text.length, text };
  changeTexts.set(entry.command, made);
  return made;
}

// The command's JSON text of the change written out last, kept for the request that sends it:
// a drawing saved while online is sent at once, and its command (the scene) is then not written
// out a second time. One text at most is kept, so queued changes cost no memory for it.
let lastCommand: { command: Command; text: string } | null = null;

/** The command's JSON text when it is at hand (the change last measured), else undefined. */
export function commandJson(command: Command): string | undefined {
  return lastCommand?.command === command ? lastCommand.text : undefined;
}

// JSON.stringify of the change, with the command's text written on its own and kept. A drawing's
// scene is written on its own as well and its text kept (see json-texts.ts): the offline library
// stores the same scene once the change was sent.
function writeChange(entry: QueueEntry): string {
  const scene = entry.command.kind === 'save-drawing' ? entry.command.data.scene : undefined;
  if (typeof scene === 'object' && scene !== null && keptJson(scene) === undefined) keepJson(scene, JSON.stringify(scene));
  const command = writeJson(entry.command);
  lastCommand = { command: entry.command, text: command };
  const members: string[] = [];
  for (const [name, value] of Object.entries(withoutState(entry))) {
    const text = name === 'command' ? command : JSON.stringify(value);
    if (text !== undefined) members.push(`${JSON.stringify(name)}:`, text);
  }
  return joinMembers(members);
}

/**
 * The length of the entry's JSON text (what the queue's limit counts), from its change's text,
 * kept, and its small state's: the members of the two objects together, in one pair of braces.
 */
export function entryLength(entry: QueueEntry): number {
  const change = changeText(entry).length;
  const state = JSON.stringify(stateOf(entry)).length;
  return state === 2 ? change : change + state - 1;
}

/** The JSON text of the entry's queued change; kept for the next write of the same change. */
export function changeJson(entry: QueueEntry): string {
  const known = changeText(entry);
  known.text ??= writeChange(entry);
  return known.text;
}

// The text of a change that is being written, dropped from the cache so it is not kept beside
// it (its length stays).
function takeChangeJson(entry: QueueEntry): string {
  const text = changeJson(entry);
  dropChangeJson(entry);
  return text;
}

function dropChangeJson(entry: QueueEntry): void {
  const known = changeTexts.get(entry.command);
  if (known && sameChange(known.entry, entry)) delete known.text;
}

function pickState(fields: Partial<EntryState>): EntryState {
  return {
    status: fields.status as EntryState['status'],
    attempts: fields.attempts as number,
    retry_at: fields.retry_at as number,
    lease_until: fields.lease_until as number,
    error: fields.error as string | null,
  };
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
  /** The entry without its state (in records written before the split: the whole entry). */
  sealed: unknown;
  /** The entry's state with the `sealed` it belongs to (`of`: that record's IV). */
  state?: unknown;
}

interface SealedState extends EntryState {
  of: string;
}

// What ties a state to the part it was sealed with: the part's IV, new at every encryption.
function sealId(sealed: unknown): string {
  const iv = (sealed as { iv?: unknown } | null)?.iv;
  return typeof iv === 'string' ? iv : '';
}

// What this window knows of a record it last read or wrote: the entry behind the record's stamp
// and, for records in two parts, the IV of the sealed change (whose state alone may be rewritten).
interface Known {
  stamp: string;
  entry: QueueEntry;
  sealedId: string | null;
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
  // What this window last read or wrote of each sealed record, under the record's stamp. A stamp
  // is new on every write, so a record still carrying it holds exactly that entry and need not be
  // decrypted again; another window's write brings a new stamp and a real read (of the state
  // alone when the sealed change is still the one known here).
  private readonly known = new Map<string, Known>();

  private readonly writer: RecordWriter;

  /**
   * `writer` makes the conditional writes of sealed records (a worker's, or by default the page's
   * own through `db`).
   */
  constructor(
    private readonly db: IDBDatabase,
    private readonly sealer: Sealer,
    private readonly uuid: () => string,
    writer?: RecordWriter,
  ) {
    this.writer = writer ?? pageWriter(db);
  }

  private changeContext(key: string): string {
    return `${databaseName}/changes/${key}`;
  }

  private stateContext(key: string): string {
    return `${databaseName}/changes/${key}/state`;
  }

  private async open(record: unknown): Promise<QueueEntry> {
    if (!this.sealer.enabled) return record as QueueEntry;
    const outer = record as SealedRecord;
    const known = this.known.get(outer.key);
    if (known && known.stamp === outer.stamp && known.entry.actor === outer.actor) return known.entry;
    if (outer.state === undefined) {
      // A record written whole, before entries were kept in two parts.
      const entry = (await this.sealer.decrypt(outer.sealed, this.changeContext(outer.key))) as QueueEntry;
      if (!this.belongs(entry, outer)) throw new StorageUnavailableError();
      this.remember(outer.key, outer.stamp, entry, null);
      return entry;
    }
    const sealedId = sealId(outer.sealed);
    // A sealer that writes no IV gives no way to tell two sealed changes apart: then it is opened.
    const sameSealed = sealedId !== '' && known !== undefined && known.sealedId === sealedId && known.entry.actor === outer.actor;
    const [change, state] = await Promise.all([
      sameSealed ? known.entry : this.sealer.decrypt(outer.sealed, this.changeContext(outer.key)),
      this.sealer.decrypt(outer.state, this.stateContext(outer.key)),
    ]);
    const s = state as SealedState | null;
    if (!this.belongs(change, outer) || typeof s !== 'object' || s === null || s.of !== sealedId) {
      throw new StorageUnavailableError();
    }
    const { of: _of, ...fields } = s;
    void _of;
    // The change's own fields first, then its state, as the queue builds an entry.
    const entry = { ...withoutState(change as QueueEntry), ...pickState(fields) } as QueueEntry;
    this.remember(outer.key, outer.stamp, entry, sealedId);
    return entry;
  }

  private belongs(entry: unknown, outer: SealedRecord): entry is QueueEntry {
    const e = entry as QueueEntry | null;
    return typeof e === 'object' && e !== null && e.key === outer.key && e.actor === outer.actor;
  }

  // Entries are never changed in place (see EntryChange), so the entry itself is kept.
  private remember(key: string, stamp: string, entry: QueueEntry | null, sealedId: string | null): void {
    if (entry === null) this.known.delete(key);
    else this.known.set(key, { stamp, entry, sealedId });
  }

  private async sealState(entry: QueueEntry, sealedId: string): Promise<unknown> {
    const state: SealedState = { ...stateOf(entry), of: sealedId };
    return this.sealer.encrypt(state, this.stateContext(entry.key));
  }

  // Both parts of the record, sealed anew. The change is left as raw bytes where the sealer can:
  // the writer makes its Base64 text.
  private async seal(entry: QueueEntry, expected: string | undefined): Promise<{ write: RecordWrite & { kind: 'whole' }; sealedId: string }> {
    const context = this.changeContext(entry.key);
    let sealed: unknown = null;
    let raw: RawSealed | undefined;
    if (this.sealer.encryptJsonRaw) raw = await this.sealer.encryptJsonRaw(takeChangeJson(entry), context);
    else if (this.sealer.encryptJson) sealed = await this.sealer.encryptJson(takeChangeJson(entry), context);
    else sealed = await this.sealer.encrypt(withoutState(entry), context);
    const sealedId = raw ? raw.iv : sealId(sealed);
    const state = await this.sealState(entry, sealedId);
    return { write: { kind: 'whole', key: entry.key, expected, actor: entry.actor, stamp: this.uuid(), sealed, raw, state }, sealedId };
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
          dropChangeJson(result);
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
  // A step that changes only the entry's state, on a record in two parts, seals the state alone
  // and keeps the stored change as it is.
  private async sealedUpdate(key: string, change: EntryChange): Promise<QueueEntry | null | undefined> {
    const known = this.known.get(key);
    let base: { stamp: string | undefined; current: QueueEntry | undefined; sealedId: string | null } | null = known
      ? { stamp: known.stamp, current: known.entry, sealedId: known.sealedId }
      : null;
    for (let attempt = 0; attempt < maxWriteTries; attempt += 1) {
      if (base === null) {
        const record = (await done(this.db.transaction('changes', 'readonly').objectStore('changes').get(key))) as
          | SealedRecord
          | undefined;
        const current = record === undefined ? undefined : await this.open(record);
        base = { stamp: record?.stamp, current, sealedId: record === undefined ? null : (this.known.get(key)?.sealedId ?? null) };
      }
      const next = change(base.current);
      if (next === undefined) {
        // Nothing to write: fine when the step saw the record as it is, else look again.
        if (await this.stampIs(key, base.stamp)) return undefined;
        base = null;
        continue;
      }
      const expected = base.stamp;
      let write: RecordWrite;
      let sealedId: string | null = null;
      if (next === null) write = { kind: 'delete', key, expected };
      else if (base.current && base.sealedId !== null && sameChange(base.current, next)) {
        sealedId = base.sealedId;
        write = { kind: 'state', key, expected, stamp: this.uuid(), state: await this.sealState(next, sealedId) };
      } else {
        const made = await this.seal(next, expected);
        sealedId = made.sealedId;
        write = made.write;
      }
      let written: boolean;
      try {
        written = await this.writer.write(write);
      } catch (error) {
        // Lost with a worker that died: look at the record again and write anew.
        if (!(error instanceof LostWrite)) throw error;
        written = false;
      }
      if (written) {
        if (write.kind === 'delete' || next === null) this.remember(key, '', null, null);
        else this.remember(key, write.stamp, next, sealedId);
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
  /** Starts the worker that writes sealed records; without it they are written on the page. */
  startWorker?: (() => RecordWorker) | null;
}

/** Opens the database, falling back to local storage, then to a store that always fails. */
export async function openChangeStore(env: StoreEnvironment): Promise<ChangeStore> {
  if (env.indexedDB) {
    try {
      const db = await openDatabase(env.indexedDB);
      const writer = env.startWorker ? new WorkerWriter(pageWriter(db), env.startWorker) : undefined;
      return new DatabaseStore(db, env.sealer, env.uuid, writer);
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
