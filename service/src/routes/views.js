// Reads that the workspace views need beyond the plain listings: the workspace's home note, and
// search over titles and bodies, ranked so that title matches come first.
import { badRequest, notFound } from '../errors.js';
import { workspaceId, queryLimit } from '../validate.js';
import { NOTE_COLUMNS, toSummary } from '../notes.js';
import { HOME_ROLE } from '../workspaces.js';

const MAX_QUERY = 200;

export function registerViewRoutes(router, svc) {
  const { db, workspaces } = svc;
  // The query text only ever reaches SQLite as a bound LIKE pattern with its wildcards escaped.
  const search = db.prepare(`SELECT ${NOTE_COLUMNS},
      CASE WHEN n.title LIKE @like ESCAPE '\\' THEN 0 ELSE 1 END AS rank
    FROM notes n
    WHERE n.workspace_id = @workspace AND n.deleted_at IS NULL
      AND (n.title LIKE @like ESCAPE '\\' OR n.body LIKE @like ESCAPE '\\')
    ORDER BY rank, n.updated_at DESC, n.id DESC
    LIMIT @limit`);

  const home = db.prepare(`SELECT ${NOTE_COLUMNS} FROM notes n WHERE n.workspace_id = ? AND n.system_role = ? AND n.deleted_at IS NULL LIMIT 1`);

  router.add('GET', '/workspaces/:workspace/home', (ctx) => {
    const ws = workspaces.access(ctx, workspaceId(ctx.params.workspace)).ws;
    const row = home.get(ws.id, HOME_ROLE);
    if (!row) throw notFound('This workspace has no home note.', 'no_home');
    return toSummary(row);
  }, { auth: 'any' });

  router.add('GET', '/workspaces/:workspace/search', (ctx) => {
    const ws = workspaces.access(ctx, workspaceId(ctx.params.workspace)).ws;
    const query = (ctx.query.get('q') ?? '').trim();
    if (query === '') throw badRequest('"q" must not be empty.');
    if (query.length > MAX_QUERY) throw badRequest(`"q" must be at most ${MAX_QUERY} characters.`);
    const limit = queryLimit(ctx.query, { fallback: 50, max: 200 });
    const like = `%${query.replace(/[\\%_]/g, (c) => `\\${c}`)}%`;
    return { query, items: search.all({ workspace: ws.id, like, limit }).map(toSummary) };
  }, { auth: 'any' });
}
