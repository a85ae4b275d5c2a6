// Builds the service: database, limiters, routes and the HTTP server that dispatches to them.
import http from 'node:http';
import { createRequire } from 'node:module';
import { openDatabase, signingSecret } from './db.js';
import { HttpError, forbidden, unauthorized, tooManyRequests } from './errors.js';
import { Router, RawAnswer, readJson, splitRegion, corsHeaders, sendJson, sendError, JSON_LIMIT } from './http.js';
import { AttemptLimiter, RateLimiter } from './limits.js';
import { Mailbox } from './mailbox.js';
import { createAccounts } from './accounts.js';
import { createWorkspaceAccess } from './workspaces.js';
import { sha256 } from './secrets.js';
import { registerSessionRoutes } from './routes/session.js';
import { registerAccountRoutes } from './routes/account.js';
import { registerWorkspaceRoutes } from './routes/workspaces.js';
import { registerNoteRoutes } from './routes/notes.js';
import { registerViewRoutes } from './routes/views.js';
import { registerFileRoutes } from './routes/files.js';
import { registerTokenRoutes } from './routes/tokens.js';
import { registerDevRoutes } from './routes/dev.js';
import { registerCollaborationRoutes } from './routes/collaboration.js';
import { createCollab } from './collab.js';
import { createRelay } from './relay.js';
import { serveWeb } from './static.js';
import { startCheckpoints } from './checkpoints.js';

