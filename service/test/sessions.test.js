import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService } from './helpers.js';

const TOKEN_RE = /^([0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12})\.[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}\.[A-Za-z0-9_-]{43}$/;
const claimsOf = (jwt) => JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString('utf8'));

const identities = new Map();
const exchanges = [];
let t;
before(async () => {
  t = await startService({
    providers: {
      google: {
        exchange: async (code, redirectUri, secrets) => {
          exchanges.push(secrets);
          return identities.get(code) ?? Promise.reject(new Error('bad code'));
        },
      },
      apple: { exchange: async (code) => identities.get(code) ?? Promise.reject(new Error('bad code')) },
    },
  });
});
after(() => t.stop());

test('sign-up, confirmation and password sign-in give session answers of the agreed form', async () => {
  const u = await t.signUp();
  assert.match(u.refresh, TOKEN_RE);
  assert.equal(u.recovery.length, 10);
  const claims = claimsOf(u.access);
  assert.equal(claims.sub, u.userId);
  assert.equal(claims.email, u.email);
  assert.equal(typeof claims.name, 'string');
  assert.equal(claims.exp - claims.iat, 900);

  const signIn = await t.call('POST', '/account/session/password', { body: { email: u.email.toUpperCase(), password: u.password } });
  assert.equal(signIn.status, 200);
  assert.ok(signIn.body.access_token.length > 0);
  assert.equal(signIn.body.expires_in, 900);
  assert.equal(signIn.body.refresh_token.slice(0, 36), u.userId);

  const account = await t.call('GET', '/account', { token: signIn.body.access_token });
  assert.deepEqual([account.body.email, account.body.providers, account.body.can_connect_google], [u.email, ['pindral'], true]);
  const link = await t.call('POST', '/account/google-link', { token: signIn.body.access_token, body: {} });
  assert.equal(link.body.client_id, 'pindral-local-connect');
  assert.deepEqual((await t.call('GET', '/account/session/config')).body, { default: 'pindral' });
});

test('refresh rotates the token; a replaced token revokes the whole session', async () => {
  const u = await t.signUp();
  const first = await t.call('POST', '/account/session/refresh', { body: { refresh_token: u.refresh } });
  assert.equal(first.status, 200);
  assert.match(first.body.refresh_token, TOKEN_RE);
  assert.notEqual(first.body.refresh_token, u.refresh);
  assert.equal(first.body.refresh_token.slice(0, 36), u.userId);

  const second = await t.call('POST', '/account/session/refresh', { body: { refresh_token: first.body.refresh_token } });
  assert.equal(second.status, 200);

  // The first token was already replaced: presenting it again ends the session for everyone.
  const reused = await t.call('POST', '/account/session/refresh', { body: { refresh_token: u.refresh } });
  assert.equal(reused.status, 401);
  assert.equal(reused.body.code, 'refresh_token_reused');
  const current = await t.call('POST', '/account/session/refresh', { body: { refresh_token: second.body.refresh_token } });
  assert.equal(current.status, 401);
  assert.equal((await t.call('GET', '/account', { token: second.body.access_token })).status, 401);
});

test('refresh refuses malformed, forged and foreign tokens with 401', async () => {
  const u = await t.signUp();
  const other = await t.signUp();
  const [, sessionId] = u.refresh.split('.');
  const cases = [
    'not-a-token',
    `${u.userId}.${sessionId}.${'A'.repeat(43)}`, // right session, wrong secret
    `${other.userId}.${sessionId}.${u.refresh.split('.')[2]}`, // another account's id in front
    u.refresh.toUpperCase(),
  ];
  for (const token of cases) {
    const res = await t.call('POST', '/account/session/refresh', { body: { refresh_token: token } });
    assert.equal(res.status, 401, token);
    assert.equal(typeof res.body.error, 'string');
  }
  // A forged secret does not count as reuse: the real token still works.
  assert.equal((await t.call('POST', '/account/session/refresh', { body: { refresh_token: u.refresh } })).status, 200);
  assert.equal((await t.call('POST', '/account/session/refresh', { body: {} })).status, 400);
});

test('logout ends the session and its access tokens at once', async () => {
  const u = await t.signUp();
  assert.equal((await t.call('GET', '/account', { token: u.access })).status, 200);
  assert.equal((await t.call('POST', '/account/session/logout', { body: { refresh_token: u.refresh } })).status, 200);
  assert.equal((await t.call('POST', '/account/session/refresh', { body: { refresh_token: u.refresh } })).status, 401);
  assert.equal((await t.call('GET', '/account', { token: u.access })).status, 401);
});

