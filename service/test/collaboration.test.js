import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as Y from 'yjs';
import { startService, enc, connect } from './helpers.js';

let t;
let a; // team owner
let b; // team editor
let v; // team viewer
let out; // another account, not in the team
let team;
let note;
let dist;

const wsPath = (ws, id) => `/workspaces/${enc(ws)}/notes/${id}`;

function textUpdate(text, clientID = 7) {
  const doc = new Y.Doc();
  doc.clientID = clientID;
  doc.getText('t').insert(0, text);
  return Buffer.from(Y.encodeStateAsUpdate(doc)).toString('base64');
}

// Moves the service's clock and renews the accounts' access tokens, which live 15 minutes.
async function advance(ms) {
  t.clock.advance(ms);
  for (const user of [a, b, v, out]) {
    const renewed = await t.call('POST', '/account/session/refresh', { body: { refresh_token: user.refresh } });
    user.refresh = renewed.body.refresh_token;
    user.access = renewed.body.access_token;
  }
}

async function presence(user, id = note.id, body = {}) {
  return t.call('POST', `/collaboration/${id}/presence`, { token: user.access, body });
}

async function join(user, id = note.id) {
  const p = await presence(user, id);
  assert.equal(p.status, 200, p.text);
  const c = connect(p.body.socket);
  await c.opened;
  c.send({ type: 'hello', room: id, session: p.body.session, secret: p.body.secret });
  return { ...c, presence: p.body };
}

async function watch(publicId) {
  const p = await t.call('POST', `/public/${publicId}/presence`);
  assert.equal(p.status, 200, p.text);
  const c = connect(p.body.socket);
  await c.opened;
  c.send({ type: 'hello', room: p.body.room, session: p.body.session, secret: p.body.secret });
  return c;
}

before(async () => {
  dist = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'pindral-dist-'));
  fs.mkdirSync(path.join(dist, 'assets'));
  fs.writeFileSync(path.join(dist, 'app.html'), '<!doctype html><title>app</title>');
  fs.writeFileSync(path.join(dist, 'assets', 'main-1.js'), 'export {};');
  t = await startService({ env: { PINDRAL_WEB_DIST: dist, PINDRAL_RATE_LIMIT: '0' } });
  [a, b, v, out] = [await t.signUp(), await t.signUp(), await t.signUp(), await t.signUp()];
  team = (await t.call('POST', '/teams', { token: a.access, body: { name: 'Team' } })).body.id;
  await t.call('POST', `/teams/${team}/members`, { token: a.access, body: { email: b.email, role: 'editor' } });
  await t.call('POST', `/teams/${team}/members`, { token: a.access, body: { email: v.email, role: 'viewer' } });
  note = (await t.call('POST', `/workspaces/${team}/notes`, { token: a.access, body: { title: 'Shared', body: 'hello' } })).body;
});
after(async () => {
  await t.stop();
  fs.rmSync(dist, { recursive: true, force: true });
});

test('presence answers a session with its secret, the people on the note and the relay address; other accounts are refused', async () => {
  const first = await presence(a);
  assert.equal(first.status, 200);
  assert.match(first.body.session, /^[0-9a-f-]{36}$/);
  assert.equal(typeof first.body.secret, 'string');
  assert.match(first.body.socket, /^ws:\/\/127\.0\.0\.1:\d+\/relay$/);
  assert.deepEqual(first.body.watch, { link: null, watching: 0, published: false });
  const again = await presence(a, note.id, { session: first.body.session, secret: first.body.secret });
  assert.equal(again.body.session, first.body.session);
  const wrong = await presence(a, note.id, { session: first.body.session, secret: 'guess' });
  assert.notEqual(wrong.body.session, first.body.session);
  const stolen = await presence(b, note.id, { session: first.body.session, secret: first.body.secret });
  assert.notEqual(stolen.body.session, first.body.session, 'a session is never handed to another account');
  const people = (await presence(b)).body.people;
  assert.ok(people.some((p) => p.user_id === a.userId && p.color.startsWith('#')));

  assert.equal((await presence(out)).status, 404);
  assert.equal((await t.call('POST', `/collaboration/${note.id}/presence`, { body: {} })).status, 401);
  assert.equal((await presence(a, 'not-a-note')).status, 400);
  assert.equal((await t.call('POST', `/collaboration/${note.id}/presence`, { token: a.access, raw: 'x'.repeat(5000), headers: { 'Content-Type': 'application/json' } })).status, 413);
});

