// A database written by an earlier version of the service opens in this one and keeps working.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import Database from 'better-sqlite3';
import { startService, enc } from './helpers.js';
import { SCHEMA_VERSION } from '../src/db.js';

// The file as schema version 5 left it: change records kept one row per request under their text
// key, and no stored count of a page's children.
function toVersion5(file) {
  const db = new Database(file);
  db.exec(`
    CREATE TABLE mutations (
      workspace_id TEXT NOT NULL,
      request_id TEXT NOT NULL,
      user_id TEXT NOT NULL,
      command_hash TEXT NOT NULL,
      status INTEGER NOT NULL,
      answer TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      PRIMARY KEY (workspace_id, request_id)
    );
    INSERT INTO mutations SELECT workspace_id, request_id, user_id, command_hash, status, answer, created_at FROM mutation_answers;
    DROP TABLE mutation_answers;
    DELETE FROM settings WHERE key = 'request_key_secret';
    DROP TRIGGER notes_child_added;
    DROP TRIGGER notes_child_removed;
    DROP TRIGGER notes_child_changed;
    ALTER TABLE notes DROP COLUMN child_count;
  `);
  db.pragma('user_version = 5');
  db.close();
}

// The file as schema version 7 left it: change records keyed by an HMAC of the workspace and
// request id, each entering the key index as it was added.
function toVersion7(file) {
  const db = new Database(file);
  const secret = crypto.createSecretKey(Buffer.from(db.prepare("SELECT value FROM settings WHERE key = 'request_key_secret'").pluck().get(), 'base64url'));
  db.function('hmac_key', { safeIntegers: true }, (ws, id) => crypto.createHmac('sha256', secret).update(`${ws}\n${id}`).digest().readBigInt64BE(0));
  db.exec(`
    DROP INDEX mutation_answers_key;
    ALTER TABLE mutation_answers DROP COLUMN settled;
    UPDATE mutation_answers SET request_key = hmac_key(workspace_id, request_id);
    CREATE INDEX mutation_answers_key ON mutation_answers(request_key);
    DELETE FROM settings WHERE key = 'mutation_answers_settled_through';
  `);
  db.pragma('user_version = 7');
  db.close();
}

for (const [version, downgrade] of [[5, toVersion5], [7, toVersion7]]) test(`change records kept by schema version ${version} still replay after the upgrade`, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-migration-test-'));
  const file = path.join(dir, 'service.db');
  try {
    let t = await startService({ env: { PINDRAL_SERVICE_DB: file } });
    const u = await t.signUp();
    const url = `/workspaces/${enc(u.workspace)}/mutations`;
    const id = crypto.randomUUID();
    const create = { request_id: crypto.randomUUID(), kind: 'create-note', id, data: { title: 'Before', body: 'Old  body' } };
    const stale = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'Late' }, revision: 7 };
    const answers = [];
    for (const command of [create, stale]) answers.push(await t.call('POST', url, { token: u.access, body: command }));
    assert.deepEqual(answers.map((a) => a.status), [200, 409]);
    const child = { request_id: crypto.randomUUID(), kind: 'create-note', id: crypto.randomUUID(), data: { title: 'Below', parent_id: id } };
    assert.equal((await t.call('POST', url, { token: u.access, body: child })).status, 200);
    await t.stop();

    downgrade(file);
    t = await startService({ env: { PINDRAL_SERVICE_DB: file } });
    try {
      assert.equal(t.svc.db.pragma('user_version', { simple: true }), SCHEMA_VERSION);
      assert.equal(t.svc.db.prepare("SELECT count(*) AS n FROM sqlite_master WHERE name = 'mutations'").get().n, 0);
      // Counts of pages below a page are worked out for the notes already there.
      const parent = await t.call('GET', `/workspaces/${enc(u.workspace)}/notes/${id}`, { token: u.access });
      assert.equal(parent.body.child_count, 1);
      for (const [i, command] of [create, stale].entries()) {
        const again = await t.call('POST', url, { token: u.access, body: command });
        assert.equal(again.status, answers[i].status);
        assert.equal(again.headers.get('idempotent-replayed'), 'true', command.kind);
        assert.equal(again.text, answers[i].text);
      }
      // An old request id with another change is still refused; new changes are recorded.
      const reused = await t.call('POST', url, { token: u.access, body: { ...create, data: { title: 'Other' } } });
      assert.equal(reused.status, 400);
      assert.equal(reused.body.code, 'request_id_reused');
      const next = { request_id: crypto.randomUUID(), kind: 'update-note', id, data: { body: 'After' }, revision: 1 };
      const applied = await t.call('POST', url, { token: u.access, body: next });
      assert.equal(applied.status, 200, applied.text);
      assert.equal((await t.call('POST', url, { token: u.access, body: next })).headers.get('idempotent-replayed'), 'true');
    } finally {
      await t.stop();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
