// Load benchmark on loopback: a note read, a list of 1,000 notes and a mutation, each run for a
// bounded number of requests and time with a fixed number of concurrent clients, sent by a load
// client in a child process (bench/client.js). Prints figures.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fork } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import crypto from 'node:crypto';
import { loadConfig } from '../src/config.js';
import { createService } from '../src/app.js';

const REQUESTS = Number(process.env.BENCH_REQUESTS || 4000);
const SECONDS = Number(process.env.BENCH_SECONDS || 10);
const CONCURRENCY = Number(process.env.BENCH_CONCURRENCY || 16);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-bench-'));
const config = loadConfig({ PINDRAL_SERVICE_DB: path.join(dir, 'bench.db'), PINDRAL_RATE_LIMIT: '0' });
const service = createService({ config, print: () => {} });
const port = await service.listen(0);

// The load comes from a separate process (bench/client.js), so the figures are the service's own.
const client = fork(path.join(path.dirname(fileURLToPath(import.meta.url)), 'client.js'));
// One question at a time: each message gets exactly one answer.
const ask = (message) => new Promise((resolve) => {
  client.once('message', resolve);
  client.send(message);
});

// A user with 1,000 notes, made through the service's own store to keep set-up short.
const email = 'bench@example.com';
const user = service.svc.accounts.createUser({ email, name: 'Bench', passwordHash: null, confirmed: true });
const session = service.svc.accounts.startSession(user, 'password');
const token = session.access_token;
const workspace = `${config.identityRegion}:${user.id}`;
const base = `/workspaces/${encodeURIComponent(workspace)}`;
const body = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(20);
const ids = [];
service.db.transaction(() => {
  for (let i = 0; i < 999; i += 1) {
    const id = crypto.randomUUID();
    ids.push(id);
    service.svc.notes.createNote(workspace, user.id, id, { title: `Note ${i}`, body });
  }
})();
// Notes the update case edits, one per concurrent client, so every update carries the current
// revision and none meets a conflict.
const own = [];
service.db.transaction(() => {
  for (let i = 0; i < CONCURRENCY; i += 1) {
    const id = crypto.randomUUID();
    service.svc.notes.createNote(workspace, user.id, id, { title: `Own ${i}` });
    own.push({ id, revision: 1 });
  }
})();

await ask({ setup: { port, token, base, body, noteId: ids[0], concurrency: CONCURRENCY } });

async function run(label, name, extra = {}) {
  const { result } = await ask({ run: { name, requests: REQUESTS, seconds: SECONDS, concurrency: CONCURRENCY, ...extra } });
  const { latencies, failures, elapsed } = result;
  latencies.sort((a, b) => a - b);
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
  console.log(`${label.padEnd(28)} ${String(latencies.length).padStart(6)} req  ${(latencies.length / elapsed).toFixed(0).padStart(7)} req/s  `
    + `p50 ${pct(0.5).toFixed(2).padStart(7)} ms  p99 ${pct(0.99).toFixed(2).padStart(7)} ms  failures ${failures}`);
}

console.log(`loopback, load from a separate process, ${CONCURRENCY} concurrent clients, at most ${REQUESTS} requests or ${SECONDS} s per case`);
// The first case warms up the connections and statement caches.
await run('note read', 'read', { warmup: 50 });
await run('list of 1,000 notes', 'list');
await run('mutation (create-note)', 'create');
await run('mutation (update-note)', 'update', { own });

client.send({ done: true });
await service.close();
fs.rmSync(dir, { recursive: true, force: true });
