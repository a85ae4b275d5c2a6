import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService, enc } from './helpers.js';

let t;
before(async () => { t = await startService(); });
after(() => t.stop());

const create = (u, body, path = '/api-tokens') => t.call('POST', path, { token: u.access, body });

test('tokens are shown once, stored as hashes, listed and revoked', async () => {
  const u = await t.signUp();
  const made = await create(u, { name: 'Agents on this Mac', scopes: ['notes:read', 'notes:write'], expires_days: 30 });
  assert.equal(made.status, 201);
  assert.match(made.body.token, /^pdl_[A-Za-z0-9_-]{43}$/);
  assert.equal(made.body.workspace_id, u.workspace);
  assert.equal(made.body.expires_at, Math.floor(t.clock.now() / 1000) + 30 * 86400);
  assert.equal(made.body.revoked, false);
  const stored = t.svc.db.prepare('SELECT token_hash FROM api_tokens WHERE id = ?').get(made.body.id);
  assert.notEqual(stored.token_hash, made.body.token);
  assert.ok(!JSON.stringify(t.svc.db.prepare('SELECT * FROM api_tokens').all()).includes(made.body.token));

  const list = await t.call('GET', '/api-tokens', { token: u.access });
  assert.deepEqual(list.body.items.map((i) => [i.id, i.name, i.revoked, 'token' in i]), [[made.body.id, 'Agents on this Mac', false, false]]);
  const none = await create(u, { name: 'Forever', scopes: ['notes:read'], expires_days: null });
  assert.equal(none.body.expires_at, null);

  const revoked = await t.call('DELETE', `/api-tokens/${made.body.id}`, { token: u.access });
  assert.equal(revoked.body.revoked, true);
  assert.equal((await t.call('GET', `/workspaces/${enc(u.workspace)}/notes`, { token: made.body.token })).status, 401);
  const stranger = await t.signUp();
  assert.equal((await t.call('DELETE', `/api-tokens/${none.body.id}`, { token: stranger.access })).status, 404);
});

test('a token works on the notes API of its workspace within its scopes', async () => {
  const u = await t.signUp();
  const base = `/workspaces/${enc(u.workspace)}`;
  const writer = (await create(u, { name: 'w', scopes: ['notes:read', 'notes:write'], expires_days: 1 })).body.token;
  const reader = (await create(u, { name: 'r', scopes: ['notes:read'], expires_days: null })).body.token;

  const note = await t.call('POST', `${base}/notes`, { token: writer, body: { title: 'From agent', body: 'hello agent' } });
  assert.equal(note.status, 201);
  const update = await t.call('PATCH', `${base}/notes/${note.body.id}/content`, { token: writer, body: { body: 'edited', revision: 1 } });
  assert.equal(update.status, 200);
  const found = await t.call('GET', `${base}/notes?q=edited`, { token: reader });
  assert.deepEqual(found.body.items.map((n) => n.id), [note.body.id]);
  assert.equal((await t.call('GET', `${base}/notes/${note.body.id}`, { token: reader })).body.body, 'edited');

  for (const [method, path, body] of [
    ['POST', `${base}/notes`, { title: 'no' }],
    ['PATCH', `${base}/notes/${note.body.id}/content`, { body: 'no', revision: 2 }],
    ['POST', `${base}/mutations`, { request_id: crypto.randomUUID(), kind: 'create-note', id: crypto.randomUUID(), data: {} }],
  ]) {
    const res = await t.call(method, path, { token: reader, body });
    assert.equal(res.status, 403, `${method} ${path}`);
    assert.equal(res.body.code, 'insufficient_scope');
  }
  // Tokens cannot manage accounts or tokens, nor reach another workspace of the same user.
  assert.equal((await t.call('GET', '/account', { token: writer })).status, 403);
  assert.equal((await t.call('POST', '/api-tokens', { token: writer, body: { name: 'x', scopes: ['notes:read'] } })).status, 403);
  const team = await t.call('POST', '/teams', { token: u.access, body: { name: 'T' } });
  assert.equal((await t.call('GET', `/workspaces/${team.body.id}/notes`, { token: writer })).status, 403);

  t.clock.advance(86400 * 1000 + 1000);
  assert.equal((await t.call('GET', `${base}/notes`, { token: writer })).status, 401);
  assert.equal((await t.call('GET', `${base}/notes`, { token: reader })).status, 200);
  assert.equal((await t.call('GET', `${base}/notes`, { token: `pdl_${'A'.repeat(43)}` })).status, 401);
});

test('team tokens: members only, and read-only members get read-only tokens', async () => {
  const owner = await t.signUp();
  const viewer = await t.signUp();
  const outsider = await t.signUp();
  const team = (await t.call('POST', '/teams', { token: owner.access, body: { name: 'Team' } })).body.id;
  await t.call('POST', `/teams/${team}/members`, { token: owner.access, body: { email: viewer.email, role: 'viewer' } });
  const path = `/teams/${team}/api-tokens`;
  const made = await create(owner, { name: 'team', scopes: ['notes:read', 'notes:write'], expires_days: 90 }, path);
  assert.equal(made.body.workspace_id, team);
  assert.equal((await t.call('GET', `/workspaces/${team}/notes`, { token: made.body.token })).status, 200);
  assert.equal((await create(viewer, { name: 'v', scopes: ['notes:read', 'notes:write'], expires_days: 30 }, path)).status, 403);
  assert.equal((await create(viewer, { name: 'v', scopes: ['notes:read'], expires_days: 30 }, path)).status, 201);
  assert.equal((await create(outsider, { name: 'o', scopes: ['notes:read'], expires_days: 30 }, path)).status, 404);
  // A member who leaves loses what their tokens could reach.
  const viewerToken = (await create(viewer, { name: 'v2', scopes: ['notes:read'], expires_days: 30 }, path)).body.token;
  await t.call('DELETE', `/teams/${team}/members/${viewer.userId}`, { token: owner.access });
  assert.equal((await t.call('GET', `/workspaces/${team}/notes`, { token: viewerToken })).status, 404);
});

test('token requests are validated', async () => {
  const u = await t.signUp();
  for (const body of [
    { name: '', scopes: ['notes:read'], expires_days: 30 },
    { name: 'x', scopes: ['notes:write'], expires_days: 30 },
    { name: 'x', scopes: ['notes:read', 'admin'], expires_days: 30 },
    { name: 'x', scopes: 'notes:read', expires_days: 30 },
    { name: 'x', scopes: ['notes:read'], expires_days: 0 },
    { name: 'x', scopes: ['notes:read'], expires_days: 1.5 },
    { name: 'x'.repeat(101), scopes: ['notes:read'], expires_days: 30 },
  ]) {
    assert.equal((await create(u, body)).status, 400, JSON.stringify(body));
  }
});
