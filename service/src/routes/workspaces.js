// Workspace records, team workspaces and their members, and the region lookup of each resource.
import crypto from 'node:crypto';
import { HttpError, forbidden, notFound, badRequest } from '../errors.js';
import { requireObject, onlyKeys, string, email as emailField, workspaceId, pathId } from '../validate.js';
import { createWorkspace, personalWorkspaceId, workspaceRecord } from '../workspaces.js';

const ROLES = ['owner', 'editor', 'viewer'];

export function registerWorkspaceRoutes(router, svc) {
  const { db, workspaces } = svc;
  const memberships = db.prepare(`SELECT w.*, m.role FROM members m JOIN workspaces w ON w.id = m.workspace_id
                                  WHERE m.user_id = ? ORDER BY w.kind DESC, w.name, w.id`);
  const noteWorkspace = db.prepare('SELECT workspace_id FROM notes WHERE id = ?');
  // A public page is a published note or the note of a timed public link.
  const publicNote = db.prepare(`SELECT workspace_id FROM notes WHERE public_id = ? AND deleted_at IS NULL
                                 UNION ALL SELECT workspace_id FROM watch_links WHERE id = ? LIMIT 1`);

  router.add('GET', '/workspace', (ctx) => {
    const id = personalWorkspaceId(svc, ctx.principal.userId);
    const ws = workspaces.byId(id);
    if (!ws) throw notFound('Workspace not found.', 'workspace_not_found');
    if (ctx.principal.kind === 'token' && ctx.principal.workspaceId !== id) {
      throw forbidden('This API token belongs to another workspace.', 'token_workspace');
    }
    if (ctx.region && ctx.region !== ws.region) {
      throw new HttpError(404, 'This workspace moved to another region.', 'workspace_location_changed');
    }
    return workspaceRecord(ws, 'owner');
  }, { auth: 'any' });

  router.add('GET', '/workspaces', (ctx) => ({
    items: memberships.all(ctx.principal.userId).map((row) => workspaceRecord(row, row.role)),
  }));

  router.add('GET', '/workspaces/:workspace', (ctx) => {
    const { ws, role } = workspaces.access(ctx, workspaceId(ctx.params.workspace));
    return workspaceRecord(ws, role);
  }, { auth: 'any' });

  router.add('GET', '/teams', (ctx) => ({
    items: memberships.all(ctx.principal.userId).filter((row) => row.kind === 'team').map((row) => workspaceRecord(row, row.role)),
  }));

  router.add('POST', '/teams', async (ctx) => {
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['name']);
    const name = string(body, 'name', { min: 1, max: 200, trim: true });
    const id = crypto.randomUUID();
    db.transaction(() => createWorkspace(svc, { id, kind: 'team', name, ownerId: ctx.principal.userId }))();
    ctx.status = 201;
    return workspaceRecord(workspaces.byId(id), 'owner');
  });

  router.add('GET', '/teams/:team', (ctx) => {
    const { ws, role } = workspaces.access(ctx, pathId(ctx.params.team, 'team'));
    return workspaceRecord(ws, role);
  }, { auth: 'any' });

  router.add('GET', '/teams/:team/members', (ctx) => {
    workspaces.access(ctx, pathId(ctx.params.team, 'team'));
    const rows = db.prepare(`SELECT u.id, u.email, u.name, m.role FROM members m JOIN users u ON u.id = m.user_id
                             WHERE m.workspace_id = ? ORDER BY u.email`).all(ctx.params.team);
    return { items: rows };
  });

  router.add('POST', '/teams/:team/members', async (ctx) => {
    const { ws, role } = workspaces.access(ctx, pathId(ctx.params.team, 'team'), { write: true });
    if (role !== 'owner') throw forbidden('Only the owner can add members.', 'not_owner');
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['email', 'role']);
    const email = emailField(body);
    const newRole = string(body, 'role', { optional: true }) || 'editor';
    if (!ROLES.includes(newRole) || newRole === 'owner') throw badRequest('"role" must be "editor" or "viewer".');
    const user = svc.accounts.userByEmail(email);
    if (!user || !user.confirmed) throw notFound('No Pindral account uses this email.', 'user_not_found');
    db.prepare(`INSERT INTO members (workspace_id, user_id, role, created_at) VALUES (?, ?, ?, ?)
                ON CONFLICT (workspace_id, user_id) DO UPDATE SET role = excluded.role WHERE members.role != 'owner'`)
      .run(ws.id, user.id, newRole, new Date(svc.now()).toISOString());
    ctx.status = 201;
    return { id: user.id, email: user.email, role: svc.workspaces.role(ws.id, user.id) };
  });

  router.add('DELETE', '/teams/:team/members/:user', (ctx) => {
    const { ws, role } = workspaces.access(ctx, pathId(ctx.params.team, 'team'), { write: true });
    const target = pathId(ctx.params.user, 'member');
    if (role !== 'owner' && target !== ctx.principal.userId) throw forbidden('Only the owner can remove members.', 'not_owner');
    if (target === ws.owner_id) throw badRequest('The owner cannot leave the team.');
    db.prepare('DELETE FROM members WHERE workspace_id = ? AND user_id = ?').run(ws.id, target);
    return { ok: true };
  });

  // Where a resource lives. Public pages answer anyone. For the rest, an anonymous caller is
  // asked to sign in before anything is looked up, so the answer does not tell whether the
  // resource exists; to a signed-in caller, missing resources answer 404 and resources that
  // exist but are not shared with the caller answer 403.
  router.add('GET', '/routing/:kind/:id', (ctx) => {
    const { kind, id } = ctx.params;
    if (kind !== 'public' && !ctx.principal) throw new HttpError(401, 'Sign in to continue.', 'unauthorized');
    let ws;
    if (kind === 'workspaces') {
      ws = workspaces.byId(workspaceId(id));
    } else if (kind === 'collaboration') {
      const row = noteWorkspace.get(pathId(id, 'note'));
      ws = row && workspaces.byId(row.workspace_id);
    } else if (kind === 'public') {
      if (!/^[A-Za-z0-9_-]{1,100}$/.test(id)) throw badRequest('Invalid public page identifier.');
      const row = publicNote.get(id, id);
      ws = row && workspaces.byId(row.workspace_id);
      if (!ws) throw notFound('This page is not available.', 'public_not_found');
      return { kind, id, region: ws.region, generation: ws.generation, status: 'ready' };
    } else {
      throw badRequest('Unknown resource kind.');
    }
    if (!ws) throw notFound(kind === 'workspaces' ? 'Workspace not found.' : 'Note not found.', 'not_found');
    if (!workspaces.role(ws.id, ctx.principal.userId)
        || (ctx.principal.kind === 'token' && ctx.principal.workspaceId !== ws.id)) {
      throw forbidden('You are not a member of this workspace.', 'not_member');
    }
    return { kind, id, region: ws.region, generation: ws.generation, status: 'ready' };
  }, { auth: 'optional' });
}
