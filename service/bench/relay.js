// Relay benchmark on loopback: ROOMS notes with PEERS connections each; in every round one member
// of each room sends a message at once and the time until each of the room's others has it is
// recorded. The connections live in a child process (bench/relay-client.js), so the memory figure
// is the service's own. Prints figures.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { fork } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { loadConfig } from '../src/config.js';
import { createService } from '../src/app.js';

const ROOMS = Number(process.env.BENCH_ROOMS || 100);
const PEERS = Number(process.env.BENCH_PEERS || 20);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 50);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-relay-bench-'));
const config = loadConfig({ PINDRAL_SERVICE_DB: path.join(dir, 'bench.db'), PINDRAL_RATE_LIMIT: '0' });
const service = createService({ config, print: () => {} });
const port = await service.listen(0);
const { svc } = service;

const user = svc.accounts.createUser({ email: 'relay-bench@example.com', name: 'Bench', passwordHash: null, confirmed: true });
const workspace = `${config.identityRegion}:${user.id}`;
const rooms = [];
svc.db.transaction(() => {
  for (let i = 0; i < ROOMS; i += 1) {
    const id = crypto.randomUUID();
    svc.notes.createNote(workspace, user.id, id, { title: `Room ${i}` });
    rooms.push({ note: id, presences: [] });
  }
})();
for (const room of rooms) {
  for (let i = 0; i < PEERS; i += 1) {
    const { presence, secret } = svc.collab.memberPresence(room.note, user.id, null, null);
    room.presences.push({ session: presence.id, secret });
  }
}

const usage = () => { const m = process.memoryUsage(); return m.heapUsed + m.external + m.arrayBuffers; };
global.gc?.();
const before = usage();
const client = fork(path.join(path.dirname(fileURLToPath(import.meta.url)), 'relay-client.js'));
const ask = (message) => new Promise((resolve) => {
  client.once('message', resolve);
  client.send(message);
});
await ask({ connect: { url: svc.socketUrl(), rooms } });
global.gc?.();
const connections = ROOMS * PEERS;
const perConnection = (usage() - before) / connections;
console.log(`relay fan-out  ${ROOMS} rooms x ${PEERS} connections, ${ROUNDS} rounds`);
for (const together of [false, true]) {
  const { latencies } = await ask({ rounds: ROUNDS, together });
  latencies.sort((x, y) => x - y);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  console.log(`  ${together ? 'every room at once ' : 'one room at a time '} p50 ${at(0.5).toFixed(2)} ms  p99 ${at(0.99).toFixed(2)} ms  max ${latencies[latencies.length - 1].toFixed(2)} ms  (${latencies.length} deliveries)`);
}
console.log(`  service memory per connection about ${(perConnection / 1024).toFixed(1)} KiB${global.gc ? '' : ' (run with --expose-gc for a steadier figure)'}`);
client.kill();
await service.close();
fs.rmSync(dir, { recursive: true, force: true });
