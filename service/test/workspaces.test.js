import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService, enc } from './helpers.js';

let t;
before(async () => { t = await startService({ testEndpoints: true }); });
after(() => t.stop());

test('the own workspace is identityRegion:user id with a protected home note', async () => {
  const u = await t.signUp();
  const ws = await t.call('GET', '/workspace', { token: u.access });
  assert.equal(ws.status, 200);
  assert.equal(ws.body.id, `us-west-2:${u.userId}`);
  assert.equal(ws.body.owner_id, u.userId);
  assert.equal(ws.body.region, 'us-west-2');
  assert.equal(ws.body.pages_ready, true);
  const home = await t.call('GET', `/workspaces/${enc(ws.body.id)}/notes/${ws.body.home_note_id}`, { token: u.access });
  assert.equal(home.body.system_role, 'workspace-root');
  for (const data of [{ deleted_at: '2030-01-01T00:00:00.000Z' }, { parent_id: crypto.randomUUID() }]) {
    const res = await t.call('POST', `/workspaces/${enc(ws.body.id)}/mutations`, {
      token: u.access,
      body: { request_id: crypto.randomUUID(), kind: 'update-note', id: home.body.id, data, revision: home.body.revision },
    });
    assert.equal(res.status, 400);
    assert.equal(res.body.error, 'Workspace Home cannot be moved or trashed. Edit its content instead.');
  }
  assert.equal((await t.call('GET', '/workspace')).status, 401);
});

test('routing answers region and generation; a moved workspace answers workspace_location_changed at its old region', async () => {
  const u = await t.signUp();
  const other = await t.signUp();
  const path = `/routing/workspaces/${enc(u.workspace)}`;
  const route = await t.call('GET', path, { token: u.access });
  assert.deepEqual([route.status, route.body.region, route.body.generation], [200, 'us-west-2', 1]);
  assert.equal((await t.call('GET', path, { token: other.access })).status, 403);
  assert.equal((await t.call('GET', `/routing/workspaces/${enc('us-west-2:' + crypto.randomUUID())}`, { token: u.access })).status, 404);
  assert.equal((await t.call('GET', path)).status, 401);
  assert.equal((await t.call('GET', `/routing/elsewhere/x`, { token: u.access })).status, 400);

  const notes = `/workspaces/${enc(u.workspace)}/notes`;
  assert.equal((await t.call('GET', `/regions/us-west-2${notes}`, { token: u.access })).status, 200);
  assert.equal((await t.call('GET', `/regions/us-west-2/workspace`, { token: u.access })).status, 200);
  const moved = await t.call('POST', `/dev/workspaces/${enc(u.workspace)}/move`, { body: { region: 'eu-central-1' } });
  assert.equal(moved.body.generation, 2);
  for (const p of [notes, '/workspace']) {
    const old = await t.call('GET', `/regions/us-west-2${p}`, { token: u.access });
    assert.equal(old.status, 404);
    assert.equal(old.body.code, 'workspace_location_changed');
  }
  const again = await t.call('GET', path, { token: u.access });
  assert.deepEqual([again.body.region, again.body.generation], ['eu-central-1', 2]);
  assert.equal((await t.call('GET', `/regions/eu-central-1${notes}`, { token: u.access })).status, 200);
  assert.equal((await t.call('GET', `/regions/mars-1${notes}`, { token: u.access })).status, 404);
});