test('the relay joins members of the note only and forwards to the room\'s others with the sender', async () => {
  const ca = await join(a);
  await ca.next('ready');
  const cb = await join(b);
  await cb.next('ready');
  await ca.next('people');
  cb.send({ type: 'caret', anchor: { x: 1 }, head: { x: 2 }, from: 'spoofed' });
  const caret = await ca.next('caret');
  assert.deepEqual([caret.room, caret.from, caret.anchor, caret.name.length > 0], [note.id, cb.presence.session, { x: 1 }, true]);
  ca.send({ type: 'ping' });
  await ca.next('pong');
  assert.ok(!cb.got.some((m) => m.type === 'caret'), 'a sender does not hear itself');

  // A reader of the workspace is present with a caret but cannot change the note through the relay.
  const cv = await join(v);
  await cv.next('ready');
  cv.send({ type: 'note', update: 'AAAA' });
  cv.send({ type: 'caret', anchor: { v: 1 }, head: { v: 1 } });
  assert.deepEqual((await ca.next('caret')).anchor, { v: 1 });
  assert.ok(!ca.got.some((m) => m.type === 'note'), 'a reader\'s "note" is not forwarded');
  cv.ws.close();

  // Malformed messages are dropped and the connection kept; an oversized one closes it.
  ca.send('not json');
  ca.send('[1,2]');
  ca.send({ type: 'ping' });
  await ca.next('pong');
  cb.send({ type: 'note', update: 'x'.repeat(300 * 1024) });
  assert.equal((await cb.closed).code, 1009);
  // Whoever's last connection closed is no longer among the people present (the relay learns of
  // the close a moment after the client does).
  let left = [];
  for (let i = 0; i < 50; i += 1) {
    left = (await presence(a)).body.people;
    if (!left.some((p) => p.session === cb.presence.session)) break;
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.ok(!left.some((p) => p.session === cb.presence.session));
  ca.ws.close();
  await ca.closed;
});

test('hellos with a wrong secret, another note\'s session, a removed member or a foreign origin are refused', async () => {
  const p = (await presence(b)).body;
  const c1 = connect(p.socket);
  await c1.opened;
  c1.send({ type: 'hello', room: note.id, session: p.session, secret: 'wrong' });
  assert.deepEqual((await c1.next('closed')).reason, 'unauthorized');

  const own = (await t.call('POST', `/workspaces/${enc(out.workspace)}/notes`, { token: out.access, body: { title: 'mine' } })).body;
  const op = (await presence(out, own.id)).body;
  const c2 = connect(op.socket);
  await c2.opened;
  c2.send({ type: 'hello', room: note.id, session: op.session, secret: op.secret });
  assert.equal((await c2.next('closed')).reason, 'unauthorized');

  const member = await t.signUp();
  await t.call('POST', `/teams/${team}/members`, { token: a.access, body: { email: member.email } });
  const mp = (await presence(member)).body;
  await t.call('DELETE', `/teams/${team}/members/${member.userId}`, { token: a.access });
  const c3 = connect(mp.socket);
  await c3.opened;
  c3.send({ type: 'hello', room: note.id, session: mp.session, secret: mp.secret });
  assert.equal((await c3.next('closed')).reason, 'forbidden');

  await assert.rejects(connect(p.socket, { Origin: 'https://evil.example' }).opened, /403/);
  await assert.rejects(connect(p.socket.replace('/relay', '/other')).opened, /403/);
});

test('sync merges shared-editing updates into the stored state; broken updates and other accounts are refused', async () => {
  const sync = (user, update) => t.call('POST', `/collaboration/${note.id}/sync`, { token: user.access, body: { update } });
  const first = await sync(a, textUpdate('abc', 1));
  assert.equal(first.status, 200, first.text);
  assert.deepEqual([first.body.id, first.body.workspace_id, typeof first.body.revision, typeof first.body.state_vector], [note.id, team, 'number', 'string']);
  assert.equal((await sync(b, textUpdate('xyz', 2))).status, 200);
  const read = await t.call('GET', `/collaboration/${note.id}`, { token: v.access });
  const doc = new Y.Doc();
  Y.applyUpdate(doc, Buffer.from(read.body.state, 'base64'));
  assert.equal(doc.getText('t').toString().length, 6);

  for (const [who, update, status] of [
    [a, Buffer.from([1, 2, 3, 250, 250, 250]).toString('base64'), 400],
    [a, 'not base64!', 400],
    [a, '', 400],
    [a, 'A'.repeat(Math.ceil((8 * 1024 * 1024) / 3) * 4 + 4), 413],
    [v, textUpdate('viewer'), 403],
    [out, textUpdate('outsider'), 404],
  ]) {
    assert.equal((await sync(who, update)).status, status, `${who.email} ${update}`);
  }
  const after = await t.call('GET', `/collaboration/${note.id}`, { token: a.access });
  assert.equal(after.body.state, read.body.state, 'a refused update leaves the state as it was');
  assert.equal((await t.call('GET', `/collaboration/${note.id}`, { token: out.access })).status, 404);
});

test('timed public links: create, extend within their window, end; watchers see casts only and are refused when full or ended', async () => {
  const own = (await t.call('POST', `/workspaces/${team}/notes`, { token: a.access, body: { title: 'Live', body: 'transcript' } })).body;
  const W = wsPath(team, own.id);
  assert.deepEqual((await t.call('GET', `${W}/watch`, { token: a.access })).body, { link: null });
  const created = await t.call('POST', `${W}/watch`, { token: a.access, body: { viewers: 2, minutes: 150 } });
  assert.equal(created.status, 201);
  const link = created.body.link;
  assert.deepEqual([created.body.created, link.viewers, link.extended_minutes, Date.parse(link.expires_at) - t.clock.now()], [true, 2, 0, 150 * 60_000]);
  assert.equal((await t.call('POST', `${W}/watch`, { token: a.access, body: { viewers: 100, minutes: 150 } })).body.created, false);
  for (const [who, status] of [[out, 404], [v, 403]]) {
    assert.equal((await t.call('POST', `${W}/watch`, { token: who.access, body: {} })).status, status);
    assert.equal((await t.call('DELETE', `${W}/watch?link=${link.id}`, { token: who.access })).status, status);
  }
  assert.equal((await t.call('POST', `${W}/watch`, { token: a.access, body: { viewers: 101 } })).status, 400);

  // Extending: only within 15 minutes of the end, 30 minutes at a time, 120 in all.
  assert.equal((await t.call('PATCH', `${W}/watch`, { token: a.access, body: { extend: 30 } })).status, 409);
  for (let i = 0; i < 4; i += 1) {
    await advance(Date.parse((await t.call('GET', `${W}/watch`, { token: a.access })).body.link.expires_at) - t.clock.now() - 10 * 60_000);
    const extended = await t.call('PATCH', `${W}/watch`, { token: a.access, body: { extend: 30 } });
    assert.equal(extended.body.link.extended_minutes, 30 * (i + 1));
  }
  await advance(25 * 60_000);
  assert.equal((await t.call('PATCH', `${W}/watch`, { token: a.access, body: { extend: 30 } })).status, 409);

  const page = await t.call('GET', `/public/${link.id}`);
  assert.deepEqual([page.status, page.body.status, page.body.title, page.body.body], [200, 'live', 'Live', 'transcript']);
  const editor = await join(a, own.id);
  await editor.next('ready');
  const w1 = await watch(link.id);
  await w1.next('ready');
  await editor.next('watcher');
  const w2 = await watch(link.id);
  await w2.next('ready');
  const w3 = await watch(link.id);
  assert.equal((await w3.next('closed')).reason, 'full');
  assert.equal((await t.call('GET', `${W}/watch`, { token: a.access })).body.link.watching, 2);

  w1.send({ type: 'note', update: 'AAAA' });
  editor.send({ type: 'caret', anchor: 1, head: 1 });
  editor.send({ type: 'cast', update: 'AQID' });
  assert.equal((await w1.next('cast')).update, 'AQID');
  w1.send({ type: 'ping' });
  await w1.next('pong');
  assert.ok(!w1.got.some((m) => m.type === 'caret') && !editor.got.some((m) => m.type === 'note'), 'watchers neither see carets nor speak');

  const ended = await t.call('DELETE', `${W}/watch?link=${link.id}`, { token: a.access });
  assert.deepEqual([ended.body.ended, ended.body.link], [true, null]);
  assert.equal((await w1.next('closed')).reason, 'ended');
  assert.equal((await t.call('GET', `/public/${link.id}`)).body.status, 'ended');
  assert.equal((await t.call('POST', `/public/${link.id}/presence`)).body.status, 'ended');
  editor.ws.close();
});

test('keeping a link publishes the note at its address when the revision matches', async () => {
  const own = (await t.call('POST', `/workspaces/${enc(a.workspace)}/notes`, { token: a.access, body: { title: 'Kept', body: 'final' } })).body;
  const W = wsPath(a.workspace, own.id);
  const link = (await t.call('POST', `${W}/watch`, { token: a.access, body: { viewers: 100, minutes: 150 } })).body.link;
  assert.equal((await t.call('PATCH', `${W}/watch`, { token: a.access, body: { keep: link.id, revision: own.revision + 1 } })).status, 409);
  const kept = await t.call('PATCH', `${W}/watch`, { token: a.access, body: { keep: link.id, revision: own.revision } });
  assert.deepEqual([kept.status, kept.body.ended, kept.body.note.public_id], [200, true, link.id]);
  assert.equal((await t.call('GET', `/public/${link.id}`)).body.body, 'final');
});

test('publishing makes a read-only public page readable without an account, and unpublishing ends it', async () => {
  const own = (await t.call('POST', `/workspaces/${enc(a.workspace)}/notes`, { token: a.access, body: { title: 'Page', body: '# Hi' } })).body;
  const W = wsPath(a.workspace, own.id);
  assert.equal((await t.call('POST', `${W}/publish`, { token: out.access })).status, 404);
  const published = await t.call('POST', `${W}/publish`, { token: a.access });
  const id = published.body.public_id;
  assert.match(id, /^[0-9a-f-]{36}$/);
  const read = await t.call('GET', `/public/${id}`);
  assert.deepEqual([read.body.title, read.body.body, read.body.status], ['Page', '# Hi', 'live']);
  assert.equal(read.body.workspace_id, undefined);
  assert.equal((await t.call('GET', `/routing/public/${id}`)).status, 200);
  assert.equal((await t.call('GET', `/public/${note.id}`)).status, 404, 'an unpublished note is not public');
  assert.equal((await t.call('GET', '/public/..%2F..%2Fetc')).status, 400);
  await t.call('DELETE', `${W}/publish`, { token: a.access });
  assert.equal((await t.call('GET', `/public/${id}`)).status, 404);
});

test('the built web client is served for page addresses a browser opens, never outside its folder', async () => {
  const html = { headers: { Accept: 'text/html,application/xhtml+xml' } };
  const page = await t.call('GET', '/public/6f1c2f0e-4b1a-4c9e-8f1a-2b3c4d5e6f70', html);
  assert.deepEqual([page.status, page.text], [200, '<!doctype html><title>app</title>']);
  assert.equal((await t.call('GET', '/assets/main-1.js')).text, 'export {};');
  for (const probe of ['/assets/..%2F..%2Fpackage.json', '/assets/%2e%2e/%2e%2e/package.json', '/package.json', '/assets/missing.js']) {
    const res = await t.call('GET', probe);
    assert.notEqual(res.status, 200, probe);
  }
  // Scripts asking for the same address get the service's answer.
  assert.equal((await t.call('GET', '/public/6f1c2f0e-4b1a-4c9e-8f1a-2b3c4d5e6f70')).status, 404);
});
