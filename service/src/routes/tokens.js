// API tokens for agents and scripts: one workspace each, scopes "notes:read" and "notes:write".
import crypto from 'node:crypto';
import { badRequest, forbidden, notFound } from '../errors.js';
import { requireObject, onlyKeys, string, integer, pathId } from '../validate.js';
import { randomSecret, sha256 } from '../secrets.js';
import { personalWorkspaceId } from '../workspaces.js';

const SCOPES = ['notes:read', 'notes:write'];

function toRecord(row) {
  return {
    id: row.id,
    name: row.name,
    workspace_id: row.workspace_id,
    scopes: JSON.parse(row.scopes),
    created_at: row.created_at,
    expires_at: row.expires_at,
    last_used_at: row.last_used_at,
    revoked: row.revoked_at !== null,
  };
}

export function registerTokenRoutes(router, svc) {
  const { db, workspaces } = svc;
  const list = db.prepare('SELECT * FROM api_tokens WHERE user_id = ? AND workspace_id = ? ORDER BY created_at DESC, id');
  const insert = db.prepare(`INSERT INTO api_tokens (id, user_id, workspace_id, name, scopes, token_hash, created_at, expires_at)
                             VALUES (?, ?, ?, ?, ?, ?, ?, ?)`);
  const one = db.prepare('SELECT * FROM api_tokens WHERE id = ? AND user_id = ? AND workspace_id = ?');
  const revoke = db.prepare('UPDATE api_tokens SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL');

  // Only the signed-in user (not another token) manages tokens, and only as a member.
  function target(ctx) {
    const id = ctx.params.team ? pathId(ctx.params.team, 'team') : personalWorkspaceId(svc, ctx.principal.userId);
    return workspaces.access(ctx, id);
  }

  const listTokens = (ctx) => ({ items: list.all(ctx.principal.userId, target(ctx).ws.id).map(toRecord) });

  const createToken = async (ctx) => {
    const { ws, role } = target(ctx);
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['name', 'scopes', 'expires_days']);
    const name = string(body, 'name', { min: 1, max: 100, trim: true });
    const scopes = body.scopes;
    if (!Array.isArray(scopes) || scopes.length === 0 || scopes.length > 2 || new Set(scopes).size !== scopes.length
        || !scopes.every((s) => SCOPES.includes(s)) || !scopes.includes('notes:read')) {
      throw badRequest('"scopes" must be ["notes:read"] or ["notes:read", "notes:write"].');
    }
    if (scopes.includes('notes:write') && role === 'viewer') {
      throw forbidden('You can only read this workspace, so the token can only read.', 'read_only');
    }
    const days = integer(body, 'expires_days', { min: 1, max: 3650, nullable: true, optional: true }) ?? null;
    const nowSeconds = Math.floor(svc.now() / 1000);
    const id = crypto.randomUUID();
    const token = `${svc.config.apiTokenPrefix}${randomSecret()}`;
    insert.run(id, ctx.principal.userId, ws.id, name, JSON.stringify(SCOPES.filter((s) => scopes.includes(s))), sha256(token), nowSeconds,
      days === null ? null : nowSeconds + days * 86400);
    ctx.status = 201;
    return { ...toRecord(one.get(id, ctx.principal.userId, ws.id)), token };
  };

  const revokeToken = (ctx) => {
    const { ws } = target(ctx);
    const row = one.get(pathId(ctx.params.id, 'token identifier'), ctx.principal.userId, ws.id);
    if (!row) throw notFound('Token not found.', 'token_not_found');
    revoke.run(Math.floor(svc.now() / 1000), row.id);
    return toRecord(one.get(row.id, ctx.principal.userId, ws.id));
  };

  for (const base of ['/api-tokens', '/teams/:team/api-tokens']) {
    router.add('GET', base, listTokens);
    router.add('POST', base, createToken);
    router.add('DELETE', `${base}/:id`, revokeToken);
  }
}
