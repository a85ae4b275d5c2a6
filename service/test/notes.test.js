import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService, enc } from './helpers.js';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
let t;
let u;
let base;
const mutate = (body, token = u.access) => t.call('POST', `${base}/mutations`, { token, body: { request_id: crypto.randomUUID(), ...body } });

before(async () => {
  t = await startService();
  u = await t.signUp();
  base = `/workspaces/${enc(u.workspace)}`;
});
after(() => t.stop());

test('mutations create and update notes under revision checks; a stale revision answers 409', async () => {
  const id = crypto.randomUUID();
  const created = await mutate({ kind: 'create-note', id, data: { title: 'Plan', body: 'line 1', kind: 'markdown' } });
  assert.equal(created.status, 200);
  assert.deepEqual([created.body.id, created.body.workspace_id, created.body.revision, created.body.pinned, created.body.deleted_at], [id, u.workspace, 1, false, null]);

  const updated = await mutate({ kind: 'update-note', id, data: { body: 'line 1\nline 2', pinned: true }, revision: 1 });
  assert.equal(updated.status, 200);
  assert.deepEqual([updated.body.revision, updated.body.body, updated.body.pinned, updated.body.title], [2, 'line 1\nline 2', true, 'Plan']);

  const stale = await mutate({ kind: 'update-note', id, data: { body: 'overwrite' }, revision: 1 });
  assert.equal(stale.status, 409);
  assert.equal(stale.body.revision, 2);
  assert.equal(stale.body.current.body, 'line 1\nline 2');
  const unknownRevision = await mutate({ kind: 'update-note', id, data: { body: 'overwrite' }, revision: 0 });
  assert.equal(unknownRevision.status, 409);

  const content = await t.call('PATCH', `${base}/notes/${id}/content`, { token: u.access, body: { body: 'via content', revision: 2 } });
  assert.deepEqual([content.status, content.body.revision], [200, 3]);
  const staleContent = await t.call('PATCH', `${base}/notes/${id}/content`, { token: u.access, body: { body: 'x', revision: 2 } });
  assert.equal(staleContent.status, 409);
  const read = await t.call('GET', `${base}/pages/${id}`, { token: u.access });
  assert.deepEqual([read.body.body, read.body.revision, read.body.excerpt], ['via content', 3, 'via content']);

  const trashed = await mutate({ kind: 'update-note', id, data: { deleted_at: '2030-01-01T00:00:00.000Z' }, revision: 3 });
  assert.equal(typeof trashed.body.deleted_at, 'string');
  assert.equal((await mutate({ kind: 'update-note', id: crypto.randomUUID(), data: {}, revision: 1 })).status, 404);
  // A missing note or a stale revision is named before malformed data; nothing is written.
  const malformed = [
    [crypto.randomUUID(), 4, 404],
    [id, 3, 409],
    [id, 4, 400],
  ];
  for (const [which, revision, status] of malformed) {
    assert.equal((await mutate({ kind: 'update-note', id: which, data: { title: 7 }, revision })).status, status, `${which} ${revision}`);
  }
  assert.equal((await t.call('GET', `${base}/pages/${id}`, { token: u.access })).body.revision, 4);
});

test('a repeated request id returns the first answer and changes nothing', async () => {
  const id = crypto.randomUUID();
  const requestId = crypto.randomUUID();
  const command = { request_id: requestId, kind: 'create-note', id, data: { title: 'Once' } };
  const first = await t.call('POST', `${base}/mutations`, { token: u.access, body: command });
  await mutate({ kind: 'update-note', id, data: { title: 'Renamed' }, revision: 1 });
  const again = await t.call('POST', `${base}/mutations`, { token: u.access, body: command });
  assert.equal(again.status, 200);
  assert.deepEqual(again.body, first.body);
  assert.equal(again.headers.get('idempotent-replayed'), 'true');
  const now = await t.call('GET', `${base}/notes/${id}`, { token: u.access });
  assert.deepEqual([now.body.title, now.body.revision], ['Renamed', 2]);

  // A conflict is a first answer too.
  const conflictId = crypto.randomUUID();
  const stale = { request_id: conflictId, kind: 'update-note', id, data: { title: 'late' }, revision: 1 };
  assert.equal((await t.call('POST', `${base}/mutations`, { token: u.access, body: stale })).status, 409);
  assert.equal((await t.call('POST', `${base}/mutations`, { token: u.access, body: stale })).status, 409);
  // The same request id with a different change is refused.
  const reused = await t.call('POST', `${base}/mutations`, { token: u.access, body: { ...command, data: { title: 'Other' } } });
  assert.equal(reused.status, 400);
});

