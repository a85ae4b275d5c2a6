// Signing in inside the desktop app: choosing the sign-in path, the service's own sign-in (whose
// long-lived token goes straight to the host's keyring), up to five kept accounts, fresh access
// tokens for the rest of the page, and signing out. Every record here is kept through the
// encrypting storage wrappers; the live access token of a service-path session stays in memory.
import type { HostBindings, RenewedSession } from '../host/host';
import { ConnectionError } from '../net/errors';
import { SignInError, messages } from './errors';
import { HostedUi } from './hosted';
import { SignInLimiter, SignInWaitError } from './limiter';
import { tokenClaims, withLimit } from './util';

export { tokenClaims, withLimit };

export interface SessionUser {
  id: string;
  email: string;
  name: string;
}

export interface SessionRecord {
  access: string;
  /** "cookie" for service-path sessions, whose real token only the host holds. */
  refresh: string;
  /** Milliseconds since the epoch. */
  expires: number;
  user: SessionUser;
  oauth?: boolean;
  apple?: boolean;
  recovery?: boolean;
  native?: boolean;
  /** Hosted-UI sessions: the ID token the refresh came with. */
  id_token?: string;
}

export type SignInPath = 'pindral' | 'cognito';

export interface SessionSettings {
  apiOrigin: string;
  authOrigin: string;
  serviceOrigin: string;
  identityApiOrigin: string;
  googleAuthHost: string;
  appleAuthHost: string;
  userPoolId: string;
  signInClientId: string;
  connectClientId: string;
  identityRegion: string;
}

export type SessionHost = Pick<
  HostBindings,
  | 'SignInPath'
  | 'KeepPindralSession'
  | 'RefreshPindralSession'
  | 'ForgetPindralSession'
  | 'BeginLogin'
  | 'OpenLogin'
  | 'WaitForLogin'
  | 'CancelLogin'
>;

export interface SessionEnvironment {
  host: SessionHost;
  /** The encrypting wrappers of local and session storage. */
  local: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
  session: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
  /** Plain local storage, for the limiter and the sign-in path memory. */
  plain: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
  fetch: typeof fetch;
  now: () => number;
  online: () => boolean;
  events: Pick<EventTarget, 'dispatchEvent'>;
  settings: SessionSettings;
  random: (bytes: number) => Uint8Array;
  sha256: (text: string) => Promise<Uint8Array>;
}

export const signInPathKey = 'pindral.sign-in-path';
/** The host's answer when renewing a session finds the service unreachable. */
const hostUnreachable = 'Pindral could not be reached. Check the connection and try again.';
export const accountsLeftEvent = 'pindral-accounts-left';
const configLimitMs = 3_000;
const refreshAheadMs = 60_000;
const maxAccounts = 5;
const sessionAnswerNames = new Set(['recover', 'google/finish', 'apple/finish', 'password', 'signup/confirm']);
const accountPattern = /^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$/;

export interface SessionAnswer {
  access_token: string;
  expires_in: number;
  recovery_codes?: string[];
  [field: string]: unknown;
}

export function isUsable(record: unknown): record is SessionRecord {
  if (typeof record !== 'object' || record === null) return false;
  const r = record as Partial<SessionRecord>;
  return (
    (Boolean(r.access) || r.native === true) &&
    typeof r.refresh === 'string' &&
    r.refresh !== '' &&
    typeof r.user?.id === 'string' &&
    r.user.id !== '' &&
    typeof r.expires === 'number'
  );
}

