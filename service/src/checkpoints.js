// Copies the write-ahead log back into the database file from a thread of its own. A checkpoint
// syncs the log and the database file to disk; made by the connection that commits, as SQLite
// does by default, it held up every request for as long as the disk took (a change took about
// twice as long as without). Here a worker thread with its own connection makes a passive
// checkpoint (one that never waits for, or blocks, the service's writes) every quarter second.
// Commits are as durable as before: each is in the log when it returns, and the log is synced
// before any checkpoint copies it.
import { Worker } from 'node:worker_threads';

const EVERY_MS = 250;

const WORKER = `
const { parentPort, workerData } = require('node:worker_threads');
const Database = require(workerData.driver);
const db = new Database(workerData.file);
db.pragma('busy_timeout = 5000');
db.pragma('wal_autocheckpoint = 0');
const checkpoint = () => {
  try { db.pragma('wal_checkpoint(PASSIVE)'); } catch { /* the next turn tries again */ }
};
const timer = setInterval(checkpoint, workerData.every);
parentPort.on('message', (message) => {
  if (message === 'now') {
    checkpoint();
    parentPort.postMessage('done');
    return;
  }
  clearInterval(timer);
  db.close();
  parentPort.close();
});
`;

// Starts the checkpoint thread for a database file (driver: the path of better-sqlite3). A thread
// that fails is reported through print; the service's own connection then checkpoints as SQLite
// does by default, past the limit the caller set. Returns now(), which resolves after a
// checkpoint, and stop(), which resolves once the thread has closed its connection.
export function startCheckpoints(file, driver, print) {
  const worker = new Worker(WORKER, { eval: true, workerData: { file, driver, every: EVERY_MS } });
  worker.unref();
  let failed = false;
  worker.on('error', (err) => {
    failed = true;
    print(`the checkpoint thread stopped: ${err.message}`);
  });
  let stopped;
  return {
    now() {
      if (failed) return Promise.reject(new Error('the checkpoint thread stopped'));
      return new Promise((resolve) => {
        worker.once('message', () => resolve());
        worker.postMessage('now');
      });
    },
    stop() {
      stopped ||= failed ? Promise.resolve() : new Promise((resolve) => {
        // Waiting for the thread keeps the process alive until it has closed its connection.
        worker.ref();
        worker.once('exit', () => resolve());
        worker.postMessage('stop');
      });
      return stopped;
    },
  };
}