test('access tokens expire and sessions expire after 30 idle days', async () => {
  const u = await t.signUp();
  t.clock.advance(901 * 1000);
  assert.equal((await t.call('GET', '/account', { token: u.access })).status, 401);
  const renewed = await t.call('POST', '/account/session/refresh', { body: { refresh_token: u.refresh } });
  assert.equal(renewed.status, 200);
  t.clock.advance(31 * 24 * 3600 * 1000);
  assert.equal((await t.call('POST', '/account/session/refresh', { body: { refresh_token: renewed.body.refresh_token } })).status, 401);
});

test('failed passwords are limited with 429 and Retry-After, then allowed again', async () => {
  const u = await t.signUp();
  const wrong = { body: { email: u.email, password: 'wrong password' } };
  for (let i = 0; i < 4; i += 1) assert.equal((await t.call('POST', '/account/session/password', wrong)).status, 401);
  assert.equal((await t.call('POST', '/account/session/password', wrong)).status, 401); // fifth failure starts the wait
  const limited = await t.call('POST', '/account/session/password', { body: { email: u.email, password: u.password } });
  assert.equal(limited.status, 429);
  assert.equal(limited.headers.get('retry-after'), '30');
  t.clock.advance(30 * 1000);
  assert.equal((await t.call('POST', '/account/session/password', { body: { email: u.email, password: u.password } })).status, 200);
  // An unknown account answers like a wrong password.
  const unknown = await t.call('POST', '/account/session/password', { body: { email: 'nobody@example.com', password: 'whatever1' } });
  assert.equal(unknown.status, 401);
});

test('unconfirmed accounts cannot sign in; codes are single-use and die after wrong tries', async () => {
  const email = 'pending@example.com';
  assert.equal((await t.call('POST', '/account/session/signup', { body: { email, password: 'long enough pw' } })).status, 200);
  assert.equal((await t.call('POST', '/account/session/password', { body: { email, password: 'long enough pw' } })).status, 403);
  const code = /code is (\d{6})/.exec(t.svc.mailbox.list(email)[0].body)[1];
  const wrongCode = code === '000000' ? '111111' : '000000';
  for (let i = 0; i < 5; i += 1) {
    const res = await t.call('POST', '/account/session/signup/confirm', { body: { email, code: wrongCode } });
    assert.ok([400, 429].includes(res.status));
  }
  t.clock.advance(16 * 60 * 1000);
  // Five wrong tries spent the code: even the right one is refused now.
  assert.equal((await t.call('POST', '/account/session/signup/confirm', { body: { email, code } })).status, 400);
  // Signing up again sends a fresh code.
  await t.call('POST', '/account/session/signup', { body: { email, password: 'long enough pw' } });
  const fresh = /code is (\d{6})/.exec(t.svc.mailbox.list(email)[0].body)[1];
  assert.equal((await t.call('POST', '/account/session/signup/confirm', { body: { email, code: fresh } })).status, 200);
  assert.equal((await t.call('POST', '/account/session/signup/confirm', { body: { email, code: fresh } })).status, 400);
  assert.ok(t.lines.some((line) => line.includes('mailbox') && line.includes(fresh)));
});

test('password reset, password change and recovery codes', async () => {
  const u = await t.signUp();
  assert.equal((await t.call('POST', '/account/session/reset', { body: { email: 'nobody@example.com' } })).status, 200);
  assert.equal((await t.call('POST', '/account/session/reset', { body: { email: u.email } })).status, 200);
  const code = /code is (\d{6})/.exec(t.svc.mailbox.list(u.email)[0].body)[1];
  const reset = await t.call('POST', '/account/session/reset/confirm', { body: { email: u.email, code, password: 'a new password' } });
  assert.equal(reset.status, 200);
  // A reset ends every session.
  assert.equal((await t.call('POST', '/account/session/refresh', { body: { refresh_token: u.refresh } })).status, 401);
  const signIn = await t.call('POST', '/account/session/password', { body: { email: u.email, password: 'a new password' } });
  assert.equal(signIn.status, 200);
  const other = await t.call('POST', '/account/session/password', { body: { email: u.email, password: 'a new password' } });

  const bad = await t.call('POST', '/account/session/password/change', { token: signIn.body.access_token, body: { current: 'nope nope', password: 'third password' } });
  assert.equal(bad.status, 403);
  const changed = await t.call('POST', '/account/session/password/change', { token: signIn.body.access_token, body: { current: 'a new password', password: 'third password' } });
  assert.equal(changed.status, 200);
  assert.equal((await t.call('POST', '/account/session/refresh', { body: { refresh_token: other.body.refresh_token } })).status, 401);
  assert.equal((await t.call('POST', '/account/session/refresh', { body: { refresh_token: signIn.body.refresh_token } })).status, 200);
  assert.equal((await t.call('POST', '/account/session/password/change', { body: { current: 'x', password: 'yyyyyyyy' } })).status, 401);

  const recovered = await t.call('POST', '/account/session/recover', { body: { recovery_code: ` ${u.recovery[0].toUpperCase()} ` } });
  assert.equal(recovered.status, 200);
  assert.equal(recovered.body.refresh_token.slice(0, 36), u.userId);
  assert.equal((await t.call('POST', '/account/session/recover', { body: { recovery_code: u.recovery[0] } })).status, 401);
});

