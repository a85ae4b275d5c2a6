// Notes (pages and drawings) and folders: reading them in the shapes clients use, and changing them
// under revision checks. Every function runs synchronously inside the caller's transaction.
import crypto from 'node:crypto';
import { badRequest, conflict, notFound } from './errors.js';
import { HOME_ROLE } from './workspaces.js';
import { requireObject, onlyKeys, string, boolean, uuid, isoTime } from './validate.js';
import { statementCache } from './db.js';

export const MAX_BODY = 4 * 1024 * 1024;
export const MAX_TITLE = 500;
export const MAX_SCENE = 8 * 1024 * 1024;
export const MAX_PREVIEW = 8 * 1024 * 1024;
const MAX_DEPTH = 1000;
export const HOME_MESSAGE = 'Workspace Home cannot be moved or trashed. Edit its content instead.';

// child_count (pages below the note that are not in the Trash) is kept up to date by triggers.
export const NOTE_COLUMNS = `n.id, n.workspace_id, n.title, n.body, n.collection_id, n.parent_id, n.kind, n.pinned, n.deleted_at,
  n.created_at, n.updated_at, n.position, n.revision, n.system_role, n.public_id, n.collaborative, n.child_count,
  n.scene IS NOT NULL AS has_scene, n.preview IS NOT NULL AS has_preview`;

// NOTE_COLUMNS for a RETURNING clause, which names the changed table by its own name.
const RETURNED_COLUMNS = NOTE_COLUMNS.replace(/\bn\./g, 'notes.');

const UNCOLLAPSED = /^\s|[^\S ]|  /;

// The body with every run of white space made one space, cut to 180 characters. Long bodies are
// collapsed only as far as needed: once a collapsed prefix holds more than 180 characters, its first
// 180 equal those of the whole collapsed body.
export function excerpt(body) {
  // Most bodies open with ordinary text: when the first 181 characters hold no white space but
  // single spaces (and do not start with one), collapsing changes none of the first 180.
  if (body.length > 180 && !UNCOLLAPSED.test(body.slice(0, 181))) return body.slice(0, 180);
  for (let take = 256; take < body.length; take *= 4) {
    const part = body.slice(0, take).replace(/\s+/g, ' ').trimStart();
    if (part.length > 180) return part.slice(0, 180);
  }
  return body.replace(/\s+/g, ' ').trim().slice(0, 180);
}

export function toNote(row) {
  return {
    id: row.id,
    workspace_id: row.workspace_id,
    title: row.title,
    body: row.body,
    collection_id: row.collection_id,
    parent_id: row.parent_id,
    kind: row.kind,
    pinned: row.pinned === 1,
    deleted_at: row.deleted_at,
    created_at: row.created_at,
    updated_at: row.updated_at,
    position: row.position,
    revision: row.revision,
    system_role: row.system_role,
    public_id: row.public_id,
    collaborative: row.collaborative === 1,
    child_count: row.child_count,
    excerpt: excerpt(row.body),
    has_scene: row.has_scene === 1,
    has_preview: row.has_preview === 1,
  };
}

// The same shapes from a row of NOTE_COLUMNS' values in order, as a statement in raw mode answers
// it. better-sqlite3 builds an object row as a dictionary, looking each column's name up on every
// row, and the reads from it are dictionary look-ups; an array row is a plain list.
export const NOTE_COLUMN_COUNT = 19;

// The note list writes this same shape as SQLite JSON text (NOTE_JSON in routes/notes.js): a field
// added here goes there too (the list's test compares the two byte for byte).

export function toNoteFromValues(v) {
  return {
    id: v[0],
    workspace_id: v[1],
    title: v[2],
    body: v[3],
    collection_id: v[4],
    parent_id: v[5],
    kind: v[6],
    pinned: v[7] === 1,
    deleted_at: v[8],
    created_at: v[9],
    updated_at: v[10],
    position: v[11],
    revision: v[12],
    system_role: v[13],
    public_id: v[14],
    collaborative: v[15] === 1,
    child_count: v[16],
    excerpt: excerpt(v[3]),
    has_scene: v[17] === 1,
    has_preview: v[18] === 1,
  };
}

