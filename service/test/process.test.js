import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import Database from 'better-sqlite3';
import { startService, enc } from './helpers.js';

const root = path.resolve(import.meta.dirname, '..');

function waitForLine(child, pattern) {
  return new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = pattern.exec(seen);
      if (m) resolve(m);
    });
    child.once('exit', (code) => reject(new Error(`exited with ${code} before printing ${pattern}: ${seen}`)));
  });
}

test('the started service seeds, prints its port, and keeps every change after SIGTERM', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-service-proc-'));
  const db = path.join(dir, 'data', 'service.db');
  const child = spawn(process.execPath, ['src/main.js', '--seed'], {
    cwd: root, env: { ...process.env, PINDRAL_SERVICE_PORT: '0', PINDRAL_SERVICE_DB: db }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  try {
    const [, port] = await waitForLine(child, /listening on http:\/\/127\.0\.0\.1:(\d+)\n/);
    const api = `http://127.0.0.1:${port}`;
    const reader = new Database(db, { readonly: true });
    const demoPassword = reader.prepare("SELECT value FROM settings WHERE key = 'demo_password'").get().value;
    reader.close();
    const signIn = await fetch(`${api}/account/session/password`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: 'demo@pindral.local', password: demoPassword }),
    }).then((r) => r.json());
    const workspace = `us-west-2:${signIn.refresh_token.slice(0, 36)}`;
    const created = await fetch(`${api}/workspaces/${encodeURIComponent(workspace)}/notes`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${signIn.access_token}` },
      body: JSON.stringify({ title: 'Written just before shutdown' }),
    }).then((r) => r.json());
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null });
    const check = new Database(db, { readonly: true });
    assert.equal(check.prepare('SELECT title FROM notes WHERE id = ?').get(created.id).title, 'Written just before shutdown');
    assert.equal(check.prepare("SELECT COUNT(*) AS n FROM users WHERE email = 'demo@pindral.local'").get().n, 1);
    check.close();
    assert.equal(fs.statSync(db).mode & 0o777, 0o600);
  } finally {
    child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The write-ahead log is copied into the database file by a thread of the service's own, never by
// a request; the file alone (without its log) then holds the change.
test('a checkpoint by the service\'s checkpoint thread puts committed changes into the database file', async () => {
  const t = await startService();
  try {
    const u = await t.signUp();
    const created = await t.call('POST', `/workspaces/${enc(u.workspace)}/notes`, { token: u.access, body: { title: 'Checkpointed' } });
    assert.equal(created.status, 201);
    assert.equal(t.service.db.pragma('wal_autocheckpoint', { simple: true }), 10000);
    await t.service.checkpoints.now();
    const copy = path.join(t.dir, 'file-alone.db');
    fs.copyFileSync(path.join(t.dir, 'service.db'), copy);
    const alone = new Database(copy, { readonly: true });
    assert.equal(alone.prepare('SELECT title FROM notes WHERE id = ?').get(created.body.id)?.title, 'Checkpointed');
    alone.close();
  } finally {
    await t.stop();
  }
});
