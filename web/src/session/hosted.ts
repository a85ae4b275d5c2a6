// The hosted sign-in path: accounts in the identity provider's user pool. Passwords go through the
// provider's public API; Google goes through its hosted sign-in pages with PKCE, returning to the
// host's loopback callback. Here the page itself holds the refresh token (encrypted at rest).
import { SignInError, messages } from './errors';
import type { SignInLimiter } from './limiter';
import type { SessionEnvironment, SessionRecord } from './session';
import { tokenClaims, withLimit } from './util';

export type HostedProvider = 'Google' | 'SignInWithApple';
export type HostedMode = 'login' | 'connect';

export interface PkceRecord {
  state: string;
  verifier: string;
  redirect: string;
  created: number;
  user_id?: string;
  mode: HostedMode;
  client_id: string;
  provider: HostedProvider;
}

/** What the hosted path needs of the page's sign-in state. */
export interface HostedContext {
  env: SessionEnvironment;
  limiter: SignInLimiter;
  pkceKey: string;
  noticeKey: string;
  generation(): number;
  raiseGeneration(): number;
  currentUserId(): string | null;
  adopt(record: SessionRecord): void;
  accessToken(): Promise<string>;
}

const pkceLifetimeMs = 300_000;
const loopbackCallback = 'http://127.0.0.1:43827/callback';
const hex64 = /^[0-9a-f]{64}$/;
const countedNames = new Set(['NotAuthorizedException', 'UserNotFoundException']);
const slowDownNames = new Set(['TooManyRequestsException', 'LimitExceededException']);

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function base64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** The PKCE challenge of a verifier: SHA-256 of its UTF-8 bytes, URL-safe Base64 without padding. */
export async function codeChallenge(ctx: Pick<HostedContext, 'env'>, verifier: string): Promise<string> {
  return base64Url(await ctx.env.sha256(verifier));
}

export class HostedUi {
  private passwordRunning = false;

  constructor(private readonly ctx: HostedContext) {}

  private get settings() {
    return this.ctx.env.settings;
  }

  // One call of the identity provider's user-pool API, in its JSON protocol.
  async identityCall(action: string, body: unknown): Promise<Record<string, unknown>> {
    const { status, answer } = await withLimit(async (signal) => {
      const response = await this.ctx.env.fetch(this.settings.identityApiOrigin + '/', {
        method: 'POST',
        headers: {
          'Content-Type': 'application/x-amz-json-1.1',
          'X-Amz-Target': 'AWSCognitoIdentityProviderService.' + action,
        },
        body: JSON.stringify(body),
        credentials: 'omit',
        cache: 'no-store',
        signal,
      });
      const parsed = await response.json().catch(() => ({}));
      return { status: response.status, answer: (typeof parsed === 'object' && parsed !== null ? parsed : {}) as Record<string, unknown> };
    });
    if (status < 200 || status > 299) {
      const type = typeof answer.__type === 'string' ? answer.__type.split('#').pop()! : '';
      const text = typeof answer.message === 'string' ? answer.message : typeof answer.Message === 'string' ? answer.Message : messages.hostedFailed;
      throw new SignInError(text, { code: type, status });
    }
    return answer;
  }

  private recordFrom(result: Record<string, unknown>, flags: { oauth?: boolean; apple?: boolean }): SessionRecord {
    const access = String(result.AccessToken ?? result.access_token ?? '');
    const idToken = String(result.IdToken ?? result.id_token ?? '');
    const refresh = String(result.RefreshToken ?? result.refresh_token ?? '');
    const lifetime = Number(result.ExpiresIn ?? result.expires_in ?? 900);
    const claims = { ...tokenClaims(access), ...tokenClaims(idToken) };
    return {
      access,
      refresh,
      expires: this.ctx.env.now() + (Number.isFinite(lifetime) && lifetime > 0 ? lifetime : 900) * 1000,
      user: {
        id: String(claims.sub ?? ''),
        email: typeof claims.email === 'string' ? claims.email : '',
        name: typeof claims.name === 'string' ? claims.name : '',
      },
      id_token: idToken,
      ...(flags.oauth ? { oauth: true } : {}),
      ...(flags.apple ? { apple: true } : {}),
    };
  }

