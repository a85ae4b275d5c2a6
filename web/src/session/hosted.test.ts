import { describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/memory-storage';
import { jwt, P, settings } from '../testing/session-fixtures';
import { messages } from './errors';
import { codeChallenge, type PkceRecord } from './hosted';
import { Sessions, type SessionEnvironment } from './session';

const userA = '00000000-0000-4000-8000-00000000000a';

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status });
}

// An identity provider and hosted pages that answer from a script of handlers.
function hostedWorld(handlers: Record<string, (body: any) => Response>) {
  let now = 50_000_000;
  const calls: { target: string; body: any }[] = [];
  const fetch = vi.fn(async (url: string | URL | Request, init: RequestInit = {}) => {
    const headers = (init.headers ?? {}) as Record<string, string>;
    const target = headers['X-Amz-Target']?.split('.').pop() ?? String(url).replace(/^https?:\/\/[^/]+/, '');
    const body = headers['Content-Type']?.includes('form') ? Object.fromEntries(new URLSearchParams(String(init.body))) : init.body ? JSON.parse(String(init.body)) : {};
    calls.push({ target, body });
    const handler = handlers[target];
    return handler ? handler(body) : json(400, { __type: 'InvalidParameterException', message: 'unexpected ' + target });
  });
  const host = {
    SignInPath: vi.fn(async () => ''),
    KeepPindralSession: vi.fn(async () => {}),
    RefreshPindralSession: vi.fn(async () => ({ access_token: '', expires_in: 0 })),
    ForgetPindralSession: vi.fn(async () => {}),
    BeginLogin: vi.fn(async (_state: string) => 'http://127.0.0.1:43827/callback'),
    OpenLogin: vi.fn(async (_url: string) => {}),
    WaitForLogin: vi.fn(async () => 'the-code'),
    CancelLogin: vi.fn(async () => {}),
  };
  const local = new MemoryStorage();
  const session = new MemoryStorage();
  const env: SessionEnvironment = {
    host,
    local,
    session,
    plain: local,
    fetch: fetch as unknown as typeof globalThis.fetch,
    now: () => now,
    online: () => true,
    events: new EventTarget(),
    settings,
    random: (n) => crypto.getRandomValues(new Uint8Array(n)),
    sha256: async (t) => new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(t))),
  };
  const page = () => {
    const s = new Sessions(env);
    s.path = 'cognito';
    return s;
  };
  return { env, host, calls, local, session, page, advance: (ms: number) => (now += ms) };
}

const tokens = (sub = userA, extra: object = {}) => ({
  AccessToken: jwt({ sub }),
  IdToken: jwt({ sub, email: 'a@x.test', name: 'A', ...extra }),
  RefreshToken: 'refresh-' + sub,
  ExpiresIn: 3600,
});

describe('hosted password sign-in', () => {
  it('signs in through InitiateAuth and renews through REFRESH_TOKEN_AUTH', async () => {
    const w = hostedWorld({
      InitiateAuth: (body) =>
        body.AuthFlow === 'USER_PASSWORD_AUTH'
          ? json(200, { AuthenticationResult: tokens() })
          : json(200, { AuthenticationResult: { AccessToken: jwt({ sub: userA, fresh: true }), IdToken: jwt({ sub: userA }) } }),
    });
    const page = w.page();
    await page.signInWithPassword(' a@x.test ', 'pw');
    expect(w.calls[0].body).toEqual({ AuthFlow: 'USER_PASSWORD_AUTH', ClientId: 'client', AuthParameters: { USERNAME: 'a@x.test', PASSWORD: 'pw' } });
    expect(page.user()).toEqual({ id: userA, email: 'a@x.test', name: 'A' });
    w.advance(3600_000);
    const token = await page.accessToken();
    expect(token).toBe(jwt({ sub: userA, fresh: true }));
    expect(w.calls[1].body.AuthParameters).toEqual({ REFRESH_TOKEN: 'refresh-' + userA });
    // A refresh without a new refresh token keeps the old one, and the lifetime defaults to 900 s.
    expect(JSON.parse(w.local.getItem(P)!)).toMatchObject({ refresh: 'refresh-' + userA });
    expect(page.record()!.expires - 50_000_000 - 3600_000).toBe(900_000);
  });

  it.each([
    ['NotAuthorizedException', 'Incorrect username or password.', messages.unableHosted, 0],
    ['TooManyRequestsException', 'Rate exceeded', messages.limitedHosted, 30],
    ['NotAuthorizedException', 'Password attempts exceeded', messages.unableHosted, 30],
    ['InternalErrorException', 'boom', 'boom', 0],
  ])('shows %s (%s) as the right message', async (type, message, shown, wait) => {
    const w = hostedWorld({ InitiateAuth: () => json(400, { __type: type, message }) });
    const page = w.page();
    await expect(page.signInWithPassword('a@x.test', 'pw')).rejects.toThrow(shown);
    expect(page.limiter.remainingSeconds()).toBe(wait);
  });

  it('needs all three tokens', async () => {
    const w = hostedWorld({ InitiateAuth: () => json(200, { ChallengeName: 'SOFTWARE_TOKEN_MFA', Session: 's' }) });
    await expect(w.page().signInWithPassword('a@x.test', 'pw')).rejects.toThrow(messages.extraStep);
  });

  it('signs out of an account whose refresh token the provider refuses', async () => {
    const w = hostedWorld({
      InitiateAuth: (body) =>
        body.AuthFlow === 'USER_PASSWORD_AUTH'
          ? json(200, { AuthenticationResult: tokens() })
          : json(400, { __type: 'NotAuthorizedException', message: 'Refresh Token has been revoked' }),
    });
    const page = w.page();
    await page.signInWithPassword('a@x.test', 'pw');
    w.advance(3600_000);
    await expect(page.accessToken()).rejects.toThrow(messages.signInAgain);
    expect(page.user()).toBeNull();
  });
});

