import { ConnectionError } from '../net/errors';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/memory-storage';
import { jwt, P, settings } from '../testing/session-fixtures';
import { messages } from './errors';
import { SignInLimiter, waitMessage } from './limiter';
import { Sessions, accountsLeftEvent, signInPathKey, type SessionEnvironment, type SessionHost } from './session';


function uuid(n: number): string {
  return `${String(n).padStart(8, '0')}-0000-4000-8000-000000000000`;
}
function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

// A scripted service: users by email, each with a uuid; answers the session calls the page makes.
function world() {
  const users = new Map<string, { id: string; password: string }>();
  const calls: string[] = [];
  let now = 1_000_000;
  const kept = new Map<string, string>();
  const host = {
    SignInPath: vi.fn(async () => ''),
    KeepPindralSession: vi.fn(async (account: string, token: string) => void kept.set(account, token)),
    RefreshPindralSession: vi.fn(async (account: string) => {
      if (!kept.has(account)) throw new Error('Please sign in again.');
      return { access_token: jwt({ sub: account, n: now }), expires_in: 900 };
    }),
    ForgetPindralSession: vi.fn(async (account: string) => void kept.delete(account)),
    BeginLogin: vi.fn(async () => 'http://127.0.0.1:43827/callback'),
    OpenLogin: vi.fn(async () => {}),
    WaitForLogin: vi.fn(async () => 'code-1'),
    CancelLogin: vi.fn(async () => {}),
  } satisfies SessionHost;
  const session = (id: string) => ({
    access_token: jwt({ sub: id }),
    expires_in: 900,
    refresh_token: `${id}.${uuid(999)}.${'a'.repeat(43)}`,
  });
  const fetch = vi.fn(async (url: string | URL | Request, init: RequestInit = {}) => {
    const path = String(url).replace(settings.apiOrigin, '');
    calls.push(`${init.method ?? 'GET'} ${path}`);
    const body = init.body ? JSON.parse(String(init.body)) : {};
    if (path === '/account/session/config') return json(200, { default: 'pindral' });
    if (path === '/account/session/password') {
      const user = users.get(body.email);
      if (!user || user.password !== body.password) return json(401, { error: 'Incorrect email or password.' });
      return json(200, session(user.id));
    }
    if (path === '/account/session/google/start') {
      return json(200, { authorization_url: 'https://accounts.google.com/o/oauth2/v2/auth?state=' + 's'.repeat(40), browser_secret: 'b' });
    }
    if (path === '/account/session/google/finish') return json(200, session(users.get('g@x.test')!.id));
    if (path === '/account') {
      const sub = JSON.parse(atob(String((init.headers as Record<string, string>).Authorization).split('.')[1])).sub;
      const email = [...users].find(([, u]) => u.id === sub)?.[0];
      return email ? json(200, { email, name: '', providers: [] }) : json(401, {});
    }
    return json(404, { error: 'Not found.' });
  }) as unknown as typeof globalThis.fetch & ReturnType<typeof vi.fn>;
  const local = new MemoryStorage();
  const plain = local;
  const events = new EventTarget();
  const left: unknown[] = [];
  events.addEventListener(accountsLeftEvent, (e) => left.push((e as CustomEvent).detail));
  const env: SessionEnvironment = {
    host,
    local,
    session: new MemoryStorage(),
    plain,
    fetch,
    now: () => now,
    online: () => true,
    events,
    settings,
    random: (n) => crypto.getRandomValues(new Uint8Array(n)),
    sha256: async (t) => new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(t))),
  };
  const addUser = (email: string, password = 'pw') => users.set(email, { id: uuid(users.size + 1), password });
  return { env, host, fetch, calls, kept, local, left, addUser, users, advance: (ms: number) => (now += ms), page };

  function page(path: 'pindral' | 'cognito' = 'pindral') {
    const sessions = new Sessions(env);
    sessions.path = path;
    return sessions;
  }
}

afterEach(() => {
  vi.useRealTimers();
});

