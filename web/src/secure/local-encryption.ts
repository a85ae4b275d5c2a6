// Encryption of what the desktop app keeps in the web view's storage. The rest of the page reads
// and writes local and session storage through the wrappers made here: reads come from an
// in-memory plaintext cache, writes update that cache at once and are encrypted and stored in the
// background, strictly in order, by one write queue. Without the desktop host every operation
// passes values through unchanged.
import { blockedMessage, done, finished, openExisting, readBatch, someRecord } from './idb';
import {
  importKey,
  isEncryptedRecord,
  migrationNeeded,
  openJson,
  openValue,
  sealJson,
  sealJsonRaw,
  sealValue,
  sha256Hex,
  sha256HexNow,
  utf8,
  type EncryptedRecord,
} from './records';

export { blockedMessage, migrationNeeded };

export const updateNeeded = 'Update Pindral to enable secure local storage.';
export const keyMismatch = 'Local encryption key does not match.';
export const keyCheckKey = 'pindral.local-encryption.key-check';
export const schemaKey = 'pindral.local-encryption.schema';
/** The fixed text that the key check must decrypt to. */
export const checkText = 'pindral local storage key check v1';

export const desktopLibrary = 'pindral-desktop-library';
export const backgroundSync = 'pindral-background-sync';
export const drawingDrafts = 'pindral-drawing-drafts';
const databases = [desktopLibrary, backgroundSync, drawingDrafts];
const batchRecords = 16;
const batchChars = 1_048_576;

/** Window events of this layer. */
export const storageErrorEvent = 'pindral-local-storage-error';
export const secureStorageEvent = 'pindral-secure-storage';

type Prefix = 'local:' | 'session:';

export interface KeySource {
  GetLocalEncryptionKey?: (mustExist: boolean) => Promise<string>;
}

export interface EncryptionEnvironment {
  /** The host's bindings, or null in a browser. */
  host: KeySource | null;
  local: Storage;
  session: Storage;
  indexedDB?: IDBFactory;
  crypto: Crypto;
  /** Where the window events go (the window). */
  events: Pick<EventTarget, 'dispatchEvent'>;
}

