// The identity provider, Google and Apple stand-ins, reached over plain HTTP on a free port with
// the Host headers the real names would give (the HTTPS listener only wraps the same handler).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { startService } from './helpers.js';
import { devProviders } from '../src/dev-providers.js';
import { createStandIns } from '../src/standins.js';

let t;
let standIns;
let server;
let port;
const loopback = 'http://127.0.0.1:43827/callback';

before(async () => {
  t = await startService({ providers: devProviders() });
  standIns = createStandIns(t.svc);
  server = http.createServer((req, res) => standIns.handle(req, res));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
});

after(async () => {
  server.close();
  await t.stop();
});

function send(host, method, url, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: url, headers: { Host: host, ...headers } }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, body: json });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

const profile = () => t.svc.config.profile;
const authHost = () => new URL(profile().authOrigin).hostname;
const identity = (action, body) => send(new URL(profile().identityApiOrigin).hostname, 'POST', '/', {
  body: JSON.stringify(body),
  headers: { 'Content-Type': 'application/x-amz-json-1.1', 'X-Amz-Target': `AWSCognitoIdentityProviderService.${action}` },
});
const token = (form) => send(authHost(), 'POST', '/oauth2/token', {
  body: new URLSearchParams(form).toString(),
  headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
});

// Walks the hosted pages as a browser would and returns the loopback callback's parameters.
async function hostedGoogle(email, challenge, extra = {}) {
  const query = new URLSearchParams({
    identity_provider: 'Google', response_type: 'code', client_id: profile().signInClientId, redirect_uri: loopback,
    scope: 'openid email profile', state: 'a'.repeat(64), code_challenge: challenge, code_challenge_method: 'S256', ...extra,
  });
  const authorize = await send(authHost(), 'GET', `/oauth2/authorize?${query}`);
  assert.equal(authorize.status, 302);
  const google = new URL(authorize.headers.location);
  assert.equal(google.hostname, profile().googleAuthHost);
  const chooser = await send(google.hostname, 'GET', google.pathname + google.search);
  assert.equal(chooser.status, 200);
  assert.match(chooser.text, /data-stand-in="google"/);
  google.searchParams.set('login_email', email);
  const chosen = await send(google.hostname, 'GET', google.pathname + google.search);
  const idp = new URL(chosen.headers.location);
  assert.equal(`${idp.origin}${idp.pathname}`, `${profile().authOrigin}/oauth2/idpresponse`);
  const back = await send(idp.hostname, 'GET', idp.pathname + idp.search);
  const callback = new URL(back.headers.location);
  assert.equal(`${callback.origin}${callback.pathname}`, loopback);
  return callback.searchParams;
}

test('Google through the hosted pages: the code is exchanged only with the PKCE verifier, once', async () => {
  const verifier = crypto.randomBytes(32).toString('hex');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const email = `hosted-${Date.now()}@example.com`;
  const params = await hostedGoogle(email, challenge);
  assert.equal(params.get('state'), 'a'.repeat(64));
  const code = params.get('code');
  const grant = { grant_type: 'authorization_code', client_id: profile().signInClientId, code, redirect_uri: loopback };

  const wrong = await token({ ...grant, code_verifier: crypto.randomBytes(32).toString('hex') });
  assert.deepEqual([wrong.status, wrong.body.error], [400, 'invalid_grant']);
  // The failed try spent the code: the right verifier no longer helps.
  const late = await token({ ...grant, code_verifier: verifier });
  assert.deepEqual([late.status, late.body.error], [400, 'invalid_grant']);

  const second = await hostedGoogle(email, challenge);
  const otherRedirect = await token({ ...grant, code: second.get('code'), redirect_uri: `${t.svc.config.apiOrigin}/`, code_verifier: verifier });
  assert.equal(otherRedirect.status, 400);
  const third = await hostedGoogle(email, challenge);
  const ok = await token({ ...grant, code: third.get('code'), code_verifier: verifier });
  assert.equal(ok.status, 200);
  assert.equal(typeof ok.body.expires_in, 'number');
  const claims = JSON.parse(Buffer.from(ok.body.id_token.split('.')[1], 'base64url').toString());
  assert.equal(claims.email, email);
  assert.deepEqual(claims.identities, [{ providerName: 'Google' }]);
  // The session is one of the service's: its access token opens the account.
  const account = await t.call('GET', '/account', { token: ok.body.access_token });
  assert.deepEqual([account.status, account.body.email, account.body.providers], [200, email, ['google']]);

  const renewed = await token({ grant_type: 'refresh_token', client_id: profile().signInClientId, refresh_token: ok.body.refresh_token });
  assert.equal(renewed.status, 200);
  assert.equal((await identity('RevokeToken', { ClientId: profile().signInClientId, Token: renewed.body.refresh_token })).status, 200);
  const revoked = await token({ grant_type: 'refresh_token', client_id: profile().signInClientId, refresh_token: renewed.body.refresh_token });
  assert.equal(revoked.status, 400);
});