  async signInWithPassword(email: string, password: string): Promise<void> {
    if (this.passwordRunning) throw new SignInError(messages.inProgress);
    this.ctx.limiter.check();
    this.passwordRunning = true;
    const generation = this.ctx.generation();
    try {
      const answer = await this.identityCall('InitiateAuth', {
        AuthFlow: 'USER_PASSWORD_AUTH',
        ClientId: this.settings.signInClientId,
        AuthParameters: { USERNAME: email.trim(), PASSWORD: password },
      });
      const result = answer.AuthenticationResult as Record<string, unknown> | undefined;
      if (!result?.AccessToken || !result.IdToken || !result.RefreshToken) throw new SignInError(messages.extraStep);
      if (generation !== this.ctx.generation()) throw new SignInError(messages.accountChanged);
      this.ctx.raiseGeneration();
      this.ctx.limiter.clear();
      this.ctx.adopt(this.recordFrom(result, {}));
    } catch (error) {
      if (!(error instanceof Error)) throw new SignInError(messages.hostedFailed);
      if (error instanceof SignInError && error.code) {
        this.ctx.limiter.recordFailure(error.code, error.message);
        if (countedNames.has(error.code)) throw new SignInError(messages.unableHosted, { code: error.code });
        if (slowDownNames.has(error.code)) throw new SignInError(messages.limitedHosted, { code: error.code });
      }
      throw error;
    } finally {
      this.passwordRunning = false;
    }
  }

  async signUp(email: string, password: string): Promise<void> {
    await this.identityCall('SignUp', {
      ClientId: this.settings.signInClientId,
      Username: email.trim(),
      Password: password,
      UserAttributes: [{ Name: 'email', Value: email.trim() }],
    });
  }

  async confirmSignUp(email: string, code: string): Promise<void> {
    await this.identityCall('ConfirmSignUp', { ClientId: this.settings.signInClientId, Username: email.trim(), ConfirmationCode: code.trim() });
  }

  async resendCode(email: string): Promise<void> {
    await this.identityCall('ResendConfirmationCode', { ClientId: this.settings.signInClientId, Username: email.trim() });
  }

  async requestReset(email: string): Promise<void> {
    await this.identityCall('ForgotPassword', { ClientId: this.settings.signInClientId, Username: email.trim() });
  }

  async confirmReset(email: string, code: string, password: string): Promise<void> {
    await this.identityCall('ConfirmForgotPassword', {
      ClientId: this.settings.signInClientId,
      Username: email.trim(),
      ConfirmationCode: code.trim(),
      Password: password,
    });
  }

  /** Renews a hosted-UI session; the caller applies the result if nothing changed meanwhile. */
  async refresh(record: SessionRecord): Promise<SessionRecord> {
    if (record.oauth) {
      const answer = await this.tokenCall({ grant_type: 'refresh_token', client_id: this.settings.signInClientId, refresh_token: record.refresh }, (status) =>
        status === 400 || status === 401 ? messages.signInAgain : messages.hostedFailed,
      );
      if (typeof answer.access_token !== 'string' || answer.access_token === '') throw new SignInError(messages.signInAgain);
      const next = this.recordFrom({ ...answer, refresh_token: answer.refresh_token ?? record.refresh }, { oauth: true, apple: record.apple });
      return { ...next, user: record.user };
    }
    let answer: Record<string, unknown>;
    try {
      answer = await this.identityCall('InitiateAuth', {
        AuthFlow: 'REFRESH_TOKEN_AUTH',
        ClientId: this.settings.signInClientId,
        AuthParameters: { REFRESH_TOKEN: record.refresh },
      });
    } catch (error) {
      if (error instanceof SignInError && error.code === 'NotAuthorizedException') {
        throw new SignInError(messages.signInAgain, { rejected: true });
      }
      throw error;
    }
    const result = answer.AuthenticationResult as Record<string, unknown> | undefined;
    if (!result?.AccessToken) throw new SignInError(messages.signInAgain);
    const next = this.recordFrom({ ...result, RefreshToken: result.RefreshToken ?? record.refresh }, {});
    return { ...next, user: record.user };
  }

