// The page tree: levels by parent and view, ancestors, moves, and the lists and records the
// desktop library walks, each refused to other accounts and to malformed input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService, enc } from './helpers.js';

let t;
let u;
let base;
const get = (path, token = u.access) => t.call('GET', path, { token });
const mutate = (body, token = u.access, path = `${base}/mutations`) => t.call('POST', path, { token, body: { request_id: crypto.randomUUID(), ...body } });
// Pages take their place by creation time, so the clock moves on between them.
const page = async (title, parent = null) => t.clock.advance(1) || (await t.call('POST', `${base}/pages`, { token: u.access, body: { title, parent_id: parent, kind: 'markdown' } })).body;
const titles = (res) => res.body.items.map((n) => n.title);

before(async () => {
  t = await startService();
  u = await t.signUp();
  base = `/workspaces/${enc(u.workspace)}`;
});
after(() => t.stop());

test('levels by parent and view, ancestors, and a move that changes both', async () => {
  const a = await page('A');
  const b = await page('B');
  const a1 = await page('A1', a.id);
  const a2 = await page('A2', a.id);
  const deep = await page('Deep', a1.id);
  // A starred page, a public one and a trashed one.
  await mutate({ kind: 'update-note', id: a2.id, data: { pinned: true }, revision: 1 });
  t.svc.db.prepare('UPDATE notes SET public_id = ? WHERE id = ?').run('pub-1', b.id);
  await mutate({ kind: 'update-note', id: deep.id, data: { deleted_at: '2030-01-01T00:00:00Z' }, revision: 1 });

  const top = await get(`${base}/pages?parent=&view=`);
  assert.deepEqual(top.body.items.map((n) => [n.title, n.child_count]), [['Home', 0], ['A', 2], ['B', 0]]);
  assert.deepEqual([top.body.parent, top.body.view, top.body.cursor], [null, '', null]);
  // A change's answer counts the page's children as the lists do.
  const renamed = await mutate({ kind: 'update-note', id: a.id, data: { body: 'Parent' }, revision: 1 });
  assert.deepEqual([renamed.body.child_count, renamed.body.excerpt, renamed.body.revision], [2, 'Parent', 2]);
  assert.ok(top.body.items.every((n) => !('body' in n) && typeof n.excerpt === 'string'));
  assert.deepEqual(titles(await get(`${base}/pages?parent=${a.id}&view=`)), ['A1', 'A2']);
  assert.deepEqual(titles(await get(`${base}/pages?parent=${a1.id}&view=`)), []); // Deep is in the Trash
  assert.deepEqual(titles(await get(`${base}/pages?view=trash`)), ['Deep']);
  assert.deepEqual(titles(await get(`${base}/pages?view=starred`)), ['A2']);
  assert.deepEqual(titles(await get(`${base}/pages?view=public`)), ['B']);
  assert.equal((await get(`${base}/pages?view=all&sort=title`)).body.items.length, 5);

  const chain = await get(`${base}/pages/${deep.id}/ancestors`);
  assert.deepEqual(titles(chain), ['A', 'A1']);
  assert.ok(chain.body.items.every((n) => !('body' in n)));
  assert.deepEqual(titles(await get(`${base}/pages/${a.id}/ancestors`)), []);

  // A1 (with Deep) moves under B; the levels and the chain follow.
  const moved = await mutate({ kind: 'move-page', id: a1.id, data: { parent_id: b.id }, revision: 1 });
  assert.deepEqual([moved.status, moved.body.parent_id, moved.body.revision], [200, b.id, 2]);
  assert.deepEqual(titles(await get(`${base}/pages?parent=${b.id}&view=`)), ['A1']);
  assert.deepEqual(titles(await get(`${base}/pages?parent=${a.id}&view=`)), ['A2']);
  assert.deepEqual(titles(await get(`${base}/pages/${deep.id}/ancestors`)), ['B', 'A1']);
  // Moves that would break the tree, or that only change content, are refused without a change.
  const refused = [
    [{ kind: 'move-page', id: b.id, data: { parent_id: deep.id }, revision: 1 }, 400], // below itself
    [{ kind: 'move-page', id: b.id, data: { parent_id: b.id }, revision: 1 }, 400], // its own parent
    [{ kind: 'move-page', id: b.id, data: { title: 'sneaked' }, revision: 1 }, 400], // not a move
    [{ kind: 'move-page', id: a1.id, data: { parent_id: null }, revision: 1 }, 409], // stale revision
    [{ kind: 'move-page', id: crypto.randomUUID(), data: { parent_id: null }, revision: 1 }, 404],
  ];
  for (const [command, status] of refused) assert.equal((await mutate(command)).status, status, JSON.stringify(command.data));
  assert.equal((await get(`${base}/pages/${b.id}`)).body.revision, 1);
  const home = top.body.items.find((n) => n.system_role === 'workspace-root');
  assert.equal((await mutate({ kind: 'move-page', id: home.id, data: { parent_id: a.id }, revision: home.revision })).body.code, 'home_protected');
});