test('the hosted authorize page refuses unregistered callbacks, other providers and missing PKCE', async () => {
  const base = {
    identity_provider: 'Google', response_type: 'code', client_id: profile().signInClientId, redirect_uri: loopback,
    state: 's', code_challenge: 'c', code_challenge_method: 'S256',
  };
  const cases = [
    [{ redirect_uri: 'https://attacker.example/' }, 400, null],
    [{ client_id: 'unknown' }, 400, null],
    [{ identity_provider: 'SignInWithApple' }, 302, 'invalid_request'],
    [{ code_challenge: '' }, 302, 'invalid_request'],
    [{ code_challenge_method: 'plain' }, 302, 'invalid_request'],
    [{ response_type: 'token' }, 302, 'unsupported_response_type'],
  ];
  for (const [change, status, error] of cases) {
    const answer = await send(authHost(), 'GET', `/oauth2/authorize?${new URLSearchParams({ ...base, ...change })}`);
    assert.equal(answer.status, status, JSON.stringify(change));
    if (error) {
      const back = new URL(answer.headers.location);
      assert.equal(`${back.origin}${back.pathname}`, loopback);
      assert.equal(back.searchParams.get('error'), error);
    }
  }
  // An account that exists with a password is not taken over by a Google identity with its email.
  const owner = await t.signUp();
  const params = await hostedGoogle(owner.email, 'c');
  assert.equal(params.get('error'), 'access_denied');
  assert.equal(params.get('code'), null);
});

test('connecting Google links the identity only to the account that asked, with its email', async () => {
  const owner = await t.signUp();
  const verifier = crypto.randomBytes(32).toString('hex');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const connect = { client_id: profile().connectClientId };
  assert.equal((await hostedGoogle(owner.email, challenge, connect)).get('error'), 'access_denied');

  const link = await t.call('POST', '/account/google-link', { token: owner.access, body: {} });
  assert.equal(link.body.client_id, profile().connectClientId);
  // Another account's Google identity is not linked by this account's request.
  const stranger = `stranger-${Date.now()}@example.com`;
  assert.equal((await hostedGoogle(stranger, challenge, connect)).get('error'), 'access_denied');
  const params = await hostedGoogle(owner.email, challenge, connect);
  const answer = await token({
    grant_type: 'authorization_code', client_id: profile().connectClientId, code: params.get('code'), redirect_uri: loopback, code_verifier: verifier,
  });
  assert.equal(answer.status, 200);
  assert.equal(JSON.parse(Buffer.from(answer.body.id_token.split('.')[1], 'base64url').toString()).sub, owner.userId);
  const account = await t.call('GET', '/account', { token: owner.access });
  assert.ok(account.body.providers.includes('google'));
});