function parseStored(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Keys of local storage that other windows change and this one keeps in step with.
function isSharedKey(key: string): boolean {
  return key === 'pindral.pending-changes' || key.startsWith('pindral.cognito:') || key.startsWith('pindral.workspace-menu.v1:');
}

function safeInteger(value: unknown): number | undefined {
  return Number.isSafeInteger(value) ? (value as number) : undefined;
}

export class LocalEncryption {
  readonly local: Storage;
  readonly session: Storage;
  private key: CryptoKey | null = null;
  private initialising: Promise<void> | null = null;
  private readonly cache = new Map<string, string>();
  private readonly counters = new Map<string, number>();
  private queue: Promise<void> = Promise.resolve();

  constructor(private readonly env: EncryptionEnvironment) {
    this.local = this.wrap(env.local, 'local:');
    this.session = this.wrap(env.session, 'session:');
  }

  get enabled(): boolean {
    return this.env.host !== null;
  }

  /** Unlocks the storage once per page; later calls share the first. */
  initialise(): Promise<void> {
    if (!this.enabled) return Promise.resolve();
    this.initialising ??= this.unlock();
    return this.initialising;
  }

  async encrypt(value: unknown, context: string): Promise<EncryptedRecord | unknown> {
    if (!this.enabled) return value;
    await this.initialise();
    return sealValue(this.env.crypto, this.key!, value, context);
  }

  /** `encrypt` for a value given as its JSON text, which is sealed as it stands. */
  async encryptJson(json: string, context: string): Promise<EncryptedRecord | unknown> {
    if (!this.enabled) return JSON.parse(json);
    await this.initialise();
    return sealJson(this.env.crypto, this.key!, json, context);
  }

  /** `encryptJson` giving the IV and the ciphertext as bytes (only while encryption is on). */
  async encryptJsonRaw(json: string, context: string): Promise<{ iv: string; ciphertext: ArrayBuffer }> {
    if (!this.enabled) throw new Error('Local encryption is off.');
    await this.initialise();
    return sealJsonRaw(this.env.crypto, this.key!, json, context);
  }

  async decrypt(record: unknown, context: string): Promise<unknown> {
    if (!this.enabled) return record;
    await this.initialise();
    return openValue(this.env.crypto, this.key!, record, context);
  }

  /** `decrypt` giving the JSON text the record was sealed from (only while encryption is on). */
  async decryptJson(record: unknown, context: string): Promise<string> {
    if (!this.enabled) return JSON.stringify(record);
    await this.initialise();
    return openJson(this.env.crypto, this.key!, record, context);
  }

  /** The record key that stands for a key in the "models" stores. */
  async hashKey(key: string): Promise<string> {
    if (!this.enabled) return key;
    return sha256HexNow(key);
  }

  /** Settles once every write queued so far has been stored (or has failed). */
  pendingWrites(): Promise<void> {
    return this.queue;
  }

  /** Keeps this window in step with changes that another window made to local storage. */
  async handleStorageEvent(event: Pick<StorageEvent, 'key' | 'storageArea'>): Promise<void> {
    if (!this.enabled || this.key === null) return;
    if (event.storageArea !== null && event.storageArea !== this.env.local) return;
    if (event.key !== null && !isSharedKey(event.key)) return;
    await this.pendingWrites();
    const keys =
      event.key !== null
        ? [event.key]
        : [...this.cache.keys()].filter((c) => c.startsWith('local:')).map((c) => c.slice('local:'.length)).filter(isSharedKey);
    for (const key of keys) {
      const stored = this.env.local.getItem(key);
      let text: string | null = null;
      if (stored !== null) {
        try {
          const value = await this.decrypt(parseStored(stored), 'local:' + key);
          text = typeof value === 'string' ? value : JSON.stringify(value);
        } catch {
          text = null;
        }
      }
      // A write of this window may have landed while decrypting; then that one counts.
      if (this.env.local.getItem(key) !== stored) continue;
      if (text === null) this.cache.delete('local:' + key);
      else this.cache.set('local:' + key, text);
    }
    this.env.events.dispatchEvent(new CustomEvent(secureStorageEvent, { detail: { key: event.key } }));
  }

  // --- Wrappers --------------------------------------------------------------------------------

  private wrap(storage: Storage, prefix: Prefix): Storage {
    const layer = this;
    const operations = {
      getItem(key: string): string | null {
        if (!layer.enabled) return storage.getItem(key);
        return layer.cache.get(prefix + key) ?? null;
      },
      setItem(key: string, text: string): void {
        if (!layer.enabled) return storage.setItem(key, text);
        layer.write(storage, prefix, String(key), String(text));
      },
      removeItem(key: string): void {
        if (!layer.enabled) return storage.removeItem(key);
        const context = prefix + key;
        layer.bump(context);
        layer.cache.delete(context);
        storage.removeItem(key);
      },
      clear(): void {
        if (!layer.enabled) return storage.clear();
        for (let i = 0; i < storage.length; i += 1) {
          const key = storage.key(i);
          if (key !== null) layer.bump(prefix + key);
        }
        // Writes still queued have not reached storage yet; they must not land after the clear.
        for (const context of [...layer.cache.keys()]) {
          if (context.startsWith(prefix)) {
            layer.bump(context);
            layer.cache.delete(context);
          }
        }
        storage.clear();
      },
    };
    return new Proxy(storage, {
      get(target, property) {
        if (Object.hasOwn(operations, property)) return operations[property as keyof typeof operations];
        const value = Reflect.get(target, property, target);
        return typeof value === 'function' ? value.bind(target) : value;
      },
    });
  }

  private bump(context: string): number {
    const next = (this.counters.get(context) ?? 0) + 1;
    this.counters.set(context, next);
    return next;
  }

  private write(storage: Storage, prefix: Prefix, key: string, text: string): void {
    const context = prefix + key;
    const mine = this.bump(context);
    this.cache.set(context, text);
    this.enqueue(async () => {
      const record = await this.encrypt(text, context);
      if (this.counters.get(context) === mine) storage.setItem(key, JSON.stringify(record));
    });
  }

  private enqueue(step: () => Promise<void>): void {
    this.queue = this.queue.then(step).catch((error: unknown) => {
      this.env.events.dispatchEvent(new CustomEvent(storageErrorEvent, { detail: { error } }));
    });
  }

  // --- Initialise ------------------------------------------------------------------------------

  private async unlock(): Promise<void> {
    const binding = this.env.host?.GetLocalEncryptionKey;
    if (typeof binding !== 'function') throw new Error(updateNeeded);
    const { local, session } = this.env;
    const keyCheck = local.getItem(keyCheckKey);
    const mustExist = keyCheck !== null || local.getItem(schemaKey) === '1' || (await this.encryptedDataExists());
    const base64 = await binding.call(this.env.host, mustExist);
    const key = await importKey(this.env.crypto.subtle, base64);

    if (keyCheck !== null) {
      let checked: unknown;
      try {
        checked = await openValue(this.env.crypto, key, parseStored(keyCheck), 'key-check');
      } catch {
        throw new Error(keyMismatch);
      }
      if (checked !== checkText) throw new Error(keyMismatch);
    } else {
      const record = await sealValue(this.env.crypto, key, checkText, 'key-check');
      local.setItem(keyCheckKey, JSON.stringify(record));
    }
    this.key = key;

    const localKeys = keysOf(local);
    for (const k of localKeys) {
      if ((k.startsWith('pindral.cognito:') && !k.endsWith(':login-wait')) || k === 'pindral.pending-changes') {
        await this.migrateKey(local, 'local:', k);
      }
    }
    for (const k of localKeys) {
      if (k.startsWith('pindral.workspace-colors.v1:') || k.startsWith('pindral.workspace-menu.v1:')) {
        await this.migrateKey(local, 'local:', k).catch(() => {});
      }
    }
    for (const k of keysOf(session)) {
      if (k.startsWith('pindral.')) await this.migrateKey(session, 'session:', k);
    }
    if (local.getItem(schemaKey) !== '1') {
      for (const name of databases) await this.migrateDatabase(name);
      local.setItem(schemaKey, '1');
    }
  }

  private async migrateKey(storage: Storage, prefix: Prefix, key: string): Promise<void> {
    const stored = storage.getItem(key);
    if (stored === null) return;
    const parsed = parseStored(stored);
    const context = prefix + key;
    if (isEncryptedRecord(parsed)) {
      const value = await openValue(this.env.crypto, this.key!, parsed, context);
      this.cache.set(context, typeof value === 'string' ? value : JSON.stringify(value));
      return;
    }
    this.cache.set(context, stored);
    const record = await sealValue(this.env.crypto, this.key!, stored, context);
    storage.setItem(key, JSON.stringify(record));
  }

  private async encryptedDataExists(): Promise<boolean> {
    for (const storage of [this.env.local, this.env.session]) {
      for (const key of keysOf(storage)) {
        if (key.startsWith('pindral.') && isEncryptedRecord(parseStored(storage.getItem(key) ?? ''))) return true;
      }
    }
    const factory = this.env.indexedDB;
    if (!factory) return false;
    const holdsRecord = (value: unknown) =>
      isEncryptedRecord(value) ||
      (typeof value === 'object' &&
        value !== null &&
        (isEncryptedRecord((value as Record<string, unknown>).value) ||
          isEncryptedRecord((value as Record<string, unknown>).sealed)));
    for (const name of databases) {
      const db = await openExisting(factory, name);
      if (!db) continue;
      try {
        for (const store of Array.from(db.objectStoreNames)) {
          if (store !== 'usage' && (await someRecord(db, store, holdsRecord))) return true;
        }
      } finally {
        db.close();
      }
    }
    return false;
  }

  // --- Databases -------------------------------------------------------------------------------

  private async migrateDatabase(name: string): Promise<void> {
    const factory = this.env.indexedDB;
    if (!factory) return;
    const db = await openExisting(factory, name);
    if (!db) return;
    try {
      for (const store of Array.from(db.objectStoreNames)) {
        if (store === 'usage') continue;
        const keyPath = db.transaction(store, 'readonly').objectStore(store).keyPath;
        let after: IDBValidKey | undefined;
        for (;;) {
          const batch = await readBatch(db, store, after, batchRecords, batchChars);
          if (batch.length === 0) break;
          after = batch[batch.length - 1].key;
          const writes = [];
          for (const entry of batch) writes.push(await this.migrateRecord(name, store, entry.key, entry.value));
          const tx = db.transaction(store, 'readwrite');
          const target = tx.objectStore(store);
          for (const write of writes) {
            if (!write) continue;
            if (keyPath !== null) {
              target.put(write.value);
              if (write.newKey !== undefined && indexedDB_cmp(factory, write.newKey, write.oldKey) !== 0) {
                target.delete(write.oldKey);
              }
            } else {
              target.put(write.value, write.oldKey);
            }
          }
          await finished(tx);
        }
      }
      if (name === desktopLibrary && db.objectStoreNames.contains('usage') && db.objectStoreNames.contains('models')) {
        await rebuildUsage(db);
      }
    } finally {
      db.close();
    }
  }

  private async migrateRecord(
    database: string,
    store: string,
    key: IDBValidKey,
    value: unknown,
  ): Promise<{ value: unknown; oldKey: IDBValidKey; newKey?: IDBValidKey } | null> {
    const record = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
    if (database === backgroundSync && store === 'changes') {
      if (record.sealed !== undefined) return null;
      const sealed = await sealValue(this.env.crypto, this.key!, value, `${database}/changes/${String(key)}`);
      return { value: { key: record.key, actor: record.actor, sealed, stamp: this.env.crypto.randomUUID() }, oldKey: key };
    }
    if (database === drawingDrafts) {
      if (isEncryptedRecord(value)) return null;
      return { value: await sealValue(this.env.crypto, this.key!, value, `${database}/drafts/${String(key)}`), oldKey: key };
    }
    if (isEncryptedRecord(record.value)) return null;
    const hashed = await sha256Hex(this.env.crypto.subtle, String(key));
    const inner = record.value as Record<string, unknown> | undefined;
    const note = typeof inner === 'object' && inner !== null ? (inner.note as Record<string, unknown> | undefined) : undefined;
    const revision =
      safeInteger(typeof note === 'object' && note !== null ? note.revision : undefined) ??
      safeInteger(typeof inner === 'object' && inner !== null ? inner.revision : undefined);
    const sealed = await sealValue(
      this.env.crypto,
      this.key!,
      { path: record.path, value: record.value },
      `${database}/models/${String(record.actor)}\n${hashed}`,
    );
    const next: Record<string, unknown> = { ...record, key: hashed, path: '', value: sealed, bytes: utf8(JSON.stringify(sealed)).length };
    if (revision !== undefined) next.value_revision = revision;
    else delete next.value_revision;
    return { value: next, oldKey: key, newKey: hashed };
  }
}

function indexedDB_cmp(factory: IDBFactory, a: IDBValidKey, b: IDBValidKey): number {
  return factory.cmp(a, b);
}

function keysOf(storage: Storage): string[] {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i += 1) {
    const key = storage.key(i);
    if (key !== null) keys.push(key);
  }
  return keys;
}