test('a level pages through its children with cursors of its own sort only', async () => {
  const parent = await page('Many');
  for (let i = 0; i < 5; i += 1) await page(`Child ${i}`, parent.id);
  const seen = [];
  let cursor = null;
  do {
    const res = await get(`${base}/pages?parent=${parent.id}&view=&sort=title&limit=2${cursor ? `&cursor=${cursor}` : ''}`);
    assert.equal(res.status, 200);
    seen.push(...titles(res));
    cursor = res.body.cursor;
  } while (cursor && seen.length < 20);
  assert.deepEqual(seen, ['Child 0', 'Child 1', 'Child 2', 'Child 3', 'Child 4']);
  // A cursor of the title order carries two values; the id order's list cannot take it as its own.
  const first = await get(`${base}/pages?parent=${parent.id}&view=&sort=title&limit=2`);
  assert.equal((await get(`${base}/notes?limit=2&cursor=${first.body.cursor}`)).status, 400);
});

test('the workspace record, documents and catalog', async () => {
  const record = await get('/workspace');
  assert.deepEqual([record.body.id, record.body.pages_ready, record.body.status], [u.workspace, true, 'ready']);
  const docs = await get(`${base}/documents`);
  assert.ok(docs.body.items.length > 0);
  assert.ok(docs.body.items.every((n) => n.system_role !== 'workspace-root' && !n.deleted_at && !('body' in n)));
  const sorted = [...docs.body.items].sort((x, y) => y.updated_at.localeCompare(x.updated_at) || y.id.localeCompare(x.id));
  assert.deepEqual(docs.body.items.map((n) => n.id), sorted.map((n) => n.id));
  const catalog = await get(`${base}/catalog`);
  assert.equal(catalog.body.workspace_id, u.workspace);
  assert.ok(Array.isArray(catalog.body.notes) && Array.isArray(catalog.body.collections));
  assert.ok(catalog.body.notes.every((n) => !n.deleted_at && !('body' in n)));
});

test('another account reaches none of the tree, and cannot hang a page under a foreign one', async () => {
  const owner = await t.signUp();
  const stranger = await t.signUp();
  const obase = `/workspaces/${enc(owner.workspace)}`;
  const secret = (await t.call('POST', `${obase}/pages`, { token: owner.access, body: { title: 'Secret', parent_id: null } })).body;
  const team = (await t.call('POST', '/teams', { token: owner.access, body: { name: 'Owners only' } })).body;
  const tbase = `/workspaces/${team.id}`;
  const teamPage = (await t.call('POST', `${tbase}/pages`, { token: owner.access, body: { title: 'Team secret' } })).body;
  for (const path of [
    `${obase}/pages?parent=&view=`, `${obase}/pages?parent=${secret.id}&view=`, `${obase}/pages?view=all`,
    `${obase}/pages/${secret.id}`, `${obase}/pages/${secret.id}/ancestors`, `${obase}/documents`, `${obase}/catalog`,
    `/teams/${team.id}`, `${tbase}/pages?parent=&view=`, `${tbase}/pages/${teamPage.id}/ancestors`, `${tbase}/catalog`,
  ]) {
    const res = await get(path, stranger.access);
    assert.equal(res.status, 404, path);
    assert.doesNotMatch(res.text, /Secret|secret/, path);
  }
  // Through the stranger's own workspace: a foreign page is no parent, and no level or chain.
  const sbase = `/workspaces/${enc(stranger.workspace)}`;
  const mine = (await t.call('POST', `${sbase}/pages`, { token: stranger.access, body: { title: 'Mine' } })).body;
  const hang = await mutate({ kind: 'move-page', id: mine.id, data: { parent_id: secret.id }, revision: 1 }, stranger.access, `${sbase}/mutations`);
  assert.equal(hang.status, 400);
  assert.equal((await t.call('POST', `${sbase}/pages`, { token: stranger.access, body: { title: 'x', parent_id: secret.id } })).status, 400);
  assert.deepEqual((await get(`${sbase}/pages?parent=${secret.id}&view=`, stranger.access)).body.items, []);
  assert.equal((await get(`${sbase}/pages/${secret.id}/ancestors`, stranger.access)).status, 404);
  // Moving the owner's page through the owner's workspace with the stranger's token.
  const steal = await mutate({ kind: 'move-page', id: secret.id, data: { parent_id: null }, revision: 1 }, stranger.access, `${obase}/mutations`);
  assert.equal(steal.status, 404);
  assert.equal((await get(`${obase}/pages/${secret.id}`, owner.access)).body.revision, 1);
  // An API token of one workspace reads neither another workspace's tree nor the account's record.
  const token = await t.call('POST', `/teams/${team.id}/api-tokens`, { token: owner.access, body: { name: 'ci', scopes: ['notes:read'], expires_days: null } });
  assert.equal(token.status, 201);
  assert.equal((await get(`${obase}/pages?parent=&view=`, token.body.token)).status, 403);
  assert.equal((await get('/workspace', token.body.token)).status, 403);
  assert.equal((await get(`${tbase}/pages?parent=&view=`, token.body.token)).status, 200);
});

