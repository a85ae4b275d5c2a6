// The one road of every service call: the access token of the signed-in account, the region that
// holds each workspace, note and public page, one retry of a failed read, a hold on all requests
// while the service asks the client to slow down, and a short-lived cache of reads.
import { APIError, ConflictError, ConnectionError, RateLimitError, requestMessages } from './errors';

export const regions = ['us-west-2', 'ap-northeast-2', 'ap-northeast-1', 'eu-central-1'] as const;
const regionSet = new Set<string>(regions);

const fetchLimitMs = 20_000;
const retryDelayMs = 250;
const routeFreshMs = 300_000;
const routeUsableMs = 604_800_000;
const maxRoutes = 1024;
const savedRoutes = 64;
const readLifeMs = 15_000;
const maxReads = 64;
const maxReadBytes = 4_194_304;
const maxHoldSeconds = 86_400;

export const storageChangedEvent = 'pindral-storage-changed';
export const readInvalidatedEvent = 'pindral-read-invalidated';
export const regionChangedEvent = 'pindral-region-changed';

export interface RequestUser {
  id: string;
}

/** The page's sign-in, as far as requests need it. */
export interface RequestSession {
  user(): RequestUser | null;
  accessToken(): Promise<string>;
}

/**
 * Hand-offs to the change queue and the desktop offline library. Without them they are no-ops:
 * the library keeps no path, and the queue has no cached reads.
 */
export interface RequestHooks {
  libraryKeeps(path: string): boolean;
  /** Answers a read from the offline library; `fetch` asks the service itself. */
  libraryRead(path: string, fetch: () => Promise<unknown>, fresh: boolean): Promise<unknown>;
  startChangeQueue(): Promise<void>;
  rememberRead(userId: string, path: string, answer: unknown): void;
  /** A kept answer for the path (which marks the client as offline), or undefined. */
  cachedRead(userId: string, path: string): Promise<unknown>;
  forgetReads(userId: string): void;
  rememberDesktopResult(path: string, method: string, answer: unknown, userId: string): void;
  removeFromWorkspaceMenu(workspace: string): void;
  markOffline(): void;
}

export const noHooks: RequestHooks = {
  libraryKeeps: () => false,
  libraryRead: (_path, fetch) => fetch(),
  startChangeQueue: async () => {},
  rememberRead: () => {},
  cachedRead: async () => undefined,
  forgetReads: () => {},
  rememberDesktopResult: () => {},
  removeFromWorkspaceMenu: () => {},
  markOffline: () => {},
};

export interface RequestEnvironment {
  apiOrigin: string;
  identityRegion: string;
  desktop: boolean;
  session: RequestSession;
  fetch: typeof fetch;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
  online: () => boolean;
  language: () => string;
  /** Window events are sent here. */
  events: Pick<EventTarget, 'dispatchEvent'>;
  /** Plain local storage for the saved routes. */
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  hooks?: Partial<RequestHooks>;
}

export interface RequestOptions {
  fresh?: boolean;
  /** Past the offline library too (its own background walk reads this way). */
  direct?: boolean;
  headers?: Record<string, string>;
  signal?: AbortSignal;
  /** The body's JSON text, when the caller has it already (the change queue's largest commands). */
  json?: string;
}

interface RouteEntry {
  region: string;
  generation: number;
  status: string;
  learned: number;
}

interface Resource {
  kind: 'workspaces' | 'public' | 'collaboration';
  id: string;
  own: boolean;
}

/** One network exchange with the 20-second limit; a failed exchange is a connection error. */
export async function fetchResource<T>(
  env: Pick<RequestEnvironment, 'fetch' | 'online'>,
  url: string,
  init: RequestInit,
  handle: (response: Response) => Promise<T>,
): Promise<T> {
  const controller = new AbortController();
  const caller = init.signal;
  const forward = () => controller.abort(caller?.reason);
  caller?.addEventListener('abort', forward);
  const timer = setTimeout(() => controller.abort(), fetchLimitMs);
  try {
    const response = await env.fetch(url, { ...init, signal: controller.signal });
    return await handle(response);
  } catch (error) {
    if (caller?.aborted) throw error;
    if (error instanceof APIError || error instanceof ConflictError || error instanceof RateLimitError) throw error;
    if (error instanceof Error && error.message === requestMessages.accountChanged) throw error;
    throw new ConnectionError(env.online());
  } finally {
    clearTimeout(timer);
    caller?.removeEventListener('abort', forward);
  }
}

