// Drawings on the service: scenes and previews saved through change requests under revision
// checks, read back by their owner only, and refused when malformed or too large.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService, enc } from './helpers.js';
import { MAX_SCENE } from '../src/notes.js';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const preview = `data:image/png;base64,${PNG.toString('base64')}`;
let t;
let owner;
let other;
const wsPath = (user) => `/workspaces/${enc(user.workspace)}`;
const mutate = (user, body, token = user.access) =>
  t.call('POST', `${wsPath(user)}/mutations`, { token, body: { request_id: crypto.randomUUID(), ...body } });
const scene = (...texts) => ({ type: 'excalidraw', version: 2, elements: texts.map((text, i) => ({ id: `e${i}`, type: 'text', text })), appState: {}, files: {} });

before(async () => {
  t = await startService();
  owner = await t.signUp();
  other = await t.signUp();
});
after(() => t.stop());

test('a stale revision gets the conflict answer with the current drawing, and the scene stays the newer one', async () => {
  const id = crypto.randomUUID();
  assert.equal((await mutate(owner, { kind: 'save-drawing', id, data: { scene: scene('first'), preview, title: 'Plan' } })).status, 200);
  const second = await mutate(owner, { kind: 'save-drawing', id, data: { scene: scene('second'), preview }, revision: 1 });
  assert.deepEqual([second.status, second.body.revision, second.body.body], [200, 2, 'second']);

  const stale = await mutate(owner, { kind: 'save-drawing', id, data: { scene: scene('stale') }, revision: 1 });
  assert.equal(stale.status, 409);
  assert.equal(stale.body.code, 'revision_conflict');
  assert.deepEqual([stale.body.revision, stale.body.current.body, stale.body.current.kind], [2, 'second', 'drawing']);
  const read = await t.call('GET', `${wsPath(owner)}/notes/${id}/drawing`, { token: owner.access });
  assert.deepEqual([read.body.revision, read.body.scene, read.body.title, read.body.preview], [2, scene('second'), 'Plan', preview]);
  // The same identifier as a page read answers the same drawing.
  assert.deepEqual((await t.call('GET', `${wsPath(owner)}/pages/${id}/drawing`, { token: owner.access })).body.scene, scene('second'));
});

test('another account can neither read, overwrite nor take over a drawing', async () => {
  const id = crypto.randomUUID();
  assert.equal((await mutate(owner, { kind: 'save-drawing', id, data: { scene: scene('secret'), preview, title: 'Mine' } })).status, 200);
  for (const path of [`/notes/${id}/drawing`, `/pages/${id}/drawing`, `/notes/${id}/drawing/preview`]) {
    const read = await t.call('GET', `${wsPath(owner)}${path}`, { token: other.access });
    assert.ok([403, 404].includes(read.status), `${path} answered ${read.status}`);
    assert.doesNotMatch(read.text, /secret/);
  }
  const write = await mutate(owner, { kind: 'save-drawing', id, data: { scene: scene('theirs') }, revision: 1 }, other.access);
  assert.ok([403, 404].includes(write.status), `writing answered ${write.status}`);
  // The same identifier in the other account's own workspace is refused, not created beside it.
  const takeover = await mutate(other, { kind: 'save-drawing', id, data: { scene: scene('theirs') }, revision: 1 });
  assert.deepEqual([takeover.status, takeover.body.code], [409, 'id_taken']);
  assert.equal((await t.call('GET', `${wsPath(other)}/notes/${id}/drawing`, { token: other.access })).status, 404);
  assert.deepEqual((await t.call('GET', `${wsPath(owner)}/notes/${id}/drawing`, { token: owner.access })).body.scene, scene('secret'));
  // Without a sign-in nothing is answered.
  assert.equal((await t.call('GET', `${wsPath(owner)}/notes/${id}/drawing/preview`)).status, 401);
});

test('malformed and oversized scenes and previews are refused and the last good version is kept', async () => {
  const id = crypto.randomUUID();
  assert.equal((await mutate(owner, { kind: 'save-drawing', id, data: { scene: scene('good'), preview } })).status, 200);
  const big = { ...scene(), elements: [{ type: 'text', text: 'x'.repeat(MAX_SCENE) }] };
  const cases = [
    ['a scene that is text', { scene: '{"elements": []}' }],
    ['a scene without elements', { scene: { type: 'excalidraw' } }],
    ['a scene over 8 MiB', { scene: big }],
    ['a preview that is not PNG', { preview: `data:image/png;base64,${Buffer.from('GIF89a....').toString('base64')}` }],
    ['a preview of another type', { preview: 'data:image/svg+xml;base64,PHN2Zy8+' }],
    ['a preview over 8 MiB', { preview: `data:image/png;base64,${'A'.repeat(Math.ceil((8 * 1024 * 1024) / 3) * 4 + 4)}` }],
    ['an unknown field', { scene: scene('x'), script: 'x' }],
  ];
  for (const [label, data] of cases) {
    const refused = await mutate(owner, { kind: 'save-drawing', id, data, revision: 1 });
    assert.equal(refused.status, 400, `${label}: ${refused.status} ${refused.text.slice(0, 200)}`);
  }
  // A request body over the service's limit is cut off before it is read.
  const huge = await t.call('POST', `${wsPath(owner)}/mutations`, {
    token: owner.access,
    raw: JSON.stringify({ request_id: crypto.randomUUID(), kind: 'save-drawing', id, data: { scene: { elements: [], pad: 'x'.repeat(17 * 1024 * 1024) } }, revision: 1 }),
    headers: { 'Content-Type': 'application/json' },
  });
  assert.equal(huge.status, 413);
  const kept = await t.call('GET', `${wsPath(owner)}/notes/${id}/drawing`, { token: owner.access });
  assert.deepEqual([kept.body.revision, kept.body.scene, kept.body.preview], [1, scene('good'), preview]);

  // A Markdown note is not turned into a drawing, and has no drawing to read.
  const noteId = crypto.randomUUID();
  assert.equal((await mutate(owner, { kind: 'create-note', id: noteId, data: { title: 'Text', body: 'x' } })).status, 200);
  const save = await mutate(owner, { kind: 'save-drawing', id: noteId, data: { scene: scene('y') }, revision: 1 });
  assert.deepEqual([save.status, save.body.code], [400, 'not_a_drawing']);
  assert.equal((await t.call('GET', `${wsPath(owner)}/notes/${noteId}/drawing`, { token: owner.access })).status, 404);
});