test('the user-pool API answers in its JSON protocol', async () => {
  const client = profile().signInClientId;
  const email = `pool-${Date.now()}@example.com`;
  const password = 'a long enough password';
  const made = await identity('SignUp', { ClientId: client, Username: email, Password: password, UserAttributes: [{ Name: 'email', Value: email }] });
  assert.equal(made.status, 200);
  assert.equal(made.headers['content-type'], 'application/x-amz-json-1.1');
  assert.equal(made.body.UserConfirmed, false);
  const auth = { AuthFlow: 'USER_PASSWORD_AUTH', ClientId: client, AuthParameters: { USERNAME: ` ${email} `, PASSWORD: password } };
  const cases = [
    ['InitiateAuth', auth, 'UserNotConfirmedException'],
    ['InitiateAuth', { ...auth, AuthParameters: { USERNAME: email, PASSWORD: 'wrong one' } }, 'NotAuthorizedException'],
    ['InitiateAuth', { ...auth, AuthParameters: { USERNAME: 'nobody@example.com', PASSWORD: password } }, 'NotAuthorizedException'],
    ['InitiateAuth', { ...auth, ClientId: 'someone-else' }, 'ResourceNotFoundException'],
    ['ConfirmSignUp', { ClientId: client, Username: email, ConfirmationCode: 'nope' }, 'CodeMismatchException'],
    ['SignUp', { ClientId: client, Username: 'short@example.com', Password: 'short' }, 'InvalidPasswordException'],
    ['AdminDeleteUser', { UserPoolId: 'x', Username: email }, 'UnknownOperationException'],
  ];
  for (const [action, body, type] of cases) {
    const answer = await identity(action, body);
    assert.deepEqual([answer.status, answer.body.__type], [400, type], action);
    assert.equal(typeof answer.body.message, 'string');
  }
  const code = /code is (\d{6})/.exec(t.svc.mailbox.list(email)[0].body)[1];
  assert.equal((await identity('ConfirmSignUp', { ClientId: client, Username: email, ConfirmationCode: code })).status, 200);
  const signedIn = await identity('InitiateAuth', auth);
  assert.equal(signedIn.status, 200);
  const result = signedIn.body.AuthenticationResult;
  assert.ok(result.AccessToken && result.IdToken && result.RefreshToken);
  assert.equal(result.ExpiresIn, t.svc.config.accessTokenSeconds);
  const renewed = await identity('InitiateAuth', { AuthFlow: 'REFRESH_TOKEN_AUTH', ClientId: client, AuthParameters: { REFRESH_TOKEN: result.RefreshToken } });
  assert.equal(renewed.status, 200);
  assert.ok(renewed.body.AuthenticationResult.AccessToken);

  // A forgotten password: the mailed code sets a new one.
  assert.equal((await identity('ForgotPassword', { ClientId: client, Username: email })).status, 200);
  const reset = /reset code is (\d{6})/.exec(t.svc.mailbox.list(email)[0].body)[1];
  const changed = await identity('ConfirmForgotPassword', { ClientId: client, Username: email, ConfirmationCode: reset, Password: 'another long password' });
  assert.equal(changed.status, 200);
  assert.equal((await identity('InitiateAuth', auth)).body.__type, 'NotAuthorizedException');
});

test("the page's origin may call the API; the Apple page posts its code to the service's return endpoint", async () => {
  const preflight = await send(new URL(profile().identityApiOrigin).hostname, 'OPTIONS', '/', {
    headers: { Origin: 'pindral-app://localhost', 'Access-Control-Request-Headers': 'content-type,x-amz-target' },
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers['access-control-allow-origin'], 'pindral-app://localhost');
  assert.match(preflight.headers['access-control-allow-headers'], /X-Amz-Target/);

  const start = await t.call('POST', '/account/session/apple/start', { body: { desktop: true } });
  const url = new URL(start.body.authorization_url);
  url.searchParams.set('login_email', 'apple-user@example.com');
  const page = await send(url.hostname, 'GET', url.pathname + url.search);
  const action = /<form method="post" action="([^"]+)"/.exec(page.text)[1].replace(/&#(\d+);/g, (_, n) => String.fromCharCode(n));
  assert.equal(action, `${t.svc.config.apiOrigin}/account/session/apple/return`);
  const fields = new URLSearchParams([...page.text.matchAll(/name="([^"]+)" value="([^"]*)"/g)].map((m) => [m[1], m[2].replace(/&#(\d+);/g, (_, n) => String.fromCharCode(n))]));
  const back = await t.call('POST', '/account/session/apple/return', { raw: fields.toString(), headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  const callback = new URL(back.headers.get('location'));
  assert.equal(`${callback.origin}${callback.pathname}`, loopback);
  assert.ok(callback.searchParams.get('code'));

  const elsewhere = new URL(url);
  elsewhere.searchParams.set('redirect_uri', 'https://attacker.example/return');
  assert.equal((await send(url.hostname, 'GET', elsewhere.pathname + elsewhere.search)).status, 400);
});

test('the stand-ins listen on loopback addresses only', async () => {
  await assert.rejects(standIns.listen({ cert: '', key: '', address: '0.0.0.0', port: 0 }), /loopback/);
  await assert.rejects(standIns.listen({ cert: '', key: '', address: '::1', port: 0 }), /loopback/);
});