  private async tokenCall(form: Record<string, string>, failure: (status: number) => string): Promise<Record<string, unknown>> {
    return withLimit(async (signal) => {
      const response = await this.ctx.env.fetch(this.settings.authOrigin + '/oauth2/token', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams(form).toString(),
        credentials: 'omit',
        cache: 'no-store',
        signal,
      });
      if (!response.ok) throw new SignInError(failure(response.status), { status: response.status, rejected: response.status === 401 });
      const answer = await response.json().catch(() => null);
      if (typeof answer !== 'object' || answer === null) throw new SignInError(failure(502));
      return answer as Record<string, unknown>;
    });
  }

  // --- Google through the hosted pages ---------------------------------------------------------

  /** Google (or Apple) sign-in, or connecting Google to the signed-in account. */
  async browserSignIn(provider: HostedProvider, mode: HostedMode): Promise<void> {
    const { env } = this.ctx;
    const user = this.ctx.currentUserId();
    const generation = this.ctx.generation();
    let clientId = this.settings.signInClientId;
    if (mode === 'connect') {
      const link = await this.authorised('/account/google-link', 'POST', {});
      if (link.client_id !== this.settings.connectClientId) throw new SignInError(messages.connectSettings);
      clientId = this.settings.connectClientId;
    }
    const state = hex(env.random(32));
    const verifier = hex(env.random(32));
    const redirect = await env.host.BeginLogin(state);
    try {
      const challenge = await codeChallenge(this.ctx, verifier);
      if (this.ctx.currentUserId() !== user || this.ctx.generation() !== generation) {
        throw new SignInError(messages.googleAccountChanged);
      }
      const record: PkceRecord = {
        state,
        verifier,
        redirect,
        created: env.now(),
        ...(user ? { user_id: user } : {}),
        mode,
        client_id: clientId,
        provider,
      };
      env.session.setItem(this.ctx.pkceKey, JSON.stringify(record));
      const query = new URLSearchParams();
      query.set('identity_provider', provider);
      query.set('response_type', 'code');
      query.set('client_id', clientId);
      query.set('redirect_uri', redirect);
      query.set('scope', 'openid email profile');
      query.set('state', state);
      query.set('code_challenge', challenge);
      query.set('code_challenge_method', 'S256');
      if (provider === 'Google') query.set('prompt', 'select_account');
      await env.host.OpenLogin(`${this.settings.authOrigin}/oauth2/authorize?${query.toString()}`);
      const code = await env.host.WaitForLogin();
      await this.completeCallback(new URLSearchParams({ state, code }));
    } finally {
      env.session.removeItem(this.ctx.pkceKey);
      await env.host.CancelLogin().catch(() => {});
    }
  }

  /** Finishes a hosted-UI sign-in with the callback's parameters. */
  async completeCallback(params: URLSearchParams): Promise<void> {
    const { env } = this.ctx;
    const stored = env.session.getItem(this.ctx.pkceKey);
    env.session.removeItem(this.ctx.pkceKey);
    const pkce = this.checkPkce(stored, params);
    if ((pkce.user_id ?? null) !== this.ctx.currentUserId()) throw new SignInError(messages.googleAccountChanged);
    const codes = params.getAll('code');
    if (codes.length !== 1 || codes[0] === '') throw new SignInError(messages.pkceMismatch);
    const expectedClient = pkce.mode === 'connect' ? this.settings.connectClientId : this.settings.signInClientId;
    if (pkce.client_id !== expectedClient) throw new SignInError(messages.pkceExpired);

    const generation = this.ctx.raiseGeneration();
    const answer = await this.tokenCall(
      { client_id: pkce.client_id, grant_type: 'authorization_code', code: codes[0], redirect_uri: pkce.redirect, code_verifier: pkce.verifier },
      () => messages.tokenFailed,
    );
    if (generation !== this.ctx.generation()) throw new SignInError(messages.googleAccountChanged);
    if (
      typeof answer.access_token !== 'string' ||
      typeof answer.id_token !== 'string' ||
      typeof answer.refresh_token !== 'string' ||
      typeof answer.expires_in !== 'number'
    ) {
      throw new SignInError(messages.googleFailed);
    }
    const idClaims = tokenClaims(answer.id_token);
    if (pkce.mode === 'login') {
      const identities = Array.isArray(idClaims.identities) ? idClaims.identities : [];
      const apple = identities.some((i) => typeof i === 'object' && i !== null && (i as Record<string, unknown>).providerName === 'SignInWithApple');
      this.ctx.limiter.clear();
      this.ctx.adopt(this.recordFrom(answer, { oauth: true, apple }));
      return;
    }
    try {
      if (idClaims.sub !== pkce.user_id) throw new SignInError(messages.connectWrongAccount);
      const account = await this.authorised('/account', 'GET').catch(() => {
        throw new SignInError(messages.accountInfo);
      });
      if (!Array.isArray(account.providers) || typeof account.can_connect_google !== 'boolean') {
        throw new SignInError(messages.accountInfo);
      }
      if (generation !== this.ctx.generation() || this.ctx.currentUserId() !== pkce.user_id) {
        throw new SignInError(messages.googleAccountChanged);
      }
      if (!account.providers.includes('google')) throw new SignInError(messages.connectNotConnected);
      env.session.setItem(this.ctx.noticeKey, messages.connectDone);
    } finally {
      // The connecting session was only needed to prove the Google account; it ends here.
      await this.revoke(answer.refresh_token, this.settings.connectClientId).catch(() => {});
    }
  }

  private checkPkce(stored: string | null, params: URLSearchParams): PkceRecord {
    const fail = () => new SignInError(messages.pkceMismatch);
    let record: PkceRecord;
    try {
      record = JSON.parse(stored ?? '');
    } catch {
      throw fail();
    }
    if (typeof record !== 'object' || record === null) throw fail();
    const states = params.getAll('state');
    if (states.length !== 1 || states[0] !== record.state) throw fail();
    if (!hex64.test(record.state) || !hex64.test(record.verifier)) throw fail();
    const age = this.ctx.env.now() - record.created;
    if (typeof record.created !== 'number' || !(age >= 0 && age <= pkceLifetimeMs)) throw fail();
    if (record.redirect !== this.settings.serviceOrigin + '/' && record.redirect !== loopbackCallback) throw fail();
    if (record.mode !== 'login' && record.mode !== 'connect') throw fail();
    if (typeof record.client_id !== 'string' || record.client_id === '') throw fail();
    if (record.mode === 'connect' && !record.user_id) throw fail();
    return record;
  }

  async revoke(token: string, clientId: string): Promise<void> {
    await this.identityCall('RevokeToken', { ClientId: clientId, Token: token });
  }

  private async authorised(path: string, method: string, body?: unknown): Promise<Record<string, unknown>> {
    const token = await this.ctx.accessToken();
    return withLimit(async (signal) => {
      const response = await this.ctx.env.fetch(this.settings.apiOrigin + path, {
        method,
        headers: { Authorization: 'Bearer ' + token, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: 'omit',
        cache: 'no-store',
        signal,
      });
      const answer = await response.json().catch(() => ({}));
      if (!response.ok) throw new SignInError(typeof answer?.error === 'string' ? answer.error : messages.hostedFailed, { status: response.status });
      return answer as Record<string, unknown>;
    });
  }
}
