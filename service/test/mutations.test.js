// Trash, restore, permanent deletion and stars through the mutations call, and what another
// account can do with them (nothing).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService, enc } from './helpers.js';

const HOME = 'Workspace Home cannot be moved or trashed. Edit its content instead.';
const TRASHED = '2030-01-01T00:00:00.000Z';
let t;
let a;
let b;

const path = (u) => `/workspaces/${enc(u.workspace)}`;
const mutate = (u, body, workspace = u.workspace) =>
  t.call('POST', `/workspaces/${enc(workspace)}/mutations`, { token: u.access, body: { request_id: crypto.randomUUID(), data: {}, ...body } });
const note = async (u, id) => (await t.call('GET', `${path(u)}/notes/${id}`, { token: u.access }));
const folders = async (u, deleted = 'exclude') =>
  (await t.call('GET', `${path(u)}/collections?deleted=${deleted}`, { token: u.access })).body.items.map((f) => f.name).sort();
async function newNote(u, data = {}) {
  const id = crypto.randomUUID();
  const res = await mutate(u, { kind: 'create-note', id, data: { title: 'N', ...data } });
  assert.equal(res.status, 200, res.text);
  return res.body;
}
async function newFolder(u, name, parent = null) {
  const id = crypto.randomUUID();
  const res = await mutate(u, { kind: 'create-folder', id, data: { name, parent_id: parent } });
  assert.equal(res.status, 200, res.text);
  return res.body;
}

before(async () => {
  t = await startService();
  a = await t.signUp();
  b = await t.signUp();
});
after(() => t.stop());

test('notes are starred, trashed, restored and deleted for good only from the Trash', async () => {
  const parent = await newNote(a, { title: 'Parent' });
  const child = await newNote(a, { title: 'Child', parent_id: parent.id });
  const starred = await mutate(a, { kind: 'update-note', id: parent.id, data: { pinned: true }, revision: 1 });
  assert.deepEqual([starred.status, starred.body.pinned, starred.body.revision], [200, true, 2]);

  const early = await mutate(a, { kind: 'delete-note', id: parent.id, revision: 2 });
  assert.deepEqual([early.status, early.body.code], [400, 'not_in_trash']);
  const trashed = await mutate(a, { kind: 'update-note', id: parent.id, data: { deleted_at: TRASHED }, revision: 2 });
  assert.notEqual(trashed.body.deleted_at, null);
  const restored = await mutate(a, { kind: 'update-note', id: parent.id, data: { deleted_at: null }, revision: 3 });
  assert.equal(restored.body.deleted_at, null);
  await mutate(a, { kind: 'update-note', id: parent.id, data: { deleted_at: TRASHED }, revision: 4 });

  const deleted = await mutate(a, { kind: 'delete-note', id: parent.id, revision: 5 });
  assert.deepEqual([deleted.status, deleted.body], [200, { id: parent.id, deleted: true }]);
  assert.equal((await note(a, parent.id)).status, 404);
  // Its sub-page stays, at the top level.
  assert.equal((await note(a, child.id)).body.parent_id, null);
  assert.equal((await mutate(a, { kind: 'delete-note', id: parent.id })).status, 404);
});

test('the home note cannot be trashed, moved or deleted, and stays editable', async () => {
  const home = (await t.call('GET', `${path(a)}/pages?view=&parent=&sort=title`, { token: a.access })).body.items.find((n) => n.system_role === 'workspace-root');
  const folder = await newFolder(a, 'Elsewhere');
  const other = await newNote(a);
  for (const command of [
    { kind: 'update-note', data: { deleted_at: TRASHED } },
    { kind: 'update-note', data: { collection_id: folder.id } },
    { kind: 'move-page', data: { parent_id: other.id } },
    { kind: 'delete-note', data: {} },
  ]) {
    const current = (await note(a, home.id)).body;
    const res = await mutate(a, { ...command, id: home.id, revision: current.revision });
    assert.deepEqual([res.status, res.body.error, res.body.code], [400, HOME, 'home_protected'], command.kind);
  }
  const current = (await note(a, home.id)).body;
  const edited = await mutate(a, { kind: 'update-note', id: home.id, data: { body: 'Welcome' }, revision: current.revision });
  assert.equal(edited.body.body, 'Welcome');
});

test('a folder goes to the Trash with its sub-folders and notes and comes back with them', async () => {
  const top = await newFolder(a, 'Top');
  const sub = await newFolder(a, 'Sub', top.id);
  const inTop = await newNote(a, { collection_id: top.id });
  const inSub = await newNote(a, { collection_id: sub.id });
  const trashedBefore = await newNote(a, { collection_id: top.id });
  clockTick();
  await mutate(a, { kind: 'update-note', id: trashedBefore.id, data: { deleted_at: TRASHED }, revision: 1 });
  clockTick();

  const trashed = await mutate(a, { kind: 'trash-folder', id: top.id, revision: top.revision });
  assert.equal(trashed.status, 200, trashed.text);
  assert.notEqual(trashed.body.deleted_at, null);
  assert.ok(!(await folders(a)).includes('Top'));
  assert.deepEqual((await folders(a, 'only')).filter((n) => n === 'Top' || n === 'Sub'), ['Sub', 'Top']);
  for (const id of [inTop.id, inSub.id]) assert.notEqual((await note(a, id)).body.deleted_at, null);
  // Trashing again changes nothing.
  assert.equal((await mutate(a, { kind: 'trash-folder', id: top.id })).body.deleted_at, trashed.body.deleted_at);

  clockTick();
  const restored = await mutate(a, { kind: 'restore-folder', id: top.id });
  assert.equal(restored.body.deleted_at, null);
  for (const id of [inTop.id, inSub.id]) assert.equal((await note(a, id)).body.deleted_at, null);
  // A note trashed on its own before stays in the Trash.
  assert.notEqual((await note(a, trashedBefore.id)).body.deleted_at, null);
  assert.deepEqual((await folders(a)).filter((n) => n === 'Top' || n === 'Sub'), ['Sub', 'Top']);
});

