// Notes, pages, folders and drawings of a workspace, and the change requests (mutations) that the
// client's change queue sends.
import crypto from 'node:crypto';
import { HttpError, badRequest } from '../errors.js';
import { RawAnswer, JsonText } from '../http.js';
import { requireObject, onlyKeys, string, uuid, integer, pathId, workspaceId, queryLimit, UUID_RE, WORKSPACE_ID_RE } from '../validate.js';
import {
  createNoteStore, NOTE_COLUMNS, NOTE_COLUMN_COUNT, toNote, toSummary, toNoteFromValues, toSummaryFromValues, excerpt, drawingText, MAX_BODY,
} from '../notes.js';
import { statementCache, requestKeys } from '../db.js';
import { sha256 } from '../secrets.js';

const READ = { auth: 'any' };
// Writes that check the caller and then wait for their body, reading nothing else before that.
const WRITE_BODY = { auth: 'any', checksFirst: true };
const VIEWS = ['', 'all', 'trash', 'starred', 'public'];
const KINDS = [
  'create-note', 'update-note', 'save-drawing', 'move-page', 'delete-note',
  'create-folder', 'rename-folder', 'move-folder', 'trash-folder', 'restore-folder', 'delete-folder', 'collaboration',
];

export function encodeCursor(values) {
  return Buffer.from(JSON.stringify(values)).toString('base64url');
}

export function decodeCursor(text, length) {
  if (text === null || text === '') return null;
  let values;
  try {
    values = JSON.parse(Buffer.from(text, 'base64url').toString('utf8'));
  } catch {
    throw badRequest('Invalid cursor.');
  }
  if (!Array.isArray(values) || values.length !== length || !values.every((v) => typeof v === 'string' || typeof v === 'number')) {
    throw badRequest('Invalid cursor.');
  }
  return values;
}

// Runs a keyset-paginated query: `order` lists [expression, direction] ending with the id, and the
// cursor carries the last row's values of those expressions.
function page(stmt, { where, params, order, limit, cursor, map, keys }) {
  const conditions = [...where];
  const args = [...params];
  const after = decodeCursor(cursor, order.length);
  if (after) {
    const dir = order[0][1];
    conditions.push(`(${order.map((o) => o[0]).join(', ')}) ${dir === 'ASC' ? '>' : '<'} (${order.map(() => '?').join(', ')})`);
    args.push(...after);
  }
  // The cursor's values: a note column already selected is read from there, others are selected.
  const cursorAt = order.map((o) => (o[0] === 'n.id' ? 0 : -1));
  const extra = order.filter((o, i) => cursorAt[i] < 0).map((o) => o[0]);
  for (let i = 0, next = NOTE_COLUMN_COUNT; i < cursorAt.length; i += 1) if (cursorAt[i] < 0) cursorAt[i] = next++;
  const sql = `SELECT ${[NOTE_COLUMNS, ...extra].join(', ')} FROM notes n
               WHERE ${conditions.join(' AND ')} ORDER BY ${order.map((o) => `${o[0]} ${o[1]}`).join(', ')} LIMIT ?`;
  const rows = stmt(sql).raw(true).all(...args, limit + 1);
  const more = rows.length > limit;
  const items = rows.slice(0, limit);
  const last = items[items.length - 1];
  return {
    items: items.map(map),
    cursor: more ? encodeCursor(cursorAt.map((at) => last[at])) : null,
    ...keys,
  };
}

// A note of the table `notes n` as toNoteFromValues shapes it, as SQLite's JSON text: the same
// keys in the same order, the same values (flags as true or false), and strings escaped as
// JSON.stringify escapes them. The excerpt comes as JSON text from JavaScript: cut at 180 UTF-16
// units, it can end in half a surrogate pair, which JSON.stringify writes as an escape and SQLite
// text cannot hold.
const NOTE_JSON = `json_object('id', n.id, 'workspace_id', n.workspace_id, 'title', n.title, 'body', n.body,
  'collection_id', n.collection_id, 'parent_id', n.parent_id, 'kind', n.kind, 'pinned', iif(n.pinned = 1, json('true'), json('false')),
  'deleted_at', n.deleted_at, 'created_at', n.created_at, 'updated_at', n.updated_at, 'position', n.position, 'revision', n.revision,
  'system_role', n.system_role, 'public_id', n.public_id, 'collaborative', iif(n.collaborative = 1, json('true'), json('false')),
  'child_count', n.child_count, 'excerpt', json(note_excerpt_json(n.body)), 'has_scene', iif(n.scene IS NOT NULL, json('true'), json('false')),
  'has_preview', iif(n.preview IS NOT NULL, json('true'), json('false')))`;

