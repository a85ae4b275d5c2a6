// The change store's worker: makes the store's conditional record writes (record-writes.ts) over a
// connection of its own, so that turning a large sealed change into its record and handing it to
// the database happen away from the page's thread.
/// <reference lib="webworker" />
import { writeRecord, type RecordAnswer, type RecordRequest } from './record-writes';
import { openDatabase } from './store';

const scope = self as unknown as DedicatedWorkerGlobalScope;
let db: Promise<IDBDatabase> | null = null;

// A connection that failed to open is opened again for the next write.
function database(): Promise<IDBDatabase> {
  const opening = (db ??= openDatabase(scope.indexedDB));
  opening.catch(() => {
    if (db === opening) db = null;
  });
  return opening;
}

scope.onmessage = async (event: MessageEvent<RecordRequest>) => {
  const { id, write } = event.data;
  let answer: RecordAnswer;
  try {
    answer = { id, wrote: await writeRecord(await database(), write) };
  } catch (error) {
    answer = { id, failed: error instanceof Error ? error.message : String(error) };
  }
  scope.postMessage(answer);
};