export function toSummaryFromValues(v) {
  return {
    id: v[0],
    workspace_id: v[1],
    title: v[2],
    collection_id: v[4],
    parent_id: v[5],
    kind: v[6],
    pinned: v[7] === 1,
    deleted_at: v[8],
    created_at: v[9],
    updated_at: v[10],
    position: v[11],
    revision: v[12],
    system_role: v[13],
    public_id: v[14],
    collaborative: v[15] === 1,
    child_count: v[16],
    excerpt: excerpt(v[3]),
    has_scene: v[17] === 1,
    has_preview: v[18] === 1,
  };
}

export function toSummary(row) {
  const note = toNote(row);
  delete note.body;
  return note;
}

export function toFolder(row) {
  return {
    id: row.id, workspace_id: row.workspace_id, name: row.name, parent_id: row.parent_id,
    revision: row.revision, created_at: row.created_at, updated_at: row.updated_at, deleted_at: row.deleted_at ?? null,
  };
}

// The texts of a drawing's visible text elements, one per line: what search and exports show.
export function drawingText(scene) {
  const elements = Array.isArray(scene?.elements) ? scene.elements : [];
  return elements.filter((e) => e && e.type === 'text' && !e.isDeleted && typeof e.text === 'string').map((e) => e.text).join('\n');
}

function decodePreview(value) {
  if (value === null) return null;
  if (typeof value !== 'string') throw badRequest('"preview" must be a PNG data URL or null.');
  const m = /^data:image\/png;base64,([A-Za-z0-9+/=]+)$/.exec(value);
  if (!m || m[1].length > Math.ceil(MAX_PREVIEW / 3) * 4) throw badRequest('"preview" must be a PNG data URL of at most 8 MiB.');
  const bytes = Buffer.from(m[1], 'base64');
  if (bytes.length < 8 || bytes.readUInt32BE(0) !== 0x89504e47) throw badRequest('"preview" is not a PNG image.');
  return bytes;
}

function checkScene(value) {
  requireObject(value, '"scene"');
  if (!Array.isArray(value.elements)) throw badRequest('"scene" must have a list of "elements".');
  const text = JSON.stringify(value);
  if (text.length > MAX_SCENE) throw badRequest('"scene" must be at most 8 MiB.');
  return text;
}

