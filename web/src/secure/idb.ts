// Small promise helpers over IndexedDB for the storage migration: opening a database only when it
// already exists, reading a store in key-ordered batches and writing a batch in one transaction.

export const blockedMessage = 'Close other Pindral windows to encrypt local storage.';

export function done<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error('IndexedDB request failed'));
  });
}

export function finished(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error ?? new Error('IndexedDB transaction failed'));
    tx.onabort = () => reject(tx.error ?? new Error('IndexedDB transaction aborted'));
  });
}

/**
 * Opens a database at its current version, or gives null when it does not exist. Opening without
 * a version would create a missing database, so the creating upgrade is aborted, which leaves no
 * database behind.
 */
export function openExisting(factory: IDBFactory, name: string): Promise<IDBDatabase | null> {
  return new Promise((resolve, reject) => {
    let missing = false;
    let settled = false;
    const request = factory.open(name);
    request.onupgradeneeded = () => {
      missing = true;
      request.transaction?.abort();
    };
    request.onsuccess = () => {
      if (settled) {
        request.result.close();
        return;
      }
      settled = true;
      resolve(request.result);
    };
    request.onerror = (event) => {
      if (settled) return;
      settled = true;
      if (missing) {
        event.preventDefault();
        resolve(null);
      } else {
        reject(request.error ?? new Error(`${name} could not be opened`));
      }
    };
    request.onblocked = () => {
      if (settled) return;
      settled = true;
      reject(new Error(blockedMessage));
    };
  });
}

export interface StoredEntry {
  key: IDBValidKey;
  value: unknown;
}

/**
 * Reads the next batch of a store after the given key: at most `count` records, and no more once
 * the JSON texts of the values read have passed `chars` characters.
 */
export function readBatch(
  db: IDBDatabase,
  store: string,
  after: IDBValidKey | undefined,
  count: number,
  chars: number,
): Promise<StoredEntry[]> {
  return new Promise((resolve, reject) => {
    const tx = db.transaction(store, 'readonly');
    const range = after === undefined ? null : IDBKeyRange.lowerBound(after, true);
    const request = tx.objectStore(store).openCursor(range);
    const batch: StoredEntry[] = [];
    let size = 0;
    request.onsuccess = () => {
      const cursor = request.result;
      if (!cursor) return;
      batch.push({ key: cursor.primaryKey, value: cursor.value });
      size += (JSON.stringify(cursor.value) ?? '').length;
      if (batch.length < count && size <= chars) cursor.continue();
    };
    request.onerror = () => reject(request.error);
    tx.oncomplete = () => resolve(batch);
    tx.onabort = () => reject(tx.error ?? new Error('IndexedDB read aborted'));
  });
}

/** Visits every record of a store until the visitor returns true; reports whether it did. */
export function someRecord(db: IDBDatabase, store: string, test: (value: unknown) => boolean): Promise<boolean> {
  return new Promise((resolve, reject) => {
    const tx = db.transaction(store, 'readonly');
    const request = tx.objectStore(store).openCursor();
    let found = false;
    request.onsuccess = () => {
      const cursor = request.result;
      if (!cursor) return;
      if (test(cursor.value)) {
        found = true;
        return;
      }
      cursor.continue();
    };
    request.onerror = () => reject(request.error);
    tx.oncomplete = () => resolve(found);
    tx.onabort = () => reject(tx.error ?? new Error('IndexedDB read aborted'));
  });
}
