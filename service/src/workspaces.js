// Workspaces, their members and their regions, and the access rule every workspace route applies.
import crypto from 'node:crypto';
import { HttpError, forbidden, notFound, unauthorized } from './errors.js';
import { REGIONS } from './config.js';

export const HOME_ROLE = 'workspace-root';
const WRITE_ROLES = new Set(['owner', 'editor']);

export function personalWorkspaceId(svc, userId) {
  return `${svc.config.identityRegion}:${userId}`;
}

export function createPersonalWorkspace(svc, userId) {
  return createWorkspace(svc, { id: personalWorkspaceId(svc, userId), kind: 'personal', name: 'Personal', ownerId: userId });
}

export function createWorkspace(svc, { id, kind, name, ownerId, region }) {
  const { db } = svc;
  const at = new Date(svc.now()).toISOString();
  const homeId = crypto.randomUUID();
  db.prepare('INSERT INTO workspaces (id, kind, name, owner_id, region, generation, home_note_id, created_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?)')
    .run(id, kind, name, ownerId, region || svc.config.identityRegion, homeId, at);
  db.prepare('INSERT INTO members (workspace_id, user_id, role, created_at) VALUES (?, ?, ?, ?)').run(id, ownerId, 'owner', at);
  db.prepare(`INSERT INTO notes (id, workspace_id, title, body, kind, created_at, updated_at, position, revision, system_role, author_id)
              VALUES (?, ?, 'Home', '', 'markdown', ?, ?, '', 1, ?, ?)`).run(homeId, id, at, at, HOME_ROLE, ownerId);
  return id;
}

export function workspaceRecord(ws, role) {
  return {
    id: ws.id,
    kind: ws.kind,
    name: ws.name,
    owner_id: ws.owner_id,
    region: ws.region,
    content_region: ws.region,
    generation: ws.generation,
    home_note_id: ws.home_note_id,
    role,
    status: 'ready',
    pages_ready: true,
    created_at: ws.created_at,
  };
}

export function createWorkspaceAccess(svc) {
  const { db } = svc;
  const byId = db.prepare('SELECT * FROM workspaces WHERE id = ?');
  const membership = db.prepare('SELECT role FROM members WHERE workspace_id = ? AND user_id = ?');
  // The workspace and the caller's membership in one look-up, by table: the workspace and the member's role.
  const withMembership = db.prepare(`SELECT w.*, m.role FROM workspaces w LEFT JOIN members m ON m.workspace_id = w.id AND m.user_id = ?
                                     WHERE w.id = ?`).expand(true);

  // The session, its user, the workspace and the caller's membership in one statement, found
  // only when the session is live and its user's and the user is a member. Its row is a list of
  // values (an object row costs a name look-up per column): the workspace's columns in the order
  // of WORKSPACE_COLUMNS, then the role.
  const WORKSPACE_COLUMNS = ['id', 'kind', 'name', 'owner_id', 'region', 'generation', 'home_note_id', 'created_at'];
  const sessionInWorkspace = db.prepare(`SELECT ${WORKSPACE_COLUMNS.map((c) => `w.${c}`).join(', ')}, m.role FROM sessions s
    JOIN users u ON u.id = s.user_id
    JOIN workspaces w ON w.id = ?
    JOIN members m ON m.workspace_id = w.id AND m.user_id = s.user_id
    WHERE s.id = ? AND s.user_id = ? AND s.revoked_at IS NULL`).raw(true);

  // The workspace and role of a live session's user who is a member, or null.
  function sessionAccess(sessionId, userId, id) {
    const row = sessionInWorkspace.get(id, sessionId, userId);
    if (!row) return null;
    const ws = {};
    for (let i = 0; i < WORKSPACE_COLUMNS.length; i += 1) ws[WORKSPACE_COLUMNS[i]] = row[i];
    return { ws, role: row[WORKSPACE_COLUMNS.length] };
  }

  // The workspace and the caller's membership (as withMembership answers them). A request may
  // carry them already read with its session, or carry a session not read yet (see checkedFirst):
  // that session is read here with the membership, and one that is no longer live is refused as
  // the sign-in check refuses it.
  function membershipOf(ctx, id) {
    const { principal, checked } = ctx;
    if (checked?.later) {
      const found = checked.id === id ? sessionAccess(principal.sessionId, principal.userId, id) : null;
      if (found) return { workspaces: found.ws, members: { role: found.role } };
      if (!svc.accounts.verifyAccess(checked.token)) throw unauthorized('Sign in to continue.', 'invalid_access_token');
    } else if (checked?.id === id) {
      return { workspaces: checked.ws, members: { role: checked.role } };
    }
    return withMembership.get(principal.userId, id);
  }

  function missing(ws, id) {
    if (ws ? ws.kind === 'team' : !id.includes(':')) return notFound('Team space not available.', 'workspace_not_found');
    return notFound('Workspace not found.', 'workspace_not_found');
  }

  // Resolves the workspace a request names and checks that the caller may use it:
  // - it exists and the caller is a member (an API token also only within its own workspace);
  // - writes need an owner or editor role (and the "notes:write" scope for API tokens);
  // - under "/regions/{region}" the workspace must live in that region, else the client is told
  //   that the location changed so that it looks the route up again.
  function access(ctx, id, { write = false } = {}) {
    const principal = ctx.principal;
    const found = membershipOf(ctx, id);
    if (!found) throw missing(null, id);
    const ws = found.workspaces;
    const member = found.members.role === null ? undefined : found.members;
    if (!member) throw missing(ws, id);
    if (principal.kind === 'token') {
      if (principal.workspaceId !== id) throw forbidden('This API token belongs to another workspace.', 'token_workspace');
      if (write && !principal.scopes.includes('notes:write')) throw forbidden('This API token can only read notes.', 'insufficient_scope');
    }
    if (write && !WRITE_ROLES.has(member.role)) throw forbidden('You can only read this workspace.', 'read_only');
    if (ctx.region && ctx.region !== ws.region) {
      throw new HttpError(404, 'This workspace moved to another region.', 'workspace_location_changed');
    }
    return { ws, role: member.role };
  }

  function moveRegion(id, region) {
    if (!REGIONS.includes(region)) throw new Error('unknown region');
    const info = db.prepare('UPDATE workspaces SET region = ?, generation = generation + 1 WHERE id = ?').run(region, id);
    return info.changes === 1 ? byId.get(id) : null;
  }

  return { access, sessionAccess, byId: (id) => byId.get(id), role: (id, userId) => membership.get(id, userId)?.role, moveRegion };
}
