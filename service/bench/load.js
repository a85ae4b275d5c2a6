// Load benchmark on loopback: a note read, a list of 1,000 notes and a mutation, each run for a
// bounded number of requests and time with a fixed number of concurrent clients. Prints figures.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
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
const agent = new http.Agent({ keepAlive: true, maxSockets: CONCURRENCY });

function request(method, url, body, token) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port, method, path: url, agent,
      headers: { ...(data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {}), ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// A user with 1,000 notes, made through the service's own store to keep set-up short.
const email = 'bench@example.com';
const user = service.svc.accounts.createUser({ email, name: 'Bench', passwordHash: null, confirmed: true });
const session = service.svc.accounts.startSession(user, 'password');
const token = session.access_token;
const workspace = `${config.identityRegion}:${user.id}`;
const base = `/workspaces/${encodeURIComponent(workspace)}`;
const body = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(20);
service.db.transaction(() => {
  for (let i = 0; i < 999; i += 1) service.svc.notes.createNote(workspace, user.id, crypto.randomUUID(), { title: `Note ${i}`, body });
})();
const noteId = JSON.parse((await request('GET', `${base}/notes?limit=1`, undefined, token)).body).items[0].id;

async function run(name, makeRequest) {
  const latencies = [];
  let issued = 0;
  let failures = 0;
  const deadline = performance.now() + SECONDS * 1000;
  const started = performance.now();
  async function client() {
    while (issued < REQUESTS && performance.now() < deadline) {
      issued += 1;
      const t0 = performance.now();
      const res = await makeRequest(issued);
      latencies.push(performance.now() - t0);
      if (res.status !== 200) failures += 1;
    }
  }
  await Promise.all(Array.from({ length: CONCURRENCY }, client));
  const elapsed = (performance.now() - started) / 1000;
  latencies.sort((a, b) => a - b);
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
  console.log(`${name.padEnd(28)} ${String(latencies.length).padStart(6)} req  ${(latencies.length / elapsed).toFixed(0).padStart(7)} req/s  `
    + `p50 ${pct(0.5).toFixed(2).padStart(7)} ms  p99 ${pct(0.99).toFixed(2).padStart(7)} ms  failures ${failures}`);
}

console.log(`loopback, ${CONCURRENCY} concurrent clients, at most ${REQUESTS} requests or ${SECONDS} s per case`);
// Warm up the connections and statement caches.
for (let i = 0; i < 50; i += 1) await request('GET', `${base}/notes/${noteId}`, undefined, token);
await run('note read', () => request('GET', `${base}/notes/${noteId}`, undefined, token));
await run('list of 1,000 notes', () => request('GET', `${base}/notes?limit=1000`, undefined, token));
// Mutations: creates of new notes, then updates where each client edits a note of its own, so
// every update carries the current revision and none meets a conflict.
await run('mutation (create-note)', () => request('POST', `${base}/mutations`, {
  request_id: crypto.randomUUID(), kind: 'create-note', id: crypto.randomUUID(), data: { title: 'Bench', body },
}, token));
const own = [];
for (let i = 0; i < CONCURRENCY; i += 1) {
  const id = crypto.randomUUID();
  await request('POST', `${base}/mutations`, { request_id: crypto.randomUUID(), kind: 'create-note', id, data: { title: `Own ${i}` } }, token);
  own.push({ id, revision: 1, busy: false });
}
await run('mutation (update-note)', async () => {
  const note = own.find((n) => !n.busy);
  note.busy = true;
  const res = await request('POST', `${base}/mutations`, {
    request_id: crypto.randomUUID(), kind: 'update-note', id: note.id, data: { body: `${body}${note.revision}` }, revision: note.revision,
  }, token);
  if (res.status === 200) note.revision = JSON.parse(res.body).revision;
  note.busy = false;
  return res;
});

agent.destroy();
await service.close();
fs.rmSync(dir, { recursive: true, force: true });