test('folders, pages and moves keep the tree sound', async () => {
  const folder = crypto.randomUUID();
  const sub = crypto.randomUUID();
  assert.equal((await mutate({ kind: 'create-folder', id: folder, data: { name: 'Projects', parent_id: null } })).status, 200);
  assert.equal((await mutate({ kind: 'create-folder', id: sub, data: { name: 'Sub', parent_id: folder } })).status, 200);
  const renamed = await mutate({ kind: 'rename-folder', id: folder, data: { name: 'Work' }, revision: 0 });
  assert.deepEqual([renamed.body.name, renamed.body.revision], ['Work', 2]);
  assert.equal((await mutate({ kind: 'move-folder', id: folder, data: { parent_id: sub }, revision: 2 })).status, 400);
  assert.equal((await mutate({ kind: 'rename-folder', id: folder, data: { name: 'x' }, revision: 1 })).status, 409);

  const parent = await t.call('POST', `${base}/pages`, { token: u.access, body: { parent_id: null, title: 'Transcribe', kind: 'markdown' } });
  const child = await t.call('POST', `${base}/pages`, { token: u.access, body: { parent_id: parent.body.id, title: 'Meeting' } });
  const grandchild = await t.call('POST', `${base}/pages`, { token: u.access, body: { parent_id: child.body.id, title: 'Deep' } });
  const loop = await mutate({ kind: 'move-page', id: parent.body.id, data: { parent_id: grandchild.body.id }, revision: 1 });
  assert.equal(loop.status, 400);
  const ancestors = await t.call('GET', `${base}/pages/${grandchild.body.id}/ancestors`, { token: u.access });
  assert.deepEqual(ancestors.body.items.map((n) => n.title), ['Transcribe', 'Meeting']);
  const children = await t.call('GET', `${base}/pages?parent=${parent.body.id}&view=`, { token: u.access });
  assert.deepEqual(children.body.items.map((n) => [n.title, n.child_count, 'body' in n]), [['Meeting', 1, false]]);
  const inFolder = await t.call('POST', `${base}/notes`, { token: u.access, body: { title: 'In folder', body: '', collection_id: folder } });
  assert.equal(inFolder.body.collection_id, folder);
  const collections = await t.call('GET', `${base}/collections`, { token: u.access });
  assert.ok(collections.body.items.some((c) => c.id === folder && c.name === 'Work'));
  assert.equal((await t.call('POST', `${base}/notes`, { token: u.access, body: { title: 'x', collection_id: crypto.randomUUID() } })).status, 400);
});

