// Live collaboration state shared by the collaboration routes and the relay: who is present on a
// note (in memory, it does not outlive the process), the merged shared-editing state of each note
// (stored, so the text survives every editor leaving) and the timed public links.
import crypto from 'node:crypto';
import * as Y from 'yjs';
import { badRequest, conflict, notFound } from './errors.js';
import { randomSecret, safeEqual, sha256 } from './secrets.js';
import { toNote, NOTE_COLUMNS } from './notes.js';
import { UUID_RE } from './validate.js';

export const PRESENCE_MS = 120_000;
export const MAX_UPDATE_BYTES = 8 * 1024 * 1024;
export const LINK_VIEWERS = 100;
export const LINK_MINUTES = 150;
export const EXTEND_MINUTES = 30;
export const MAX_EXTENDED_MINUTES = 120;
export const EXTEND_WINDOW_MS = 15 * 60_000;
export const PUBLISHED_VIEWERS = 100;

const COLOURS = ['#e5484d', '#f76b15', '#ffc53d', '#46a758', '#12a594', '#0090ff', '#8e4ec6', '#d6409f'];

export function colourOf(userId) {
  const hash = crypto.createHash('sha256').update(userId).digest();
  return COLOURS[hash[0] % COLOURS.length];
}

export function createCollab(svc) {
  const { db } = svc;
  const q = {
    note: db.prepare(`SELECT ${NOTE_COLUMNS} FROM notes n WHERE n.id = ?`),
    state: db.prepare('SELECT state, version FROM collab_states WHERE note_id = ?'),
    saveState: db.prepare(`INSERT INTO collab_states (note_id, state, version, updated_at) VALUES (?, ?, 1, ?)
                           ON CONFLICT (note_id) DO UPDATE SET state = excluded.state, version = version + 1, updated_at = excluded.updated_at`),
    user: db.prepare('SELECT id, email, name FROM users WHERE id = ?'),
    activeLink: db.prepare('SELECT * FROM watch_links WHERE note_id = ? AND ended_at IS NULL AND expires_at > ? ORDER BY created_at DESC LIMIT 1'),
    link: db.prepare('SELECT * FROM watch_links WHERE id = ?'),
    insertLink: db.prepare(`INSERT INTO watch_links (id, note_id, workspace_id, created_by, viewers, created_at, expires_at)
                            VALUES (?, ?, ?, ?, ?, ?, ?)`),
    extendLink: db.prepare('UPDATE watch_links SET expires_at = expires_at + ?, extended_minutes = extended_minutes + ? WHERE id = ?'),
    endLink: db.prepare('UPDATE watch_links SET ended_at = ? WHERE id = ? AND ended_at IS NULL'),
    publishedNote: db.prepare(`SELECT ${NOTE_COLUMNS} FROM notes n WHERE n.public_id = ? AND n.deleted_at IS NULL`),
    publish: db.prepare('UPDATE notes SET public_id = ? WHERE id = ? AND workspace_id = ?'),
    markCollaborative: db.prepare('UPDATE notes SET collaborative = 1 WHERE id = ? AND workspace_id = ?'),
  };

  // Presence sessions: id -> { id, secretHash, noteId, kind ("member" | "watcher"), userId, name,
  // colour, linkId, seenAt }. The relay marks the sessions it has connected.
  const presences = new Map();
  const connected = new Map();

  function sweep() {
    const now = svc.now();
    for (const [id, p] of presences) {
      if (!connected.get(id) && now - p.seenAt > PRESENCE_MS) presences.delete(id);
    }
  }

  function noteById(id) {
    const row = q.note.get(id);
    return row ? toNote(row) : null;
  }

  // A member's presence on a note: the session named by the caller when its secret matches and it
  // belongs to the same account and note; otherwise a new one.
  function memberPresence(noteId, userId, session, secret) {
    sweep();
    const existing = typeof session === 'string' ? presences.get(session) : undefined;
    if (existing && existing.kind === 'member' && existing.noteId === noteId && existing.userId === userId
        && typeof secret === 'string' && safeEqual(existing.secretHash, sha256(secret))) {
      existing.seenAt = svc.now();
      existing.left = false;
      return { presence: existing, secret };
    }
    const user = q.user.get(userId);
    const fresh = randomSecret();
    const presence = {
      id: crypto.randomUUID(), secretHash: sha256(fresh), noteId, kind: 'member', userId,
      name: user?.name || user?.email || 'Someone', colour: colourOf(userId), linkId: null, seenAt: svc.now(),
    };
    presences.set(presence.id, presence);
    return { presence, secret: fresh };
  }

  function watcherPresence(noteId, linkId) {
    sweep();
    const fresh = randomSecret();
    const presence = {
      id: crypto.randomUUID(), secretHash: sha256(fresh), noteId, kind: 'watcher', userId: null,
      name: '', colour: '', linkId, seenAt: svc.now(),
    };
    presences.set(presence.id, presence);
    return { presence, secret: fresh };
  }

  // The presence session a relay hello names, when its secret matches; else null.
  function checkHello(session, secret, room) {
    if (typeof session !== 'string' || typeof secret !== 'string' || typeof room !== 'string') return null;
    const p = presences.get(session);
    if (!p || p.noteId !== room || !safeEqual(p.secretHash, sha256(secret))) return null;
    if (!connected.get(p.id) && svc.now() - p.seenAt > PRESENCE_MS) return null;
    return p;
  }

  function setConnected(id, delta) {
    const n = (connected.get(id) || 0) + delta;
    if (n > 0) connected.set(id, n);
    else connected.delete(id);
    const p = presences.get(id);
    if (p) {
      p.seenAt = svc.now();
      // Someone whose last connection closed has left, until they announce themselves again.
      p.left = n <= 0;
    }
  }

  function people(noteId) {
    sweep();
    return [...presences.values()]
      .filter((p) => p.kind === 'member' && p.noteId === noteId && !p.left)
      .map((p) => ({ session: p.id, user_id: p.userId, name: p.name, color: p.colour, live: Boolean(connected.get(p.id)) }));
  }

  function forget(id) {
    presences.delete(id);
    connected.delete(id);
  }

  // Shared-editing state.
  function readState(noteId) {
    const row = q.state.get(noteId);
    return row ? { state: row.state, version: row.version } : { state: null, version: 0 };
  }

  // Merges one update into the note's stored state. A broken update is refused before anything is
  // stored, so the other editors keep a sound state.
  function merge(noteId, update) {
    if (!Buffer.isBuffer(update) || update.length === 0) throw badRequest('"update" must not be empty.');
    const doc = new Y.Doc({ gc: true });
    try {
      const { state } = readState(noteId);
      if (state) Y.applyUpdate(doc, new Uint8Array(state));
      Y.applyUpdate(doc, new Uint8Array(update));
    } catch {
      throw badRequest('The collaboration update is not valid.', 'invalid_update');
    }
    const merged = Buffer.from(Y.encodeStateAsUpdate(doc));
    q.saveState.run(noteId, merged, svc.now());
    return { vector: Buffer.from(Y.encodeStateVector(doc)), version: readState(noteId).version };
  }

  // Timed public links.
  function linkRecord(row) {
    if (!row) return null;
    const now = svc.now();
    return {
      id: row.id,
      note_id: row.note_id,
      viewers: row.viewers,
      watching: svc.relay ? svc.relay.watching(row.id) : 0,
      created_at: new Date(row.created_at).toISOString(),
      expires_at: new Date(row.expires_at).toISOString(),
      extended_minutes: row.extended_minutes,
      expired: row.expires_at <= now,
    };
  }

  const activeLink = (noteId) => q.activeLink.get(noteId, svc.now()) || null;

  function createLink(note, userId, viewers, minutes) {
    const current = activeLink(note.id);
    if (current) return { link: current, created: false };
    const id = crypto.randomUUID();
    const now = svc.now();
    q.insertLink.run(id, note.id, note.workspace_id, userId, viewers, now, now + minutes * 60_000);
    q.markCollaborative.run(note.id, note.workspace_id);
    return { link: q.link.get(id), created: true };
  }

  function extendLink(noteId) {
    const link = activeLink(noteId);
    const now = svc.now();
    if (!link) throw notFound('This note has no public link.', 'no_link');
    if (link.extended_minutes + EXTEND_MINUTES > MAX_EXTENDED_MINUTES || link.expires_at - now > EXTEND_WINDOW_MS) {
      throw conflict('This public link cannot be extended now.', 'cannot_extend');
    }
    q.extendLink.run(EXTEND_MINUTES * 60_000, EXTEND_MINUTES, link.id);
    return q.link.get(link.id);
  }

  function endLink(noteId, linkId) {
    const link = q.link.get(linkId);
    if (!link || link.note_id !== noteId) return false;
    const ended = q.endLink.run(svc.now(), linkId).changes === 1;
    if (ended) svc.relay?.endLink(linkId);
    return ended;
  }

  // Keeping the note published at the link's address after a recording: the note must still be
  // at the revision the recorder saved, so that what stays public is what it confirmed.
  function keepLink(note, linkId, revision) {
    const link = q.link.get(linkId);
    if (!link || link.note_id !== note.id) throw notFound('This public link does not exist.', 'no_link');
    if (note.revision !== revision) {
      throw conflict('This note changed since it was saved.', 'revision_conflict', { revision: note.revision });
    }
    q.publish.run(linkId, note.id, note.workspace_id);
    const ended = q.endLink.run(svc.now(), linkId).changes === 1 || link.ended_at !== null;
    return { note: noteById(note.id), ended };
  }

  function publish(note, on) {
    const id = on ? note.public_id || crypto.randomUUID() : null;
    if (!on && note.public_id) svc.relay?.endLink(note.public_id);
    q.publish.run(id, note.id, note.workspace_id);
    if (on) q.markCollaborative.run(note.id, note.workspace_id);
    return noteById(note.id);
  }

  // What a public address shows: a published note, or the note of a timed link while it runs.
  function publicTarget(id) {
    if (typeof id !== 'string' || !UUID_RE.test(id)) return null;
    const published = q.publishedNote.get(id);
    if (published) return { note: toNote(published), link: null, viewers: PUBLISHED_VIEWERS, status: 'live' };
    const link = q.link.get(id);
    if (!link) return null;
    const note = noteById(link.note_id);
    if (!note || note.deleted_at) return null;
    const open = link.ended_at === null && link.expires_at > svc.now();
    return { note, link, viewers: link.viewers, status: open ? 'live' : 'ended' };
  }

  function markCollaborative(note) {
    q.markCollaborative.run(note.id, note.workspace_id);
    return noteById(note.id);
  }

  return {
    noteById, memberPresence, watcherPresence, checkHello, setConnected, people, forget,
    readState, merge, linkRecord, activeLink, createLink, extendLink, endLink, keepLink,
    publish, publicTarget, markCollaborative, presences,
  };
}