function parseJson(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export class Sessions {
  /** Raised by every sign-in, account switch and sign-out. */
  generation = 0;
  path: SignInPath = 'cognito';
  private current: SessionRecord | null = null;
  private refreshing: { generation: number; promise: Promise<void> } | null = null;
  private passwordRunning = false;
  private readonly listeners = new Set<(user: SessionUser | null) => void>();
  readonly limiter: SignInLimiter;
  readonly prefix: string;
  readonly hosted: HostedUi;

  constructor(private readonly env: SessionEnvironment) {
    this.prefix = `pindral.cognito:${env.settings.userPoolId}:${env.settings.signInClientId}`;
    this.limiter = new SignInLimiter(env.plain, this.prefix + ':login-wait', env.now);
    this.current = this.readCurrent();
    this.hosted = new HostedUi({
      env,
      limiter: this.limiter,
      pkceKey: this.pkceKey,
      noticeKey: this.noticeKey,
      generation: () => this.generation,
      raiseGeneration: () => {
        this.refreshing = null;
        return ++this.generation;
      },
      currentUserId: () => this.current?.user.id ?? null,
      adopt: (record) => this.adopt(record),
      accessToken: () => this.accessToken(),
    });
  }

  // --- Keys ------------------------------------------------------------------------------------

  get accountsKey(): string {
    return this.prefix + ':accounts';
  }
  get pkceKey(): string {
    return this.prefix + ':pkce';
  }
  get noticeKey(): string {
    return this.prefix + ':account-notice';
  }
  lastScreenKey(userId: string): string {
    return `${this.prefix}:last-screen:${encodeURIComponent(this.env.settings.apiOrigin)}:${userId}`;
  }
  workspaceMenuKey(userId: string): string {
    return 'pindral.workspace-menu.v1:' + JSON.stringify([this.prefix, this.env.settings.apiOrigin, userId]);
  }

  // --- Current user ----------------------------------------------------------------------------

  user(): SessionUser | null {
    return this.current ? { ...this.current.user } : null;
  }

  record(): SessionRecord | null {
    return this.current ? { ...this.current, user: { ...this.current.user } } : null;
  }

  subscribe(listener: (user: SessionUser | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    const user = this.user();
    for (const listener of this.listeners) listener(user);
  }

  private readCurrent(): SessionRecord | null {
    const record = parseJson(this.env.local.getItem(this.prefix));
    return isUsable(record) ? record : null;
  }

  private readAccounts(): Record<string, SessionRecord> {
    const map = parseJson(this.env.local.getItem(this.accountsKey));
    if (typeof map !== 'object' || map === null || Array.isArray(map)) return {};
    const accounts: Record<string, SessionRecord> = {};
    for (const [id, record] of Object.entries(map)) {
      if (isUsable(record) && record.user.id === id) accounts[id] = record;
    }
    return accounts;
  }

  private writeAccounts(accounts: Record<string, SessionRecord>): void {
    if (Object.keys(accounts).length === 0) this.env.local.removeItem(this.accountsKey);
    else this.env.local.setItem(this.accountsKey, JSON.stringify(accounts));
  }

  // What is stored of a record: a service-path session keeps no access token at rest.
  private stored(record: SessionRecord): SessionRecord {
    return record.native ? { ...record, access: '', expires: 0 } : record;
  }

  private setCurrent(record: SessionRecord | null): void {
    this.current = record;
    if (record) this.env.local.setItem(this.prefix, JSON.stringify(this.stored(record)));
    else this.env.local.removeItem(this.prefix);
    this.notify();
  }

  /** The other kept accounts, sorted by email. */
  otherAccounts(): SessionUser[] {
    const current = this.current?.user.id;
    return Object.values(this.readAccounts())
      .filter((r) => r.user.id !== current)
      .map((r) => ({ ...r.user }))
      .sort((a, b) => a.email.localeCompare(b.email));
  }

  accountCount(): number {
    return Object.keys(this.readAccounts()).length;
  }

  // Makes a freshly signed-in account current and keeps it among the device's accounts.
  private adopt(record: SessionRecord): void {
    const accounts = this.readAccounts();
    if (!accounts[record.user.id] && Object.keys(accounts).length >= maxAccounts) {
      throw new SignInError(messages.fiveAccounts);
    }
    accounts[record.user.id] = this.stored(record);
    this.writeAccounts(accounts);
    this.setCurrent(record);
  }

  /** Throws when a sixth account would be added. */
  checkRoomForAccount(): void {
    if (this.accountCount() >= maxAccounts) throw new SignInError(messages.fiveAccounts);
  }

  // --- Sign-in path ----------------------------------------------------------------------------

  /**
   * Decides between the service's own sign-in and the hosted sign-in. `query` is the page's
   * query; `dropOverride` removes the "sign-in" parameter from the page's address.
   */
  async choosePath(query: URLSearchParams, dropOverride: () => void): Promise<SignInPath> {
    let override = query.get('sign-in') ?? '';
    const fromQuery = override !== '';
    if (!fromQuery) {
      try {
        override = (await this.env.host.SignInPath()) ?? '';
      } catch {
        override = '';
      }
    }
    if (override === 'pindral') this.env.plain.setItem(signInPathKey, 'pindral');
    else if (override === 'cognito') this.env.plain.removeItem(signInPathKey);
    if (override !== '' && fromQuery) dropOverride();

    if (this.env.plain.getItem(signInPathKey) === 'pindral') {
      this.path = 'pindral';
      return this.path;
    }
    try {
      const answer = await withLimit(async (signal) => {
        const response = await this.env.fetch(this.env.settings.apiOrigin + '/account/session/config', {
          credentials: 'omit',
          cache: 'no-store',
          signal,
        });
        if (!response.ok) throw new Error('no sign-in configuration');
        return response.json();
      }, configLimitMs);
      this.path = answer?.default === 'pindral' ? 'pindral' : 'cognito';
    } catch {
      this.path = 'cognito';
    }
    return this.path;
  }

  // --- Service calls ---------------------------------------------------------------------------

  /** POST to the service's session endpoint `name`; a refresh token in the answer goes to the host. */
  async serviceCall(name: string, body: unknown, accessToken?: string): Promise<Record<string, unknown>> {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (accessToken) headers.Authorization = 'Bearer ' + accessToken;
    const { status, answer } = await withLimit(async (signal) => {
      let response: Response;
      try {
        response = await this.env.fetch(`${this.env.settings.apiOrigin}/account/session/${name}`, {
          method: 'POST',
          headers,
          body: JSON.stringify(body),
          credentials: 'omit',
          cache: 'no-store',
          signal,
        });
      } catch (error) {
        if (signal.aborted) throw error;
        throw new SignInError(messages.serviceFailed);
      }
      let parsed: unknown = null;
      try {
        parsed = await response.json();
      } catch {
        parsed = null;
      }
      return { status: response.status, answer: (typeof parsed === 'object' && parsed !== null ? parsed : {}) as Record<string, unknown> };
    });
    if (status < 200 || status > 299) {
      const text = typeof answer.error === 'string' && answer.error !== '' ? answer.error : messages.serviceFailed;
      throw new SignInError(text, { status, rejected: status === 401, code: status === 401 ? 'NotAuthorizedException' : '' });
    }
    if (sessionAnswerNames.has(name)) {
      if (typeof answer.access_token !== 'string' || answer.access_token === '' || typeof answer.expires_in !== 'number' || !(answer.expires_in > 0)) {
        throw new SignInError(messages.serviceFailed);
      }
    }
    if ('refresh_token' in answer) {
      const token = answer.refresh_token;
      delete answer.refresh_token;
      if (typeof token !== 'string') throw new SignInError(messages.serviceFailed);
      await this.env.host.KeepPindralSession(token.slice(0, 36), token);
    }
    return answer;
  }

  private async fetchAccount(accessToken: string): Promise<Record<string, unknown>> {
    try {
      return await withLimit(async (signal) => {
        const response = await this.env.fetch(this.env.settings.apiOrigin + '/account', {
          headers: { Authorization: 'Bearer ' + accessToken },
          credentials: 'omit',
          cache: 'no-store',
          signal,
        });
        if (!response.ok) throw new SignInError(messages.accountInfo);
        const answer = await response.json();
        if (typeof answer !== 'object' || answer === null) throw new SignInError(messages.accountInfo);
        return answer as Record<string, unknown>;
      });
    } catch (error) {
      if (error instanceof SignInError && error.message === messages.timedOut) throw error;
      throw new SignInError(messages.accountInfo);
    }
  }

  // Runs a call that answers a session and makes that session current.
  private async completeServiceSignIn(
    name: string,
    body: unknown,
    flags: { oauth?: boolean; apple?: boolean; recovery?: boolean },
    changedMessage: string = messages.accountChanged,
  ): Promise<SessionAnswer> {
    const generation = ++this.generation;
    this.refreshing = null;
    const answer = (await this.serviceCall(name, body)) as SessionAnswer;
    const claims = tokenClaims(answer.access_token);
    const id = typeof claims.sub === 'string' ? claims.sub : '';
    try {
      if (!accountPattern.test(id)) throw new SignInError(messages.serviceFailed);
      const account = await this.fetchAccount(answer.access_token);
      if (generation !== this.generation) throw new SignInError(changedMessage);
      const record: SessionRecord = {
        access: answer.access_token,
        refresh: 'cookie',
        expires: this.env.now() + answer.expires_in * 1000,
        user: {
          id,
          email: typeof account.email === 'string' ? account.email : '',
          name: typeof account.name === 'string' ? account.name : '',
        },
        native: true,
        ...(flags.oauth ? { oauth: true } : {}),
        ...(flags.apple ? { apple: true } : {}),
        ...(flags.recovery ? { recovery: true } : {}),
      };
      this.adopt(record);
    } catch (error) {
      // The host already keeps the new session; an account that did not become current here
      // and is not kept otherwise must not leave it behind in the keyring.
      if (accountPattern.test(id) && !this.readAccounts()[id]) {
        await this.env.host.ForgetPindralSession(id).catch(() => {});
      }
      throw error;
    }
    return answer;
  }

  // --- Sign-in actions -------------------------------------------------------------------------

  async signInWithPassword(email: string, password: string): Promise<void> {
    if (this.path === 'cognito') return this.hosted.signInWithPassword(email, password);
    if (this.passwordRunning) throw new SignInError(messages.inProgress);
    this.limiter.check();
    this.passwordRunning = true;
    try {
      await this.completeServiceSignIn('password', { email: email.trim(), password }, {});
      this.limiter.clear();
    } catch (error) {
      if (error instanceof SignInError && error.status === 401) this.limiter.recordFailure('NotAuthorizedException', error.message);
      throw error;
    } finally {
      this.passwordRunning = false;
    }
  }

  async signUp(email: string, password: string): Promise<void> {
    if (this.path === 'cognito') return this.hosted.signUp(email, password);
    await this.serviceCall('signup', { email: email.trim(), password });
  }

  /** Confirms a sign-up; the answer's recovery codes are shown to the user once. */
  async confirmSignUp(email: string, code: string, password = ''): Promise<string[]> {
    if (this.path === 'cognito') {
      // The user pool only confirms the address; signing in is a password sign-in of its own.
      await this.hosted.confirmSignUp(email, code);
      await this.hosted.signInWithPassword(email, password);
      return [];
    }
    const answer = await this.completeServiceSignIn('signup/confirm', { email: email.trim(), code: code.trim() }, {});
    return recoveryCodes(answer);
  }

  /** Sends a new confirmation code (the service path signs up again to send one). */
  async resendCode(email: string, password: string): Promise<void> {
    if (this.path === 'cognito') return this.hosted.resendCode(email);
    await this.serviceCall('signup', { email: email.trim(), password });
  }

  async requestReset(email: string): Promise<void> {
    if (this.path === 'cognito') return this.hosted.requestReset(email);
    await this.serviceCall('reset', { email: email.trim() });
  }

  async confirmReset(email: string, code: string, password: string): Promise<void> {
    if (this.path === 'cognito') return this.hosted.confirmReset(email, code, password);
    await this.serviceCall('reset/confirm', { email: email.trim(), code: code.trim(), password });
  }

  async recover(code: string): Promise<void> {
    await this.completeServiceSignIn('recover', { recovery_code: code.trim() }, { recovery: true });
  }

  async changePassword(current: string, password: string): Promise<void> {
    await this.serviceCall('password/change', { current, password }, await this.accessToken());
  }

  /** Google or Apple on the service path, through the browser and the loopback callback. */
  /** Returns the recovery codes of an account that this sign-in created (shown once). */
  async signInWithProvider(provider: 'google' | 'apple'): Promise<string[]> {
    if (this.path === 'cognito') {
      await this.hosted.browserSignIn(provider === 'google' ? 'Google' : 'SignInWithApple', 'login');
      return [];
    }
    const start = await this.serviceCall(`${provider}/start`, { desktop: true });
    const url = typeof start.authorization_url === 'string' ? start.authorization_url : '';
    const secret = typeof start.browser_secret === 'string' ? start.browser_secret : '';
    const host = provider === 'google' ? this.env.settings.googleAuthHost : this.env.settings.appleAuthHost;
    const state = providerState(url, host);
    if (state === '' || secret === '') throw new SignInError(messages.serviceFailed);
    await this.env.host.BeginLogin(state);
    try {
      await this.env.host.OpenLogin(url);
      const code = await this.env.host.WaitForLogin();
      const changed = provider === 'google' ? messages.googleAccountChanged : messages.accountChanged;
      const answer = await this.completeServiceSignIn(
        `${provider}/finish`,
        { state, browser_secret: secret, code },
        { oauth: true, apple: provider === 'apple' },
        changed,
      );
      return recoveryCodes(answer);
    } finally {
      await this.env.host.CancelLogin().catch(() => {});
    }
  }

  /** Connects Google to the signed-in hosted-UI account. */
  async connectGoogle(): Promise<void> {
    await this.hosted.browserSignIn('Google', 'connect');
  }

  /** The one-time notice for the account page, read and removed together. */
  takeAccountNotice(): string | null {
    const notice = this.env.session.getItem(this.noticeKey);
    if (notice !== null) this.env.session.removeItem(this.noticeKey);
    return notice;
  }

  /** Ends a browser sign-in that the user gave up on; its wait then fails. */
  async cancelBrowserSignIn(): Promise<void> {
    await this.env.host.CancelLogin();
  }

  // --- Access tokens ---------------------------------------------------------------------------

  /** A valid access token of the current account, refreshed (once for all callers) when due. */
  async accessToken(): Promise<string> {
    const record = this.current;
    if (!record) throw new SignInError(messages.signIn);
    const userId = record.user.id;
    if (!record.access || record.expires - this.env.now() <= refreshAheadMs) {
      await this.sharedRefresh(record);
    }
    const now = this.current;
    if (!now) throw new SignInError(messages.signIn);
    if (now.user.id !== userId) throw new SignInError(messages.accountChanged);
    return now.access;
  }

  private sharedRefresh(record: SessionRecord): Promise<void> {
    if (this.refreshing && this.refreshing.generation === this.generation) return this.refreshing.promise;
    const generation = this.generation;
    const promise = this.refresh(record, generation).finally(() => {
      if (this.refreshing?.promise === promise) this.refreshing = null;
    });
    this.refreshing = { generation, promise };
    return promise;
  }

  private async refresh(record: SessionRecord, generation: number): Promise<void> {
    try {
      if (!record.native) {
        const next = await this.hosted.refresh(record);
        if (generation !== this.generation || this.current?.user.id !== record.user.id) return;
        const accounts = this.readAccounts();
        if (accounts[next.user.id]) {
          accounts[next.user.id] = next;
          this.writeAccounts(accounts);
        }
        this.current = next;
        this.env.local.setItem(this.prefix, JSON.stringify(next));
        return;
      }
      const renewed: RenewedSession = await this.env.host.RefreshPindralSession(record.user.id);
      if (generation !== this.generation || this.current?.user.id !== record.user.id) return;
      this.current = { ...this.current, access: renewed.access_token, expires: this.env.now() + renewed.expires_in * 1000 };
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      const rejected = (error instanceof SignInError && error.rejected) || message.includes('Please sign in again');
      if (rejected && generation === this.generation) this.dropAccount(record.user.id);
      // The host could not reach the service to renew the session: to the callers (the request
      // helper, the change queue) that is a connection failure to retry later, not a refusal.
      if (message === hostUnreachable) throw new ConnectionError(this.env.online());
      throw error instanceof Error ? error : new SignInError(message);
    }
  }

  // Signs the page out of one account whose session the service no longer accepts.
  private dropAccount(userId: string): void {
    this.generation += 1;
    this.refreshing = null;
    const accounts = this.readAccounts();
    delete accounts[userId];
    this.writeAccounts(accounts);
    this.env.local.removeItem(this.workspaceMenuKey(userId));
    this.setCurrent(null);
  }

  /** Start of the page: make sure the kept session still works before showing the workspace. */
  async start(): Promise<SessionUser | null> {
    if (this.current) {
      try {
        await this.accessToken();
      } catch (error) {
        if (this.current) throw new SignInError(this.env.online() ? messages.unreachable : messages.offline);
        // The session was dropped (the service no longer accepts it): the page starts signed out.
        void error;
      }
    }
    return this.user();
  }

  // --- Accounts --------------------------------------------------------------------------------

  switchTo(userId: string): void {
    const record = this.readAccounts()[userId];
    if (!record) throw new SignInError(messages.notKept);
    this.generation += 1;
    this.refreshing = null;
    this.setCurrent(record);
  }

  /** Signs out of the current account, or of every account kept on this device. */
  async signOut(all = false): Promise<void> {
    const accounts = this.readAccounts();
    const leaving: SessionRecord[] = all
      ? Object.values(accounts)
      : this.current
        ? [accounts[this.current.user.id] ?? this.current]
        : [];
    if (all && this.current && !accounts[this.current.user.id]) leaving.push(this.current);
    for (const record of leaving) {
      delete accounts[record.user.id];
      this.env.local.removeItem(this.lastScreenKey(record.user.id));
      this.env.local.removeItem(this.workspaceMenuKey(record.user.id));
    }
    this.writeAccounts(accounts);
    this.generation += 1;
    this.refreshing = null;
    const next = Object.values(accounts).sort((a, b) => a.user.email.localeCompare(b.user.email))[0] ?? null;
    this.setCurrent(next);
    this.env.plain.removeItem('pindral.last-screen');
    this.env.plain.removeItem('pindral.last-screen.v1');
    this.env.events.dispatchEvent(new CustomEvent(accountsLeftEvent, { detail: leaving.map((r) => r.user.id) }));
    for (const record of leaving) {
      if (record.native) await this.env.host.ForgetPindralSession(record.user.id).catch(() => {});
      else await this.revokeHosted(record.refresh).catch(() => {});
    }
  }

  /** Revokes a hosted-UI refresh token at the identity provider. */
  async revokeHosted(refreshToken: string, clientId = this.env.settings.signInClientId): Promise<void> {
    await this.hosted.revoke(refreshToken, clientId);
  }

  /** Another window changed the session records: take them in. */
  reloadFromStorage(key: string | null): void {
    if (key !== null && key !== this.prefix) return;
    this.generation += 1;
    this.refreshing = null;
    const stored = this.readCurrent();
    const mine = this.current;
    if (stored && mine && stored.native && mine.native && stored.user.id === mine.user.id) {
      this.current = { ...stored, access: mine.access, expires: mine.expires };
    } else {
      this.current = stored;
    }
    this.notify();
  }
}

function recoveryCodes(answer: SessionAnswer): string[] {
  return Array.isArray(answer.recovery_codes) ? answer.recovery_codes.filter((c) => typeof c === 'string') : [];
}

// The "state" of a provider's authorization URL, or "" when the URL is not on the provider's
// authorization host (over https, without a port).
function providerState(url: string, host: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return '';
  }
  if (parsed.protocol !== 'https:' || parsed.host !== host) return '';
  return parsed.searchParams.get('state') ?? '';
}

export { SignInError, SignInWaitError };