test('lists page through every note exactly once with cursors', async () => {
  const v = await t.signUp();
  const vbase = `/workspaces/${enc(v.workspace)}`;
  for (let i = 0; i < 25; i += 1) {
    await t.call('POST', `${vbase}/pages`, { token: v.access, body: { parent_id: null, title: `Note ${String(i).padStart(2, '0')}` } });
  }
  for (const [path, key] of [['/notes?limit=7', 'notes'], ['/pages?parent=&view=&sort=title&limit=7', 'pages'], ['/documents?limit=7', 'documents']]) {
    const seen = [];
    let cursor = null;
    let pages = 0;
    do {
      const res = await t.call('GET', `${vbase}${path}${cursor ? `&cursor=${cursor}` : ''}`, { token: v.access });
      assert.equal(res.status, 200, key);
      seen.push(...res.body.items.map((n) => n.id));
      cursor = res.body.cursor;
      pages += 1;
    } while (cursor && pages < 20);
    assert.equal(new Set(seen).size, seen.length, key);
    assert.equal(seen.length, key === 'documents' ? 25 : 26, key); // the home note is not a document
  }
  const titles = await t.call('GET', `${vbase}/pages?parent=&view=&sort=title&limit=3`, { token: v.access });
  assert.deepEqual(titles.body.items.map((n) => n.title), ['Home', 'Note 00', 'Note 01']);
  const search = await t.call('GET', `${vbase}/notes?q=${enc('Note 1')}`, { token: v.access });
  assert.equal(search.body.items.length, 10);
  const wildcard = await t.call('GET', `${vbase}/notes?q=${enc('%')}`, { token: v.access });
  assert.equal(wildcard.body.items.length, 0);
});

test('the note list answers each note\'s own JSON text, byte for byte, through filters and pages', async () => {
  const w = await t.signUp();
  const wbase = `/workspaces/${enc(w.workspace)}`;
  const send = (body) => t.call('POST', `${wbase}/mutations`, { token: w.access, body: { request_id: crypto.randomUUID(), ...body } });
  const folder = crypto.randomUUID();
  assert.equal((await send({ kind: 'create-folder', id: folder, data: { name: 'Folder' } })).status, 200);
  const odd = 'Café ✓ 日本 "quoted" \\ </script> \n\t\b\f\r\u0001\u001f\u007f\u2028\u2029 😀';
  // Bodies whose excerpts take each way through the collapsing of white space, one cut inside a
  // surrogate pair.
  const bodies = [
    '', odd, '  leading\t\ttabs\n\nand   runs  ', `${'x'.repeat(179)}😀 after`, `${' '.repeat(300)}late`,
    'word '.repeat(100), `\u00a0\u3000 unicode spaces ${'y'.repeat(200)}`, `${'\n'.repeat(5000)}${'z'.repeat(400)}`,
  ];
  const ids = [];
  for (const [i, body] of bodies.entries()) {
    const id = crypto.randomUUID();
    const data = { title: i % 2 ? odd : `Plain ${i}`, body, pinned: i === 4, ...(i === 2 ? { collection_id: folder } : {}), ...(i === 3 ? { parent_id: ids[0] } : {}) };
    assert.equal((await send({ kind: 'create-note', id, data })).status, 200);
    ids.push(id);
  }
  assert.equal((await send({ kind: 'update-note', id: ids[5], data: { deleted_at: '2030-01-01T00:00:00Z' }, revision: 1 })).status, 200);
  const drawing = { scene: { elements: [{ type: 'text', text: 'Label' }] }, preview: `data:image/png;base64,${PNG.toString('base64')}`, title: 'Sketch' };
  assert.equal((await send({ kind: 'save-drawing', id: crypto.randomUUID(), data: drawing })).status, 200);
  t.svc.db.prepare('UPDATE notes SET collaborative = 1, public_id = ? WHERE id = ?').run(crypto.randomUUID(), ids[6]);

  // The notes as the single-note read shapes them, in id order.
  const all = t.svc.db.prepare('SELECT id FROM notes WHERE workspace_id = ? ORDER BY id').pluck().all(w.workspace).map((id) => t.svc.notes.getNote(w.workspace, id));
  assert.ok(all.some((n) => n.pinned) && all.some((n) => n.deleted_at) && all.some((n) => n.has_scene && n.has_preview) && all.some((n) => n.collaborative));
  const cursorOf = (id) => Buffer.from(JSON.stringify([id])).toString('base64url');
  const filters = [
    ['', () => true],
    ['deleted=only', (n) => n.deleted_at !== null],
    ['deleted=exclude', (n) => n.deleted_at === null],
    [`q=${enc('😀')}`, (n) => `${n.title}${n.body}`.includes('😀')],
    [`q=${enc('word')}`, (n) => `${n.title}${n.body}`.includes('word')],
  ];
  for (const [filter, keep] of filters) {
    const wanted = all.filter(keep);
    for (const limit of [1000, 3, wanted.length]) {
      let cursor = null;
      let at = 0;
      do {
        const res = await t.call('GET', `${wbase}/notes?limit=${limit}&${filter}${cursor ? `&cursor=${cursor}` : ''}`, { token: w.access });
        const items = wanted.slice(at, at + limit);
        at += items.length;
        const expected = JSON.stringify({ items, cursor: at < wanted.length ? cursorOf(items[items.length - 1].id) : null });
        assert.equal(res.status, 200);
        assert.equal(res.text, expected, `${filter} limit ${limit} from ${at - items.length}`);
        assert.equal(Number(res.headers.get('content-length')), Buffer.byteLength(expected));
        assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
        cursor = res.body.cursor;
      } while (cursor);
      assert.equal(at, wanted.length, `${filter} limit ${limit}: every note once`);
    }
  }

  // A cursor past the last note, one of another shape, and other callers.
  const past = await t.call('GET', `${wbase}/notes?cursor=${cursorOf('~')}`, { token: w.access });
  assert.equal(past.text, '{"items":[],"cursor":null}');
  for (const [cursor, token, status] of [
    [Buffer.from('[1,2]').toString('base64url'), w.access, 400],
    [Buffer.from('[{"id":1}]').toString('base64url'), w.access, 400],
    [cursorOf(''), u.access, 404],
    ['', undefined, 401],
  ]) {
    const res = await t.call('GET', `${wbase}/notes?limit=1000&cursor=${cursor}`, { token });
    assert.equal(res.status, status, cursor);
    assert.ok(!res.text.includes(ids[0]));
  }
});