export function createNoteStore(svc) {
  const { db } = svc;
  const stmt = statementCache(db);
  const q = {
    note: db.prepare(`SELECT ${NOTE_COLUMNS} FROM notes n WHERE n.id = ? AND n.workspace_id = ?`).raw(true),
    noteAnywhere: db.prepare('SELECT id, workspace_id FROM notes WHERE id = ?'),
    // What a change checks before writing: far cheaper than the whole note with its counts.
    noteState: db.prepare('SELECT id, revision, system_role, parent_id, collection_id, deleted_at FROM notes WHERE id = ? AND workspace_id = ?'),
    parentOf: db.prepare('SELECT parent_id FROM notes WHERE id = ? AND workspace_id = ?'),
    folder: db.prepare('SELECT * FROM collections WHERE id = ? AND workspace_id = ?'),
    folderAnywhere: db.prepare('SELECT id FROM collections WHERE id = ?'),
    folderParent: db.prepare('SELECT parent_id FROM collections WHERE id = ? AND workspace_id = ?'),
    insertNote: db.prepare(`INSERT INTO notes (id, workspace_id, title, body, collection_id, parent_id, kind, pinned, created_at, updated_at, position, revision, author_id, scene, preview)
                            VALUES (@id, @workspace_id, @title, @body, @collection_id, @parent_id, @kind, @pinned, @at, @at, @position, 1, @author_id, @scene, @preview)`),
    insertFolder: db.prepare(`INSERT INTO collections (id, workspace_id, name, parent_id, revision, created_at, updated_at)
                              VALUES (?, ?, ?, ?, 1, ?, ?)`),
    drawing: db.prepare('SELECT scene, preview FROM notes WHERE id = ? AND workspace_id = ?'),
    folderChildren: db.prepare('SELECT id FROM collections WHERE workspace_id = ? AND parent_id = ?'),
    trashFolder: db.prepare(`UPDATE collections SET deleted_at = @at, revision = revision + 1, updated_at = @at
                             WHERE id = @id AND workspace_id = @workspace_id AND deleted_at IS NULL`),
    restoreFolder: db.prepare(`UPDATE collections SET deleted_at = NULL, revision = revision + 1, updated_at = @at
                               WHERE id = @id AND workspace_id = @workspace_id`),
    trashFolderNotes: db.prepare(`UPDATE notes SET deleted_at = @at, revision = revision + 1, updated_at = @at
                                  WHERE workspace_id = @workspace_id AND collection_id = @collection_id AND deleted_at IS NULL
                                  AND (system_role IS NULL OR system_role != @home)`),
    restoreFolderNotes: db.prepare(`UPDATE notes SET deleted_at = NULL, revision = revision + 1, updated_at = @at
                                    WHERE workspace_id = @workspace_id AND collection_id = @collection_id AND deleted_at = @deleted_at`),
    trashedNotesIn: db.prepare('SELECT id FROM notes WHERE workspace_id = ? AND collection_id = ? AND deleted_at IS NOT NULL'),
    releaseNotes: db.prepare(`UPDATE notes SET collection_id = NULL, revision = revision + 1, updated_at = @at
                              WHERE workspace_id = @workspace_id AND collection_id = @collection_id`),
    orphanChildren: db.prepare(`UPDATE notes SET parent_id = NULL, revision = revision + 1, updated_at = @at
                                WHERE workspace_id = @workspace_id AND parent_id = @parent_id`),
    deleteNote: db.prepare('DELETE FROM notes WHERE id = ? AND workspace_id = ?'),
    deleteFolder: db.prepare('DELETE FROM collections WHERE id = ? AND workspace_id = ?'),
  };
  const iso = () => new Date(svc.now()).toISOString();
  const defaultPosition = () => String(svc.now()).padStart(15, '0') + crypto.randomBytes(2).toString('hex');

  function getNote(workspaceId, id) {
    const row = q.note.get(id, workspaceId);
    return row ? toNoteFromValues(row) : null;
  }

  function requireNote(workspaceId, id) {
    const note = getNote(workspaceId, id);
    if (!note) throw notFound('Note not found.', 'note_not_found');
    return note;
  }

  function requireFolder(workspaceId, id) {
    const row = q.folder.get(id, workspaceId);
    if (!row) throw notFound('Folder not found.', 'folder_not_found');
    return row;
  }

  function checkRevision(current, given, label = 'This note changed in another session.') {
    if (!Number.isInteger(given) || given < 0) throw badRequest('"revision" must be a whole number.');
    if (given !== current.revision) {
      throw conflict(label, 'revision_conflict', { revision: current.revision, current });
    }
  }

  // A parent page must be a note of the same workspace and must not lie below the note itself.
  function checkParent(workspaceId, noteId, parentId) {
    if (parentId === null) return;
    if (parentId === noteId) throw badRequest('A page cannot be its own parent.');
    if (!q.parentOf.get(parentId, workspaceId)) throw badRequest('The parent page does not exist in this workspace.');
    let at = parentId;
    for (let depth = 0; at !== null; depth += 1) {
      if (at === noteId || depth > MAX_DEPTH) throw badRequest('A page cannot move below itself.');
      at = q.parentOf.get(at, workspaceId)?.parent_id ?? null;
    }
  }

  function checkFolderParent(workspaceId, folderId, parentId) {
    if (parentId === null) return;
    if (!q.folder.get(parentId, workspaceId)) throw badRequest('The parent folder does not exist in this workspace.');
    let at = parentId;
    for (let depth = 0; at !== null; depth += 1) {
      if (at === folderId || depth > MAX_DEPTH) throw badRequest('A folder cannot move into itself.');
      at = q.folderParent.get(at, workspaceId)?.parent_id ?? null;
    }
  }

  function checkCollection(workspaceId, collectionId) {
    if (collectionId !== null && !q.folder.get(collectionId, workspaceId)) {
      throw badRequest('The folder does not exist in this workspace.');
    }
  }

  function noteFields(data, { creating }) {
    const allowed = ['title', 'body', 'collection_id', 'parent_id', 'pinned', 'deleted_at', 'position'];
    if (creating) allowed.push('kind');
    onlyKeys(data, allowed, '"data"');
    const fields = {};
    if ('title' in data) fields.title = string(data, 'title', { max: MAX_TITLE });
    if ('body' in data) fields.body = string(data, 'body', { max: MAX_BODY });
    if ('collection_id' in data) fields.collection_id = uuid(data, 'collection_id', { nullable: true });
    if ('parent_id' in data) fields.parent_id = uuid(data, 'parent_id', { nullable: true });
    if ('pinned' in data) fields.pinned = boolean(data, 'pinned') ? 1 : 0;
    if ('deleted_at' in data) fields.deleted_at = isoTime(data, 'deleted_at', { nullable: true }) === null ? null : iso();
    if ('position' in data) fields.position = string(data, 'position', { max: 64 });
    if ('kind' in data) {
      fields.kind = string(data, 'kind');
      if (fields.kind !== 'markdown' && fields.kind !== 'drawing') throw badRequest('"kind" must be "markdown" or "drawing".');
    }
    return fields;
  }

  function createNote(workspaceId, authorId, id, data, extra = {}) {
    const existing = q.noteAnywhere.get(id);
    if (existing) {
      if (existing.workspace_id === workspaceId) {
        const current = getNote(workspaceId, id);
        throw conflict('This note already exists.', 'already_exists', { revision: current.revision, current });
      }
      throw conflict('This identifier is already in use.', 'id_taken');
    }
    const fields = { ...noteFields(data, { creating: true }), ...extra };
    const row = {
      id, workspace_id: workspaceId, title: fields.title ?? '', body: fields.body ?? '',
      collection_id: fields.collection_id ?? null, parent_id: fields.parent_id ?? null,
      kind: fields.kind ?? 'markdown', pinned: fields.pinned ?? 0, at: iso(),
      position: fields.position || defaultPosition(), author_id: authorId,
      scene: fields.scene ?? null, preview: fields.preview ?? null,
    };
    checkCollection(workspaceId, row.collection_id);
    checkParent(workspaceId, id, row.parent_id);
    q.insertNote.run(row);
    if (fields.deleted_at) stmt('UPDATE notes SET deleted_at = ? WHERE id = ?').run(fields.deleted_at, id);
    return getNote(workspaceId, id);
  }

  function writeNote(workspaceId, current, fields) {
    const moving = ('parent_id' in fields && fields.parent_id !== current.parent_id)
      || ('collection_id' in fields && fields.collection_id !== current.collection_id);
    if (current.system_role === HOME_ROLE && (moving || fields.deleted_at)) throw badRequest(HOME_MESSAGE, 'home_protected');
    // A note restored out of a folder that is still in the Trash (or gone) comes back at the top.
    if (fields.deleted_at === null && current.deleted_at !== null && current.collection_id !== null && !('collection_id' in fields)) {
      const folder = q.folder.get(current.collection_id, workspaceId);
      if (!folder || folder.deleted_at) fields.collection_id = null;
    }
    if ('collection_id' in fields) checkCollection(workspaceId, fields.collection_id);
    if ('parent_id' in fields) checkParent(workspaceId, current.id, fields.parent_id);
    const names = Object.keys(fields);
    const sets = names.map((name) => `${name} = @${name}`);
    // The changed note comes back from the update itself instead of from a second look-up.
    const row = stmt(`UPDATE notes SET ${[...sets, 'revision = revision + 1', 'updated_at = @updated_at'].join(', ')}
                WHERE id = @id AND workspace_id = @workspace_id RETURNING ${RETURNED_COLUMNS}`)
      .raw(true).get({ ...fields, updated_at: iso(), id: current.id, workspace_id: workspaceId });
    return toNoteFromValues(row);
  }

  // The note's state for a change based on `revision`; a conflict answers the whole current note.
  function changeable(workspaceId, id, revision) {
    const state = q.noteState.get(id, workspaceId);
    if (!state) throw notFound('Note not found.', 'note_not_found');
    if (Number.isInteger(revision) && revision === state.revision) return state;
    checkRevision(requireNote(workspaceId, id), revision);
    return state;
  }

  // Fields whose change depends on nothing but the note's revision: no parent, folder, Trash or
  // Home rule applies to them.
  const PLAIN_FIELDS = new Set(['title', 'body', 'pinned', 'position']);

  // The update of plain fields by their names (in order), compiled once per list of names: the
  // fields' values, then updated_at, id, workspace and the revision the change was based on.
  const plainUpdates = new Map();
  function plainUpdate(names) {
    const key = names.join(',');
    let statement = plainUpdates.get(key);
    if (!statement) {
      statement = db.prepare(`UPDATE notes SET ${[...names.map((name) => `${name} = ?`), 'revision = revision + 1', 'updated_at = ?'].join(', ')}
        WHERE id = ? AND workspace_id = ? AND revision = ? RETURNING ${RETURNED_COLUMNS}`).raw(true);
      plainUpdates.set(key, statement);
    }
    return statement;
  }

  function updateNote(workspaceId, id, data, revision) {
    let fields;
    try {
      fields = noteFields(data, { creating: false });
    } catch (err) {
      // A missing note or a stale revision is answered before malformed data, as it always was.
      changeable(workspaceId, id, revision);
      throw err;
    }
    const names = Object.keys(fields);
    // A change of plain fields checks the revision in the update itself; a note that is missing
    // or at another revision changes nothing, and the ordinary path below names why.
    if (Number.isInteger(revision) && revision >= 0 && names.every((name) => PLAIN_FIELDS.has(name))) {
      const values = names.map((name) => fields[name]);
      values.push(iso(), id, workspaceId, revision);
      const row = plainUpdate(names).get(values);
      if (row) return toNoteFromValues(row);
    }
    const current = changeable(workspaceId, id, revision);
    return writeNote(workspaceId, current, fields);
  }

  function movePage(workspaceId, id, data, revision) {
    onlyKeys(data, ['parent_id', 'collection_id', 'position'], '"data"');
    const current = changeable(workspaceId, id, revision);
    return writeNote(workspaceId, current, noteFields(data, { creating: false }));
  }

  function drawingFields(data) {
    onlyKeys(data, ['scene', 'preview', 'title', 'collection_id', 'parent_id'], '"data"');
    const fields = {};
    if ('title' in data) fields.title = string(data, 'title', { max: MAX_TITLE });
    if ('collection_id' in data) fields.collection_id = uuid(data, 'collection_id', { nullable: true });
    if ('parent_id' in data) fields.parent_id = uuid(data, 'parent_id', { nullable: true });
    if ('scene' in data) {
      fields.scene = checkScene(data.scene);
      fields.body = drawingText(data.scene);
    }
    if ('preview' in data) fields.preview = decodePreview(data.preview);
    return fields;
  }

  // Saves a drawing's scene and preview; a drawing that does not exist yet is created.
  function saveDrawing(workspaceId, authorId, id, data, revision) {
    const fields = drawingFields(data);
    const current = getNote(workspaceId, id);
    if (!current) {
      const { scene, preview, body, ...rest } = fields;
      return createNote(workspaceId, authorId, id, { ...rest, kind: 'drawing' }, { scene: scene ?? null, preview: preview ?? null, body: body ?? '' });
    }
    if (current.kind !== 'drawing') throw badRequest('This note is not a drawing.', 'not_a_drawing');
    checkRevision(current, revision);
    return writeNote(workspaceId, current, fields);
  }

  function drawing(workspaceId, id) {
    const note = requireNote(workspaceId, id);
    if (note.kind !== 'drawing') throw notFound('This note is not a drawing.', 'not_a_drawing');
    const row = q.drawing.get(id, workspaceId);
    return {
      id, workspace_id: workspaceId, title: note.title, revision: note.revision, updated_at: note.updated_at,
      scene: row.scene ? JSON.parse(row.scene) : { type: 'excalidraw', version: 2, elements: [], appState: {}, files: {} },
      preview: row.preview ? `data:image/png;base64,${row.preview.toString('base64')}` : null,
    };
  }

  function previewBytes(workspaceId, id) {
    requireNote(workspaceId, id);
    return q.drawing.get(id, workspaceId).preview;
  }

  function folderData(data, { creating }) {
    onlyKeys(data, creating ? ['name', 'parent_id'] : ['name', 'parent_id'], '"data"');
    const fields = {};
    if ('name' in data || creating) fields.name = string(data, 'name', { max: 200 }) ?? '';
    if ('parent_id' in data) fields.parent_id = uuid(data, 'parent_id', { nullable: true });
    return fields;
  }

  function createFolder(workspaceId, id, data) {
    if (q.folderAnywhere.get(id)) throw conflict('This folder already exists.', 'already_exists');
    const fields = folderData(data, { creating: true });
    const parent = fields.parent_id ?? null;
    checkFolderParent(workspaceId, id, parent);
    q.insertFolder.run(id, workspaceId, fields.name, parent, iso(), iso());
    return toFolder(q.folder.get(id, workspaceId));
  }

  // Folders have no merge on the client, so a revision of 0 ("not known") skips the check.
  function changeFolder(workspaceId, id, data, revision, only) {
    const current = requireFolder(workspaceId, id);
    onlyKeys(data, only, '"data"');
    if (revision) checkRevision(current, revision, 'This folder changed in another session.');
    const fields = folderData(data, { creating: false });
    if ('parent_id' in fields) checkFolderParent(workspaceId, id, fields.parent_id);
    const names = Object.keys(fields);
    if (names.length === 0) return toFolder(current);
    stmt(`UPDATE collections SET ${names.map((n) => `${n} = @${n}`).join(', ')}, revision = revision + 1, updated_at = @updated_at
                WHERE id = @id AND workspace_id = @workspace_id`).run({ ...fields, updated_at: iso(), id, workspace_id: workspaceId });
    return toFolder(q.folder.get(id, workspaceId));
  }

  // The folder and every folder below it, in this workspace only.
  function folderTree(workspaceId, id) {
    const ids = [id];
    const seen = new Set(ids);
    for (let i = 0; i < ids.length && ids.length <= 100_000; i += 1) {
      for (const row of q.folderChildren.all(workspaceId, ids[i])) {
        if (!seen.has(row.id)) {
          seen.add(row.id);
          ids.push(row.id);
        }
      }
    }
    return ids;
  }

  function noData(data) {
    onlyKeys(data, [], '"data"');
  }

  // A deletion or trashing carries the revision it was based on; 0 or none means "not known".
  function checkKnownRevision(current, revision, label) {
    if (revision) checkRevision(current, revision, label);
  }

  function trashFolder(workspaceId, id, data, revision) {
    noData(data);
    const current = requireFolder(workspaceId, id);
    checkKnownRevision(current, revision, 'This folder changed in another session.');
    if (current.deleted_at) return toFolder(current);
    const at = iso();
    for (const folderId of folderTree(workspaceId, id)) {
      q.trashFolder.run({ at, id: folderId, workspace_id: workspaceId });
      q.trashFolderNotes.run({ at, collection_id: folderId, workspace_id: workspaceId, home: HOME_ROLE });
    }
    return toFolder(q.folder.get(id, workspaceId));
  }

  function restoreFolder(workspaceId, id, data, revision) {
    noData(data);
    const current = requireFolder(workspaceId, id);
    checkKnownRevision(current, revision, 'This folder changed in another session.');
    if (!current.deleted_at) return toFolder(current);
    const at = iso();
    // What went to the Trash with this folder carries its time; what was trashed before stays.
    for (const folderId of folderTree(workspaceId, id)) {
      const folder = q.folder.get(folderId, workspaceId);
      if (folder.deleted_at !== current.deleted_at) continue;
      q.restoreFolderNotes.run({ at, collection_id: folderId, workspace_id: workspaceId, deleted_at: current.deleted_at });
      q.restoreFolder.run({ at, id: folderId, workspace_id: workspaceId });
    }
    const parent = current.parent_id === null ? null : q.folder.get(current.parent_id, workspaceId);
    if (current.parent_id !== null && (!parent || parent.deleted_at)) {
      stmt('UPDATE collections SET parent_id = NULL WHERE id = ? AND workspace_id = ?').run(id, workspaceId);
    }
    return toFolder(q.folder.get(id, workspaceId));
  }

  function deleteFolder(workspaceId, id, data, revision) {
    noData(data);
    const current = requireFolder(workspaceId, id);
    checkKnownRevision(current, revision, 'This folder changed in another session.');
    if (!current.deleted_at) throw badRequest('Move this folder to the Trash before deleting it.', 'not_in_trash');
    const at = iso();
    for (const folderId of folderTree(workspaceId, id)) {
      for (const note of q.trashedNotesIn.all(workspaceId, folderId)) deleteNoteRow(workspaceId, note.id, at);
      // Notes restored out of the folder meanwhile stay, at the top level.
      q.releaseNotes.run({ at, collection_id: folderId, workspace_id: workspaceId });
      q.deleteFolder.run(folderId, workspaceId);
    }
    return { id, deleted: true };
  }

  function deleteNoteRow(workspaceId, id, at) {
    q.orphanChildren.run({ at, parent_id: id, workspace_id: workspaceId });
    q.deleteNote.run(id, workspaceId);
  }

  function deleteNote(workspaceId, id, data, revision) {
    noData(data);
    const current = requireNote(workspaceId, id);
    if (current.system_role === HOME_ROLE) throw badRequest(HOME_MESSAGE, 'home_protected');
    checkKnownRevision(current, revision);
    if (!current.deleted_at) throw badRequest('Move this note to the Trash before deleting it.', 'not_in_trash');
    deleteNoteRow(workspaceId, id, iso());
    return { id, deleted: true };
  }

  return {
    getNote, requireNote, createNote, updateNote, movePage, saveDrawing, drawing, previewBytes,
    createFolder, changeFolder, checkRevision, writeNote, trashFolder, restoreFolder, deleteFolder, deleteNote,
    renameFolder: (w, id, data, rev) => changeFolder(w, id, data, rev, ['name']),
    moveFolder: (w, id, data, rev) => changeFolder(w, id, data, rev, ['parent_id']),
    folders: (workspaceId, deleted = 'exclude') => {
      const filter = deleted === 'only' ? 'AND deleted_at IS NOT NULL' : deleted === 'include' ? '' : 'AND deleted_at IS NULL';
      return stmt(`SELECT * FROM collections WHERE workspace_id = ? ${filter} ORDER BY name, id`).all(workspaceId).map(toFolder);
    },
  };
}