test('restoring out of a folder in the Trash lands at the top; deleting the folder keeps what was restored', async () => {
  const top = await newFolder(a, 'Doomed');
  const sub = await newFolder(a, 'Rescued', top.id);
  const kept = await newNote(a, { title: 'Kept', collection_id: top.id });
  const gone = await newNote(a, { title: 'Gone', collection_id: top.id });
  assert.equal((await mutate(a, { kind: 'delete-folder', id: top.id })).body.code, 'not_in_trash');
  await mutate(a, { kind: 'trash-folder', id: top.id });

  const keptNow = (await note(a, kept.id)).body;
  const back = await mutate(a, { kind: 'update-note', id: kept.id, data: { deleted_at: null }, revision: keptNow.revision });
  assert.deepEqual([back.body.deleted_at, back.body.collection_id], [null, null]);
  const subBack = await mutate(a, { kind: 'restore-folder', id: sub.id });
  assert.deepEqual([subBack.body.deleted_at, subBack.body.parent_id], [null, null]);

  const deleted = await mutate(a, { kind: 'delete-folder', id: top.id });
  assert.deepEqual(deleted.body, { id: top.id, deleted: true });
  assert.equal((await note(a, gone.id)).status, 404);
  assert.equal((await note(a, kept.id)).body.title, 'Kept');
  assert.ok((await folders(a)).includes('Rescued'));
  assert.ok(!(await folders(a, 'include')).includes('Doomed'));
});

test('a repeated deletion answers the first answer; bad data is refused', async () => {
  const n = await newNote(a);
  await mutate(a, { kind: 'update-note', id: n.id, data: { deleted_at: TRASHED }, revision: 1 });
  const command = { request_id: crypto.randomUUID(), kind: 'delete-note', id: n.id, data: {} };
  const first = await t.call('POST', `${path(a)}/mutations`, { token: a.access, body: command });
  const again = await t.call('POST', `${path(a)}/mutations`, { token: a.access, body: command });
  assert.deepEqual([first.status, again.status, again.body], [200, 200, first.body]);
  assert.equal(again.headers.get('idempotent-replayed'), 'true');

  const f = await newFolder(a, 'Plain');
  for (const kind of ['trash-folder', 'restore-folder', 'delete-folder', 'delete-note']) {
    const res = await mutate(a, { kind, id: kind === 'delete-note' ? n.id : f.id, data: { deleted_at: null } });
    assert.equal(res.status, 400, kind);
  }
  assert.equal((await t.call('GET', `${path(a)}/collections?deleted=all`, { token: a.access })).status, 400);
});

test('another account can neither change nor see the items of a workspace it is not a member of', async () => {
  const n = await newNote(a, { title: 'Private' });
  const f = await newFolder(a, 'Private folder');
  await mutate(a, { kind: 'update-note', id: n.id, data: { deleted_at: TRASHED }, revision: 1 });
  const commands = [
    { kind: 'create-note', id: crypto.randomUUID(), data: { title: 'x' } },
    { kind: 'update-note', id: n.id, data: { title: 'stolen' }, revision: 2 },
    { kind: 'update-note', id: n.id, data: { deleted_at: null }, revision: 2 },
    { kind: 'move-page', id: n.id, data: { parent_id: null }, revision: 2 },
    { kind: 'delete-note', id: n.id },
    { kind: 'create-folder', id: crypto.randomUUID(), data: { name: 'x' } },
    { kind: 'rename-folder', id: f.id, data: { name: 'stolen' } },
    { kind: 'move-folder', id: f.id, data: { parent_id: null } },
    { kind: 'trash-folder', id: f.id },
    { kind: 'restore-folder', id: f.id },
    { kind: 'delete-folder', id: f.id },
  ];
  for (const command of commands) {
    // Into the other account's workspace: refused as a workspace it cannot see.
    const foreign = await mutate(b, command, a.workspace);
    assert.ok([403, 404].includes(foreign.status), `${command.kind} ${foreign.status}`);
    // Naming the other account's items from its own workspace: they do not exist there.
    if (command.kind.startsWith('create')) continue;
    const own = await mutate(b, command);
    assert.equal(own.status, 404, `${command.kind} in own workspace`);
  }
  assert.ok([403, 404].includes((await t.call('GET', `${path(a)}/collections?deleted=only`, { token: b.access })).status));
  const still = (await note(a, n.id)).body;
  assert.deepEqual([still.title, still.revision, typeof still.deleted_at], ['Private', 2, 'string']);
  assert.ok((await folders(a)).includes('Private folder'));
  // The ids of the other account's items cannot be taken over either.
  const taken = await mutate(b, { kind: 'create-note', id: n.id, data: { title: 'mine' } });
  assert.equal(taken.status, 409);
  assert.equal(taken.body.current, undefined);
});

// The service's clock moves only when told; notes trashed one after another need distinct times.
function clockTick() {
  t.clock.advance(1000);
}