export function registerNoteRoutes(router, svc) {
  const { db, workspaces } = svc;
  const notes = createNoteStore(svc);
  svc.notes = notes;
  // List queries are built from fixed pieces (the filters and orders below), so their texts are few.
  const stmt = statementCache(db);
  db.function('note_excerpt_json', { deterministic: true }, (body) => JSON.stringify(excerpt(body)));

  // A page of notes in id order, answered as the JSON text {"items":[...],"cursor":...} that
  // page() with toNoteFromValues gives, byte for byte. SQLite writes each note's text itself, and
  // the texts are written one after another into the answer's bytes: building an object per note,
  // then its JSON text in JavaScript, took about twice as long. (One text of the whole list, or
  // one buffer of it, cost more again: a value of megabytes handed from SQLite to JavaScript is a
  // fresh allocation whose pages the kernel maps on every request.)
  function noteList(where, params, limit, cursor) {
    const conditions = [...where];
    const args = [...params];
    const after = decodeCursor(cursor, 1);
    if (after) {
      conditions.push('n.id > ?');
      args.push(after[0]);
    }
    const rows = stmt(`SELECT n.id, ${NOTE_JSON} FROM notes n WHERE ${conditions.join(' AND ')} ORDER BY n.id LIMIT ?`)
      .raw(true).all(...args, limit + 1);
    const count = Math.min(limit, rows.length);
    const parts = ['{"items":['];
    for (let i = 0; i < count; i += 1) {
      if (i > 0) parts.push(',');
      parts.push(rows[i][1]);
    }
    const more = rows.length > limit;
    parts.push(`],"cursor":${more ? JSON.stringify(encodeCursor([rows[count - 1][0]])) : 'null'}}`);
    return new JsonText(parts);
  }

  const catalogNotes = db.prepare(`SELECT ${NOTE_COLUMNS} FROM notes n WHERE n.workspace_id = ? AND n.deleted_at IS NULL ORDER BY n.id LIMIT 100000`);
  const createFolderTx = db.transaction((ws, id, data) => notes.createFolder(ws, id, data));
  const createNoteTx = db.transaction((ws, user, id, data) => notes.createNote(ws, user, id, data));
  const updateNoteTx = db.transaction((ws, id, data, revision) => notes.updateNote(ws, id, data, revision));
  const W = '/workspaces/:workspace';
  const wsOf = (ctx, write = false) => workspaces.access(ctx, workspaceId(ctx.params.workspace), { write }).ws;

  router.add('GET', `${W}/notes`, (ctx) => {
    const ws = wsOf(ctx);
    const limit = queryLimit(ctx.query, { fallback: 100, max: 1000 });
    const where = ['n.workspace_id = ?'];
    const params = [ws.id];
    const search = ctx.query.get('q');
    if (search !== null && search !== '') {
      if (search.length > 200) throw badRequest('"q" must be at most 200 characters.');
      const like = `%${search.replace(/[\\%_]/g, (c) => `\\${c}`)}%`;
      where.push("(n.title LIKE ? ESCAPE '\\' OR n.body LIKE ? ESCAPE '\\')");
      params.push(like, like);
    }
    const deleted = ctx.query.get('deleted');
    if (deleted === 'exclude') where.push('n.deleted_at IS NULL');
    else if (deleted === 'only') where.push('n.deleted_at IS NOT NULL');
    else if (deleted !== null && deleted !== 'include') throw badRequest('"deleted" must be "include", "exclude" or "only".');
    return noteList(where, params, limit, ctx.query.get('cursor'));
  }, READ);

  router.add('GET', `${W}/documents`, (ctx) => {
    const ws = wsOf(ctx);
    const limit = queryLimit(ctx.query, { fallback: 100, max: 1000 });
    return page(stmt, {
      where: ['n.workspace_id = ?', 'n.deleted_at IS NULL', "(n.system_role IS NULL OR n.system_role != 'workspace-root')"],
      params: [ws.id],
      order: [['n.updated_at', 'DESC'], ['n.id', 'DESC']],
      limit,
      cursor: ctx.query.get('cursor'),
      map: toSummaryFromValues,
    });
  }, READ);

  router.add('GET', `${W}/pages`, (ctx) => {
    const ws = wsOf(ctx);
    const limit = queryLimit(ctx.query, { fallback: 100, max: 1000 });
    const view = ctx.query.get('view') ?? '';
    if (!VIEWS.includes(view)) throw badRequest('"view" must be empty, "all", "trash", "starred" or "public".');
    const parent = ctx.query.get('parent') ?? '';
    if (parent !== '' && !UUID_RE.test(parent)) throw badRequest('"parent" must be empty or a page identifier.');
    const sort = ctx.query.get('sort') ?? '';
    if (!['', 'position', 'title', 'updated'].includes(sort)) throw badRequest('"sort" must be "position", "title" or "updated".');
    const where = ['n.workspace_id = ?'];
    const params = [ws.id];
    if (view === 'trash') where.push('n.deleted_at IS NOT NULL');
    else where.push('n.deleted_at IS NULL');
    if (view === 'starred') where.push('n.pinned = 1');
    if (view === 'public') where.push('n.public_id IS NOT NULL');
    if (view === '') {
      if (parent === '') where.push('n.parent_id IS NULL AND n.collection_id IS NULL');
      else {
        where.push('COALESCE(n.parent_id, n.collection_id) = ?');
        params.push(parent);
      }
    }
    const order = sort === 'title' ? [['lower(n.title)', 'ASC'], ['n.id', 'ASC']]
      : sort === 'updated' ? [['n.updated_at', 'DESC'], ['n.id', 'DESC']]
        : [['n.position', 'ASC'], ['n.id', 'ASC']];
    return page(stmt, { where, params, order, limit, cursor: ctx.query.get('cursor'), map: toSummaryFromValues, keys: { parent: parent || null, view } });
  }, READ);

  const noteRead = (ctx) => {
    const ws = wsOf(ctx);
    return notes.requireNote(ws.id, pathId(ctx.params.id, 'note identifier'));
  };
  // The note read by a signed-in member in one statement: the session is live and its user's,
  // the user exists and is a member of the workspace, and the note is the workspace's. Any miss
  // leaves the answer to noteRead, which names it.
  const authorisedNote = db.prepare(`SELECT ${NOTE_COLUMNS}, w.region AS workspace_region FROM sessions s
    JOIN users u ON u.id = s.user_id
    JOIN members m ON m.workspace_id = ? AND m.user_id = s.user_id
    JOIN workspaces w ON w.id = m.workspace_id
    JOIN notes n ON n.id = ? AND n.workspace_id = w.id
    WHERE s.id = ? AND s.user_id = ? AND s.revoked_at IS NULL`).raw(true);
  const directNoteRead = (session, params, region) => {
    if (!WORKSPACE_ID_RE.test(params.workspace) || !UUID_RE.test(params.id)) return undefined;
    const row = authorisedNote.get(params.workspace, params.id, session.sessionId, session.userId);
    if (!row || (region && region !== row[NOTE_COLUMN_COUNT])) return undefined;
    return toNoteFromValues(row);
  };
  router.add('GET', `${W}/notes/:id`, noteRead, { ...READ, direct: directNoteRead });
  router.add('GET', `${W}/pages/:id`, noteRead, { ...READ, direct: directNoteRead });

  router.add('GET', `${W}/pages/:id/ancestors`, (ctx) => {
    const ws = wsOf(ctx);
    const note = notes.requireNote(ws.id, pathId(ctx.params.id, 'note identifier'));
    const chain = [];
    const seen = new Set([note.id]);
    let at = note.parent_id;
    while (at && chain.length < 64 && !seen.has(at)) {
      seen.add(at);
      const parent = notes.getNote(ws.id, at);
      if (!parent) break;
      const { body, ...summary } = parent;
      void body;
      chain.unshift(summary);
      at = parent.parent_id;
    }
    return { items: chain };
  }, READ);

  const drawingRead = (ctx) => notes.drawing(wsOf(ctx).id, pathId(ctx.params.id, 'note identifier'));
  router.add('GET', `${W}/notes/:id/drawing`, drawingRead, READ);
  router.add('GET', `${W}/pages/:id/drawing`, drawingRead, READ);

  router.add('GET', `${W}/notes/:id/drawing/preview`, (ctx) => {
    const bytes = notes.previewBytes(wsOf(ctx).id, pathId(ctx.params.id, 'note identifier'));
    if (!bytes) throw new HttpError(404, 'This drawing has no preview yet.', 'no_preview');
    return new RawAnswer(200, { 'Content-Type': 'image/png', 'Content-Length': bytes.length }, bytes);
  }, READ);

  router.add('GET', `${W}/collections`, (ctx) => {
    const ws = wsOf(ctx);
    const deleted = ctx.query.get('deleted') ?? 'exclude';
    if (!['exclude', 'only', 'include'].includes(deleted)) throw badRequest('"deleted" must be "include", "exclude" or "only".');
    return { items: notes.folders(ws.id, deleted) };
  }, READ);

  router.add('GET', `${W}/catalog`, (ctx) => {
    const ws = wsOf(ctx);
    const rows = catalogNotes.all(ws.id);
    return { workspace_id: ws.id, notes: rows.map(toSummary), collections: notes.folders(ws.id) };
  }, READ);

  router.add('POST', `${W}/collections`, async (ctx) => {
    const ws = wsOf(ctx, true);
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['name', 'parent_id', 'id']);
    const id = uuid(body, 'id', { optional: true }) || crypto.randomUUID();
    const folder = createFolderTx(ws.id, id, { name: body.name ?? '', parent_id: body.parent_id ?? null });
    ctx.status = 201;
    return folder;
  }, WRITE_BODY);

  const createNote = (defaults) => async (ctx) => {
    const ws = wsOf(ctx, true);
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['id', 'title', 'body', 'collection_id', 'parent_id', 'kind', 'pinned', 'position']);
    const id = uuid(body, 'id', { optional: true }) || crypto.randomUUID();
    const { id: _ignored, ...data } = body;
    void _ignored;
    const note = createNoteTx(ws.id, ctx.principal.userId, id, { ...defaults, ...data });
    ctx.status = 201;
    return note;
  };
  router.add('POST', `${W}/notes`, createNote({}), WRITE_BODY);
  router.add('POST', `${W}/pages`, createNote({ kind: 'markdown' }), WRITE_BODY);

  router.add('PATCH', `${W}/notes/:id/content`, async (ctx) => {
    const ws = wsOf(ctx, true);
    const id = pathId(ctx.params.id, 'note identifier');
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['body', 'revision']);
    const text = string(body, 'body', { max: MAX_BODY });
    const revision = integer(body, 'revision');
    return updateNoteTx(ws.id, id, { body: text }, revision);
  }, WRITE_BODY);

  // Change requests. Each is applied in one transaction together with the record of its answer,
  // so a repeated request id returns the first answer without applying the change again.
  // A settled record is found by its short key and then by the ids it holds, since two requests'
  // keys can be equal (see requestKeys).
  const requestKey = requestKeys(db);
  svc.requestKey = requestKey;
  const findSettled = db.prepare(`SELECT user_id, command_hash, status, answer FROM mutation_answers
                                  WHERE request_key = ? AND settled = 1 AND workspace_id = ? AND request_id = ?`);
  const findByRow = db.prepare(`SELECT user_id, command_hash, status, answer FROM mutation_answers
                                WHERE id = ? AND workspace_id = ? AND request_id = ?`);
  const saveMutation = db.prepare(`INSERT INTO mutation_answers (request_key, workspace_id, request_id, user_id, command_hash, status, answer, created_at, settled)
                                   VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)`);

  // Records enter the key index in bulk. A new record is added outside the index (its insert only
  // appends to the table) and found through `recent`, its row by workspace and request id, until
  // SETTLE_AT records are waiting; they are then settled in one transaction, which writes each
  // leaf of the index they touch once rather than once per record. A service that stops leaves
  // its last records unsettled; they are settled when it starts again. `recent` can name a row
  // that a failed commit took back, or that a later record has since reused, so a row found
  // through it counts only when it holds the same workspace and request id.
  const SETTLE_AT = 4096;
  const recent = new Map();
  const settledThrough = db.prepare("SELECT value FROM settings WHERE key = 'mutation_answers_settled_through'").pluck();
  const settleAfter = db.prepare('UPDATE mutation_answers SET settled = 1 WHERE id > ? AND settled = 0');
  const lastRecord = db.prepare('SELECT MAX(id) FROM mutation_answers').pluck();
  const markSettled = db.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES ('mutation_answers_settled_through', ?)");
  const settle = db.transaction(() => {
    settleAfter.run(Number(settledThrough.get() ?? 0));
    markSettled.run(String(lastRecord.get() ?? 0));
  });
  // Settles every record added so far; the records stay in `recent` should that fail.
  function settleRecords() {
    settle();
    recent.clear();
  }
  svc.settleRecords = settleRecords;
  settleRecords();

  function findRecord(key, ws, requestId) {
    const row = recent.get(`${ws}\n${requestId}`);
    return (row !== undefined && findByRow.get(row, ws, requestId)) || findSettled.get(key, ws, requestId);
  }

  function saveRecord(key, ws, requestId, userId, hash, status, answer) {
    const row = saveMutation.run(key, ws, requestId, userId, hash, status, answer, svc.now()).lastInsertRowid;
    recent.set(`${ws}\n${requestId}`, row);
  }

  function apply(ws, userId, command) {
    const { kind, id, data, revision } = command;
    switch (kind) {
      case 'create-note': return notes.createNote(ws.id, userId, id, data);
      case 'update-note': return notes.updateNote(ws.id, id, data, revision ?? -1);
      case 'move-page': return notes.movePage(ws.id, id, data, revision ?? -1);
      case 'save-drawing': return notes.saveDrawing(ws.id, userId, id, data, revision ?? -1);
      case 'create-folder': return notes.createFolder(ws.id, id, data);
      case 'rename-folder': return notes.renameFolder(ws.id, id, data, revision ?? 0);
      case 'move-folder': return notes.moveFolder(ws.id, id, data, revision ?? 0);
      case 'trash-folder': return notes.trashFolder(ws.id, id, data, revision ?? 0);
      case 'restore-folder': return notes.restoreFolder(ws.id, id, data, revision ?? 0);
      case 'delete-folder': return notes.deleteFolder(ws.id, id, data, revision ?? 0);
      case 'delete-note': return notes.deleteNote(ws.id, id, data, revision ?? 0);
      default: throw badRequest('Collaborative notes are saved through their collaboration channel.', 'unsupported_kind');
    }
  }

  // The first answer is kept compact: a note's body (and its excerpt) is left out when the change
  // itself carries that exact body, and is taken from the repeated change again when it is replayed.
  function bodyOf(command) {
    const { kind, data } = command;
    if (kind === 'create-note') return typeof data.body === 'string' ? data.body : '';
    if (kind === 'update-note' && typeof data.body === 'string') return data.body;
    if (kind === 'save-drawing' && 'scene' in data) return drawingText(data.scene);
    return undefined;
  }

  // A note answer is kept as the list of its values in the order of NOTE_KEYS, less its id and
  // workspace (which the change and its record name) and its excerpt (made from the body again),
  // after a mark that says whether the body is kept or is the change's own. Any other answer is
  // kept as it stands.
  const NOTE_KEYS = Object.keys(toNote({ body: '' }));
  const KEPT_KEYS = NOTE_KEYS.filter((key) => key !== 'id' && key !== 'workspace_id' && key !== 'excerpt');
  const BODY_AT = KEPT_KEYS.indexOf('body');

  function isNoteAnswer(ws, command, answer) {
    if (answer.id !== command.id || answer.workspace_id !== ws) return false;
    const keys = Object.keys(answer);
    return keys.length === NOTE_KEYS.length && NOTE_KEYS.every((key, i) => keys[i] === key);
  }

  function storedAnswer(ws, command, status, answer) {
    if (status !== 200 || !isNoteAnswer(ws, command, answer)) return JSON.stringify(answer);
    const values = KEPT_KEYS.map((key) => answer[key]);
    const fromChange = answer.body === bodyOf(command);
    if (fromChange) values[BODY_AT] = null;
    return JSON.stringify([fromChange ? 'note, body of the change' : 'note', ...values]);
  }

  function replayedAnswer(ws, command, text) {
    const kept = JSON.parse(text);
    if (Array.isArray(kept)) {
      const [mark, ...values] = kept;
      const body = mark === 'note' ? values[BODY_AT] : bodyOf(command);
      const note = {};
      for (const key of NOTE_KEYS) {
        if (key === 'id') note.id = command.id;
        else if (key === 'workspace_id') note.workspace_id = ws;
        else if (key === 'body') note.body = body;
        else if (key === 'excerpt') note.excerpt = excerpt(body);
        else note[key] = values[KEPT_KEYS.indexOf(key)];
      }
      return note;
    }
    // Records kept before note answers were kept as lists.
    if (kept.body_from_change === true) {
      delete kept.body_from_change;
      kept.body = bodyOf(command);
      kept.excerpt = excerpt(kept.body);
    }
    return kept;
  }

  const applyOnce = db.transaction((ws, requestId, userId, hash, command) => {
    const key = requestKey(ws.id, requestId);
    const earlier = findRecord(key, ws.id, requestId);
    if (earlier) {
      if (earlier.user_id !== userId || earlier.command_hash !== hash) {
        throw badRequest('This request id was already used for another change.', 'request_id_reused');
      }
      return { status: earlier.status, answer: replayedAnswer(ws.id, command, earlier.answer), replayed: true };
    }
    let status = 200;
    let answer;
    try {
      answer = apply(ws, userId, command);
    } catch (err) {
      if (!(err instanceof HttpError) || err.status !== 409) throw err;
      status = 409;
      answer = { error: err.message, code: err.code, ...err.extra };
    }
    saveRecord(key, ws.id, requestId, userId, hash, status, storedAnswer(ws.id, command, status, answer));
    return { status, answer, replayed: false };
  });

  // Change requests whose bodies arrive in the same turn of the event loop are applied together,
  // in one transaction committed once, each in a savepoint of its own (applyOnce nested in a
  // transaction), so a change that fails leaves the others applied. Most of a change's cost is
  // the commit writing its pages to the log (the note's row and index leaf, the record's row and
  // key leaf): under load several changes share those writes. Each answer is sent only once the
  // commit that holds its change has returned; a failed commit fails every change of the batch.
  let batch = [];
  const applyBatch = db.transaction((items) => items.map((item) => {
    try {
      return { outcome: applyOnce(...item.change()) };
    } catch (err) {
      // A failure that ended the whole transaction (a full disk, say) fails the whole batch:
      // the changes after it must not run outside any transaction.
      if (!db.inTransaction) throw err;
      return { err };
    }
  }));
  function flushBatch() {
    const items = batch;
    batch = [];
    let results;
    try {
      results = applyBatch(items);
    } catch (err) {
      for (const item of items) item.reject(err);
      return;
    }
    results.forEach((result, i) => {
      if (result.err) items[i].reject(result.err);
      else items[i].resolve(result.outcome);
    });
    if (recent.size >= SETTLE_AT) {
      try {
        settleRecords();
      } catch (err) {
        // A full disk, say: the records stay found through `recent` and are settled later.
        svc.print(`change records not settled: ${err.message}`);
      }
    }
  }
  // change() runs inside the batch's transaction and answers applyOnce's arguments (or throws).
  function applyInBatch(change) {
    return new Promise((resolve, reject) => {
      batch.push({ change, resolve, reject });
      if (batch.length === 1) setImmediate(flushBatch);
    });
  }

  // applyOnce's arguments for a change request's body; a malformed body is refused.
  function changeOf(ws, userId, raw) {
    const body = requireObject(raw);
    onlyKeys(body, ['request_id', 'created_at', 'kind', 'id', 'data', 'revision']);
    const requestId = uuid(body, 'request_id');
    const kind = string(body, 'kind');
    if (!KINDS.includes(kind)) throw badRequest('Unknown change kind.', 'unknown_kind');
    const id = uuid(body, 'id');
    const data = body.data === undefined ? {} : requireObject(body.data, '"data"');
    const revision = integer(body, 'revision', { optional: true });
    const command = { kind, id, data, revision };
    return [ws, requestId, userId, sha256(JSON.stringify(command)), command];
  }

  router.add('POST', `${W}/mutations`, async (ctx) => {
    // A signed-in session is checked with its membership in the transaction that applies the
    // change (checksLater); any other caller is checked before the body is read. Either way the
    // caller is refused before anything is said about the body.
    const later = ctx.checked?.later === true;
    const ws = later ? null : wsOf(ctx, true);
    let body;
    try {
      body = await ctx.body();
    } catch (err) {
      if (later) wsOf(ctx, true);
      throw err;
    }
    const outcome = await applyInBatch(() => changeOf(later ? wsOf(ctx, true) : ws, ctx.principal.userId, body));
    if (outcome.replayed) ctx.headers['Idempotent-Replayed'] = 'true';
    ctx.status = outcome.status;
    return outcome.answer;
  }, { auth: 'any', checksLater: true });
}
