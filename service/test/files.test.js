import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService, enc } from './helpers.js';
import { MAX_FILE } from '../src/file-checks.js';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const PDF = Buffer.from('%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n');
let t;
let u;
let other;
let base;
let noteId;

before(async () => {
  t = await startService();
  u = await t.signUp();
  other = await t.signUp();
  base = `/workspaces/${enc(u.workspace)}`;
  noteId = crypto.randomUUID();
  const made = await t.call('POST', `${base}/mutations`, {
    token: u.access, body: { request_id: crypto.randomUUID(), kind: 'create-note', id: noteId, data: { title: 'Trip', body: '' } },
  });
  assert.equal(made.status, 200);
});
after(() => t.stop());

const upload = (name, type, raw, { token = u.access, note = noteId, ws = base } = {}) =>
  t.call('POST', `${ws}/files?name=${enc(name)}${note ? `&note_id=${note}` : ''}`, { token, raw, headers: { 'Content-Type': type } });

test('an image and a PDF attached to a note are kept with their note and served only as downloads', async () => {
  const image = await upload('photo.png', 'image/png', PNG);
  assert.equal(image.status, 201, image.text);
  assert.deepEqual([image.body.note_id, image.body.type, image.body.size], [noteId, 'image/png', PNG.length]);
  const pdf = await upload('plan.pdf', 'application/pdf', PDF);
  assert.equal(pdf.status, 201, pdf.text);

  const content = await fetch(`${t.base}${base}/files/${image.body.id}/content`, { headers: { Authorization: `Bearer ${u.access}` } });
  assert.deepEqual(Buffer.from(await content.arrayBuffer()), PNG);
  assert.equal(content.headers.get('x-content-type-options'), 'nosniff');
  assert.match(content.headers.get('content-disposition'), /^attachment; filename\*=UTF-8''photo\.png$/);
  assert.match(content.headers.get('content-security-policy'), /sandbox/);

  // Files of unknown kinds go in as they are; so does a recognised file under a generic type.
  assert.equal((await upload('notes.txt', 'text/plain', 'hello')).status, 201);
  assert.equal((await upload('scan', 'application/octet-stream', PDF)).status, 201);
});

test('uploads whose bytes, name or type disagree, or that could run as a page, are refused', async () => {
  const cases = [
    ['a PDF named .png', 'report.png', 'application/octet-stream', PDF, 415],
    ['a PDF declared as a PNG', 'report', 'image/png', PDF, 415],
    ['a PNG declared as a PDF', 'image.pdf', 'application/pdf', PNG, 415],
    ['text named .jpg', 'cat.jpg', 'image/jpeg', 'not a jpeg', 415],
    ['a web page', 'page.html', 'text/html', '<script>alert(1)</script>', 415],
    ['an SVG image', 'logo.bin', 'image/svg+xml', '<svg onload="alert(1)"/>', 415],
    ['a script under a harmless type', 'run.js', 'text/plain', 'alert(1)', 415],
    ['a multipart form', 'x.png', 'multipart/form-data; boundary=zz', '--zz\r\n\r\n--zz--', 415],
    ['a name with a slash', '../x.png', 'image/png', PNG, 400],
    ['a malformed type', 'x.png', 'image png', PNG, 400],
  ];
  for (const [what, name, type, body, status] of cases) {
    const answer = await upload(name, type, body);
    assert.equal(answer.status, status, `${what}: ${answer.text}`);
    assert.equal(typeof answer.body?.error, 'string', `${what} carries a message`);
  }
  const list = await t.call('GET', `${base}/files`, { token: u.access });
  assert.ok(!list.body.items.some((f) => ['report.png', 'page.html', 'run.js'].includes(f.name)));
});

test('size limit: 5 MiB passes, one byte more is refused without storing anything', async () => {
  const exact = Buffer.concat([PDF, Buffer.alloc(MAX_FILE - PDF.length)]);
  assert.equal((await upload('big.pdf', 'application/pdf', exact)).status, 201);
  const over = await upload('bigger.pdf', 'application/pdf', Buffer.concat([exact, Buffer.from('x')]));
  assert.equal(over.status, 413);
  const json = await t.call('POST', `${base}/files`, {
    token: u.access, body: { name: 'big.bin', type: 'application/octet-stream', content_base64: Buffer.alloc(MAX_FILE + 1).toString('base64') },
  });
  assert.ok([400, 413].includes(json.status), json.text);
  const names = (await t.call('GET', `${base}/files`, { token: u.access })).body.items.map((f) => f.name);
  assert.ok(!names.includes('bigger.pdf') && !names.includes('big.bin'));
});

test('notes and workspaces of another account, missing notes and malformed bodies are refused', async () => {
  // Another account can neither upload into this workspace nor read its files.
  assert.equal((await upload('x.png', 'image/png', PNG, { token: other.access })).status, 404);
  const mine = await upload('mine.png', 'image/png', PNG);
  const foreignRead = await fetch(`${t.base}${base}/files/${mine.body.id}/content`, { headers: { Authorization: `Bearer ${other.access}` } });
  assert.equal(foreignRead.status, 404);
  // Its own workspace does not hold this account's note.
  const otherBase = `/workspaces/${enc(other.workspace)}`;
  const foreignNote = await upload('x.png', 'image/png', PNG, { token: other.access, ws: otherBase });
  assert.equal(foreignNote.status, 404);
  assert.equal(foreignNote.body.code, 'note_not_found');
  assert.equal((await upload('x.png', 'image/png', PNG, { note: crypto.randomUUID() })).status, 404);
  assert.equal((await upload('x.png', 'image/png', PNG, { note: 'not-a-note' })).status, 400);
  assert.equal((await t.call('POST', `${base}/files`, { token: u.access, raw: '{"name":', headers: { 'Content-Type': 'application/json' } })).status, 400);
  assert.equal((await t.call('POST', `${base}/files`, {
    token: u.access, body: { name: 'a.png', type: 'image/png', content_base64: '*not base64*' },
  })).status, 400);
  assert.equal((await t.call('POST', `${base}/files`, {
    token: u.access, body: { name: 'a.png', type: 'image/png', content_base64: PDF.toString('base64'), note_id: noteId },
  })).status, 415);
  assert.equal((await upload('x.png', 'image/png', PNG, { token: 'forged' })).status, 401);
});
