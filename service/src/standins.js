// Development stand-ins for the parts outside Pindral that the client talks to: the identity
// provider's user-pool API (its JSON protocol), its hosted sign-in pages ("/oauth2/authorize",
// "/oauth2/token" with PKCE, "/oauth2/revoke") and the authorization pages of Google and Apple.
// One HTTPS server answers for all of them and tells them apart by the Host header; the host names
// come from the deployment profile. The user pool is the service's own account table, so a
// session made here works against the service's API like one made through its own sign-in.
//
// Only `node src/main.js --test` starts them, and only with PINDRAL_DEV_PROVIDERS=1, a certificate and a
// loopback address (the Google and Apple pages let anyone sign in as anyone).
import crypto from 'node:crypto';
import https from 'node:https';
import { readBody } from './http.js';
import { hashPassword, verifyPassword, randomSecret, signJwt, safeEqual } from './secrets.js';

const CODE_MS = 5 * 60 * 1000;
const PENDING_MS = 10 * 60 * 1000;
const LOOPBACK_CALLBACK = 'http://127.0.0.1:43827/callback';
const BODY_LIMIT = 64 * 1024;
const TARGET_PREFIX = 'AWSCognitoIdentityProviderService.';

class IdentityError extends Error {
  constructor(type, message, status = 400) {
    super(message);
    this.type = type;
    this.status = status;
  }
}

const hostOf = (origin) => new URL(origin).hostname.toLowerCase();

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function hiddenInputs(params, skip = []) {
  return [...params]
    .filter(([name]) => !skip.includes(name))
    .map(([name, value]) => `<input type="hidden" name="${escapeHtml(name)}" value="${escapeHtml(value)}">`)
    .join('');
}

