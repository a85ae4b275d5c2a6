// A repeated change request answers its first answer exactly, though the kept record leaves out
// the body the change itself carried.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startService, enc } from './helpers.js';

let t;
let u;
let base;
const send = (body) => t.call('POST', `${base}/mutations`, { token: u.access, body });
const kept = (requestId) => t.svc.db.prepare('SELECT answer FROM mutation_answers WHERE request_id = ?').get(requestId).answer;

before(async () => {
  t = await startService();
  u = await t.signUp();
  base = `/workspaces/${enc(u.workspace)}`;
});
after(() => t.stop());

test('replays rebuild the body from the change, or keep it when the change did not carry it', async () => {
  const id = crypto.randomUUID();
  const long = `First   version\n\n${'word '.repeat(400)}`;
  const create = { request_id: crypto.randomUUID(), kind: 'create-note', id, data: { title: 'T', body: long } };
  const update = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'Second version' }, revision: 1 };
  const rename = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { title: 'Renamed' }, revision: 2 };
  const drawingId = crypto.randomUUID();
  const scene = { elements: [{ type: 'text', text: 'Label' }, { type: 'text', text: 'gone', isDeleted: true }] };
  const drawing = { request_id: crypto.randomUUID(), kind: 'save-drawing', id: drawingId, data: { scene, title: 'D' } };
  const firsts = [];
  for (const command of [create, update, rename, drawing]) {
    const res = await send(command);
    assert.equal(res.status, 200, res.text);
    firsts.push(res.body);
  }
  // The note moves on, so a replay cannot borrow the current body.
  assert.equal((await send({ request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'Third' }, revision: 3 })).status, 200);

  for (const [i, command] of [create, update, rename, drawing].entries()) {
    const again = await send(command);
    assert.equal(again.headers.get('idempotent-replayed'), 'true');
    assert.deepEqual(again.body, firsts[i], command.kind);
    assert.equal(again.text, JSON.stringify(firsts[i]), `${command.kind}: the same text, keys in the same order`);
  }
  assert.equal(firsts[0].excerpt.startsWith('First version word'), true);
  // The bodies the changes carried are not kept twice; the rename's (not in its change) is.
  assert.doesNotMatch(kept(create.request_id), /word word/);
  assert.doesNotMatch(kept(update.request_id), /Second version/);
  assert.match(kept(rename.request_id), /Second version/);
  assert.doesNotMatch(kept(drawing.request_id), /Label/);
  // The same request id with another body is still refused.
  assert.equal((await send({ ...update, data: { body: 'Other' } })).status, 400);
});

test('records kept in the earlier form (the whole answer as an object) still replay', async () => {
  const id = crypto.randomUUID();
  const create = { request_id: crypto.randomUUID(), kind: 'create-note', id, data: { title: 'Old', body: 'Kept  before' } };
  const first = (await send(create)).body;
  const update = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { title: 'Older' }, revision: 1 };
  const second = (await send(update)).body;
  // Rewrite both records as the earlier version kept them: the body left out when the change
  // carried it, else the whole answer.
  const rewrite = t.svc.db.prepare('UPDATE mutation_answers SET answer = ? WHERE request_id = ?');
  rewrite.run(JSON.stringify({ ...first, body: null, excerpt: null, body_from_change: true }), create.request_id);
  rewrite.run(JSON.stringify(second), update.request_id);
  for (const [command, answer] of [[create, first], [update, second]]) {
    const again = await send(command);
    assert.equal(again.headers.get('idempotent-replayed'), 'true');
    assert.deepEqual(again.body, answer);
    assert.equal(again.text, JSON.stringify(answer), 'the same text, keys in the same order');
  }
});

test('two requests whose record keys are equal keep their own answers', async () => {
  const id = crypto.randomUUID();
  const create = { request_id: crypto.randomUUID(), kind: 'create-note', id, data: { title: 'Kept', body: 'One' } };
  const update = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'Two' }, revision: 1 };
  const first = (await send(create)).body;
  // The table as it would stand had the two request ids' keys come out equal: the create's
  // record also under the key the update looks for.
  t.svc.db.prepare(`INSERT INTO mutation_answers (request_key, workspace_id, request_id, user_id, command_hash, status, answer, created_at)
                    SELECT ?, workspace_id, request_id, user_id, command_hash, status, answer, created_at
                    FROM mutation_answers WHERE request_id = ?`).run(t.svc.requestKey(u.workspace, update.request_id), create.request_id);

  const applied = await send(update);
  assert.equal(applied.status, 200, applied.text);
  assert.equal(applied.headers.get('idempotent-replayed'), null, 'the other request\'s answer is not replayed');
  assert.equal(applied.body.body, 'Two');
  assert.equal(applied.body.revision, 2);
  for (const [command, answer] of [[create, first], [update, applied.body]]) {
    const again = await send(command);
    assert.equal(again.headers.get('idempotent-replayed'), 'true');
    assert.deepEqual(again.body, answer);
  }

  // Another account's workspace with the same request id is another request altogether.
  const other = await t.signUp();
  const theirs = await t.call('POST', `/workspaces/${enc(other.workspace)}/mutations`, {
    token: other.access, body: { ...create, id: crypto.randomUUID(), data: { title: 'Theirs' } },
  });
  assert.equal(theirs.status, 200, theirs.text);
  assert.equal(theirs.headers.get('idempotent-replayed'), null);
  assert.equal(theirs.body.title, 'Theirs');
  // And it cannot replay (or reach) this workspace's records.
  const intruder = await t.call('POST', `${base}/mutations`, { token: other.access, body: create });
  assert.equal(intruder.status, 404);
});

