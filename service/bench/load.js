// Load benchmark on loopback: a note read, a list of 1,000 notes and a mutation, each run for a
// bounded number of requests and time with a fixed number of concurrent clients, sent by a load
// client in a child process (bench/client.js). Each case runs in turn against the service and
// against a bare node:http + better-sqlite3 server on the same database file (bench/bare.js), in
// alternating rounds, and prints both figures and the service's share of the bare server's rate.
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
const ROUNDS = Number(process.env.BENCH_ROUNDS || 2);
// Rounds run against each server before the counted ones and left out of the figures.
const WARMUP_ROUNDS = Number(process.env.BENCH_WARMUP_ROUNDS ?? 1);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-bench-'));
const dbFile = path.join(dir, 'bench.db');
const config = loadConfig({ PINDRAL_SERVICE_DB: dbFile, PINDRAL_RATE_LIMIT: '0' });
const service = createService({ config, print: () => {} });
const port = await service.listen(0);

// The load comes from a separate process (bench/client.js), so the figures are the service's own.
const here = path.dirname(fileURLToPath(import.meta.url));
const client = fork(path.join(here, 'client.js'));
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

// The reference server, in its own process, on the same database file.
const bare = fork(path.join(here, 'bare.js'), [dbFile]);
const barePort = await new Promise((resolve) => bare.once('message', (m) => resolve(m.port)));

await ask({ setup: { token, base, body, noteId: ids[0], concurrency: CONCURRENCY } });

// The CPU time a server has used so far, in microseconds of user and system time: the service's
// own process, or the bare server's, asked over IPC. CPU time per request holds steadier than
// requests per second on a machine that other work keeps busy.
async function cpuOf(who) {
  if (who === 'service') return process.cpuUsage();
  const { cpu } = await new Promise((resolve) => {
    bare.once('message', resolve);
    bare.send({ cpu: true });
  });
  return cpu;
}

async function run(label, name, who, target, extra = {}) {
  const cpuBefore = await cpuOf(who);
  const { result } = await ask({ run: { name, port: target, requests: REQUESTS, seconds: SECONDS, concurrency: CONCURRENCY, ...extra } });
  const cpuAfter = await cpuOf(who);
  const system = cpuAfter.system - cpuBefore.system;
  const cpu = cpuAfter.user - cpuBefore.user + system;
  const { latencies, failures, elapsed } = result;
  latencies.sort((a, b) => a - b);
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
  const rate = latencies.length / elapsed;
  console.log(`${label.padEnd(42)} ${String(latencies.length).padStart(6)} req  ${rate.toFixed(0).padStart(7)} req/s  `
    + `p50 ${pct(0.5).toFixed(2).padStart(7)} ms  p99 ${pct(0.99).toFixed(2).padStart(7)} ms  `
    + `cpu ${(cpu / Math.max(1, latencies.length)).toFixed(0).padStart(6)} us/req (system ${(system / Math.max(1, latencies.length)).toFixed(0).padStart(4)})  failures ${failures}`);
  return { requests: latencies.length, elapsed, cpu };
}

console.log(`loopback, load from a separate process, ${CONCURRENCY} concurrent clients, at most ${REQUESTS} requests or ${SECONDS} s per case, ${ROUNDS} alternating rounds after ${WARMUP_ROUNDS} left out`);
const cases = [
  ['note read', 'read', { warmup: 50 }],
  ['list of 1,000 notes', 'list', { warmup: 5 }],
  ['mutation (create-note)', 'create', { warmup: 20 }],
  ['mutation (update-note)', 'update', { own, warmup: 500 }],
];
const ratios = [];
// BENCH_CASES (say "read,update") runs only those cases.
const only = process.env.BENCH_CASES ? process.env.BENCH_CASES.split(',') : null;
for (const [label, name, extra] of cases.filter(([, name]) => !only || only.includes(name))) {
  const totals = { service: { requests: 0, elapsed: 0, cpu: 0 }, bare: { requests: 0, elapsed: 0, cpu: 0 } };
  // A server's first round ran at up to twice its later rounds' CPU per request (the JIT still
  // compiling, the log file and the tables growing for the first time), and the same server went
  // first every time; warm-up rounds take that out of the figures.
  for (let round = -WARMUP_ROUNDS; round < ROUNDS; round += 1) {
    // Alternate which server goes first, so neither always meets the warmer cache.
    const order = (round + WARMUP_ROUNDS) % 2 === 0 ? [['service', port], ['bare', barePort]] : [['bare', barePort], ['service', port]];
    for (const [who, target] of order) {
      const first = round === -WARMUP_ROUNDS;
      const figures = await run(`${label} (${who}${round < 0 ? ', warm-up' : ''})`, name, who, target, first ? extra : { own: extra.own });
      if (round < 0) continue;
      totals[who].requests += figures.requests;
      totals[who].elapsed += figures.elapsed;
      totals[who].cpu += figures.cpu;
    }
  }
  const ratio = (totals.service.requests / totals.service.elapsed) / (totals.bare.requests / totals.bare.elapsed);
  const cpuRatio = (totals.bare.cpu / totals.bare.requests) / (totals.service.cpu / totals.service.requests);
  ratios.push([label, ratio, cpuRatio]);
}
console.log('service / bare server: requests per second, and requests per CPU second:');
for (const [label, ratio, cpuRatio] of ratios) console.log(`  ${label.padEnd(26)} ${ratio.toFixed(2)}x   ${cpuRatio.toFixed(2)}x per CPU second`);

client.send({ done: true });
bare.send({ done: true });
await service.close();
fs.rmSync(dir, { recursive: true, force: true });
