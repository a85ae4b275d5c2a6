// Uploaded files (attachments) of a workspace.
import crypto from 'node:crypto';
import { badRequest, notFound, HttpError } from '../errors.js';
import { MAX_FILE, checkUpload } from '../file-checks.js';
import { RawAnswer, readBody } from '../http.js';
import { requireObject, onlyKeys, string, uuid, pathId, workspaceId, queryLimit } from '../validate.js';
import { encodeCursor, decodeCursor } from './notes.js';

export { MAX_FILE };
const TYPE_RE = /^[a-z0-9][a-z0-9!#$&^_.+-]{0,63}\/[a-z0-9][a-z0-9!#$&^_.+-]{0,63}$/;

function toFile(row) {
  return {
    id: row.id, workspace_id: row.workspace_id, name: row.name, type: row.type, size: row.size,
    sha256: row.sha256, collection_id: row.collection_id, note_id: row.note_id ?? null, status: row.status, created_at: row.created_at,
  };
}

function fileName(value) {
  if (typeof value !== 'string' || value.trim() === '' || value.length > 255 || /[\u0000-\u001f\u007f/\\]/.test(value)) {
    throw badRequest('"name" must be a file name of 1 to 255 characters without slashes or control characters.');
  }
  return value.trim();
}

function mediaType(value) {
  const type = String(value || 'application/octet-stream').split(';')[0].trim().toLowerCase();
  if (!TYPE_RE.test(type)) throw badRequest('"type" must be a media type such as "image/png".');
  return type;
}

const tooLarge = () => new HttpError(413, 'Files can be at most 5 MiB.', 'too_large');

export function registerFileRoutes(router, svc) {
  const { db, workspaces } = svc;
  const W = '/workspaces/:workspace/files';
  const wsOf = (ctx, write = false) => workspaces.access(ctx, workspaceId(ctx.params.workspace), { write }).ws;
  const insert = db.prepare(`INSERT INTO files (id, workspace_id, name, type, size, sha256, collection_id, note_id, status, content, uploader_id, created_at)
                             VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'ready', ?, ?, ?)`);
  const COLUMNS = 'id, workspace_id, name, type, size, sha256, collection_id, note_id, status, created_at';
  const one = db.prepare(`SELECT ${COLUMNS} FROM files WHERE id = ? AND workspace_id = ?`);
  const content = db.prepare('SELECT name, type, content FROM files WHERE id = ? AND workspace_id = ?');
  const folder = db.prepare('SELECT id FROM collections WHERE id = ? AND workspace_id = ?');
  const liveNote = db.prepare('SELECT id FROM notes WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL');

  // Upload as raw bytes (the body, with "name" and optional "collection_id" and "note_id" in the
  // query and the media type in Content-Type) or as JSON {name, type, content_base64,
  // collection_id, note_id}. "note_id" names the note the file is attached to.
  router.add('POST', W, async (ctx) => {
    const ws = wsOf(ctx, true);
    const contentType = String(ctx.req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    let name;
    let type;
    let bytes;
    let collectionId;
    let noteId;
    if (contentType.startsWith('multipart/')) {
      throw new HttpError(415, 'Send the file as the request body, or as JSON with "content_base64".', 'unsupported_media_type');
    }
    if (contentType === 'application/json') {
      const raw = await readBody(ctx.req, Math.ceil(MAX_FILE / 3) * 4 + 64 * 1024);
      let body;
      try { body = JSON.parse(raw.toString('utf8')); } catch { throw badRequest('The body is not valid JSON.'); }
      requireObject(body);
      onlyKeys(body, ['name', 'type', 'content_base64', 'collection_id', 'note_id']);
      name = fileName(body.name);
      type = mediaType(body.type);
      const encoded = string(body, 'content_base64', { max: Math.ceil(MAX_FILE / 3) * 4 });
      if (!/^[A-Za-z0-9+/]*={0,2}$/.test(encoded)) throw badRequest('"content_base64" is not Base64.');
      bytes = Buffer.from(encoded, 'base64');
      collectionId = uuid(body, 'collection_id', { nullable: true });
      noteId = uuid(body, 'note_id', { nullable: true, optional: true });
    } else {
      name = fileName(ctx.query.get('name'));
      type = mediaType(contentType);
      const given = ctx.query.get('collection_id');
      collectionId = given ? uuid({ collection_id: given }, 'collection_id') : null;
      const note = ctx.query.get('note_id');
      noteId = note ? uuid({ note_id: note }, 'note_id') : null;
      if (Number(ctx.req.headers['content-length']) > MAX_FILE) throw tooLarge();
      bytes = await readBody(ctx.req, MAX_FILE);
    }
    if (bytes.length > MAX_FILE) throw tooLarge();
    if (collectionId && !folder.get(collectionId, ws.id)) throw badRequest('The folder does not exist in this workspace.');
    if (noteId && !liveNote.get(noteId, ws.id)) throw notFound('Note not found.', 'note_not_found');
    checkUpload(name, type, bytes);
    const id = crypto.randomUUID();
    const digest = crypto.createHash('sha256').update(bytes).digest('hex');
    insert.run(id, ws.id, name, type, bytes.length, digest, collectionId, noteId ?? null, bytes, ctx.principal.userId, new Date(svc.now()).toISOString());
    ctx.status = 201;
    return toFile(one.get(id, ws.id));
  }, { auth: 'any' });

  router.add('GET', W, (ctx) => {
    const ws = wsOf(ctx);
    const limit = queryLimit(ctx.query, { fallback: 100, max: 1000 });
    const after = decodeCursor(ctx.query.get('cursor'), 1);
    const rows = after
      ? db.prepare(`SELECT ${COLUMNS} FROM files WHERE workspace_id = ? AND id > ? ORDER BY id LIMIT ?`).all(ws.id, String(after[0]), limit + 1)
      : db.prepare(`SELECT ${COLUMNS} FROM files WHERE workspace_id = ? ORDER BY id LIMIT ?`).all(ws.id, limit + 1);
    const more = rows.length > limit;
    const items = rows.slice(0, limit).map(toFile);
    return { items, cursor: more ? encodeCursor([items[items.length - 1].id]) : null };
  }, { auth: 'any' });

  router.add('GET', `${W}/:id`, (ctx) => {
    const ws = wsOf(ctx);
    const row = one.get(pathId(ctx.params.id, 'file identifier'), ws.id);
    if (!row) throw notFound('File not found.', 'file_not_found');
    return toFile(row);
  }, { auth: 'any' });

  // File contents are always served as downloads with their stored type, never rendered inline
  // on the service's origin.
  router.add('GET', `${W}/:id/content`, (ctx) => {
    const ws = wsOf(ctx);
    const row = content.get(pathId(ctx.params.id, 'file identifier'), ws.id);
    if (!row) throw notFound('File not found.', 'file_not_found');
    return new RawAnswer(200, {
      'Content-Type': row.type,
      'Content-Length': row.content.length,
      'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(row.name)}`,
      'Content-Security-Policy': "default-src 'none'; sandbox",
    }, row.content);
  }, { auth: 'any' });

  router.add('DELETE', `${W}/:id`, (ctx) => {
    const ws = wsOf(ctx, true);
    const info = db.prepare('DELETE FROM files WHERE id = ? AND workspace_id = ?').run(pathId(ctx.params.id, 'file identifier'), ws.id);
    if (info.changes !== 1) throw notFound('File not found.', 'file_not_found');
    return { ok: true };
  }, { auth: 'any' });
}