// options: config (from loadConfig), clock ({ now() } in milliseconds), providers (identity
// providers by name, each with exchange(code, redirectUri)), print (where console lines go).
export function createService({ config, clock = Date, providers = {}, print = (line) => console.log(line) }) {
  const db = openDatabase(config.databasePath);
  // Checkpoints are made by a thread of their own; the service's connection makes one itself only
  // if the log ever grows past about 40 MB (should that thread fall behind).
  let checkpoints = null;
  if (config.databasePath !== ':memory:') {
    db.pragma('wal_autocheckpoint = 10000');
    checkpoints = startCheckpoints(config.databasePath, createRequire(import.meta.url).resolve('better-sqlite3'), print);
  }
  const svc = {
    config,
    db,
    now: () => clock.now(),
    key: signingSecret(db),
    providers,
    print,
  };
  svc.mailbox = new Mailbox(db, svc.now, print, config.mailboxPath);
  svc.attempts = new AttemptLimiter(svc.now);
  svc.rate = config.rateLimit ? new RateLimiter(svc.now, config.rateLimit) : null;
  svc.accounts = createAccounts(svc);
  svc.workspaces = createWorkspaceAccess(svc);
  svc.collab = createCollab(svc);
  svc.webDist = config.webDist;
  // The relay's address as clients should dial it: the profile's realtime origin, on the port the
  // service really listens on when the relay shares the service's own origin.
  const realtime = new URL(config.profile.realtimeOrigin || config.apiOrigin.replace(/^http/, 'ws'));
  const sharesPort = realtime.port === new URL(config.apiOrigin).port;
  let listeningPort = config.port;
  svc.socketUrl = () => (sharesPort ? `${realtime.protocol}//${realtime.hostname}:${listeningPort}/relay` : `${realtime.origin}/relay`);

  const router = new Router();
  registerSessionRoutes(router, svc);
  registerAccountRoutes(router, svc);
  registerWorkspaceRoutes(router, svc);
  registerNoteRoutes(router, svc);
  registerViewRoutes(router, svc);
  registerFileRoutes(router, svc);
  registerTokenRoutes(router, svc);
  registerCollaborationRoutes(router, svc);
  if (config.testEndpoints) registerDevRoutes(router, svc);

  const tokenLookup = db.prepare('SELECT * FROM api_tokens WHERE token_hash = ?');
  const tokenUsed = db.prepare('UPDATE api_tokens SET last_used_at = ? WHERE id = ?');
  const apiTokenRe = new RegExp(`^${config.apiTokenPrefix}[A-Za-z0-9_-]{43}$`);
  const begin = db.prepare('BEGIN');
  const commit = db.prepare('COMMIT');

  // Runs the synchronous part of a request (sign-in check, access check and, for reads, the whole
  // answer) in one transaction, so its reads share one snapshot instead of taking one each. It
  // ends before the handler first waits (for a body, say), so no other request's statements
  // ever join it; transactions opened inside become savepoints of this one.
  function oneTransaction(fn) {
    if (db.inTransaction) return fn();
    begin.run();
    try {
      return fn();
    } finally {
      if (db.inTransaction) commit.run();
    }
  }

  // The bearer token of a request: null without an Authorization header; a malformed header is refused.
  function bearer(req) {
    const header = req.headers.authorization;
    if (header === undefined) return null;
    const m = /^Bearer ([\x21-\x7e]{1,4096})$/.exec(header);
    if (!m) throw unauthorized('Sign in to continue.', 'invalid_authorization');
    return m[1];
  }

  function authenticate(req) {
    const token = bearer(req);
    if (token === null) return null;
    if (token.startsWith(config.apiTokenPrefix)) {
      const row = apiTokenRe.test(token) ? tokenLookup.get(sha256(token)) : undefined;
      const nowSeconds = Math.floor(svc.now() / 1000);
      if (!row || row.revoked_at !== null || (row.expires_at !== null && row.expires_at <= nowSeconds)) {
        throw unauthorized('This API token is not valid.', 'invalid_api_token');
      }
      tokenUsed.run(nowSeconds, row.id);
      return { kind: 'token', userId: row.user_id, tokenId: row.id, workspaceId: row.workspace_id, scopes: JSON.parse(row.scopes) };
    }
    const found = svc.accounts.verifyAccess(token);
    if (!found) throw unauthorized('Sign in to continue.', 'invalid_access_token');
    return { kind: 'user', userId: found.user.id, sessionId: found.sessionId, user: found.user };
  }

  // Modes: "none" and "optional" (open), "user" (a signed-in session), "any" (a session or an API
  // token; the workspace check then limits the token to its workspace and scopes).
  function checkAuth(mode, principal) {
    if (mode === 'none' || mode === 'optional') return;
    if (!principal) throw unauthorized();
    if (mode === 'user' && principal.kind !== 'user') {
      throw forbidden('API tokens cannot be used here.', 'token_not_allowed');
    }
  }

  async function dispatch(req, res, cors) {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...cors, 'Content-Length': '0' });
      res.end();
      return;
    }
    let url;
    try {
      url = new URL(req.url, 'http://service.invalid');
    } catch {
      throw new HttpError(400, 'The address is not valid.');
    }
    if (serveWeb(svc.webDist, req, res, url.pathname)) return;
    const { region, path } = splitRegion(url.pathname);
    const { route, params } = svc.router.match(req.method, path);
    const { ctx, answer } = direct(req, route, params, region)
      ?? checkedFirst(req, res, url, route, params, region)
      ?? oneTransaction(() => start(req, res, url, route, params, region));
    const result = await answer;
    if (result instanceof RawAnswer) {
      res.writeHead(result.status, { 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store', ...cors, ...result.headers });
      res.end(result.body);
      return;
    }
    sendJson(res, ctx.status, result, { ...cors, ...ctx.headers });
  }

  // A route's direct read (options.direct) answers a signed-in session's request with one
  // statement that checks the session, the membership and the object together. It answers
  // undefined whenever anything is not plainly allowed (or the caller is an API token, or the
  // route is not open to sessions), and the request then takes the ordinary path, whose checks
  // name the refusal. Returns the context and answer as start() does, or undefined.
  function direct(req, route, params, region) {
    const read = route.options.direct;
    if (!read || route.options.auth !== 'any') return undefined;
    const token = bearer(req);
    if (token === null || token.startsWith(config.apiTokenPrefix)) return undefined;
    const claims = svc.accounts.accessClaims(token);
    if (!claims) return undefined;
    const answer = read({ sessionId: claims.sid, userId: claims.sub }, params, region);
    if (answer === undefined) return undefined;
    if (svc.rate) {
      const wait = svc.rate.take(`user:${claims.sub}`);
      if (wait > 0) throw tooManyRequests(wait, `Too many requests. Try again in ${wait} seconds.`);
    }
    return { ctx: { status: 200, headers: {} }, answer };
  }

  // A route marked `checksFirst` reads nothing in the part that runs before it first waits (for
  // its body) besides the caller's checks. For a signed-in member of the workspace the path
  // names, those checks take one statement in its own snapshot rather than a read transaction of
  // several: the session and membership read here are handed to the handler's access check,
  // which still applies the role, scope and region rules. Anything not plainly allowed (no or
  // another kind of token, a revoked session, no membership) answers undefined, and the request
  // takes the ordinary path, whose checks name the refusal.
  //
  // A route marked `checksLater` goes further: for a signed-in session it reads nothing before its
  // body has arrived, and its access check reads the session and membership together in the
  // transaction that applies the change (see workspaces.access), where the read costs no snapshot
  // of its own. Its handler checks the caller before it reports anything about the body.
  function checkedFirst(req, res, url, route, params, region) {
    const { checksFirst, checksLater } = route.options;
    if (!(checksFirst || checksLater) || route.options.auth !== 'any' || typeof params.workspace !== 'string') return undefined;
    const token = bearer(req);
    if (token === null || token.startsWith(config.apiTokenPrefix)) return undefined;
    const claims = svc.accounts.accessClaims(token);
    if (!claims) return undefined;
    // The user's record is read only if the handler asks for it.
    const principal = {
      kind: 'user',
      userId: claims.sub,
      sessionId: claims.sid,
      get user() { return svc.accounts.userById(claims.sub); },
    };
    if (checksLater) return start(req, res, url, route, params, region, { principal, checked: { id: params.workspace, later: true, token } });
    const found = svc.workspaces.sessionAccess(claims.sid, claims.sub, params.workspace);
    if (!found) return undefined;
    return start(req, res, url, route, params, region, { principal, checked: { id: params.workspace, ...found } });
  }

  // Checks the caller and calls the route's handler; returns the request's context and the
  // handler's answer (or the promise of it). `found` holds a caller (and its workspace access)
  // already checked by checkedFirst.
  function start(req, res, url, route, params, region, found = null) {
    const mode = route.options.auth || 'user';
    let principal = null;
    if (found) {
      principal = found.principal;
    } else if (mode === 'none' || mode === 'optional') {
      // Open routes ignore a stale or foreign bearer header rather than refusing the call.
      try { principal = authenticate(req); } catch { principal = null; }
    } else {
      principal = authenticate(req);
    }
    checkAuth(mode, principal);
    if (svc.rate) {
      const who = principal ? `${principal.kind}:${principal.tokenId || principal.userId}` : `addr:${req.socket.remoteAddress}`;
      const wait = svc.rate.take(who);
      if (wait > 0) throw tooManyRequests(wait, `Too many requests. Try again in ${wait} seconds.`);
    }
    const ctx = {
      req,
      res,
      params,
      query: url.searchParams,
      region,
      principal,
      status: 200,
      headers: {},
      checked: found?.checked ?? null,
      body: () => readJson(req, route.options.limit || JSON_LIMIT),
    };
    return { ctx, answer: route.handler(ctx) };
  }

  const inFlight = new Set();
  const server = http.createServer((req, res) => {
    const cors = corsHeaders(req, config.webOrigins);
    const work = dispatch(req, res, cors).catch((err) => {
      if (!(err instanceof HttpError)) print(`internal error on ${req.method} ${new URL(req.url, 'http://x').pathname}: ${err.stack || err}`);
      if (res.headersSent) {
        res.destroy();
        return;
      }
      sendError(res, err, cors);
      // A body that was refused for its size is not read; closing keeps the client from sending on.
      if (err instanceof HttpError && err.status === 413) res.once('finish', () => req.destroy());
    });
    inFlight.add(work);
    work.finally(() => inFlight.delete(work));
  });
  server.headersTimeout = 20000;
  server.requestTimeout = 60000;
  server.keepAliveTimeout = 5000;
  svc.router = router;
  svc.relay = createRelay(svc, server);

  return {
    svc,
    server,
    db,
    checkpoints,
    listen(port = config.port, host = config.host) {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          listeningPort = server.address().port;
          resolve(listeningPort);
        });
      });
    },
    // Stops taking connections, lets every request in progress finish, stops the checkpoint
    // thread, then closes the database (which checkpoints the write-ahead log into the file).
    async close() {
      svc.relay.close();
      await new Promise((resolve) => {
        server.close(() => resolve());
        server.closeIdleConnections();
      });
      await Promise.allSettled([...inFlight]);
      await checkpoints?.stop();
      db.close();
    },
  };
}
