// The last step of writing a sealed change record: one read-write transaction that writes (or
// deletes) the record only while it still carries the stamp the caller saw. It runs on the page,
// or in the change store's worker (record-worker.ts), which takes the sealed change as the bytes
// the encryption gave and turns them into the record's Base64 text there: a drawing's record is
// over a megabyte of text, and building it and handing it to the database held the page's thread
// for tens to hundreds of milliseconds once a large drawing was open.
import { recordFormat, toBase64 } from '../secure/records';

/** A record's sealed change as the encryption gave it: the IV's Base64 and the ciphertext. */
export interface RawSealed {
  iv: string;
  ciphertext: ArrayBuffer;
}

export type RecordWrite =
  /** The whole record: its sealed change (as text already, or raw) and its sealed state. */
  | { kind: 'whole'; key: string; expected: string | undefined; actor: string; stamp: string; sealed: unknown; raw?: RawSealed; state: unknown }
  /** The state alone, beside the sealed change the record holds. */
  | { kind: 'state'; key: string; expected: string | undefined; stamp: string; state: unknown }
  | { kind: 'delete'; key: string; expected: string | undefined };

/** Whether the write landed (false: the record's stamp had moved on). */
export function writeRecord(db: IDBDatabase, write: RecordWrite): Promise<boolean> {
  // The record is built before the transaction starts, so it does not wait on the Base64 step.
  const whole =
    write.kind === 'whole'
      ? {
          key: write.key,
          actor: write.actor,
          stamp: write.stamp,
          sealed: write.raw ? { format: recordFormat, iv: write.raw.iv, ciphertext: toBase64(new Uint8Array(write.raw.ciphertext)) } : write.sealed,
          state: write.state,
        }
      : null;
  return new Promise<boolean>((resolve, reject) => {
    const tx = db.transaction('changes', 'readwrite');
    const store = tx.objectStore('changes');
    let wrote = false;
    const again = store.get(write.key);
    again.onsuccess = () => {
      const now = again.result as { stamp?: string } | undefined;
      if (now?.stamp !== write.expected) return;
      wrote = true;
      if (write.kind === 'delete') store.delete(write.key);
      else if (whole) store.put(whole);
      else if (write.kind === 'state') store.put({ ...now, stamp: write.stamp, state: write.state });
    };
    tx.oncomplete = () => resolve(wrote);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('write aborted'));
  });
}

/** Where the store's conditional writes run. */
export interface RecordWriter {
  write(write: RecordWrite): Promise<boolean>;
}

/** Writes on the page, through the store's own connection. */
export function pageWriter(db: IDBDatabase): RecordWriter {
  return { write: (write) => writeRecord(db, write) };
}

export interface RecordRequest {
  id: number;
  write: RecordWrite;
}

export type RecordAnswer = { id: number; wrote: boolean } | { id: number; failed: string };

/** The part of a Worker the writer uses. */
export type RecordWorker = Pick<Worker, 'onmessage' | 'onerror' | 'postMessage'>;

/**
 * A write handed to a worker that died before answering: it may or may not have landed, and its
 * ciphertext went with it. The store reads the record again and makes the write anew (it lands
 * only while the stamp it expects is still in place).
 */
export class LostWrite extends Error {
  constructor() {
    super('The write was lost with its worker.');
    this.name = 'LostWrite';
  }
}

/**
 * Sends the writes to a worker with a connection of its own, the raw ciphertext handed over
 * (transferred, not copied). A worker that cannot start or dies is not tried again: every later
 * write runs on the page, and the writes that were waiting for it fail with LostWrite.
 */
export class WorkerWriter implements RecordWriter {
  private worker: RecordWorker | null = null;
  private broken = false;
  private next = 1;
  private readonly waiting = new Map<number, { resolve: (wrote: boolean) => void; reject: (error: unknown) => void }>();

  constructor(
    private readonly fallback: RecordWriter,
    private readonly startWorker: () => RecordWorker,
  ) {}

  private start(): RecordWorker | null {
    if (this.worker || this.broken) return this.worker;
    try {
      const worker = this.startWorker();
      worker.onmessage = (event: MessageEvent<RecordAnswer>) => {
        const answer = event.data;
        const waiting = this.waiting.get(answer?.id);
        if (!waiting) return;
        this.waiting.delete(answer.id);
        if ('wrote' in answer) waiting.resolve(answer.wrote === true);
        else waiting.reject(new Error(answer.failed));
      };
      worker.onerror = () => {
        this.broken = true;
        this.worker = null;
        const left = [...this.waiting.values()];
        this.waiting.clear();
        for (const { reject } of left) reject(new LostWrite());
      };
      this.worker = worker;
    } catch {
      this.broken = true;
    }
    return this.worker;
  }

  write(write: RecordWrite): Promise<boolean> {
    const worker = this.start();
    if (!worker) return this.fallback.write(write);
    const id = this.next++;
    return new Promise<boolean>((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      try {
        const transfer = write.kind === 'whole' && write.raw ? [write.raw.ciphertext] : [];
        worker.postMessage({ id, write } satisfies RecordRequest, transfer);
      } catch {
        this.waiting.delete(id);
        this.fallback.write(write).then(resolve, reject);
      }
    });
  }
}