function page(title, body) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${escapeHtml(title)}</title></head><body>${body}</body></html>`;
}

// True when an address is on the loopback network; the stand-ins never listen anywhere else.
export function isLoopbackAddress(address) {
  return /^127\.(?:\d{1,3})\.(?:\d{1,3})\.(?:\d{1,3})$/.test(address) && address.split('.').every((p) => Number(p) <= 255);
}

export function createStandIns(svc) {
  const profile = svc.config.profile;
  const { accounts } = svc;
  const signInClient = profile.signInClientId;
  const connectClient = profile.connectClientId;
  const authOrigin = profile.authOrigin.replace(/\/$/, '');
  const hosts = {
    identity: hostOf(profile.identityApiOrigin),
    auth: hostOf(profile.authOrigin),
    suffix: (profile.hostedUiSuffix || '').toLowerCase(),
    google: profile.googleAuthHost.toLowerCase(),
    apple: profile.appleAuthHost.toLowerCase(),
  };
  // Where the hosted pages may send the browser back: the desktop loopback callback and the web
  // client's own return page, as registered for a user-pool client.
  const allowedCallbacks = new Set([LOOPBACK_CALLBACK, `${(profile.serviceOrigin || svc.config.apiOrigin).replace(/\/$/, '')}/`]);
  const idpResponse = `${authOrigin}/oauth2/idpresponse`;
  // Where the provider pages may send the browser back: the service's return endpoints and the
  // hosted pages' own.
  const providerReturns = {
    google: new Set([`${svc.config.apiOrigin}/account/session/google/return`, idpResponse]),
    apple: new Set([`${svc.config.apiOrigin}/account/session/apple/return`]),
  };
  const linkQ = {
    identity: svc.db.prepare('SELECT * FROM identities WHERE provider = ? AND subject = ?'),
    link: svc.db.prepare('INSERT INTO identities (provider, subject, user_id, email, created_at) VALUES (?, ?, ?, ?, ?)'),
  };

  // Hosted sign-ins waiting for the provider (by our own state), and codes waiting for "/token".
  const pending = new Map();
  const codes = new Map();
  function sweep() {
    const now = svc.now();
    for (const [key, item] of pending) if (item.expires <= now) pending.delete(key);
    for (const [key, item] of codes) if (item.expires <= now) codes.delete(key);
  }

  function idToken(user, clientId) {
    const issued = Math.floor(svc.now() / 1000);
    const identities = accounts.q.providers.all(user.id).map((r) => ({ providerName: r.provider === 'apple' ? 'SignInWithApple' : 'Google' }));
    return signJwt({
      iss: authOrigin, aud: clientId, sub: user.id, email: user.email, email_verified: true,
      name: user.name || user.email, identities, token_use: 'id', iat: issued, exp: issued + svc.config.accessTokenSeconds,
    }, svc.key);
  }

  function authenticationResult(answer, user, clientId) {
    return {
      AccessToken: answer.access_token,
      ExpiresIn: answer.expires_in,
      TokenType: 'Bearer',
      RefreshToken: answer.refresh_token,
      IdToken: idToken(user, clientId),
    };
  }

  // --- the user-pool API -----------------------------------------------------------------------

  const text = (body, key) => {
    const value = body[key];
    if (typeof value !== 'string' || value === '' || value.length > 2048) {
      throw new IdentityError('InvalidParameterException', `1 validation error detected: Value at '${key}' failed to satisfy constraint`);
    }
    return value;
  };
  const userName = (body, key = 'Username') => text(body, key).trim().toLowerCase();
  const client = (body) => {
    const id = text(body, 'ClientId');
    if (id !== signInClient && id !== connectClient) throw new IdentityError('ResourceNotFoundException', `User pool client ${id} does not exist.`);
    return id;
  };
  const delivery = (email) => ({ CodeDeliveryDetails: { Destination: email.replace(/^(.).*@/, '$1***@'), DeliveryMedium: 'EMAIL', AttributeName: 'email' } });
  const limited = (key) => {
    if (svc.attempts.waitSeconds(key) > 0) throw new IdentityError('TooManyRequestsException', 'Too many requests');
  };
  const checkPassword = (value) => {
    if (value.length < 8 || value.length > 256) throw new IdentityError('InvalidPasswordException', 'Password did not conform with policy: Password not long enough');
  };

  const actions = {
    async InitiateAuth(body) {
      const clientId = client(body);
      const params = body.AuthParameters && typeof body.AuthParameters === 'object' ? body.AuthParameters : {};
      if (body.AuthFlow === 'USER_PASSWORD_AUTH') {
        const email = userName(params, 'USERNAME');
        const password = text(params, 'PASSWORD');
        const key = `password:${email}`;
        limited(key);
        const user = accounts.userByEmail(email);
        if (!(await verifyPassword(password, user?.password_hash))) {
          svc.attempts.fail(key);
          throw new IdentityError('NotAuthorizedException', 'Incorrect username or password.');
        }
        svc.attempts.clear(key);
        if (!user.confirmed) throw new IdentityError('UserNotConfirmedException', 'User is not confirmed.');
        return { ChallengeParameters: {}, AuthenticationResult: authenticationResult(accounts.startSession(user, 'password'), user, clientId) };
      }
      if (body.AuthFlow === 'REFRESH_TOKEN_AUTH' || body.AuthFlow === 'REFRESH_TOKEN') {
        let answer;
        try {
          answer = accounts.refresh(text(params, 'REFRESH_TOKEN'));
        } catch {
          throw new IdentityError('NotAuthorizedException', 'Invalid Refresh Token');
        }
        const user = accounts.verifyAccess(answer.access_token).user;
        return { ChallengeParameters: {}, AuthenticationResult: authenticationResult(answer, user, clientId) };
      }
      throw new IdentityError('InvalidParameterException', 'Unsupported authentication flow');
    },

    async SignUp(body) {
      client(body);
      const email = userName(body);
      const password = text(body, 'Password');
      checkPassword(password);
      const existing = accounts.userByEmail(email);
      if (existing?.confirmed) throw new IdentityError('UsernameExistsException', 'User already exists');
      const hash = await hashPassword(password);
      let user = existing;
      if (user) accounts.setPassword(user.id, hash);
      else user = accounts.createUser({ email, passwordHash: hash, confirmed: false });
      const code = accounts.issueCode(user, 'signup');
      svc.mailbox.send(email, 'Your Pindral confirmation code', `Your confirmation code is ${code}. It is valid for 24 hours.`);
      return { UserConfirmed: false, UserSub: user.id, ...delivery(email) };
    },

    async ConfirmSignUp(body) {
      client(body);
      const email = userName(body);
      const key = `code:${email}`;
      limited(key);
      const user = accounts.userByEmail(email);
      if (!user || user.confirmed || !accounts.consumeCode(user, 'signup', text(body, 'ConfirmationCode'))) {
        svc.attempts.fail(key);
        throw new IdentityError('CodeMismatchException', 'Invalid verification code provided, please try again.');
      }
      svc.attempts.clear(key);
      accounts.confirm(user.id);
      return {};
    },

    async ResendConfirmationCode(body) {
      client(body);
      const email = userName(body);
      const user = accounts.userByEmail(email);
      if (user && !user.confirmed) {
        const code = accounts.issueCode(user, 'signup');
        svc.mailbox.send(email, 'Your Pindral confirmation code', `Your confirmation code is ${code}. It is valid for 24 hours.`);
      }
      return delivery(email);
    },

    async ForgotPassword(body) {
      client(body);
      const email = userName(body);
      const user = accounts.userByEmail(email);
      if (user) {
        const code = accounts.issueCode(user, 'reset');
        svc.mailbox.send(email, 'Your Pindral password reset code', `Your password reset code is ${code}. It is valid for 15 minutes.`);
      }
      return delivery(email);
    },

    async ConfirmForgotPassword(body) {
      client(body);
      const email = userName(body);
      const password = text(body, 'Password');
      checkPassword(password);
      const key = `code:${email}`;
      limited(key);
      const user = accounts.userByEmail(email);
      if (!user || !accounts.consumeCode(user, 'reset', text(body, 'ConfirmationCode'))) {
        svc.attempts.fail(key);
        throw new IdentityError('CodeMismatchException', 'Invalid verification code provided, please try again.');
      }
      svc.attempts.clear(key);
      accounts.setPassword(user.id, await hashPassword(password));
      accounts.confirm(user.id);
      accounts.revokeOtherSessions(user.id, null, 'password_reset');
      return {};
    },

    async RevokeToken(body) {
      client(body);
      try {
        accounts.logout(text(body, 'Token'));
      } catch {
        throw new IdentityError('UnsupportedTokenTypeException', 'The token is not a refresh token of this pool.');
      }
      return {};
    },
  };

  async function identityApi(req, res, cors) {
    const send = (status, answer) => {
      res.writeHead(status, { ...cors, 'Content-Type': 'application/x-amz-json-1.1', 'Cache-Control': 'no-store' });
      res.end(JSON.stringify(answer));
    };
    try {
      if (req.method !== 'POST' || new URL(req.url, 'https://x').pathname !== '/') throw new IdentityError('UnknownOperationException', 'Unknown operation', 404);
      const target = String(req.headers['x-amz-target'] || '');
      const action = target.startsWith(TARGET_PREFIX) ? target.slice(TARGET_PREFIX.length) : '';
      if (!Object.hasOwn(actions, action)) throw new IdentityError('UnknownOperationException', 'Unknown operation');
      if (!/^application\/x-amz-json-1\.1\b/.test(String(req.headers['content-type'] || ''))) {
        throw new IdentityError('SerializationException', 'Expected application/x-amz-json-1.1');
      }
      let body;
      try {
        body = JSON.parse((await readBody(req, BODY_LIMIT)).toString('utf8'));
      } catch {
        throw new IdentityError('SerializationException', 'The request body is not JSON.');
      }
      if (typeof body !== 'object' || body === null || Array.isArray(body)) throw new IdentityError('SerializationException', 'The request body is not an object.');
      send(200, await actions[action](body));
    } catch (err) {
      if (!(err instanceof IdentityError)) {
        svc.print(`identity stand-in: internal error: ${err.stack || err}`);
        send(500, { __type: 'InternalErrorException', message: 'Internal error' });
        return;
      }
      send(err.status, { __type: err.type, message: err.message });
    }
  }

  // --- the hosted sign-in pages ----------------------------------------------------------------

  function redirect(res, location, extra = {}) {
    res.writeHead(302, { Location: location, 'Content-Length': '0', 'Cache-Control': 'no-store', ...extra });
    res.end();
  }

  function plain(res, status, message, cors = {}) {
    res.writeHead(status, { ...cors, 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(message);
  }

  function tokenAnswer(res, status, answer, cors) {
    res.writeHead(status, { ...cors, 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(answer));
  }

  function authorize(res, query) {
    const one = (name) => (query.getAll(name).length === 1 ? query.get(name) : '');
    const clientId = one('client_id');
    const redirectUri = one('redirect_uri');
    // Nothing is sent to an address that is not registered: the error stays on this page.
    if ((clientId !== signInClient && clientId !== connectClient) || !allowedCallbacks.has(redirectUri)) {
      plain(res, 400, 'invalid_request: unknown client or redirect_uri');
      return;
    }
    const back = (error) => {
      const url = new URL(redirectUri);
      url.search = new URLSearchParams({ error, ...(one('state') ? { state: one('state') } : {}) }).toString();
      redirect(res, url.toString());
    };
    if (one('response_type') !== 'code') return back('unsupported_response_type');
    if (!one('state') || !one('code_challenge') || one('code_challenge_method').toUpperCase() !== 'S256') return back('invalid_request');
    if (one('identity_provider') !== 'Google') return back('invalid_request');
    sweep();
    const inner = randomSecret();
    pending.set(inner, {
      clientId, redirectUri, state: one('state'), challenge: one('code_challenge'), expires: svc.now() + PENDING_MS,
    });
    const google = new URL(`https://${hosts.google}/o/oauth2/v2/auth`);
    google.search = new URLSearchParams({
      client_id: profile.googleClientId || 'pindral-local-google', redirect_uri: idpResponse, response_type: 'code',
      scope: 'openid email profile', state: inner, ...(one('prompt') ? { prompt: one('prompt') } : {}),
    }).toString();
    redirect(res, google.toString());
  }

  // The user pool's user for a Google identity: the one it is linked to; for the connecting
  // client, the account with its email that asked to connect Google; for the sign-in client, a
  // new one when no account has its email yet. An existing account is never taken over on a
  // matching email alone.
  function userForIdentity(identity, clientId) {
    const linked = linkQ.identity.get('google', identity.subject);
    if (linked) return accounts.userById(linked.user_id) || null;
    const email = typeof identity.email === 'string' ? identity.email.trim().toLowerCase() : '';
    if (!email || identity.email_verified !== true) return null;
    if (clientId === connectClient) {
      const owner = accounts.userByEmail(email);
      const intents = svc.googleLinkIntents;
      if (!owner || !(intents?.get(owner.id) > svc.now())) return null;
      intents.delete(owner.id);
      linkQ.link.run('google', identity.subject, owner.id, email, new Date(svc.now()).toISOString());
      return owner;
    }
    if (accounts.userByEmail(email)) return null;
    return svc.db.transaction(() => {
      const created = accounts.createUser({ email, name: String(identity.name || '').slice(0, 200), confirmed: true });
      linkQ.link.run('google', identity.subject, created.id, email, new Date(svc.now()).toISOString());
      return created;
    })();
  }

  async function idpReturn(res, query) {
    sweep();
    const inner = query.get('state') || '';
    const attempt = pending.get(inner);
    if (!attempt) {
      plain(res, 400, 'This sign-in has expired. Start again from the app.');
      return;
    }
    pending.delete(inner);
    const back = new URL(attempt.redirectUri);
    let user = null;
    const adapter = svc.providers.google;
    if (!query.get('error') && adapter && query.get('code')) {
      try {
        user = userForIdentity(await adapter.exchange(query.get('code'), idpResponse, {}), attempt.clientId);
      } catch {
        user = null;
      }
    }
    if (!user) {
      back.search = new URLSearchParams({ error: 'access_denied', state: attempt.state }).toString();
    } else {
      const code = randomSecret();
      codes.set(code, { ...attempt, userId: user.id, expires: svc.now() + CODE_MS });
      back.search = new URLSearchParams({ code, state: attempt.state }).toString();
    }
    redirect(res, back.toString());
  }

  async function token(req, res, cors) {
    const fail = (status, error) => tokenAnswer(res, status, { error }, cors);
    if (!/^application\/x-www-form-urlencoded\b/.test(String(req.headers['content-type'] || ''))) return fail(400, 'invalid_request');
    const form = new URLSearchParams((await readBody(req, BODY_LIMIT)).toString('utf8'));
    const clientId = form.get('client_id') || '';
    if (clientId !== signInClient && clientId !== connectClient) return fail(400, 'invalid_client');
    if (form.get('grant_type') === 'authorization_code') {
      sweep();
      const code = form.get('code') || '';
      const item = codes.get(code);
      // A code is spent by its first use, right or wrong.
      codes.delete(code);
      if (!item || item.clientId !== clientId || item.redirectUri !== form.get('redirect_uri')) return fail(400, 'invalid_grant');
      const verifier = form.get('code_verifier') || '';
      const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
      if (verifier.length < 43 || verifier.length > 128 || !safeEqual(challenge, item.challenge)) return fail(400, 'invalid_grant');
      const user = accounts.userById(item.userId);
      if (!user) return fail(400, 'invalid_grant');
      const answer = accounts.startSession(user, 'google');
      return tokenAnswer(res, 200, { ...answer, id_token: idToken(user, clientId) }, cors);
    }
    if (form.get('grant_type') === 'refresh_token') {
      let answer;
      try {
        answer = accounts.refresh(form.get('refresh_token') || '');
      } catch {
        return fail(400, 'invalid_grant');
      }
      const user = accounts.verifyAccess(answer.access_token).user;
      return tokenAnswer(res, 200, { ...answer, id_token: idToken(user, clientId) }, cors);
    }
    return fail(400, 'unsupported_grant_type');
  }

  async function revoke(req, res, cors) {
    const form = new URLSearchParams((await readBody(req, BODY_LIMIT)).toString('utf8'));
    try {
      accounts.logout(form.get('token') || '');
    } catch {
      // Revoking an unknown token succeeds, as OAuth revocation asks.
    }
    tokenAnswer(res, 200, {}, cors);
  }

  // --- Google and Apple ------------------------------------------------------------------------

  // The account chooser: a form asking which email to sign in as. Submitting it sends the browser
  // to the client's redirect address with a development code naming that email; Apple answers
  // with a page that posts the code there, as its "form_post" mode does.
  function providerPage(res, query, provider) {
    const redirectUri = query.get('redirect_uri') || '';
    if (!providerReturns[provider].has(redirectUri) || query.get('response_type') !== 'code' || !query.get('state')) {
      plain(res, 400, 'invalid_request: unknown redirect_uri');
      return;
    }
    const email = (query.get('login_email') || '').trim().toLowerCase();
    if (!email) {
      const title = provider === 'google' ? 'Choose an account' : 'Sign in with Apple ID';
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(page(title, `<h1>${title}</h1><form method="get" data-stand-in="${provider}">${hiddenInputs(query)}` +
        '<label>Email <input type="email" name="login_email" required></label> <button type="submit">Continue</button></form>'));
      return;
    }
    if (!/^[^@\s]{1,64}@[^@\s]{1,190}$/.test(email)) {
      plain(res, 400, 'That is not an email address.');
      return;
    }
    const code = `dev:${email}`;
    if (provider === 'google') {
      const back = new URL(redirectUri);
      back.search = new URLSearchParams({ code, state: query.get('state') }).toString();
      redirect(res, back.toString());
      return;
    }
    const fields = new URLSearchParams({ code, state: query.get('state') });
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(page('Signing in', `<form method="post" action="${escapeHtml(redirectUri)}" data-stand-in="apple-return">${hiddenInputs(fields)}` +
      '<button type="submit">Continue</button></form><script>document.forms[0].submit()</script>'));
  }

  // --- dispatch --------------------------------------------------------------------------------

  async function handle(req, res) {
    const host = String(req.headers.host || '').toLowerCase();
    const url = new URL(req.url, 'https://stand-in.invalid');
    const origin = req.headers.origin;
    // The app's pages call the user-pool API and the token endpoint from their own origin.
    const cors = origin === 'pindral-app://localhost'
      ? { 'Access-Control-Allow-Origin': origin, 'Access-Control-Allow-Headers': 'Content-Type, X-Amz-Target, X-Amz-User-Agent', 'Access-Control-Allow-Methods': 'POST, OPTIONS', Vary: 'Origin' }
      : {};
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...cors, 'Content-Length': '0' });
      res.end();
      return;
    }
    if (host === hosts.identity) return identityApi(req, res, cors);
    if (host === hosts.auth || (hosts.suffix && host.endsWith(hosts.suffix))) {
      if (req.method === 'GET' && url.pathname === '/oauth2/authorize') return authorize(res, url.searchParams);
      if (req.method === 'GET' && url.pathname === '/oauth2/idpresponse') return idpReturn(res, url.searchParams);
      if (req.method === 'POST' && url.pathname === '/oauth2/token') return token(req, res, cors);
      if (req.method === 'POST' && url.pathname === '/oauth2/revoke') return revoke(req, res, cors);
    }
    if (host === hosts.google && req.method === 'GET' && url.pathname === '/o/oauth2/v2/auth') return providerPage(res, url.searchParams, 'google');
    if (host === hosts.apple && req.method === 'GET' && url.pathname === '/auth/authorize') return providerPage(res, url.searchParams, 'apple');
    return plain(res, 404, 'Not found.');
  }

  // tls: { cert, key } in PEM. Listens on the loopback address only.
  async function listen({ cert, key, address, port = 443 }) {
    if (!isLoopbackAddress(address)) throw new Error(`the stand-ins listen on loopback addresses only, not "${address}"`);
    const server = https.createServer({ cert, key }, (req, res) => {
      handle(req, res).catch((err) => {
        svc.print(`stand-in: internal error: ${err.stack || err}`);
        if (!res.headersSent) plain(res, 500, 'Internal error');
        else res.destroy();
      });
    });
    server.keepAliveTimeout = 5000;
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, address, () => {
        server.off('error', reject);
        resolve(server);
      });
    });
  }

  return { handle, listen, hosts };
}
