// Live collaboration: presence on a note, its shared-editing state and sync, publishing a note,
// the timed public links of a note, and the anonymous read of a public page.
import { HttpError, badRequest, notFound } from '../errors.js';
import { requireObject, onlyKeys, string, integer, pathId, workspaceId, UUID_RE } from '../validate.js';
import { LINK_MINUTES, LINK_VIEWERS, MAX_UPDATE_BYTES, EXTEND_MINUTES } from '../collab.js';

const BASE64_RE = /^[A-Za-z0-9+/]*={0,2}$/;
const MAX_UPDATE_CHARS = Math.ceil(MAX_UPDATE_BYTES / 3) * 4;

export function decodeUpdate(value) {
  if (typeof value !== 'string' || value.length === 0) throw badRequest('"update" must be a non-empty text.');
  if (value.length > MAX_UPDATE_CHARS) throw new HttpError(413, 'The collaboration update is too large.', 'too_large');
  if (value.length % 4 !== 0 || !BASE64_RE.test(value)) throw badRequest('"update" must be Base64.');
  return Buffer.from(value, 'base64');
}

export function registerCollaborationRoutes(router, svc) {
  const { workspaces, collab } = svc;

  // The note a collaboration path names, when the caller may read it (or write, when asked).
  // A note of a workspace the caller does not belong to answers like a missing one.
  function noteFor(ctx, id, { write = false } = {}) {
    const note = collab.noteById(pathId(id, 'note identifier'));
    if (!note) throw notFound('Note not found.', 'note_not_found');
    try {
      workspaces.access(ctx, note.workspace_id, { write });
    } catch (err) {
      if (err instanceof HttpError && err.status === 404 && err.code === 'workspace_not_found') throw notFound('Note not found.', 'note_not_found');
      throw err;
    }
    return note;
  }

  // Note paths of a workspace: the workspace is checked first, then that the note is in it.
  function workspaceNote(ctx, { write = false } = {}) {
    const { ws } = workspaces.access(ctx, workspaceId(ctx.params.workspace), { write });
    const note = collab.noteById(pathId(ctx.params.id, 'note identifier'));
    if (!note || note.workspace_id !== ws.id) throw notFound('Note not found.', 'note_not_found');
    return note;
  }

  const watchState = (note) => {
    const link = collab.activeLink(note.id);
    const watching = (svc.relay?.watching(note.id) ?? 0);
    return { link: collab.linkRecord(link), watching, published: Boolean(note.public_id) };
  };

  router.add('POST', '/collaboration/:note/presence', async (ctx) => {
    const note = noteFor(ctx, ctx.params.note);
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['session', 'secret']);
    const { presence, secret } = collab.memberPresence(note.id, ctx.principal.userId, body.session, body.secret);
    return {
      session: presence.id,
      secret,
      people: collab.people(note.id),
      socket: svc.socketUrl(),
      watch: watchState(note),
    };
  }, { auth: 'user', limit: 4096 });

  // Joining a shared drawing board: the same presence as a note's, and whether the caller may
  // draw (readers follow the board and show their cursor, the relay forwards nothing they draw).
  router.add('POST', '/boards/:board/join', async (ctx) => {
    const board = noteFor(ctx, ctx.params.board);
    if (board.kind !== 'drawing' || board.deleted_at) throw notFound('Board not found.', 'board_not_found');
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['session', 'secret']);
    const { presence, secret } = collab.memberPresence(board.id, ctx.principal.userId, body.session, body.secret);
    const role = workspaces.role(board.workspace_id, ctx.principal.userId);
    return {
      board: board.id,
      session: presence.id,
      secret,
      people: collab.people(board.id),
      socket: svc.socketUrl(),
      can_draw: role === 'owner' || role === 'editor',
    };
  }, { auth: 'user', limit: 4096 });

  router.add('GET', '/collaboration/:note', (ctx) => {
    const note = noteFor(ctx, ctx.params.note);
    const { state, version } = collab.readState(note.id);
    return { id: note.id, state: state ? state.toString('base64') : null, version };
  }, { auth: 'any' });

  router.add('POST', '/collaboration/:note/sync', async (ctx) => {
    const note = noteFor(ctx, ctx.params.note, { write: true });
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['update']);
    const update = decodeUpdate(body.update);
    const { vector, version } = collab.merge(note.id, update);
    return { ...collab.noteById(note.id), state_vector: vector.toString('base64'), version };
  }, { auth: 'any', limit: MAX_UPDATE_CHARS + 1024 });

  // The note path, in both spellings a workspace's notes have ("notes" and "pages").
  for (const W of ['/workspaces/:workspace/notes/:id', '/workspaces/:workspace/pages/:id']) {

    router.add('POST', `${W}/collaboration`, async (ctx) => {
      const note = workspaceNote(ctx, { write: true });
      onlyKeys(requireObject(await ctx.body()), []);
      return { note: collab.markCollaborative(note) };
    }, { auth: 'any' });

    router.add('POST', `${W}/publish`, (ctx) => collab.publish(workspaceNote(ctx, { write: true }), true), { auth: 'any' });
    router.add('DELETE', `${W}/publish`, (ctx) => collab.publish(workspaceNote(ctx, { write: true }), false), { auth: 'any' });

    router.add('GET', `${W}/watch`, (ctx) => {
      const note = workspaceNote(ctx);
      return { link: collab.linkRecord(collab.activeLink(note.id)) };
    }, { auth: 'any' });

    router.add('POST', `${W}/watch`, async (ctx) => {
      const note = workspaceNote(ctx, { write: true });
      if (note.deleted_at) throw badRequest('A note in the Trash cannot be shared.');
      const body = requireObject(await ctx.body());
      onlyKeys(body, ['viewers', 'minutes']);
      const viewers = integer(body, 'viewers', { min: 1, max: LINK_VIEWERS, optional: true }) ?? LINK_VIEWERS;
      const minutes = integer(body, 'minutes', { min: 1, max: LINK_MINUTES, optional: true }) ?? LINK_MINUTES;
      const { link, created } = collab.createLink(note, ctx.principal.userId, viewers, minutes);
      if (created) ctx.status = 201;
      return { link: collab.linkRecord(link), created };
    }, { auth: 'any', limit: 4096 });

    router.add('PATCH', `${W}/watch`, async (ctx) => {
      const note = workspaceNote(ctx, { write: true });
      const body = requireObject(await ctx.body());
      if ('keep' in body) {
        onlyKeys(body, ['keep', 'revision']);
        const keep = string(body, 'keep', { max: 36 });
        if (!UUID_RE.test(keep)) throw badRequest('"keep" must be a public link identifier.');
        const revision = integer(body, 'revision', { min: 1 });
        return collab.keepLink(note, keep, revision);
      }
      onlyKeys(body, ['extend']);
      if (body.extend !== EXTEND_MINUTES) throw badRequest(`"extend" must be ${EXTEND_MINUTES}.`);
      return { link: collab.linkRecord(collab.extendLink(note.id)) };
    }, { auth: 'any', limit: 4096 });

    router.add('DELETE', `${W}/watch`, (ctx) => {
      const note = workspaceNote(ctx, { write: true });
      const linkId = ctx.query.get('link') ?? '';
      if (!UUID_RE.test(linkId)) throw badRequest('"link" must be a public link identifier.');
      const ended = collab.endLink(note.id, linkId);
      return { link: collab.linkRecord(collab.activeLink(note.id)), ended };
    }, { auth: 'any' });
  }

  // Public pages, for anyone with the address. Only a published note or the note of a running
  // link is shown; nothing else about its workspace is.
  const publicPage = (id) => {
    if (!UUID_RE.test(id)) throw badRequest('Invalid public page identifier.');
    const target = collab.publicTarget(id);
    if (!target) throw notFound('This page is not available.', 'public_not_found');
    return target;
  };

  router.add('GET', '/public/:id', (ctx) => {
    const target = publicPage(ctx.params.id);
    if (target.status !== 'live') return { id: ctx.params.id, status: target.status };
    const { note } = target;
    const { state } = collab.readState(note.id);
    return {
      id: ctx.params.id,
      status: 'live',
      title: note.title,
      body: note.body,
      updated_at: note.updated_at,
      expires_at: target.link ? new Date(target.link.expires_at).toISOString() : null,
      state: state ? state.toString('base64') : null,
    };
  }, { auth: 'none' });

  router.add('POST', '/public/:id/presence', (ctx) => {
    const target = publicPage(ctx.params.id);
    if (target.status !== 'live') return { status: target.status };
    const { presence, secret } = collab.watcherPresence(target.note.id, target.link ? target.link.id : ctx.params.id);
    return { status: 'live', session: presence.id, secret, room: target.note.id, socket: svc.socketUrl() };
  }, { auth: 'none', limit: 1024 });
}