test('nobody reads or changes a workspace they are not a member of', async () => {
  const owner = await t.signUp();
  const stranger = await t.signUp();
  const created = await t.call('POST', `/workspaces/${enc(owner.workspace)}/notes`, { token: owner.access, body: { title: 'Secret', body: 'mine' } });
  assert.equal(created.status, 201);
  const base = `/workspaces/${enc(owner.workspace)}`;
  const attempts = [
    ['GET', `${base}/notes`], ['GET', `${base}/notes/${created.body.id}`], ['GET', `${base}/pages`], ['GET', `${base}/collections`],
    ['GET', `${base}/files`], ['GET', base], ['POST', `${base}/notes`, { title: 'x' }],
    // The page tree and the lists the desktop library walks and keeps.
    ['GET', `${base}/pages?parent=&view=&sort=position`], ['GET', `${base}/pages?view=all`], ['GET', `${base}/pages?view=trash`],
    ['GET', `${base}/pages/${created.body.id}`], ['GET', `${base}/pages/${created.body.id}/ancestors`],
    ['GET', `${base}/documents`], ['GET', `${base}/catalog`], ['GET', `${base}/notes?cursor=`],
    ['PATCH', `${base}/notes/${created.body.id}/content`, { body: 'stolen', revision: 1 }],
    ['POST', `${base}/mutations`, { request_id: crypto.randomUUID(), kind: 'update-note', id: created.body.id, data: { body: 'x' }, revision: 1 }],
  ];
  for (const [method, path, body] of attempts) {
    const res = await t.call(method, path, { token: stranger.access, body });
    assert.equal(res.status, 404, `${method} ${path}`);
    assert.equal(typeof res.body.error, 'string');
  }
  // A note id of one workspace cannot be reached through another workspace the caller owns.
  const cross = await t.call('GET', `/workspaces/${enc(stranger.workspace)}/notes/${created.body.id}`, { token: stranger.access });
  assert.equal(cross.status, 404);
  const still = await t.call('GET', `${base}/notes/${created.body.id}`, { token: owner.access });
  assert.equal(still.body.body, 'mine');
});

test('team workspaces: members read, viewers cannot write, outsiders get "Team space not available."', async () => {
  const owner = await t.signUp();
  const viewer = await t.signUp();
  const outsider = await t.signUp();
  const team = await t.call('POST', '/teams', { token: owner.access, body: { name: 'Team A' } });
  assert.equal(team.status, 201);
  const id = team.body.id;
  assert.equal((await t.call('POST', `/teams/${id}/members`, { token: owner.access, body: { email: viewer.email, role: 'viewer' } })).status, 201);
  assert.equal((await t.call('GET', `/teams/${id}`, { token: viewer.access })).body.role, 'viewer');
  assert.equal((await t.call('GET', `/workspaces/${id}/notes`, { token: viewer.access })).status, 200);
  const write = await t.call('POST', `/workspaces/${id}/notes`, { token: viewer.access, body: { title: 'x' } });
  assert.equal(write.status, 403);
  const outside = await t.call('GET', `/workspaces/${id}/notes`, { token: outsider.access });
  assert.deepEqual([outside.status, outside.body.error], [404, 'Team space not available.']);
  assert.equal((await t.call('GET', `/routing/workspaces/${id}`, { token: outsider.access })).status, 403);
  assert.equal((await t.call('POST', `/teams/${id}/members`, { token: viewer.access, body: { email: outsider.email } })).status, 403);
});

test('CORS answers the app origin and configured web origins only, never any localhost port', async () => {
  const pre = await t.call('OPTIONS', '/account', { headers: { Origin: 'pindral-app://localhost', 'Access-Control-Request-Method': 'GET' } });
  assert.equal(pre.status, 204);
  assert.equal(pre.headers.get('access-control-allow-origin'), 'pindral-app://localhost');
  assert.match(pre.headers.get('access-control-allow-headers'), /Authorization.*Content-Type.*Accept-Language.*X-Pindral-Client/);
  for (const origin of ['http://127.0.0.1:5173', 'http://localhost:3000', 'http://127.0.0.1:8789', 'https://evil.example', 'null']) {
    const answer = await t.call('GET', '/account/session/config', { headers: { Origin: origin } });
    assert.equal(answer.headers.get('access-control-allow-origin'), null, origin);
    const preflight = await t.call('OPTIONS', '/account/session/reset', { headers: { Origin: origin, 'Access-Control-Request-Method': 'POST' } });
    assert.equal(preflight.headers.get('access-control-allow-origin'), null, origin);
  }
  const configured = await startService({ env: { PINDRAL_WEB_ORIGINS: 'http://127.0.0.1:5173' } });
  try {
    const dev = await configured.call('GET', '/account/session/config', { headers: { Origin: 'http://127.0.0.1:5173' } });
    assert.equal(dev.headers.get('access-control-allow-origin'), 'http://127.0.0.1:5173');
    const other = await configured.call('GET', '/account/session/config', { headers: { Origin: 'http://127.0.0.1:5174' } });
    assert.equal(other.headers.get('access-control-allow-origin'), null);
  } finally {
    await configured.stop();
  }
  await assert.rejects(startService({ env: { PINDRAL_WEB_ORIGINS: 'http://127.0.0.1:5173/path' } }), /not an origin/);
});

