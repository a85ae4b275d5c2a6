import { describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/memory-storage';
import { APIError, ConflictError, ConnectionError, RateLimitError, requestMessages } from './errors';
import { ServiceClient, regionChangedEvent, storageChangedEvent, type RequestEnvironment } from './request';

const api = 'http://api.test';
const user = '00000000-0000-4000-8000-000000000001';
const own = `us-west-2:${user}`;
const pageId = '11111111-1111-4111-8111-111111111111';

type Handler = (path: string, init: RequestInit) => Response | Promise<Response>;

function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(body === undefined ? '' : JSON.stringify(body), { status, headers });
}

function setup(handler: Handler, options: { storage?: MemoryStorage; hooks?: RequestEnvironment['hooks'] } = {}) {
  let now = 10_000_000;
  let currentUser: string | null = user;
  const sent: string[] = [];
  const events: CustomEvent[] = [];
  const target = new EventTarget();
  for (const name of [storageChangedEvent, regionChangedEvent, 'pindral-read-invalidated']) {
    target.addEventListener(name, (e) => events.push(e as CustomEvent));
  }
  const fetch = vi.fn(async (url: string | URL | Request, init: RequestInit = {}) => {
    const path = String(url).slice(api.length);
    sent.push(`${init.method ?? 'GET'} ${path}`);
    return handler(path, init);
  });
  const storage = options.storage ?? new MemoryStorage();
  const env: RequestEnvironment = {
    apiOrigin: api,
    identityRegion: 'us-west-2',
    desktop: true,
    session: { user: () => (currentUser ? { id: currentUser } : null), accessToken: async () => 'token-' + currentUser },
    fetch: fetch as unknown as typeof globalThis.fetch,
    now: () => now,
    sleep: async () => {},
    online: () => true,
    language: () => 'en',
    events: target,
    storage,
    hooks: options.hooks,
  };
  return {
    client: new ServiceClient(env),
    env,
    sent,
    events,
    storage,
    advance: (ms: number) => (now += ms),
    switchUser: (id: string | null) => (currentUser = id),
  };
}

// A service with every workspace in one region; routing answers from `regionOf`.
function service(overrides: Record<string, Handler> = {}, regionOf = () => 'eu-central-1') {
  return (path: string, init: RequestInit): Response | Promise<Response> => {
    for (const [prefix, handler] of Object.entries(overrides)) {
      if (path.startsWith(prefix)) return handler(path, init);
    }
    if (path.startsWith('/routing/')) return json(200, { region: regionOf(), generation: 1, status: 'ready' });
    return json(200, { path, method: init.method ?? 'GET' });
  };
}