describe('service-path sessions', () => {
  it('hands the refresh token to the host and stores no token; a reload refreshes through the host once', async () => {
    const w = world();
    w.addUser('a@x.test');
    const page = w.page();
    await page.signInWithPassword(' a@x.test ', 'pw');
    const id = uuid(1);
    expect(w.host.KeepPindralSession).toHaveBeenCalledWith(id, expect.stringMatching(new RegExp(`^${id}\\.`)));
    expect(page.user()).toEqual({ id, email: 'a@x.test', name: '' });
    const stored = JSON.parse(w.local.getItem(P)!);
    expect(stored).toMatchObject({ access: '', refresh: 'cookie', expires: 0, native: true });
    expect(JSON.stringify(w.local.entries())).not.toContain('aaaaaaaaaa');
    expect(JSON.stringify(w.local.entries())).not.toContain('eyJ');
    // The live access token is served from memory without a refresh.
    expect(await page.accessToken()).toContain('.');
    expect(w.host.RefreshPindralSession).not.toHaveBeenCalled();

    const reloaded = w.page();
    const [a, b] = await Promise.all([reloaded.accessToken(), reloaded.accessToken()]);
    expect(a).toBe(b);
    expect(w.host.RefreshPindralSession).toHaveBeenCalledTimes(1);
    // Close to expiry, the token is renewed again.
    w.advance(900_000 - 59_000);
    await reloaded.accessToken();
    expect(w.host.RefreshPindralSession).toHaveBeenCalledTimes(2);
  });

  it('"Please sign in again." signs out of that account only', async () => {
    const w = world();
    w.addUser('a@x.test');
    w.addUser('b@x.test');
    const page = w.page();
    await page.signInWithPassword('a@x.test', 'pw');
    await page.signInWithPassword('b@x.test', 'pw');
    w.kept.delete(uuid(2));
    const reloaded = w.page();
    await expect(reloaded.accessToken()).rejects.toThrow(messages.signInAgain);
    expect(reloaded.user()).toBeNull();
    expect(reloaded.otherAccounts().map((u) => u.email)).toEqual(['a@x.test']);
    expect(await reloaded.start()).toBeNull();
  });

  it('keeps five accounts and refuses a sixth', async () => {
    const w = world();
    for (let i = 1; i <= 6; i += 1) w.addUser(`u${i}@x.test`);
    const page = w.page();
    for (let i = 1; i <= 5; i += 1) await page.signInWithPassword(`u${i}@x.test`, 'pw');
    expect(page.accountCount()).toBe(5);
    await expect(page.signInWithPassword('u6@x.test', 'pw')).rejects.toThrow(messages.fiveAccounts);
    expect(page.user()?.email).toBe('u5@x.test');
    // The sixth account's new session does not stay in the keyring.
    expect(w.host.ForgetPindralSession).toHaveBeenCalledWith(uuid(6));
    // Signing in again to a kept account is not a sixth one.
    await page.signInWithPassword('u1@x.test', 'pw');
    expect(page.user()?.email).toBe('u1@x.test');
  });

  it('switches, and signs out of one account or all', async () => {
    const w = world();
    for (const e of ['c@x.test', 'a@x.test', 'b@x.test']) w.addUser(e);
    const page = w.page();
    for (const e of ['c@x.test', 'a@x.test', 'b@x.test']) await page.signInWithPassword(e, 'pw');
    expect(page.otherAccounts().map((u) => u.email)).toEqual(['a@x.test', 'c@x.test']);
    page.switchTo(uuid(1));
    expect(page.user()?.email).toBe('c@x.test');
    expect(() => page.switchTo(uuid(9))).toThrow(messages.notKept);
    w.local.setItem(page.lastScreenKey(uuid(1)), '/app');

    await page.signOut();
    expect(page.user()?.email).toBe('a@x.test');
    expect(w.local.getItem(page.lastScreenKey(uuid(1)))).toBeNull();
    expect(w.host.ForgetPindralSession).toHaveBeenCalledWith(uuid(1));
    expect(w.left).toEqual([[uuid(1)]]);

    await page.signOut(true);
    expect(page.user()).toBeNull();
    expect(w.local.getItem(P)).toBeNull();
    expect(w.local.getItem(page.accountsKey)).toBeNull();
    expect(w.kept.size).toBe(0);
  });

  it('drops a Google sign-in when the account is switched meanwhile', async () => {
    const w = world();
    w.addUser('a@x.test');
    w.addUser('b@x.test');
    w.addUser('g@x.test');
    const page = w.page();
    await page.signInWithPassword('a@x.test', 'pw');
    await page.signInWithPassword('b@x.test', 'pw');
    let release!: () => void;
    w.host.WaitForLogin.mockImplementation(() => new Promise((resolve) => (release = () => resolve('code'))));
    const google = page.signInWithProvider('google');
    await vi.waitFor(() => expect(w.host.WaitForLogin).toHaveBeenCalled());
    release();
    // The finish call raises the generation; a switch before the account lookup answers wins.
    const realFetch = w.fetch.getMockImplementation() as (url: unknown, init: unknown) => Promise<Response>;
    w.fetch.mockImplementation(async (url: any, init: any) => {
      if (String(url).endsWith('/account')) page.switchTo(uuid(1));
      return realFetch(url, init);
    });
    await expect(google).rejects.toThrow(messages.googleAccountChanged);
    expect(w.host.CancelLogin).toHaveBeenCalled();
    expect(page.user()?.email).toBe('a@x.test');
    expect(w.host.BeginLogin).toHaveBeenCalledWith('s'.repeat(40));
  });

  it.each([
    [true, messages.unreachable],
    [false, messages.offline],
  ])('starts with the connection error when the kept session cannot be renewed (online: %s)', async (online, message) => {
    const w = world();
    w.addUser('a@x.test');
    await w.page().signInWithPassword('a@x.test', 'pw');
    w.host.RefreshPindralSession.mockRejectedValue(new Error('Pindral could not be reached. Check the connection and try again.'));
    w.env.online = () => online;
    const reloaded = w.page();
    await expect(reloaded.start()).rejects.toThrow(message);
    expect(reloaded.user()?.email).toBe('a@x.test');
  });

  it('a renewal that cannot reach the service is a connection error to the callers, and keeps the account', async () => {
    const w = world();
    w.addUser('a@x.test');
    await w.page().signInWithPassword('a@x.test', 'pw');
    w.host.RefreshPindralSession.mockRejectedValue(new Error('Pindral could not be reached. Check the connection and try again.'));
    const reloaded = w.page();
    const failure = await reloaded.accessToken().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ConnectionError);
    expect(reloaded.user()?.email).toBe('a@x.test');
  });

  it('takes in another window’s change of the current record, keeping its live token', async () => {
    const w = world();
    w.addUser('a@x.test');
    w.addUser('b@x.test');
    const mine = w.page();
    await mine.signInWithPassword('a@x.test', 'pw');
    const token = await mine.accessToken();
    const generation = mine.generation;
    mine.reloadFromStorage(P);
    expect(mine.generation).toBe(generation + 1);
    expect(await mine.accessToken()).toBe(token);
    expect(w.host.RefreshPindralSession).not.toHaveBeenCalled();

    const other = w.page();
    await other.signInWithPassword('b@x.test', 'pw');
    mine.reloadFromStorage('pindral.cognito:unrelated');
    expect(mine.user()?.email).toBe('a@x.test');
    mine.reloadFromStorage(P);
    expect(mine.user()?.email).toBe('b@x.test');
    await other.signOut(true);
    mine.reloadFromStorage(null);
    expect(mine.user()).toBeNull();
  });

  it('refuses an authorization URL that is not the provider’s', async () => {
    const w = world();
    w.fetch.mockImplementationOnce(async () => json(200, { authorization_url: 'https://evil.test/?state=x', browser_secret: 'b' }));
    await expect(w.page().signInWithProvider('google')).rejects.toThrow(messages.serviceFailed);
    expect(w.host.BeginLogin).not.toHaveBeenCalled();
  });

  it('gives up on a call after 15 seconds', async () => {
    vi.useFakeTimers();
    const w = world();
    w.fetch.mockImplementation(
      (_url: unknown, init: RequestInit) =>
        new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(new Error('aborted')))),
    );
    const attempt = w.page().signInWithPassword('a@x.test', 'pw');
    const failed = expect(attempt).rejects.toThrow(messages.timedOut);
    await vi.advanceTimersByTimeAsync(14_999);
    await vi.advanceTimersByTimeAsync(1);
    await failed;
  });
});