test('Google sign-in needs state, browser secret and the one-time code together', async () => {
  const start = await t.call('POST', '/account/session/google/start', { body: { desktop: true } });
  assert.equal(start.status, 200);
  const url = new URL(start.body.authorization_url);
  assert.equal(url.origin, 'https://accounts.google.com');
  const state = url.searchParams.get('state');
  assert.equal(url.searchParams.get('redirect_uri'), 'http://127.0.0.1:8788/account/session/google/return');
  identities.set('provider-code-1', { subject: 'g-123', email: 'g@example.com', email_verified: true, name: 'G' });

  const back = await t.call('GET', `/account/session/google/return?state=${state}&code=provider-code-1`);
  assert.equal(back.status, 302);
  const callback = new URL(back.headers.get('location'));
  assert.equal(`${callback.origin}${callback.pathname}`, 'http://127.0.0.1:43827/callback');
  assert.equal(callback.searchParams.get('state'), state);
  const code = callback.searchParams.get('code');
  // The provider gets the verifier of the URL's S256 challenge when the code is exchanged.
  assert.equal(url.searchParams.get('code_challenge_method'), 'S256');
  const verifier = exchanges.at(-1).codeVerifier;
  assert.equal(url.searchParams.get('code_challenge'), crypto.createHash('sha256').update(verifier).digest('base64url'));

  const wrongSecret = await t.call('POST', '/account/session/google/finish', { body: { state, browser_secret: 'x'.repeat(43), code } });
  assert.equal(wrongSecret.status, 401);
  // The failed finish spent the attempt.
  const late = await t.call('POST', '/account/session/google/finish', { body: { state, browser_secret: start.body.browser_secret, code } });
  assert.equal(late.status, 401);

  const again = await t.call('POST', '/account/session/google/start', { body: { desktop: true } });
  const state2 = new URL(again.body.authorization_url).searchParams.get('state');
  identities.set('provider-code-2', { subject: 'g-123', email: 'g@example.com', email_verified: true, name: 'G' });
  const back2 = await t.call('GET', `/account/session/google/return?state=${state2}&code=provider-code-2`);
  const code2 = new URL(back2.headers.get('location')).searchParams.get('code');
  const done = await t.call('POST', '/account/session/google/finish', { body: { state: state2, browser_secret: again.body.browser_secret, code: code2 } });
  assert.equal(done.status, 200);
  assert.match(done.body.refresh_token, TOKEN_RE);
  const account = await t.call('GET', '/account', { token: done.body.access_token });
  assert.deepEqual(account.body.providers, ['google']);
  assert.equal(account.body.can_connect_google, false);
});

test('Apple authorization URLs carry a nonce and ask for a form post', async () => {
  const start = await t.call('POST', '/account/session/apple/start', { body: { desktop: true } });
  const url = new URL(start.body.authorization_url);
  assert.equal(`${url.origin}${url.pathname}`, 'https://appleid.apple.com/auth/authorize');
  assert.equal(url.searchParams.get('response_mode'), 'form_post');
  assert.match(url.searchParams.get('nonce'), /^[A-Za-z0-9_-]{43}$/);
});

test('connecting Google to a password account needs the password and a bearer', async () => {
  const u = await t.signUp();
  assert.equal((await t.call('POST', '/account/session/google/link/start', { token: u.access, body: { password: 'wrong one' } })).status, 403);
  const start = await t.call('POST', '/account/session/google/link/start', { token: u.access, body: { password: u.password } });
  assert.equal(start.status, 200);
  const state = new URL(start.body.authorization_url).searchParams.get('state');
  identities.set('link-code', { subject: 'g-link', email: u.email, email_verified: true });
  const back = await t.call('GET', `/account/session/google/return?state=${state}&code=link-code`);
  const code = new URL(back.headers.get('location')).searchParams.get('code');
  const other = await t.signUp();
  const stolen = await t.call('POST', '/account/session/google/link/finish', { token: other.access, body: { state, browser_secret: start.body.browser_secret, code } });
  assert.equal(stolen.status, 401);
  const account = await t.call('GET', '/account', { token: u.access });
  assert.equal(account.body.can_connect_google, true);
});