// The desktop library's usage counts, rebuilt from its models: one entry per actor and a total
// under "*".
async function rebuildUsage(db: IDBDatabase): Promise<void> {
  const tx = db.transaction(['models', 'usage'], 'readwrite');
  const models = (await done(tx.objectStore('models').getAll())) as Record<string, unknown>[];
  const usage = tx.objectStore('usage');
  const totals = new Map<string, { bytes: number; count: number }>();
  const add = (actor: string, bytes: number) => {
    const entry = totals.get(actor) ?? { bytes: 0, count: 0 };
    entry.bytes += bytes;
    entry.count += 1;
    totals.set(actor, entry);
  };
  for (const model of models) {
    const bytes = typeof model.bytes === 'number' ? model.bytes : 0;
    add(String(model.actor), bytes);
    add('*', bytes);
  }
  await done(usage.clear());
  for (const [key, entry] of totals) {
    const value = { key, bytes: entry.bytes, count: entry.count };
    if (usage.keyPath !== null) usage.put(value);
    else usage.put(value, key);
  }
  await finished(tx);
}

let shared: LocalEncryption | null = null;

/** The page's one instance, over the window's own storage. */
export function pageEncryption(host: KeySource | null): LocalEncryption {
  shared ??= new LocalEncryption({
    host,
    local: window.localStorage,
    session: window.sessionStorage,
    indexedDB: window.indexedDB,
    crypto: window.crypto,
    events: window,
  });
  return shared;
}