test('drawings keep their scene and preview; files upload and download as ready', async () => {
  const id = crypto.randomUUID();
  const scene = { type: 'excalidraw', elements: [{ type: 'text', text: 'Hello' }, { type: 'text', text: 'gone', isDeleted: true }, { type: 'rectangle' }] };
  const saved = await mutate({ kind: 'save-drawing', id, data: { scene, preview: `data:image/png;base64,${PNG.toString('base64')}`, title: 'Sketch' } });
  assert.equal(saved.status, 200);
  assert.deepEqual([saved.body.kind, saved.body.body, saved.body.title], ['drawing', 'Hello', 'Sketch']);
  const drawing = await t.call('GET', `${base}/notes/${id}/drawing`, { token: u.access });
  assert.deepEqual(drawing.body.scene, scene);
  const preview = await fetch(`${t.base}${base}/notes/${id}/drawing/preview`, { headers: { Authorization: `Bearer ${u.access}` } });
  assert.equal(preview.headers.get('content-type'), 'image/png');
  assert.deepEqual(Buffer.from(await preview.arrayBuffer()), PNG);
  const second = await mutate({ kind: 'save-drawing', id, data: { scene: { elements: [] } }, revision: 1 });
  assert.deepEqual([second.body.revision, second.body.body], [2, '']);
  assert.equal((await mutate({ kind: 'save-drawing', id, data: { preview: 'data:image/png;base64,AAAA' }, revision: 2 })).status, 400);

  const bytes = Buffer.concat([Buffer.from('%PDF-1.7\n'), crypto.randomBytes(4087)]);
  const upload = await t.call('POST', `${base}/files?name=${enc('report.pdf')}`, { token: u.access, raw: bytes, headers: { 'Content-Type': 'application/pdf' } });
  assert.equal(upload.status, 201);
  assert.deepEqual([upload.body.status, upload.body.size, upload.body.type, upload.body.name], ['ready', 4096, 'application/pdf', 'report.pdf']);
  const json = await t.call('POST', `${base}/files`, { token: u.access, body: { name: 'a.txt', type: 'text/plain', content_base64: Buffer.from('hi').toString('base64') } });
  assert.equal(json.status, 201);
  const list = await t.call('GET', `${base}/files`, { token: u.access });
  assert.equal(list.body.items.length, 2);
  const download = await fetch(`${t.base}${base}/files/${upload.body.id}/content`, { headers: { Authorization: `Bearer ${u.access}` } });
  assert.deepEqual(Buffer.from(await download.arrayBuffer()), bytes);
  assert.match(download.headers.get('content-disposition'), /^attachment/);
  assert.equal((await t.call('POST', `${base}/files?name=${enc('../etc/passwd')}`, { token: u.access, raw: 'x', headers: { 'Content-Type': 'text/plain' } })).status, 400);
});