test('the general rate limit answers 429 with Retry-After', async () => {
  const limited = await startService({ env: { PINDRAL_RATE_LIMIT: '3,1' } });
  try {
    const statuses = [];
    for (let i = 0; i < 4; i += 1) statuses.push((await limited.call('GET', '/account/session/config')).status);
    assert.deepEqual(statuses, [200, 200, 200, 429]);
    const res = await limited.call('GET', '/account/session/config');
    assert.equal(res.headers.get('retry-after'), '1');
    assert.equal(res.body.code, 'rate_limited');
    limited.clock.advance(1000);
    assert.equal((await limited.call('GET', '/account/session/config')).status, 200);
  } finally {
    await limited.stop();
  }
});

// A member's note read is checked in one statement; each way it can fail must still answer what
// the full checks answer.
test('a note read answers a live session of a member only, in the workspace\'s region', async () => {
  const owner = await t.signUp();
  const member = await t.signUp();
  const team = (await t.call('POST', '/teams', { token: owner.access, body: { name: 'Reads' } })).body.id;
  assert.equal((await t.call('POST', `/teams/${team}/members`, { token: owner.access, body: { email: member.email, role: 'editor' } })).status, 201);
  const note = (await t.call('POST', `/workspaces/${team}/notes`, { token: owner.access, body: { title: 'Team note', body: 'shared' } })).body;
  const own = (await t.call('POST', `/workspaces/${enc(member.workspace)}/notes`, { token: member.access, body: { title: 'Own' } })).body;
  const read = (token, path = `/workspaces/${team}/notes/${note.id}`) => t.call('GET', path, { token });

  const ok = await read(member.access);
  assert.deepEqual([ok.status, ok.body.body, ok.body.excerpt, ok.body.pinned], [200, 'shared', 'shared', false]);
  assert.deepEqual((await read(member.access, `/regions/us-west-2/workspaces/${team}/pages/${note.id}`)).body, ok.body);

  const reader = (await t.call('POST', `/teams/${team}/api-tokens`, { token: member.access, body: { name: 'r', scopes: ['notes:read'], expires_days: 1 } })).body.token;
  assert.equal((await read(reader)).body.body, 'shared');
  assert.equal((await read(reader, `/workspaces/${enc(member.workspace)}/notes/${own.id}`)).status, 403);

  const refusals = [
    // [what, token, path, status, code]
    ['note of another workspace', member.access, `/workspaces/${team}/notes/${own.id}`, 404, 'note_not_found'],
    ['malformed note id', member.access, `/workspaces/${team}/notes/not-an-id`, 400, undefined],
    ['malformed workspace id', member.access, `/workspaces/${enc('a b')}/notes/${note.id}`, 400, undefined],
    ['other region', member.access, `/regions/eu-central-1/workspaces/${team}/notes/${note.id}`, 404, 'workspace_location_changed'],
    ['forged token', `${member.access.slice(0, -2)}xx`, undefined, 401, 'invalid_access_token'],
    ['no token', undefined, undefined, 401, undefined],
  ];
  for (const [what, token, path, status, code] of refusals) {
    const res = await read(token, path);
    assert.equal(res.status, status, what);
    if (code) assert.equal(res.body.code, code, what);
  }

  assert.equal((await t.call('DELETE', `/teams/${team}/members/${member.userId}`, { token: owner.access })).status, 200);
  const removed = await read(member.access);
  assert.deepEqual([removed.status, removed.body.error], [404, 'Team space not available.']);
  assert.equal((await read(owner.access)).status, 200);
  assert.equal((await t.call('POST', '/account/session/logout', { body: { refresh_token: owner.refresh } })).status, 200);
  assert.equal((await read(owner.access)).status, 401);
});