test('malformed tree requests answer 400 with a short error', async () => {
  const id = (await page('Target')).id;
  const cases = [
    `${base}/pages?parent=not-a-page&view=`,
    `${base}/pages?parent=${enc("' OR 1=1 --")}&view=`,
    `${base}/pages?view=everything`,
    `${base}/pages?sort=${enc('title; DROP TABLE notes')}`,
    `${base}/pages?limit=1001`,
    `${base}/pages?limit=-1`,
    `${base}/pages?cursor=${enc('%%%')}`,
    `${base}/pages?cursor=${Buffer.from(JSON.stringify([{ a: 1 }, 'x'])).toString('base64url')}`,
    `${base}/pages?sort=title&cursor=${Buffer.from(JSON.stringify(['x'.repeat(10)])).toString('base64url')}`,
    `${base}/pages/${id.toUpperCase()}/ancestors`,
    `${base}/pages/..%2F..%2Fcatalog/ancestors`,
    `${base}/documents?limit=abc`,
    `/teams/${enc('us-west-2:someone')}`,
  ];
  for (const path of cases) {
    const res = await get(path);
    assert.equal(res.status, 400, path);
    assert.ok(typeof res.body.error === 'string' && res.body.error.length < 200, path);
  }
  const bad = [
    { kind: 'move-page', id, data: { parent_id: 'nope' }, revision: 1 },
    { kind: 'move-page', id, data: { parent_id: 5 }, revision: 1 },
    { kind: 'move-page', id, data: { position: 'x'.repeat(65) }, revision: 1 },
    { kind: 'move-page', id, data: [], revision: 1 },
  ];
  for (const command of bad) assert.equal((await mutate(command)).status, 400, JSON.stringify(command.data));
  assert.equal((await get(`${base}/pages/${id}`)).body.revision, 1);
});

test('each page\'s count of pages below it follows creation, moves, the Trash and deletion', async () => {
  const other = await t.signUp();
  const b = `/workspaces/${enc(other.workspace)}`;
  const change = async (body) => {
    const res = await mutate(body, other.access, `${b}/mutations`);
    assert.equal(res.status, 200, `${body.kind}: ${res.text}`);
    return res.body;
  };
  const revisions = new Map();
  const note = async (kind, id, data) => {
    const res = await change({ kind, id, data, revision: revisions.get(id) });
    revisions.set(id, res.revision);
    return res;
  };
  // Every page's count equals the pages listed with it as parent and not in the Trash.
  const check = async (step) => {
    const all = await t.call('GET', `${b}/notes?deleted=include&limit=1000`, { token: other.access });
    assert.equal(all.status, 200);
    for (const n of all.body.items) {
      const below = all.body.items.filter((c) => c.parent_id === n.id && c.deleted_at === null).length;
      assert.equal(n.child_count, below, `${step}: ${n.title}`);
    }
  };
  const [p, q, a, c, d] = Array.from({ length: 5 }, () => crypto.randomUUID());
  const folder = crypto.randomUUID();
  await note('create-note', p, { title: 'P' });
  await note('create-note', q, { title: 'Q' });
  await note('create-note', a, { title: 'A', parent_id: p });
  await change({ kind: 'create-folder', id: folder, data: { name: 'F' } });
  await note('create-note', c, { title: 'C', parent_id: p, collection_id: folder });
  await note('create-note', d, { title: 'D', parent_id: a, deleted_at: '2030-01-01T00:00:00Z' });
  await check('created');
  const steps = [
    ['trash a child', () => note('update-note', a, { deleted_at: '2030-01-01T00:00:00Z' })],
    ['restore it', () => note('update-note', a, { deleted_at: null })],
    ['restore a trashed grandchild', () => note('update-note', d, { deleted_at: null })],
    ['move a child to another parent', () => note('move-page', a, { parent_id: q })],
    ['move it to the top', () => note('move-page', a, { parent_id: null })],
    ['move it back with its own child', () => note('move-page', a, { parent_id: p })],
    ['trash a folder holding a child', () => change({ kind: 'trash-folder', id: folder, data: {} })],
    ['restore the folder', () => change({ kind: 'restore-folder', id: folder, data: {} })],
    ['trash a parent', () => note('update-note', a, { deleted_at: '2030-01-01T00:00:00Z' })],
    ['delete the trashed parent', () => change({ kind: 'delete-note', id: a, data: {} })],
  ];
  for (const [step, run] of steps) {
    await run();
    await check(step);
  }
  const listed = await t.call('GET', `${b}/pages?parent=&view=`, { token: other.access });
  assert.deepEqual(listed.body.items.filter((n) => n.title === 'P').map((n) => n.child_count), [1]);
});
