// The session calls: password, sign-up, reset, recovery, refresh, sign-out, and Google or Apple.
import { badRequest, conflict, forbidden, unauthorized, tooManyRequests } from '../errors.js';
import { RawAnswer, readBody } from '../http.js';
import { requireObject, onlyKeys, string, email as emailField, password as passwordField, boolean } from '../validate.js';
import crypto from 'node:crypto';
import { hashPassword, verifyPassword, randomSecret, sha256, safeEqual } from '../secrets.js';

const ATTEMPT_MS = 10 * 60 * 1000;
const LOOPBACK_CALLBACK = 'http://127.0.0.1:43827/callback';
const PROVIDERS = { google: 'google', apple: 'apple' };

export function registerSessionRoutes(router, svc) {
  const { accounts } = svc;
  const open = { auth: 'none' };

  function limited(key) {
    const wait = svc.attempts.waitSeconds(key);
    if (wait > 0) throw tooManyRequests(wait, `Too many attempts. Try again in ${wait} seconds.`);
  }

  router.add('GET', '/account/session/config', () => ({ default: svc.config.signInPath || 'pindral' }), open);

  router.add('POST', '/account/session/refresh', async (ctx) => {
    const body = requireObject(await ctx.body());
    const token = string(body, 'refresh_token', { max: 200 });
    return accounts.refresh(token);
  }, open);

  router.add('POST', '/account/session/logout', async (ctx) => {
    const body = requireObject(await ctx.body());
    accounts.logout(string(body, 'refresh_token', { max: 200 }));
    return { ok: true };
  }, open);

  router.add('POST', '/account/session/password', async (ctx) => {
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['email', 'password']);
    const email = emailField(body);
    const password = string(body, 'password', { min: 1, max: 256 });
    const key = `password:${email}`;
    limited(key);
    const user = accounts.userByEmail(email);
    const ok = await verifyPassword(password, user?.password_hash);
    if (!ok) {
      svc.attempts.fail(key);
      throw unauthorized('Incorrect email or password.', 'invalid_credentials');
    }
    svc.attempts.clear(key);
    if (!user.confirmed) throw forbidden('Confirm your email address first. Enter the code we sent you.', 'unconfirmed');
    return accounts.startSession(user, 'password');
  }, open);

  router.add('POST', '/account/session/signup', async (ctx) => {
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['email', 'password', 'name']);
    const email = emailField(body);
    const password = passwordField(body);
    const name = string(body, 'name', { optional: true, max: 200, trim: true }) || '';
    const existing = accounts.userByEmail(email);
    // The answer is the same whether or not the email is taken, so sign-up cannot be used to find
    // out who has an account; the owner of a taken address is told by mail instead.
    if (existing && existing.confirmed) {
      svc.mailbox.send(email, 'Someone tried to sign up with your email', 'An account with this email already exists. If this was you, sign in or reset your password.');
      return { ok: true };
    }
    const hash = await hashPassword(password);
    let user = existing;
    if (user) accounts.setPassword(user.id, hash);
    else user = accounts.createUser({ email, name, passwordHash: hash, confirmed: false });
    const code = accounts.issueCode(user, 'signup');
    svc.mailbox.send(email, 'Your Pindral confirmation code', `Your confirmation code is ${code}. It is valid for 24 hours.`);
    return { ok: true };
  }, open);

  router.add('POST', '/account/session/signup/confirm', async (ctx) => {
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['email', 'code']);
    const email = emailField(body);
    const code = string(body, 'code', { min: 1, max: 20 });
    const key = `code:${email}`;
    limited(key);
    const user = accounts.userByEmail(email);
    if (!user || user.confirmed || !accounts.consumeCode(user, 'signup', code)) {
      svc.attempts.fail(key);
      throw badRequest('The code is not valid or has expired.', 'invalid_code');
    }
    svc.attempts.clear(key);
    accounts.confirm(user.id);
    const answer = accounts.startSession(user, 'password');
    return { ...answer, recovery_codes: accounts.issueRecoveryCodes(user.id) };
  }, open);

  router.add('POST', '/account/session/reset', async (ctx) => {
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['email']);
    const email = emailField(body);
    const user = accounts.userByEmail(email);
    if (user) {
      const code = accounts.issueCode(user, 'reset');
      svc.mailbox.send(email, 'Your Pindral password reset code', `Your password reset code is ${code}. It is valid for 15 minutes.`);
    }
    return { ok: true };
  }, open);

  router.add('POST', '/account/session/reset/confirm', async (ctx) => {
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['email', 'code', 'password']);
    const email = emailField(body);
    const code = string(body, 'code', { min: 1, max: 20 });
    const password = passwordField(body);
    const key = `code:${email}`;
    limited(key);
    const user = accounts.userByEmail(email);
    if (!user || !accounts.consumeCode(user, 'reset', code)) {
      svc.attempts.fail(key);
      throw badRequest('The code is not valid or has expired.', 'invalid_code');
    }
    svc.attempts.clear(key);
    accounts.setPassword(user.id, await hashPassword(password));
    accounts.confirm(user.id);
    accounts.revokeOtherSessions(user.id, null, 'password_reset');
    return { ok: true };
  }, open);

  router.add('POST', '/account/session/password/change', async (ctx) => {
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['current', 'password']);
    const current = string(body, 'current', { min: 1, max: 256 });
    const password = passwordField(body);
    const user = ctx.principal.user;
    const key = `change:${user.id}`;
    limited(key);
    if (!(await verifyPassword(current, user.password_hash))) {
      svc.attempts.fail(key);
      throw forbidden('The current password is not correct.', 'wrong_password');
    }
    svc.attempts.clear(key);
    accounts.setPassword(user.id, await hashPassword(password));
    accounts.revokeOtherSessions(user.id, ctx.principal.sessionId, 'password_change');
    return { ok: true };
  });

  router.add('POST', '/account/session/recover', async (ctx) => {
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['recovery_code']);
    const code = string(body, 'recovery_code', { min: 1, max: 64 });
    const key = `recover:${ctx.req.socket.remoteAddress}`;
    limited(key);
    const user = accounts.useRecoveryCode(code);
    if (!user) {
      svc.attempts.fail(key);
      throw unauthorized('This recovery code is not valid.', 'invalid_recovery_code');
    }
    svc.attempts.clear(key);
    return accounts.startSession(user, 'recovery');
  }, open);

  // Google and Apple. A start call records an attempt under a random state and hands the browser
  // secret to the page that started it; the provider sends the browser back to the return route,
  // which exchanges the provider's code for an identity and forwards a one-time code of ours to the
  // desktop's loopback callback; the finish call needs state, browser secret and that code together.
  const q = {
    insert: svc.db.prepare(`INSERT INTO oauth_attempts (state, provider, purpose, user_id, desktop, browser_secret_hash, created_at, expires_at)
                            VALUES (?, ?, ?, ?, ?, ?, ?, ?)`),
    get: svc.db.prepare('SELECT * FROM oauth_attempts WHERE state = ?'),
    returned: svc.db.prepare('UPDATE oauth_attempts SET code_hash = ?, identity = ? WHERE state = ? AND code_hash IS NULL'),
    use: svc.db.prepare('UPDATE oauth_attempts SET used_at = ? WHERE state = ? AND used_at IS NULL'),
    identity: svc.db.prepare('SELECT * FROM identities WHERE provider = ? AND subject = ?'),
    userIdentity: svc.db.prepare('SELECT * FROM identities WHERE user_id = ? AND provider = ?'),
    link: svc.db.prepare('INSERT INTO identities (provider, subject, user_id, email, created_at) VALUES (?, ?, ?, ?, ?)'),
  };

  function redirectUri(provider) {
    return `${svc.config.apiOrigin}/account/session/${provider}/return`;
  }

  // The PKCE verifier (Google) and the nonce (Apple) of an attempt are derived from its state with
  // the service's key, so they need not be stored and never leave the service.
  function attemptSecret(kind, state) {
    return crypto.createHmac('sha256', svc.key).update(`${kind}:${state}`).digest('base64url');
  }

  function authorizationUrl(provider, state) {
    const profile = svc.config.profile;
    if (provider === 'google') {
      const url = new URL('/o/oauth2/v2/auth', svc.config.googleAuthorizationOrigin);
      const challenge = crypto.createHash('sha256').update(attemptSecret('pkce', state)).digest('base64url');
      url.search = new URLSearchParams({
        client_id: profile.googleClientId || 'pindral-local-google', redirect_uri: redirectUri(provider),
        response_type: 'code', scope: 'openid email profile', state, prompt: 'select_account',
        code_challenge: challenge, code_challenge_method: 'S256',
      }).toString();
      return url.toString();
    }
    const url = new URL('/auth/authorize', svc.config.appleAuthorizationOrigin);
    url.search = new URLSearchParams({
      client_id: profile.appleClientId || 'pindral-local-apple', redirect_uri: redirectUri(provider),
      response_type: 'code', response_mode: 'form_post', scope: 'name email', state,
      nonce: attemptSecret('nonce', state),
    }).toString();
    return url.toString();
  }

  function startAttempt(provider, purpose, userId, desktop) {
    const state = randomSecret();
    const browserSecret = randomSecret();
    q.insert.run(state, provider, purpose, userId, desktop ? 1 : 0, sha256(browserSecret), svc.now(), svc.now() + ATTEMPT_MS);
    return { authorization_url: authorizationUrl(provider, state), browser_secret: browserSecret };
  }

  // Returns the identity of a finished attempt, or throws. The attempt is spent by the first finish
  // call whatever its outcome, so state and codes cannot be guessed by trying.
  function finishAttempt(body, provider, purpose, userId) {
    onlyKeys(body, ['state', 'browser_secret', 'code']);
    const state = string(body, 'state', { min: 1, max: 100 });
    const secret = string(body, 'browser_secret', { min: 1, max: 100 });
    const code = string(body, 'code', { min: 1, max: 100 });
    const attempt = q.get.get(state);
    const fail = () => unauthorized('Sign-in expired or did not match. Please try again.', 'invalid_sign_in_attempt');
    if (!attempt || attempt.provider !== provider || attempt.purpose !== purpose) throw fail();
    if (q.use.run(svc.now(), state).changes !== 1) throw fail();
    if (attempt.expires_at <= svc.now() || (userId && attempt.user_id !== userId)) throw fail();
    if (!safeEqual(attempt.browser_secret_hash, sha256(secret)) || !attempt.code_hash || !safeEqual(attempt.code_hash, sha256(code))) {
      throw fail();
    }
    return JSON.parse(attempt.identity);
  }

  for (const provider of Object.keys(PROVIDERS)) {
    router.add('POST', `/account/session/${provider}/start`, async (ctx) => {
      const body = requireObject(await ctx.body());
      onlyKeys(body, ['desktop']);
      const desktop = boolean(body, 'desktop', { optional: true }) ?? false;
      return startAttempt(provider, 'login', null, desktop);
    }, open);

    const onReturn = async (ctx) => {
      let params = ctx.query;
      if (ctx.req.method === 'POST') {
        params = new URLSearchParams((await readBody(ctx.req, 64 * 1024)).toString('utf8'));
      }
      const state = params.get('state') || '';
      const attempt = state.length <= 100 ? q.get.get(state) : undefined;
      if (!attempt || attempt.provider !== provider || attempt.used_at !== null || attempt.code_hash !== null || attempt.expires_at <= svc.now()) {
        throw badRequest('This sign-in link has expired. Start again from the app.', 'invalid_sign_in_attempt');
      }
      const target = new URL(attempt.desktop ? LOOPBACK_CALLBACK : `${svc.config.profile.serviceOrigin || svc.config.apiOrigin}/sign-in/return`);
      let identity = null;
      const adapter = svc.providers[provider];
      const providerCode = params.get('code');
      if (!params.get('error') && adapter && providerCode && providerCode.length <= 2048) {
        try {
          identity = await adapter.exchange(providerCode, redirectUri(provider), {
            codeVerifier: attemptSecret('pkce', state),
            nonce: attemptSecret('nonce', state),
          });
        } catch {
          identity = null;
        }
      }
      if (!identity || typeof identity.subject !== 'string' || identity.subject === '') {
        q.use.run(svc.now(), state);
        target.search = new URLSearchParams({ state, error: params.get('error') ? 'access_denied' : 'provider_unavailable' }).toString();
      } else {
        const code = randomSecret();
        q.returned.run(sha256(code), JSON.stringify(identity), state);
        target.search = new URLSearchParams({ state, code }).toString();
      }
      return new RawAnswer(302, { Location: target.toString(), 'Content-Length': '0' }, '');
    };
    router.add('GET', `/account/session/${provider}/return`, onReturn, open);
    router.add('POST', `/account/session/${provider}/return`, onReturn, open);

    router.add('POST', `/account/session/${provider}/finish`, async (ctx) => {
      const identity = finishAttempt(requireObject(await ctx.body()), provider, 'login', null);
      const linked = q.identity.get(provider, identity.subject);
      if (linked) {
        const user = accounts.userById(linked.user_id);
        if (!user) throw unauthorized('Please sign in again.');
        return accounts.startSession(user, provider);
      }
      const email = typeof identity.email === 'string' ? identity.email.trim().toLowerCase() : '';
      if (!email || identity.email_verified !== true) {
        throw forbidden('Your provider did not share a verified email address.', 'email_not_verified');
      }
      if (accounts.userByEmail(email)) {
        // An existing account is never joined to a provider identity on the strength of a matching
        // email alone: the owner connects it from Account settings after signing in.
        throw conflict('An account with this email already exists. Sign in with your password, then connect Google in Account settings.', 'account_exists');
      }
      const user = svc.db.transaction(() => {
        const created = accounts.createUser({ email, name: String(identity.name || '').slice(0, 200), confirmed: true });
        q.link.run(provider, identity.subject, created.id, email, new Date(svc.now()).toISOString());
        return created;
      })();
      return { ...accounts.startSession(user, provider), recovery_codes: accounts.issueRecoveryCodes(user.id) };
    }, open);
  }

  router.add('POST', '/account/session/google/link/start', async (ctx) => {
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['password', 'desktop']);
    const user = ctx.principal.user;
    if (q.userIdentity.get(user.id, 'google')) throw conflict('Google is already connected to this account.', 'already_linked');
    if (user.password_hash) {
      const key = `change:${user.id}`;
      limited(key);
      const given = typeof body.password === 'string' ? body.password : '';
      if (given.length > 256 || !(await verifyPassword(given, user.password_hash))) {
        svc.attempts.fail(key);
        throw forbidden('The password is not correct.', 'wrong_password');
      }
      svc.attempts.clear(key);
    }
    return startAttempt('google', 'link', user.id, body.desktop !== false);
  });

  router.add('POST', '/account/session/google/link/finish', async (ctx) => {
    const user = ctx.principal.user;
    const identity = finishAttempt(requireObject(await ctx.body()), 'google', 'link', user.id);
    const taken = q.identity.get('google', identity.subject);
    if (taken && taken.user_id !== user.id) throw conflict('This Google account is connected to another Pindral account.', 'identity_taken');
    if (!taken) q.link.run('google', identity.subject, user.id, identity.email || null, new Date(svc.now()).toISOString());
    return { ok: true };
  });

}