describe('routing', () => {
  it('sends requests to the region of their workspace, with the token and client headers', async () => {
    const t = setup(service());
    const answer = await t.client.request(`/workspaces/${own}/notes`);
    expect(answer).toEqual({ path: `/regions/eu-central-1/workspaces/${own}/notes`, method: 'GET' });
    const init = vi.mocked(t.env.fetch).mock.calls[1][1]!;
    expect(init.headers).toMatchObject({ Authorization: 'Bearer token-' + user, 'X-Pindral-Client': 'regional-v1', 'Accept-Language': 'en' });
    expect(await t.client.request('/account')).toEqual({ path: '/account', method: 'GET' });
  });

  it('uses a six-minute-old route at once and looks it up again behind; an eight-day-old one first', async () => {
    let region = 'eu-central-1';
    const t = setup(service({}, () => region));
    await t.client.request(`/workspaces/${own}/notes`, 'GET', undefined, { fresh: true });
    region = 'ap-northeast-1';
    t.advance(6 * 60_000);
    t.sent.length = 0;
    const answer = (await t.client.request<{ path: string }>(`/workspaces/${own}/notes`, 'GET', undefined, { fresh: true })).path;
    expect(answer).toContain('/regions/eu-central-1/');
    expect(t.sent.filter((s) => s.startsWith('GET /routing/'))).toHaveLength(1);
    await vi.waitFor(() => expect(t.events.some((e) => e.type === regionChangedEvent)).toBe(true));

    t.advance(8 * 86_400_000);
    region = 'us-west-2';
    t.sent.length = 0;
    const later = (await t.client.request<{ path: string }>(`/workspaces/${own}/notes`, 'GET', undefined, { fresh: true })).path;
    expect(t.sent[0]).toMatch(/^GET \/routing\/workspaces\//);
    expect(later).toContain('/regions/us-west-2/');
  });

  it('repeats a GET once against the new region when the workspace moved', async () => {
    let region = 'eu-central-1';
    const t = setup(
      service(
        {
          '/regions/eu-central-1/': () => json(404, { error: 'This workspace moved to another region.', code: 'workspace_location_changed' }),
        },
        () => region,
      ),
    );
    await t.client.request(`/workspaces/${own}/notes`, 'GET', undefined, { fresh: true }).catch(() => {});
    region = 'us-west-2';
    const answer = await t.client.request<{ path: string }>(`/workspaces/${own}/notes`, 'GET', undefined, { fresh: true });
    expect(answer.path).toBe(`/regions/us-west-2/workspaces/${own}/notes`);
  });

  it.each([
    ['a workspace of someone else', 403, `/workspaces/other/notes`, requestMessages.workspaceGone],
    ['a note that is gone', 404, `/collaboration/${pageId}`, requestMessages.noteGone],
    ['the own workspace', 404, '/workspace', requestMessages.routingUnavailable],
    ['a failing lookup', 500, '/workspaces/other', requestMessages.routingUnavailable],
  ])('explains a failed lookup of %s', async (_name, status, path, message) => {
    const t = setup(service({ '/routing/': () => json(status, { error: 'nope' }) }));
    await expect(t.client.request(path)).rejects.toThrow(message);
  });

  it('refuses an unknown region and keeps the last 64 routes across a restart', async () => {
    const bad = setup(service({}, () => 'mars-1'));
    await expect(bad.client.request('/workspaces/w')).rejects.toThrow(requestMessages.invalidLocation);

    const t = setup(service());
    for (let i = 0; i < 70; i += 1) await t.client.request(`/workspaces/w${i}`, 'GET', undefined, { fresh: true });
    const saved = JSON.parse(t.storage.getItem('pindral.routes:' + api)!);
    expect(saved).toHaveLength(64);
    const next = setup(service(), { storage: t.storage });
    await next.client.request('/workspaces/w69', 'GET', undefined, { fresh: true });
    expect(next.sent).toEqual(['GET /regions/eu-central-1/workspaces/w69']);
  });
});

describe('failures', () => {
  it('holds every request for the Retry-After seconds after a 429, counting down', async () => {
    const t = setup(service({ '/regions/eu-central-1/workspaces/busy': () => json(429, {}, { 'Retry-After': '3' }) }));
    await expect(t.client.request('/workspaces/busy')).rejects.toBeInstanceOf(RateLimitError);
    const count = t.sent.length;
    const error = await t.client.request('/account').catch((e: unknown) => e as RateLimitError);
    expect(error).toBeInstanceOf(RateLimitError);
    expect((error as Error).message).toBe('Too many requests. Try again in 3 seconds. Your unsaved draft is kept here.');
    t.advance(1_000);
    expect((error as Error).message).toContain('in 2 seconds');
    expect(t.sent.length).toBe(count);
    t.advance(2_000);
    await expect(t.client.request('/account')).resolves.toBeTruthy();
  });

  it.each([
    ['missing', undefined, 10],
    ['not a number', 'soon', 10],
    ['fractional', '1.2', 2],
    ['huge', '999999', 86_400],
  ])('reads a %s Retry-After', async (_name, header, seconds) => {
    const headers: Record<string, string> = header === undefined ? {} : { 'Retry-After': header };
    const t = setup(service({ '/account': () => json(429, {}, headers) }));
    const error = (await t.client.request('/account').catch((e: unknown) => e)) as RateLimitError;
    expect(error.retryAfter).toBe(seconds);
  });

  it('retries a GET once after a connection failure, never a POST', async () => {
    let failures = 1;
    const t = setup(
      service({
        '/account': () => {
          if (failures-- > 0) throw new TypeError('Load failed');
          return json(200, { ok: true });
        },
      }),
    );
    expect(await t.client.request('/account')).toEqual({ ok: true });
    failures = 1;
    await expect(t.client.request('/account', 'POST', {})).rejects.toBeInstanceOf(ConnectionError);
    expect(t.sent.filter((s) => s === 'POST /account')).toHaveLength(1);
    failures = 2;
    await expect(t.client.request('/account', 'GET', undefined, { fresh: true })).rejects.toThrow(requestMessages.unreachable);
  });

  it('retries a GET once after a 503 and then gives the service text', async () => {
    const t = setup(service({ '/account': () => json(503, {}) }));
    const error = (await t.client.request('/account').catch((e: unknown) => e)) as APIError;
    expect(error).toBeInstanceOf(APIError);
    expect([error.message, error.status]).toEqual([requestMessages.unavailable, 503]);
    expect(t.sent).toEqual(['GET /account', 'GET /account']);
  });

  it('sends a GET at most twice, whatever mix of server errors and connection failures it meets', async () => {
    const answers: (() => Response)[] = [
      () => json(500, {}),
      () => {
        throw new TypeError('Load failed');
      },
      () => json(200, { third: true }),
    ];
    const t = setup(service({ '/account': () => answers.shift()!() }));
    await expect(t.client.request('/account', 'GET', undefined, { fresh: true })).rejects.toBeInstanceOf(ConnectionError);
    expect(t.sent).toEqual(['GET /account', 'GET /account']);

    const first: (() => Response)[] = [
      () => {
        throw new TypeError('Load failed');
      },
      () => json(503, {}),
    ];
    const v = setup(service({ '/account': () => first.shift()?.() ?? json(200, {}) }));
    await expect(v.client.request('/account', 'GET', undefined, { fresh: true })).rejects.toThrow(requestMessages.unavailable);
    expect(v.sent).toEqual(['GET /account', 'GET /account']);
  });

  it.each([
    ['an empty 200', () => new Response('', { status: 200 })],
    ['a 200 cut short', () => new Response('{"cut', { status: 200 })],
    ['an empty 201', () => new Response('', { status: 201 })],
  ])('treats %s as an incomplete answer', async (_name, answer) => {
    const t = setup(service({ '/account': answer }));
    for (const method of ['GET', 'POST']) {
      const error = (await t.client.request('/account', method, method === 'POST' ? {} : undefined).catch((e: unknown) => e)) as APIError;
      expect(error).toBeInstanceOf(APIError);
      expect([error.message, error.status]).toEqual([requestMessages.incomplete, 502]);
    }
  });

  it('gives null for a 204 without a body', async () => {
    const t = setup(service({ '/account': () => new Response(null, { status: 204 }) }));
    expect(await t.client.request('/account', 'POST', {})).toBeNull();
  });

  it.each([
    ['a note update', `/workspaces/${own}/notes/n1`, ConflictError, requestMessages.conflict],
    ['a file upload', `/workspaces/${own}/files/f1`, APIError, 'Upload changed.'],
  ])('turns a 409 on %s into the right error', async (_name, path, type, message) => {
    const t = setup(service({ '/regions/': () => json(409, { error: 'Upload changed.' }) }));
    const error = await t.client.request(path, 'PUT', {}).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(type);
    expect((error as Error).message).toBe(message);
  });

  it.each([
    [400, {}, requestMessages.failed],
    [422, { error: 'Title is too long.', code: 'too_long' }, 'Title is too long.'],
    [500, {}, requestMessages.unavailable],
  ])('a %i answer fails with the right text', async (status, body, message) => {
    const t = setup(service({ '/account': () => json(status, body) }));
    await expect(t.client.request('/account', 'POST', {})).rejects.toThrow(message);
  });

  it('accepts the own workspace record only for this user and a known region', async () => {
    const t = setup(service({ '/regions/eu-central-1/workspace': () => json(200, { owner_id: 'someone', region: 'eu-central-1' }) }));
    await expect(t.client.request('/workspace')).rejects.toThrow(requestMessages.regionMismatch);
  });

  it('drops an answer that arrives for a previous account', async () => {
    let release!: () => void;
    const t = setup(service({ '/account': () => new Promise<Response>((r) => (release = () => r(json(200, {})))) }));
    const pending = t.client.request('/account');
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    t.switchUser('00000000-0000-4000-8000-000000000002');
    release();
    await expect(pending).rejects.toThrow(requestMessages.accountChanged);
  });
});

describe('read cache', () => {
  const pages = `/workspaces/${own}/pages`;

  it('shares identical reads in flight and keeps page-tree reads for 15 seconds as copies', async () => {
    const t = setup(service());
    const [a, b] = await Promise.all([t.client.request(`${pages}/${pageId}`), t.client.request(`${pages}/${pageId}`)]);
    expect(a).toEqual(b);
    expect(a).not.toBe(b);
    expect(t.sent.filter((s) => s.includes('/pages/'))).toHaveLength(1);
    (a as { path: string }).path = 'changed by the caller';
    expect(await t.client.request(`${pages}/${pageId}`)).toEqual(b);
    expect(t.sent.filter((s) => s.includes('/pages/'))).toHaveLength(1);
    t.advance(15_000);
    await t.client.request(`${pages}/${pageId}`);
    expect(t.sent.filter((s) => s.includes('/pages/'))).toHaveLength(2);
  });

  it('keeps no other reads, and any change clears the cache', async () => {
    const t = setup(service());
    await t.client.request(`/workspaces/${own}/notes`);
    await t.client.request(`/workspaces/${own}/notes`);
    expect(t.sent.filter((s) => s.endsWith('/notes'))).toHaveLength(2);
    await t.client.request(pages);
    await t.client.request(`/workspaces/${own}/notes/n1`, 'PATCH', { title: 'x' });
    expect(t.events.map((e) => e.type)).toContain(storageChangedEvent);
    await t.client.request(pages);
    expect(t.sent.filter((s) => s.endsWith('/pages'))).toHaveLength(2);
  });

  it('repeats a read that a change overtook', async () => {
    let calls = 0;
    let armed = false;
    let release!: () => void;
    const t = setup(
      service({
        '/regions/eu-central-1/workspaces/': (path, init) => {
          if (armed && (init.method === 'GET' || init.method === undefined)) {
            calls += 1;
            if (calls === 1) return new Promise<Response>((r) => (release = () => r(json(200, { version: 1 }))));
            return json(200, { version: 2 });
          }
          return json(200, {});
        },
      }),
    );
    await t.client.request(`/workspaces/${own}`, 'GET', undefined, { fresh: true });
    armed = true;
    const read = t.client.request(pages);
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    await t.client.request(`/workspaces/${own}/notes`, 'POST', {});
    release();
    expect(await read).toEqual({ version: 2 });
  });
});

describe('the desktop offline library', () => {
  it('hands kept reads to the library with a fetch of their own, and synchronised answers back to it', async () => {
    const library: { path: string; fresh: boolean }[] = [];
    const remembered: unknown[][] = [];
    const t = setup(service(), {
      hooks: {
        libraryKeeps: (path) => path.startsWith(`/workspaces/${own}/`),
        libraryRead: async (path, fetch, fresh) => {
          library.push({ path, fresh });
          return { stored: true, fetched: await fetch() };
        },
        rememberDesktopResult: (...args) => void remembered.push(args),
      },
    });
    expect(await t.client.request(`/workspaces/${own}/pages/${pageId}`, 'GET', undefined, { fresh: true })).toEqual({
      stored: true,
      fetched: { path: `/regions/eu-central-1/workspaces/${own}/pages/${pageId}`, method: 'GET' },
    });
    expect(library).toEqual([{ path: `/workspaces/${own}/pages/${pageId}`, fresh: true }]);
    // The library's own walk reads past it; other paths never reach it.
    await t.client.request(`/workspaces/${own}/notes`, 'GET', undefined, { fresh: true, direct: true });
    await t.client.request('/account');
    expect(library).toHaveLength(1);
    await t.client.request(`/workspaces/${own}/mutations`, 'POST', { kind: 'update-note' });
    expect(remembered).toEqual([
      [`/workspaces/${own}/mutations`, 'POST', { path: `/regions/eu-central-1/workspaces/${own}/mutations`, method: 'POST' }, user],
    ]);
  });

  it('leaves a browser page (no desktop host) without the library', async () => {
    const read = vi.fn();
    const t = setup(service(), { hooks: { libraryKeeps: () => true, libraryRead: read, rememberDesktopResult: read } });
    t.env.desktop = false;
    const client = new ServiceClient(t.env);
    await client.request(`/workspaces/${own}/pages/${pageId}`);
    await client.request(`/workspaces/${own}/mutations`, 'POST', {});
    expect(read).not.toHaveBeenCalled();
  });
});

describe("the change queue's read cache", () => {
  it('receives reads of the own workspace whether its name is percent-encoded or not, and nothing else', async () => {
    const remembered: string[] = [];
    const t = setup(service(), { hooks: { rememberRead: (_user, path) => void remembered.push(path) } });
    const encoded = encodeURIComponent(own);
    await t.client.request(`/workspaces/${encoded}/notes?limit=10`);
    await t.client.request(`/workspaces/${own}/collections`);
    await t.client.request(`/workspaces/${encoded}/search?q=x`);
    await t.client.request(`/workspaces/${encodeURIComponent('us-west-2:someone-else')}/notes`);
    await t.client.request(`/workspaces/%E0%A4%A/notes`).catch(() => {});
    expect(remembered).toEqual([`/workspaces/${encoded}/notes?limit=10`, `/workspaces/${own}/collections`]);
  });
});