test('changes started in the same turn share a transaction, and one that fails leaves the others applied', async () => {
  // Handler calls made in one synchronous turn reach the store together, as bodies that arrive
  // together do under load.
  const { route, params } = t.svc.router.match('POST', `${base}/mutations`);
  const user = t.svc.accounts.userById(u.userId);
  const handle = (command) => {
    const ctx = {
      params, region: null, status: 200, headers: {}, principal: { kind: 'user', userId: u.userId, user }, body: async () => command,
    };
    return Promise.resolve(route.handler(ctx)).then((answer) => ({ status: ctx.status, headers: ctx.headers, answer }),
      (err) => ({ status: err.status, code: err.code }));
  };
  const id = crypto.randomUUID();
  assert.equal((await send({ request_id: crypto.randomUUID(), kind: 'create-note', id, data: { title: 'B', body: 'zero' } })).status, 200);
  const good = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'one' }, revision: 1 };
  const malformed = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { bogus: true }, revision: 2 };
  const stale = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'stale' }, revision: 1 };
  const next = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'two' }, revision: 2 };
  const [first, bad, conflict, second, again] = await Promise.all([good, malformed, stale, next, good].map(handle));

  assert.equal(first.status, 200);
  assert.equal(first.answer.revision, 2);
  assert.deepEqual([bad.status, bad.code], [400, 'bad_request']);
  assert.deepEqual([conflict.status, conflict.answer.code, conflict.answer.revision], [409, 'revision_conflict', 2]);
  assert.deepEqual([second.status, second.answer.revision, second.answer.body], [200, 3, 'two']);
  // The repeated request id in the same batch replays the first answer.
  assert.equal(again.headers['Idempotent-Replayed'], 'true');
  assert.deepEqual(again.answer, first.answer);
  // Every change but the malformed one is recorded and stays applied after the commit.
  const recorded = (command) => t.svc.db.prepare('SELECT status FROM mutation_answers WHERE request_id = ?').get(command.request_id)?.status;
  assert.deepEqual([good, malformed, stale, next].map(recorded), [200, undefined, 409, 200]);
  const stored = await t.call('GET', `${base}/notes/${id}`, { token: u.access });
  assert.deepEqual([stored.body.body, stored.body.revision], ['two', 3]);
});

test('records replay while they wait for the key index, once settled, and after the service starts again', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-replay-test-'));
  const file = path.join(dir, 'service.db');
  let s = await startService({ env: { PINDRAL_SERVICE_DB: file } });
  try {
    const me = await s.signUp();
    const url = `/workspaces/${enc(me.workspace)}/mutations`;
    const post = (command) => s.call('POST', url, { token: me.access, body: command });
    const settled = (command) => s.svc.db.prepare('SELECT settled FROM mutation_answers WHERE request_id = ?').get(command.request_id)?.settled;
    const id = crypto.randomUUID();
    const create = { request_id: crypto.randomUUID(), kind: 'create-note', id, data: { title: 'Kept', body: 'one' } };
    const update = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { title: 'Renamed' }, revision: 1 };
    const late = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'three' }, revision: 2 };
    const firsts = [];
    for (const command of [create, update]) firsts.push((await post(command)).text);
    s.svc.settleRecords();
    firsts.push((await post(late)).text);
    assert.deepEqual([create, update, late].map(settled), [1, 1, 0]);
    // The note moves on after every recorded change.
    assert.equal((await post({ request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'four' }, revision: 3 })).status, 200);

    const replayAll = async () => {
      for (const [i, command] of [create, update, late].entries()) {
        const again = await post(command);
        assert.equal(again.headers.get('idempotent-replayed'), 'true', command.kind);
        assert.equal(again.text, firsts[i], command.kind);
      }
    };
    await replayAll();

    // A record that a failed commit took back leaves its row to the next record; a resend of the
    // taken-back request must not get that other request's answer.
    const lost = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'five' }, revision: 4 };
    assert.equal((await post(lost)).status, 200);
    const row = s.svc.db.prepare('SELECT id FROM mutation_answers WHERE request_id = ?').get(lost.request_id).id;
    s.svc.db.prepare('DELETE FROM mutation_answers WHERE id = ?').run(row);
    const next = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'six' }, revision: 5 };
    assert.equal((await post(next)).status, 200);
    assert.equal(s.svc.db.prepare('SELECT id FROM mutation_answers WHERE request_id = ?').get(next.request_id).id, row);
    const resent = await post(lost);
    assert.equal(resent.headers.get('idempotent-replayed'), null);
    assert.deepEqual([resent.status, resent.body.code], [409, 'revision_conflict']);

    // Records left waiting when the service stopped are settled when it starts, and still replay.
    await s.service.close();
    s = await startService({ env: { PINDRAL_SERVICE_DB: file } });
    assert.equal(settled(late), 1);
    await replayAll();
    const fresh = await post({ ...late, request_id: crypto.randomUUID(), revision: 6 });
    assert.equal(fresh.status, 200, fresh.text);
    assert.equal(fresh.headers.get('idempotent-replayed'), null);
  } finally {
    await s.service.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