test('bad input answers 400 (or 413/415) with a short error text', async () => {
  const cases = [
    ['POST', `${base}/mutations`, { raw: '{not json', headers: { 'Content-Type': 'application/json' } }, 400],
    ['POST', `${base}/mutations`, { raw: '[]', headers: { 'Content-Type': 'application/json' } }, 400],
    ['POST', `${base}/mutations`, { body: { request_id: 'nope', kind: 'create-note', id: crypto.randomUUID() } }, 400],
    ['POST', `${base}/mutations`, { body: { request_id: crypto.randomUUID(), kind: 'drop-table', id: crypto.randomUUID() } }, 400],
    ['POST', `${base}/mutations`, { body: { request_id: crypto.randomUUID(), kind: 'create-note', id: crypto.randomUUID().toUpperCase() } }, 400],
    ['POST', `${base}/mutations`, { body: { request_id: crypto.randomUUID(), kind: 'create-note', id: crypto.randomUUID(), data: { title: 5 } } }, 400],
    ['POST', `${base}/mutations`, { body: { request_id: crypto.randomUUID(), kind: 'create-note', id: crypto.randomUUID(), data: { "title = 'x'; --": 1 } } }, 400],
    ['POST', `${base}/mutations`, { body: { request_id: crypto.randomUUID(), kind: 'create-note', id: crypto.randomUUID(), data: { title: 'x'.repeat(501) } } }, 400],
    ['POST', `${base}/mutations`, { body: { request_id: crypto.randomUUID(), kind: 'update-note', id: crypto.randomUUID(), revision: -1 } }, 400],
    ['POST', `${base}/mutations`, { raw: 'x=1', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } }, 415],
    ['POST', `${base}/mutations`, { raw: JSON.stringify({ pad: 'x'.repeat(17 * 1024 * 1024) }), headers: { 'Content-Type': 'application/json' } }, 413],
    ['GET', `${base}/notes?limit=0`, {}, 400],
    ['GET', `${base}/notes?cursor=${enc('!!')}`, {}, 400],
    ['GET', `${base}/pages?view=secret`, {}, 400],
    ['GET', `${base}/notes/not-a-uuid`, {}, 400],
    ['GET', `/workspaces/${enc('bad id with spaces')}/notes`, {}, 400],
    ['POST', '/account/session/password', { body: { email: 'not-an-email', password: 'x' } }, 400],
    ['POST', '/account/session/signup', { body: { email: 'short@example.com', password: 'short' } }, 400],
    ['POST', '/account/session/signup', { body: { email: ['a@b.c'], password: 'long enough' } }, 400],
  ];
  for (const [method, path, options, status] of cases) {
    const res = await t.call(method, path, { token: u.access, ...options });
    assert.equal(res.status, status, `${method} ${path} ${options.raw?.slice?.(0, 30) ?? JSON.stringify(options.body)?.slice(0, 80)}`);
    assert.equal(typeof res.body.error, 'string');
    assert.ok(res.body.error.length < 200);
  }
  assert.equal((await t.call('GET', '/no/such/path', { token: u.access })).status, 404);
  assert.equal((await t.call('DELETE', '/account', { token: u.access })).status, 405);
});