describe('sign-in path', () => {
  it.each([
    ['the query forces the service path', '?sign-in=pindral', '', null, 'pindral', 'pindral', true],
    ['the host forces the service path', '', 'pindral', null, 'pindral', 'pindral', false],
    ['"cognito" forgets a forced path', '?sign-in=cognito', '', 'pindral', 'pindral', null, true],
    ['the service asks for its own path', '', '', null, 'pindral', null, false],
    ['the service is unreachable', '', '', null, 'cognito', null, false],
  ])('%s', async (_name, query, fromHost, remembered, expected, memory, dropped) => {
    const w = world();
    if (remembered) w.local.setItem(signInPathKey, remembered);
    w.host.SignInPath.mockResolvedValue(fromHost);
    if (_name.includes('unreachable')) w.fetch.mockRejectedValue(new TypeError('Load failed'));
    const drop = vi.fn();
    expect(await w.page().choosePath(new URLSearchParams(query), drop)).toBe(expected);
    expect(w.local.getItem(signInPathKey)).toBe(memory);
    expect(drop).toHaveBeenCalledTimes(dropped ? 1 : 0);
  });

  it('takes the hosted path when the service does not answer within 3 seconds', async () => {
    vi.useFakeTimers();
    const w = world();
    w.fetch.mockImplementation(() => new Promise(() => {}));
    const chosen = w.page().choosePath(new URLSearchParams(), () => {});
    await vi.advanceTimersByTimeAsync(3_000);
    expect(await chosen).toBe('cognito');
  });
});