describe('hosted Google sign-in', () => {
  it('sends the browser to the hosted pages with PKCE and exchanges the code', async () => {
    const w = hostedWorld({
      '/oauth2/token': () =>
        json(200, {
          access_token: jwt({ sub: userA }),
          id_token: jwt({ sub: userA, email: 'a@x.test', identities: [{ providerName: 'Google' }] }),
          refresh_token: 'r',
          expires_in: 3600,
        }),
    });
    const page = w.page();
    let opened = '';
    w.host.OpenLogin.mockImplementation(async (url: string) => void (opened = url));
    await page.signInWithProvider('google');
    const url = new URL(opened);
    expect(url.origin + url.pathname).toBe('https://auth.test/oauth2/authorize');
    expect([...url.searchParams.keys()]).toEqual([
      'identity_provider',
      'response_type',
      'client_id',
      'redirect_uri',
      'scope',
      'state',
      'code_challenge',
      'code_challenge_method',
      'prompt',
    ]);
    const state = url.searchParams.get('state')!;
    expect(state).toMatch(/^[0-9a-f]{64}$/);
    expect(w.host.BeginLogin).toHaveBeenCalledWith(state);
    const exchange = w.calls.find((c) => c.target === '/oauth2/token')!.body;
    expect(exchange).toMatchObject({ client_id: 'client', grant_type: 'authorization_code', code: 'the-code', redirect_uri: 'http://127.0.0.1:43827/callback' });
    expect(url.searchParams.get('code_challenge')).toBe(await codeChallenge(w, exchange.code_verifier));
    expect(page.record()).toMatchObject({ oauth: true, refresh: 'r', user: { id: userA } });
    expect(page.record()!.apple).toBeUndefined();
    expect(w.session.getItem(P + ':pkce')).toBeNull();
    expect(w.host.CancelLogin).toHaveBeenCalled();
  });

  function pkce(overrides: Partial<PkceRecord> = {}): PkceRecord {
    return {
      state: 'a'.repeat(64),
      verifier: 'b'.repeat(64),
      redirect: 'http://127.0.0.1:43827/callback',
      created: 50_000_000,
      mode: 'login',
      client_id: 'client',
      provider: 'Google',
      ...overrides,
    };
  }

  it.each([
    ['older than five minutes', pkce({ created: 50_000_000 - 300_001 }), messages.pkceMismatch],
    ['made for another signed-in user', pkce({ user_id: userA }), messages.googleAccountChanged],
    ['for another redirect', pkce({ redirect: 'http://evil.test/' }), messages.pkceMismatch],
    ['with a short state', pkce({ state: 'abc' }), messages.pkceMismatch],
    ['of another client', pkce({ client_id: 'other' }), messages.pkceExpired],
  ])('refuses a PKCE record %s', async (_name, record, message) => {
    const w = hostedWorld({});
    w.session.setItem(P + ':pkce', JSON.stringify(record));
    await expect(w.page().hosted.completeCallback(new URLSearchParams({ state: record.state, code: 'c' }))).rejects.toThrow(message);
    expect(w.session.getItem(P + ':pkce')).toBeNull();
  });

  it('refuses two state parameters', async () => {
    const w = hostedWorld({});
    w.session.setItem(P + ':pkce', JSON.stringify(pkce()));
    const params = new URLSearchParams([
      ['state', 'a'.repeat(64)],
      ['state', 'a'.repeat(64)],
      ['code', 'c'],
    ]);
    await expect(w.page().hosted.completeCallback(params)).rejects.toThrow(messages.pkceMismatch);
  });
});

describe('connecting Google', () => {
  async function signedIn(handlers: Record<string, (body: any) => Response>) {
    const w = hostedWorld({ InitiateAuth: () => json(200, { AuthenticationResult: tokens() }), ...handlers });
    const page = w.page();
    await page.signInWithPassword('a@x.test', 'pw');
    return { w, page };
  }

  it('refuses when the connect client changed', async () => {
    const { w, page } = await signedIn({ '/account/google-link': () => json(200, { client_id: 'changed' }) });
    await expect(page.connectGoogle()).rejects.toThrow(messages.connectSettings);
    expect(w.host.BeginLogin).not.toHaveBeenCalled();
  });

  it('refuses another Google account, revokes its token and keeps the session', async () => {
    const { w, page } = await signedIn({
      '/account/google-link': () => json(200, { client_id: 'connect' }),
      '/oauth2/token': () => json(200, { access_token: 'x', id_token: jwt({ sub: 'someone-else' }), refresh_token: 'connect-r', expires_in: 60 }),
      RevokeToken: () => json(200, {}),
    });
    await expect(page.connectGoogle()).rejects.toThrow(messages.connectWrongAccount);
    expect(w.calls.find((c) => c.target === 'RevokeToken')!.body).toEqual({ ClientId: 'connect', Token: 'connect-r' });
    expect(page.user()?.id).toBe(userA);
  });

  it('leaves a notice once Google is connected', async () => {
    const { page } = await signedIn({
      '/account/google-link': () => json(200, { client_id: 'connect' }),
      '/oauth2/token': () => json(200, { access_token: 'x', id_token: jwt({ sub: userA }), refresh_token: 'connect-r', expires_in: 60 }),
      '/account': () => json(200, { providers: ['password', 'google'], can_connect_google: false }),
      RevokeToken: () => json(200, {}),
    });
    await page.connectGoogle();
    expect(page.takeAccountNotice()).toBe(messages.connectDone);
    expect(page.takeAccountNotice()).toBeNull();
  });
});
