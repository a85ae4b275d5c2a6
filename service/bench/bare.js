// The benchmark's reference: a bare node:http + better-sqlite3 server on the service's own database
// file, answering the benchmark's four requests with the least work Node and SQLite allow (no
// sign-in, no access check, no change record). Its requests per second are what the service's are
// measured against. Runs in a process of its own, started by bench/load.js with the file's path.
import http from 'node:http';
import Database from 'better-sqlite3';

const COLUMNS = `id, workspace_id, title, body, collection_id, parent_id, kind, pinned, deleted_at, created_at,
  updated_at, position, revision, system_role, public_id`;

const db = new Database(process.argv[2]);
db.pragma('journal_mode = WAL');
db.pragma('synchronous = NORMAL');
db.pragma('busy_timeout = 5000');
const note = db.prepare(`SELECT ${COLUMNS} FROM notes WHERE id = ? AND workspace_id = ?`);
const list = db.prepare(`SELECT ${COLUMNS} FROM notes WHERE workspace_id = ? ORDER BY id LIMIT ?`);
// BENCH_BARE_LIST=sql: the list's item texts are written by SQLite (json_object), as the service
// writes its note list, instead of by JSON.stringify of row objects. The same rows and fields.
const SQL_LIST = process.env.BENCH_BARE_LIST === 'sql';
const listTexts = db.prepare(`SELECT json_object(${COLUMNS.split(',').map((c) => `'${c.trim()}', ${c.trim()}`).join(', ')})
                              FROM notes WHERE workspace_id = ? ORDER BY id LIMIT ?`).pluck();
const insert = db.prepare(`INSERT INTO notes (id, workspace_id, title, body, created_at, updated_at, position, revision)
                           VALUES (?, ?, ?, ?, ?, ?, ?, 1)`);
const update = db.prepare(`UPDATE notes SET body = ?, revision = revision + 1, updated_at = ?
                           WHERE id = ? AND workspace_id = ? AND revision = ?`);
const create = db.transaction((ws, c) => {
  const at = new Date().toISOString();
  insert.run(c.id, ws, c.data.title ?? '', c.data.body ?? '', at, at, at);
  return note.get(c.id, ws);
});
const change = db.transaction((ws, c) => {
  if (update.run(c.data.body, new Date().toISOString(), c.id, ws, c.revision).changes !== 1) return null;
  return note.get(c.id, ws);
});

// As in the service, changes whose bodies arrive in the same turn of the event loop are committed
// together: one commit's log writes shared by several changes is the least work SQLite allows.
let pending = [];
const applyAll = db.transaction((items) => items.map(({ ws, c }) => (c.kind === 'create-note' ? create(ws, c) : change(ws, c))));
function commitPending() {
  const items = pending;
  pending = [];
  const rows = applyAll(items);
  items.forEach(({ res }, i) => {
    if (rows[i]) send(res, 200, rows[i]);
    else send(res, 409, { error: 'This note changed in another session.' });
  });
}

function send(res, status, value) {
  const text = JSON.stringify(value);
  const body = Buffer.allocUnsafe(Buffer.byteLength(text));
  body.write(text);
  answer(res, status, body);
}

// A list is encoded item by item into one buffer, as the service does: the text of one large
// JSON.stringify is a rope that V8 flattens and encodes several times slower than it builds it.
// As in the service, the buffers of earlier lists are reused once their answers have been sent: a
// fresh buffer's pages cost the kernel more to map than the writing itself.
const spares = [];
function sendList(res, texts) {
  const need = texts.reduce((n, text) => n + text.length + 1, 32) * 3;
  const spare = spares.findIndex((b) => b.length >= need);
  const body = spare >= 0 ? spares.splice(spare, 1)[0] : Buffer.allocUnsafeSlow(need);
  let at = body.utf8Write('{"items":[', 0);
  texts.forEach((text, i) => { at += body.utf8Write(i === 0 ? text : `,${text}`, at); });
  at += body.utf8Write('],"cursor":null}', at);
  answer(res, 200, body.subarray(0, at));
  res.once('finish', () => { if (spares.length < 4) spares.push(body); });
}

function answer(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': body.length });
  res.end(body);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://bare.invalid');
  const m = /^\/workspaces\/([^/]+)\/(notes|mutations)(?:\/([^/]+))?$/.exec(url.pathname);
  if (!m) return send(res, 404, { error: 'Not found.' });
  const ws = decodeURIComponent(m[1]);
  if (req.method === 'GET' && m[2] === 'notes' && m[3]) {
    const row = note.get(m[3], ws);
    return row ? send(res, 200, row) : send(res, 404, { error: 'Note not found.' });
  }
  if (req.method === 'GET' && m[2] === 'notes') {
    const limit = Number(url.searchParams.get('limit') || 100);
    return sendList(res, SQL_LIST ? listTexts.all(ws, limit) : list.all(ws, limit).map((item) => JSON.stringify(item)));
  }
  if (req.method === 'POST' && m[2] === 'mutations') {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const c = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      pending.push({ ws, c, res });
      if (pending.length === 1) setImmediate(commitPending);
    });
    return undefined;
  }
  return send(res, 405, { error: 'This method is not allowed here.' });
});

server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port }));
process.on('message', (message) => {
  if (message.cpu) process.send({ cpu: process.cpuUsage() });
  if (message.done) server.close(() => { db.close(); process.disconnect(); });
});