function deepCopy<T>(value: T): T {
  return value === undefined ? value : structuredClone(value);
}

export class ServiceClient {
  private readonly hooks: RequestHooks;
  private routes = new Map<string, RouteEntry>();
  private readonly lookups = new Map<string, Promise<RouteEntry>>();
  private routeEpoch = 0;
  private reads = new Map<string, { at: number; value: unknown; bytes: number }>();
  private readonly inflight = new Map<string, Promise<unknown>>();
  private readEpoch = 0;
  private holdUntil = 0;
  private lastUser: string | null;

  constructor(private readonly env: RequestEnvironment) {
    this.hooks = { ...noHooks, ...env.hooks };
    this.lastUser = env.session.user()?.id ?? null;
    this.loadRoutes();
  }

  private get routesKey(): string {
    return 'pindral.routes:' + this.env.apiOrigin;
  }

  // --- Caches ----------------------------------------------------------------------------------

  /** Clears the read cache (after a change, a region change, focus or visibility). */
  clearReads(announce = true): void {
    this.readEpoch += 1;
    this.reads.clear();
    this.inflight.clear();
    if (announce) this.env.events.dispatchEvent(new CustomEvent(readInvalidatedEvent));
  }

  /** A different account signed in: nothing learned for the previous one may be used. */
  userChanged(): void {
    this.lastUser = this.env.session.user()?.id ?? null;
    this.clearReads(false);
    this.routes = new Map();
    this.lookups.clear();
    this.routeEpoch += 1;
  }

  private checkUser(): string {
    const id = this.env.session.user()?.id ?? null;
    if (id !== this.lastUser) this.userChanged();
    return id ?? '';
  }

  private loadRoutes(): void {
    let list: unknown;
    try {
      list = JSON.parse(this.env.storage?.getItem(this.routesKey) ?? '[]');
    } catch {
      return;
    }
    if (!Array.isArray(list)) return;
    for (const pair of list) {
      if (!Array.isArray(pair) || typeof pair[0] !== 'string' || typeof pair[1] !== 'object' || pair[1] === null) continue;
      const e = pair[1] as Record<string, unknown>;
      if (typeof e.region !== 'string' || !regionSet.has(e.region)) continue;
      if (!Number.isInteger(e.generation) || typeof e.learned !== 'number' || !Number.isFinite(e.learned)) continue;
      this.routes.set(pair[0], {
        region: e.region,
        generation: e.generation as number,
        status: typeof e.status === 'string' ? e.status : '',
        learned: e.learned,
      });
    }
  }

  private saveRoutes(): void {
    try {
      this.env.storage?.setItem(this.routesKey, JSON.stringify([...this.routes].slice(-savedRoutes)));
    } catch {
      // Only the next start's first lookups are lost.
    }
  }

  private ownWorkspace(userId: string): string {
    return `${this.env.identityRegion}:${userId}`;
  }

  private resourceOf(path: string, userId: string): Resource | null {
    const bare = path.split('?')[0];
    if (bare === '/workspace') return { kind: 'workspaces', id: this.ownWorkspace(userId), own: true };
    const parts = bare.split('/');
    const id = parts[2] ? decodeURIComponent(parts[2]) : '';
    if (id === '') return null;
    if (parts[1] === 'workspaces' || parts[1] === 'teams') return { kind: 'workspaces', id, own: id === this.ownWorkspace(userId) };
    if (parts[1] === 'public') return { kind: 'public', id, own: false };
    if (parts[1] === 'collaboration') return { kind: 'collaboration', id, own: false };
    return null;
  }

  private routeKey(userId: string, resource: Resource): string {
    return JSON.stringify([userId, resource.kind, resource.id]);
  }

  /** The path to send, with the region of the resource it names. */
  async resolve(path: string, token: string, force = false): Promise<{ path: string; route: RouteEntry | null }> {
    const userId = this.checkUser();
    const resource = this.resourceOf(path, userId);
    if (!resource) return { path, route: null };
    const key = this.routeKey(userId, resource);
    const cached = this.routes.get(key);
    const age = cached ? this.env.now() - cached.learned : Infinity;
    if (cached && !force && age < routeFreshMs) return { path: `/regions/${cached.region}${path}`, route: cached };
    if (cached && !force && age < routeUsableMs) {
      this.lookup(key, resource, token, userId).catch(() => {});
      return { path: `/regions/${cached.region}${path}`, route: cached };
    }
    const entry = await this.lookup(key, resource, token, userId, force);
    return { path: `/regions/${entry.region}${path}`, route: entry };
  }