test('a change is taken from a live session of a member who may write, in the workspace\'s region', async () => {
  const owner = await t.signUp();
  const editor = await t.signUp();
  const viewer = await t.signUp();
  const team = (await t.call('POST', '/teams', { token: owner.access, body: { name: 'Writes' } })).body.id;
  for (const [who, role] of [[editor, 'editor'], [viewer, 'viewer']]) {
    assert.equal((await t.call('POST', `/teams/${team}/members`, { token: owner.access, body: { email: who.email, role } })).status, 201);
  }
  const note = (await t.call('POST', `/workspaces/${team}/notes`, { token: owner.access, body: { title: 'Team note' } })).body;
  const reader = (await t.call('POST', `/teams/${team}/api-tokens`, { token: editor.access, body: { name: 'r', scopes: ['notes:read'], expires_days: 1 } })).body.token;
  let revision = note.revision;
  const change = (token, path = `/workspaces/${team}/mutations`) => t.call('POST', path, {
    token, body: { request_id: crypto.randomUUID(), kind: 'update-note', id: note.id, data: { body: `text ${revision}` }, revision },
  });

  const ok = await change(editor.access);
  assert.deepEqual([ok.status, ok.body.body, ok.body.revision], [200, `text ${revision}`, revision + 1]);
  revision = ok.body.revision;
  assert.equal((await change(editor.access, `/regions/us-west-2/workspaces/${team}/mutations`)).status, 200);
  revision += 1;

  const refusals = [
    // [what, token, path, status, code]
    ['viewer', viewer.access, undefined, 403, 'read_only'],
    ['read-only API token', reader, undefined, 403, 'insufficient_scope'],
    ['other region', editor.access, `/regions/eu-central-1/workspaces/${team}/mutations`, 404, 'workspace_location_changed'],
    ['another account', (await t.signUp()).access, undefined, 404, 'workspace_not_found'],
    ['forged token', `${editor.access.slice(0, -2)}xx`, undefined, 401, 'invalid_access_token'],
  ];
  for (const [what, token, path, status, code] of refusals) {
    const res = await change(token, path);
    assert.deepEqual([res.status, res.body.code], [status, code], what);
  }
  // The caller is refused before anything is said about the body; a member hears about the body.
  const malformed = (token, raw) => t.call('POST', `/workspaces/${team}/mutations`, { token, raw, headers: { 'Content-Type': 'application/json' } });
  assert.equal((await malformed(viewer.access, '{"request_id":')).body.code, 'read_only');
  assert.equal((await malformed((await t.signUp()).access, '{}')).body.code, 'workspace_not_found');
  assert.equal((await malformed(editor.access, '{"request_id":')).status, 400);
  assert.equal((await malformed(editor.access, JSON.stringify({ request_id: 'x' }))).status, 400);

  assert.equal((await t.call('DELETE', `/teams/${team}/members/${editor.userId}`, { token: owner.access })).status, 200);
  assert.deepEqual((await change(editor.access)).status, 404);
  assert.equal((await change(owner.access)).status, 200);
  revision += 1;
  assert.equal((await t.call('POST', '/account/session/logout', { body: { refresh_token: owner.refresh } })).status, 200);
  assert.equal((await change(owner.access)).status, 401);
  assert.equal((await malformed(owner.access, '{"request_id":')).status, 401);
  const stored = (await t.call('GET', `/workspaces/${team}/notes/${note.id}`, { token: viewer.access })).body;
  assert.deepEqual([stored.revision, stored.body], [revision, `text ${revision - 1}`]);
});
