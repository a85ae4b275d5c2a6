// What a service started without its test flag gives away: nothing that lets one local process or
// page read another person's codes or probe for workspaces.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startService, enc } from './helpers.js';

const root = path.resolve(import.meta.dirname, '..');

function mailedCodes(file, email) {
  return fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line)).filter((m) => m.to === email);
}

test('without the test flag there are no development endpoints; codes go to the console and an owner-only file', async () => {
  const t = await startService();
  try {
    const u = await t.signUp();
    for (const [method, url] of [['GET', '/dev/mailbox'], ['GET', `/dev/mailbox?email=${enc(u.email)}`], ['POST', `/dev/workspaces/${enc(u.workspace)}/move`]]) {
      const answer = await t.call(method, url, { body: method === 'POST' ? { region: 'eu-central-1' } : undefined });
      assert.equal(answer.status, 404, url);
      assert.doesNotMatch(answer.text, /code is/, url);
    }
    assert.equal((await t.call('GET', `/routing/workspaces/${enc(u.workspace)}`, { token: u.access })).body.region, 'us-west-2');

    const reset = await t.call('POST', '/account/session/reset', { body: { email: u.email } });
    assert.equal(reset.status, 200);
    const file = path.join(t.dir, 'mailbox.jsonl');
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    const mails = mailedCodes(file, u.email);
    assert.deepEqual(mails.map((m) => m.subject), ['Your Pindral confirmation code', 'Your Pindral password reset code']);
    const code = /reset code is (\d{6})/.exec(mails[1].body)[1];
    assert.ok(t.lines.some((line) => line.includes(u.email) && line.includes(code)));
    const confirmed = await t.call('POST', '/account/session/reset/confirm', { body: { email: u.email, code, password: 'another good password' } });
    assert.equal(confirmed.status, 200);
  } finally {
    await t.stop();
  }
});

test('an existing file of mailed codes is made owner-only again', async () => {
  const t = await startService();
  try {
    const file = path.join(t.dir, 'mailbox.jsonl');
    fs.writeFileSync(file, '', { mode: 0o644 });
    fs.chmodSync(file, 0o644);
    await t.signUp();
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  } finally {
    await t.stop();
  }
});

test('an anonymous caller cannot tell whether a workspace or note exists', async () => {
  const t = await startService();
  try {
    const u = await t.signUp();
    const note = await t.call('POST', `/workspaces/${enc(u.workspace)}/notes`, { token: u.access, body: { title: 'x' } });
    const pairs = [
      [`/routing/workspaces/${enc(u.workspace)}`, `/routing/workspaces/${enc('us-west-2:' + crypto.randomUUID())}`],
      [`/routing/collaboration/${enc(note.body.id)}`, `/routing/collaboration/${enc(crypto.randomUUID())}`],
    ];
    for (const [existing, missing] of pairs) {
      const a = await t.call('GET', existing);
      const b = await t.call('GET', missing);
      assert.deepEqual([a.status, a.body], [b.status, b.body], existing);
      assert.equal(a.status, 401);
      // A token that is no longer valid is the same as none.
      const stale = await t.call('GET', missing, { token: 'not-a-token' });
      assert.deepEqual([stale.status, stale.body], [a.status, a.body]);
    }
  } finally {
    await t.stop();
  }
});

test('the started service says where mailed codes go and adds the test routes only with --test', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-service-flag-'));
  const start = (args) => {
    const child = spawn(process.execPath, ['src/main.js', ...args], {
      cwd: root,
      env: { ...process.env, PINDRAL_SERVICE_PORT: '0', PINDRAL_SERVICE_DB: path.join(dir, `${args.length}.db`), PINDRAL_DEV_PROVIDERS: '1' },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const ready = new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (chunk) => {
        out += chunk;
        const port = /listening on http:\/\/127\.0\.0\.1:(\d+)\n[^]*mailed codes: (.+)\n/.exec(out);
        if (port) resolve({ api: `http://127.0.0.1:${port[1]}`, mailbox: port[2], out: () => out });
      });
      child.once('exit', (code) => reject(new Error(`exited with ${code}: ${out}`)));
    });
    return { child, ready };
  };
  const plain = start([]);
  const flagged = start(['--test']);
  try {
    const a = await plain.ready;
    assert.equal(a.mailbox, path.join(dir, 'mailbox.jsonl'));
    assert.equal((await fetch(`${a.api}/dev/mailbox`)).status, 404);
    assert.doesNotMatch(a.out(), /stand-ins|test endpoints/);
    const b = await flagged.ready;
    assert.equal((await fetch(`${b.api}/dev/mailbox`)).status, 200);
    assert.match(b.out(), /test endpoints are on/);
  } finally {
    plain.child.kill('SIGKILL');
    flagged.child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