  private lookup(key: string, resource: Resource, token: string, userId: string, force = false): Promise<RouteEntry> {
    const running = this.lookups.get(key);
    if (running && !force) return running;
    const epoch = this.routeEpoch;
    const promise = this.lookupNow(key, resource, token, userId, epoch).finally(() => {
      if (this.lookups.get(key) === promise) this.lookups.delete(key);
    });
    this.lookups.set(key, promise);
    return promise;
  }

  private async lookupNow(key: string, resource: Resource, token: string, userId: string, epoch: number): Promise<RouteEntry> {
    const url = `${this.env.apiOrigin}/routing/${resource.kind}/${encodeURIComponent(resource.id)}`;
    const headers: Record<string, string> = {};
    if (token) headers.Authorization = 'Bearer ' + token;
    const answer = await fetchResource(this.env, url, { headers, cache: 'no-store', credentials: 'omit' }, async (response) => {
      if (!response.ok) {
        if ((response.status === 403 || response.status === 404) && !resource.own && resource.kind !== 'public') {
          throw new APIError(resource.kind === 'collaboration' ? requestMessages.noteGone : requestMessages.workspaceGone, response.status);
        }
        throw new APIError(requestMessages.routingUnavailable, response.status);
      }
      return (await response.json().catch(() => null)) as Record<string, unknown> | null;
    });
    const region = answer?.region;
    const generation = answer?.generation;
    if (typeof region !== 'string' || !regionSet.has(region) || !Number.isInteger(generation) || (generation as number) < 1) {
      throw new APIError(requestMessages.invalidLocation, 502);
    }
    if (epoch !== this.routeEpoch || (this.env.session.user()?.id ?? '') !== userId) {
      throw new Error(requestMessages.accountChanged);
    }
    const before = this.routes.get(key);
    if (!before && this.routes.size >= maxRoutes) this.routes.clear();
    const entry: RouteEntry = {
      region,
      generation: generation as number,
      status: typeof answer?.status === 'string' ? answer.status : '',
      learned: this.env.now(),
    };
    this.routes.delete(key);
    this.routes.set(key, entry);
    this.saveRoutes();
    if (before && (before.region !== entry.region || before.generation !== entry.generation)) {
      this.env.events.dispatchEvent(new CustomEvent(regionChangedEvent, { detail: { key, region } }));
    }
    return entry;
  }

  private forgetRoute(path: string): void {
    const userId = this.env.session.user()?.id ?? '';
    const resource = this.resourceOf(path, userId);
    if (resource) this.routes.delete(this.routeKey(userId, resource));
  }

  // --- Requests --------------------------------------------------------------------------------

  // Views name workspaces percent-encoded ("region%3Auser"); the own-workspace checks compare the
  // decoded form, so both spellings of one path are treated alike.
  private decodedPath(path: string): string {
    return path.replace(/^\/workspaces\/([^/?]+)/, (whole, id: string) => {
      try {
        return `/workspaces/${decodeURIComponent(id)}`;
      } catch {
        return whole;
      }
    });
  }

  // Reads of the own workspace's page tree are the only ones kept after they finish.
  private keepsRead(path: string, userId: string): boolean {
    path = this.decodedPath(path);
    const base = `/workspaces/${this.ownWorkspace(userId)}/pages`;
    if (path === base) return true;
    return path.startsWith(base + '/') && /^[0-9A-Za-z-]{36}$/.test(path.slice(base.length + 1));
  }

  // Reads handed to the change queue's read cache, which answers them when the service is away.
  private remembersRead(path: string, userId: string): boolean {
    path = this.decodedPath(path);
    if (path === '/workspace') return true;
    const own = `/workspaces/${this.ownWorkspace(userId)}/`;
    if (!path.startsWith(own)) return false;
    const rest = path.slice(own.length);
    if (!/^(notes|pages|collections|catalog)(\/|\?|$)/.test(rest)) return false;
    return !/backlinks|suggestions|resolve|search|graph|ancestors/.test(rest);
  }

