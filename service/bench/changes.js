// The change path without HTTP: update-note changes handed to the mutations handler nine at a time
// in one turn of the event loop (as the load benchmark's clients' bodies arrive under load), each
// batch awaited before the next. Prints the service's CPU time per change, user and system, for
// rounds after a warm-up. The change records pile up as they would on a long-used service
// (BENCH_CHANGES per round, default 30,000, after BENCH_WARMUP_CHANGES, default 20,000).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { loadConfig } from '../src/config.js';
import { createService } from '../src/app.js';

const CHANGES = Number(process.env.BENCH_CHANGES || 30000);
const WARMUP = Number(process.env.BENCH_WARMUP_CHANGES ?? 20000);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const BATCH = 9;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-bench-changes-'));
const config = loadConfig({ PINDRAL_SERVICE_DB: path.join(dir, 'bench.db'), PINDRAL_RATE_LIMIT: '0' });
const service = createService({ config, print: () => {} });
const user = service.svc.accounts.createUser({ email: 'bench@example.com', name: 'Bench', passwordHash: null, confirmed: true });
const token = service.svc.accounts.startSession(user, 'password').access_token;
const workspace = `${config.identityRegion}:${user.id}`;
const body = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(20);
const notes = [];
service.db.transaction(() => {
  for (let i = 0; i < BATCH; i += 1) {
    const id = crypto.randomUUID();
    service.svc.notes.createNote(workspace, user.id, id, { title: `Own ${i}` });
    notes.push({ id, revision: 1 });
  }
})();

// The handler as the router calls it for a signed-in session whose checks wait for the body.
const { route, params } = service.svc.router.match('POST', `/workspaces/${encodeURIComponent(workspace)}/mutations`);
const claims = service.svc.accounts.accessClaims(token);
const principal = { kind: 'user', userId: claims.sub, sessionId: claims.sid };
function change(note) {
  const command = { request_id: crypto.randomUUID(), kind: 'update-note', id: note.id, data: { body: `${body}${note.revision}` }, revision: note.revision };
  const ctx = {
    params, region: null, status: 200, headers: {}, principal,
    checked: { id: workspace, later: true, token },
    body: async () => command,
  };
  return Promise.resolve(route.handler(ctx)).then((answer) => {
    if (ctx.status !== 200) throw new Error(`change answered ${ctx.status}`);
    note.revision = answer.revision;
  });
}

async function run(count) {
  for (let done = 0; done < count; done += BATCH) await Promise.all(notes.map(change));
}

await run(WARMUP);
for (let round = 0; round < ROUNDS; round += 1) {
  const before = process.cpuUsage();
  await run(CHANGES);
  const { user: u, system } = process.cpuUsage(before);
  console.log(`update-note without HTTP: ${((u + system) / CHANGES).toFixed(1)} us of CPU a change (user ${(u / CHANGES).toFixed(1)}, system ${(system / CHANGES).toFixed(1)})`);
}
await service.close();
fs.rmSync(dir, { recursive: true, force: true });