describe('sign-in limiter', () => {
  it('waits from the fifth failure on, doubling up to 900 seconds', () => {
    const storage = new MemoryStorage();
    const limiter = new SignInLimiter(storage, 'wait', () => 5_000_000);
    const waits: number[] = [];
    for (let i = 1; i <= 16; i += 1) {
      limiter.recordFailure('NotAuthorizedException', 'Incorrect email or password.');
      waits.push(limiter.remainingSeconds());
    }
    expect(waits.slice(0, 4)).toEqual([0, 0, 0, 0]);
    expect(waits.slice(4, 8)).toEqual([1, 2, 4, 8]);
    expect(waits.at(-1)).toBe(900);
  });

  it('holds back attempts and counts down in whole seconds', () => {
    const storage = new MemoryStorage();
    let now = 0 + 10_000;
    const limiter = new SignInLimiter(storage, 'wait', () => now);
    limiter.recordFailure('TooManyRequestsException', 'slow down');
    expect(() => limiter.check()).toThrow(waitMessage);
    now += 29_500;
    expect(limiter.remainingSeconds()).toBe(1);
    now += 500;
    expect(() => limiter.check()).not.toThrow();
    // Other failures change nothing; the "attempts exceeded" case waits 30 s without counting.
    limiter.recordFailure('InternalErrorException', 'boom');
    expect(limiter.remainingSeconds()).toBe(0);
    limiter.recordFailure('NotAuthorizedException', 'Password attempts EXCEEDED');
    expect(limiter.remainingSeconds()).toBe(30);
    expect(JSON.parse(storage.getItem('wait')!).failures).toBe(0);
  });

  it.each([
    ['too many failures', { failures: 21, last: 0, until: 5_000 }],
    ['a fractional count', { failures: 1.5, last: 0, until: 5_000 }],
    ['a time in the future', { failures: 1, last: 1, until: 5_000 }],
    ['a stale time', { failures: 1, last: -900_000, until: 5_000 }],
    ['a wait too far ahead', { failures: 1, last: 0, until: 900_001 }],
  ])('ignores a stored state with %s', (_name, state) => {
    const storage = new MemoryStorage();
    storage.setItem('wait', JSON.stringify(state));
    expect(new SignInLimiter(storage, 'wait', () => 0).remainingSeconds()).toBe(0);
  });

  it('counts a rejected service sign-in and clears on success', async () => {
    const w = world();
    w.addUser('a@x.test');
    const page = w.page();
    for (let i = 0; i < 5; i += 1) {
      await expect(page.signInWithPassword('a@x.test', 'wrong')).rejects.toThrow('Incorrect email or password.');
    }
    await expect(page.signInWithPassword('a@x.test', 'pw')).rejects.toThrow(waitMessage);
    w.advance(1_000);
    await page.signInWithPassword('a@x.test', 'pw');
    expect(w.local.getItem(P + ':login-wait')).toBeNull();
  });
});