  async request<T = unknown>(path: string, method = 'GET', body?: unknown, options: RequestOptions = {}): Promise<T> {
    const userId = this.checkUser();
    if (method !== 'GET') this.clearReads();
    try {
      if (method === 'GET' && this.env.desktop && !options.direct && this.hooks.libraryKeeps(path)) {
        await this.hooks.startChangeQueue();
        const fetch = () => this.exchange(path, 'GET', undefined, options);
        return (await this.hooks.libraryRead(path, fetch, options.fresh === true)) as T;
      }
      if (method !== 'GET' || options.fresh) return (await this.exchange(path, method, body, options)) as T;
      const answer = await this.cachedGet(path, userId, options);
      if (this.remembersRead(path, userId)) this.hooks.rememberRead(userId, path, deepCopy(answer));
      return answer as T;
    } catch (error) {
      if (error instanceof APIError && [401, 403, 404].includes(error.status)) this.hooks.forgetReads(userId);
      if (
        method === 'GET' &&
        !options.direct &&
        this.remembersRead(path, userId) &&
        (error instanceof ConnectionError || (error instanceof APIError && [502, 503, 504].includes(error.status)))
      ) {
        const cached = await this.hooks.cachedRead(userId, path).catch(() => undefined);
        if (cached !== undefined) {
          this.hooks.markOffline();
          return deepCopy(cached) as T;
        }
      }
      throw error;
    }
  }

  private async cachedGet(path: string, userId: string, options: RequestOptions): Promise<unknown> {
    for (;;) {
      const key = this.readKey(path, userId);
      const hit = this.reads.get(key);
      if (hit && this.env.now() - hit.at < readLifeMs) return deepCopy(hit.value);
      if (hit) this.reads.delete(key);
      let shared = this.inflight.get(key);
      const epoch = this.readEpoch;
      if (!shared) {
        shared = this.exchange(path, 'GET', undefined, options).then((answer) => {
          // The route may have been learned by this very read: keep it under the key of the
          // region it came from.
          if (epoch === this.readEpoch && this.keepsRead(path, userId) && !isCollaborative(answer)) {
            this.store(this.readKey(path, userId), answer);
          }
          return answer;
        });
        const running = shared;
        this.inflight.set(key, running);
        running.then(
          () => this.inflight.get(key) === running && this.inflight.delete(key),
          () => this.inflight.get(key) === running && this.inflight.delete(key),
        );
      }
      const answer = await shared;
      // A change cleared the cache while this read ran: its answer may predate the change.
      if (epoch !== this.readEpoch) continue;
      return deepCopy(answer);
    }
  }

  private readKey(path: string, userId: string): string {
    const resource = this.resourceOf(path, userId);
    const route = resource ? this.routes.get(this.routeKey(userId, resource)) : undefined;
    return JSON.stringify([this.env.apiOrigin, userId, route ? `${route.region}:${route.generation}` : 'unresolved', path]);
  }

  private store(key: string, value: unknown): void {
    const bytes = (JSON.stringify(value) ?? '').length;
    if (bytes > maxReadBytes) return;
    this.reads.delete(key);
    this.reads.set(key, { at: this.env.now(), value: deepCopy(value), bytes });
    let total = 0;
    for (const entry of this.reads.values()) total += entry.bytes;
    for (const [oldest, entry] of this.reads) {
      if (this.reads.size <= maxReads && total <= maxReadBytes) break;
      this.reads.delete(oldest);
      total -= entry.bytes;
    }
  }

  private async exchange(path: string, method: string, body: unknown, options: RequestOptions, repeated = false): Promise<unknown> {
    const now = this.env.now();
    if (this.holdUntil > now) throw new RateLimitError(this.holdUntil, this.env.now);
    const userId = this.checkUser();
    const token = await this.env.session.accessToken();
    if ((this.env.session.user()?.id ?? '') !== userId) throw new Error(requestMessages.accountChanged);
    const resolved = await this.resolve(path, token, repeated);
    const headers: Record<string, string> = {
      Authorization: 'Bearer ' + token,
      'Accept-Language': this.env.language(),
      'X-Pindral-Client': 'regional-v1',
      ...options.headers,
    };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const init: RequestInit = {
      method,
      headers,
      body: body === undefined ? undefined : (options.json ?? JSON.stringify(body)),
      cache: 'no-store',
      credentials: 'omit',
      signal: options.signal,
    };
    const url = this.env.apiOrigin + resolved.path;
    const send = () =>
      fetchResource(this.env, url, init, async (response) => ({ response, text: await response.text() }));

    // A read is sent at most twice: once more after a connection failure or a server error.
    let answer: { response: Response; text: string } | null;
    try {
      answer = await send();
    } catch (error) {
      if (method !== 'GET' || !(error instanceof ConnectionError)) throw error;
      answer = null;
    }
    if (method === 'GET' && (answer === null || [500, 502, 503, 504].includes(answer.response.status))) {
      await this.env.sleep(retryDelayMs);
      answer = await send();
    }
    const { response, text } = answer as { response: Response; text: string };
    const status = response.status;
    // The answer's text is parsed once: its error fields are read from the same value the
    // caller gets (a saved note's answer is half a megabyte).
    const read = parseText(text);
    const parsed = typeof read.value === 'object' && read.value !== null ? (read.value as Record<string, unknown>) : null;
    const code = typeof parsed?.code === 'string' ? parsed.code : '';
    const errorText = typeof parsed?.error === 'string' && parsed.error !== '' ? parsed.error : '';
    const routedOwn = resolved.route !== null && path === '/workspace';

    if ((status === 404 || (status === 403 && routedOwn)) && (code === 'workspace_location_changed' || routedOwn)) {
      this.forgetRoute(path);
      this.clearReads();
      if (method === 'GET' && !repeated) return this.exchange(path, method, body, options, true);
    }
    if (status === 429) {
      const header = Number(response.headers.get('Retry-After'));
      const seconds = Number.isFinite(header) && header > 0 ? Math.min(Math.ceil(header), maxHoldSeconds) : 10;
      this.holdUntil = this.env.now() + seconds * 1000;
      throw new RateLimitError(this.holdUntil, this.env.now);
    }
    if (status === 409) {
      if (/\/files|\/storage|workspace-allowance/.test(path) || /^\/(teams|regions|workspace-invitations)/.test(path)) {
        throw new APIError(errorText || requestMessages.fileChanged, 409, code);
      }
      throw new ConflictError();
    }
    if (status === 401 || status === 403) this.clearReads();
    if (status < 200 || status > 299) {
      if (this.env.desktop && status === 404 && errorText === 'Team space not available.' && path.startsWith('/workspaces/')) {
        this.hooks.removeFromWorkspaceMenu(decodeURIComponent(path.split('/')[2] ?? ''));
      }
      const fallback = status >= 500 ? requestMessages.unavailable : requestMessages.failed;
      throw new APIError(errorText || fallback, status, code);
    }
    if (method !== 'GET') {
      this.clearReads();
      if (path.startsWith('/workspaces/') || path.startsWith('/collaboration/')) {
        this.env.events.dispatchEvent(new CustomEvent(storageChangedEvent, { detail: { path, method } }));
      }
    }
    // Only "No Content" may come without a body; any other empty answer was cut short.
    let value: unknown = null;
    if (!(status === 204 && text === '')) {
      if (!read.ok) throw new APIError(requestMessages.incomplete, 502);
      value = read.value;
    }
    if ((this.env.session.user()?.id ?? '') !== userId) throw new Error(requestMessages.accountChanged);
    if (path === '/workspace') checkOwnWorkspace(value, userId);
    if (this.env.desktop && method !== 'GET') this.hooks.rememberDesktopResult(path, method, deepCopy(value), userId);
    return value;
  }
}

function parseText(text: string): { ok: boolean; value: unknown } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false, value: null };
  }
}

function isCollaborative(answer: unknown): boolean {
  return typeof answer === 'object' && answer !== null && (answer as Record<string, unknown>).collaborative === true;
}

function checkOwnWorkspace(value: unknown, userId: string): void {
  const record = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const region = typeof record.content_region === 'string' && record.content_region !== '' ? record.content_region : record.region;
  if (record.owner_id !== userId || typeof region !== 'string' || !regionSet.has(region)) {
    throw new APIError(requestMessages.regionMismatch, 502);
  }
}

/**
 * Clears the read cache whenever something outside may have changed what reads return: a region
 * change, a synced or discarded change, the window regaining focus, the page becoming visible.
 */
export function watchForStaleReads(client: ServiceClient, target: Window): () => void {
  const clear = () => client.clearReads();
  const onVisible = () => {
    if (target.document.visibilityState === 'visible') client.clearReads();
  };
  const names = [regionChangedEvent, 'pindral-mutation-synced', 'pindral-pending-discarded', 'focus'];
  for (const name of names) target.addEventListener(name, clear);
  target.document.addEventListener('visibilitychange', onVisible);
  return () => {
    for (const name of names) target.removeEventListener(name, clear);
    target.document.removeEventListener('visibilitychange', onVisible);
  };
}
