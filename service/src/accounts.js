// Accounts, sessions and the short-lived access tokens issued for them.
import crypto from 'node:crypto';
import { unauthorized } from './errors.js';
import {
  makeSessionToken, parseSessionToken, sha256, safeEqual, signJwt, verifyJwt,
  codeHash, sixDigitCode, recoveryCode, normaliseRecoveryCode,
} from './secrets.js';
import { createPersonalWorkspace } from './workspaces.js';

const DAY = 24 * 60 * 60 * 1000;
export const SESSION_IDLE_MS = 30 * DAY;
const SIGNUP_CODE_MS = DAY;
const RESET_CODE_MS = 15 * 60 * 1000;
const CODE_ATTEMPTS = 5;
const RECOVERY_CODES = 10;

export function createAccounts(svc) {
  const { db } = svc;
  const q = {
    userById: db.prepare('SELECT * FROM users WHERE id = ?'),
    userByEmail: db.prepare('SELECT * FROM users WHERE email = ?'),
    insertUser: db.prepare('INSERT INTO users (id, email, name, password_hash, confirmed, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)'),
    setPassword: db.prepare('UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?'),
    confirm: db.prepare('UPDATE users SET confirmed = 1, updated_at = ? WHERE id = ?'),
    providers: db.prepare('SELECT provider FROM identities WHERE user_id = ? ORDER BY provider'),
    session: db.prepare('SELECT * FROM sessions WHERE id = ?'),
    // The session and its user in one look-up, by table: the session's fields and the user (every request).
    sessionUser: db.prepare('SELECT s.user_id, s.revoked_at, u.* FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = ?').expand(true),
    insertSession: db.prepare('INSERT INTO sessions (id, user_id, token_hash, method, created_at, refreshed_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)'),
    rotate: db.prepare('UPDATE sessions SET token_hash = ?, refreshed_at = ?, expires_at = ? WHERE id = ?'),
    retire: db.prepare('INSERT INTO retired_session_tokens (token_hash, session_id) VALUES (?, ?)'),
    retired: db.prepare('SELECT session_id FROM retired_session_tokens WHERE token_hash = ?'),
    revoke: db.prepare('UPDATE sessions SET revoked_at = ?, revoke_reason = ? WHERE id = ? AND revoked_at IS NULL'),
    revokeAll: db.prepare('UPDATE sessions SET revoked_at = ?, revoke_reason = ? WHERE user_id = ? AND revoked_at IS NULL AND id != ?'),
    dropCodes: db.prepare('UPDATE codes SET used_at = ? WHERE user_id = ? AND purpose = ? AND used_at IS NULL'),
    insertCode: db.prepare('INSERT INTO codes (user_id, purpose, code_hash, expires_at) VALUES (?, ?, ?, ?)'),
    liveCode: db.prepare('SELECT * FROM codes WHERE user_id = ? AND purpose = ? AND used_at IS NULL ORDER BY id DESC LIMIT 1'),
    countAttempt: db.prepare('UPDATE codes SET attempts = attempts + 1 WHERE id = ?'),
    useCode: db.prepare('UPDATE codes SET used_at = ? WHERE id = ?'),
    insertRecovery: db.prepare('INSERT INTO recovery_codes (code_hash, user_id, created_at) VALUES (?, ?, ?)'),
    dropRecovery: db.prepare('DELETE FROM recovery_codes WHERE user_id = ?'),
    recovery: db.prepare('SELECT * FROM recovery_codes WHERE code_hash = ?'),
    useRecovery: db.prepare('UPDATE recovery_codes SET used_at = ? WHERE code_hash = ? AND used_at IS NULL'),
  };

  const now = () => svc.now();
  const iso = () => new Date(now()).toISOString();

  function createUser({ email, name = '', passwordHash = null, confirmed = false }) {
    const id = crypto.randomUUID();
    return db.transaction(() => {
      q.insertUser.run(id, email, name, passwordHash, confirmed ? 1 : 0, iso(), iso());
      createPersonalWorkspace(svc, id);
      return q.userById.get(id);
    })();
  }

  function providersOf(user) {
    const list = q.providers.all(user.id).map((r) => r.provider);
    if (user.password_hash) list.unshift('pindral');
    return list;
  }

  function accessToken(user, sessionId) {
    const issued = Math.floor(now() / 1000);
    const identities = q.providers.all(user.id).map((r) => ({ providerName: r.provider === 'apple' ? 'SignInWithApple' : 'Google' }));
    return signJwt({
      iss: svc.config.apiOrigin,
      sub: user.id,
      email: user.email,
      name: user.name || user.email,
      identities,
      sid: sessionId,
      token_use: 'access',
      iat: issued,
      exp: issued + svc.config.accessTokenSeconds,
    }, svc.key);
  }

  function sessionAnswer(user, sessionId, refreshToken) {
    return {
      access_token: accessToken(user, sessionId),
      token_type: 'Bearer',
      expires_in: svc.config.accessTokenSeconds,
      refresh_token: refreshToken,
    };
  }

  function startSession(user, method) {
    const sessionId = crypto.randomUUID();
    const token = makeSessionToken(user.id, sessionId);
    q.insertSession.run(sessionId, user.id, sha256(token), method, now(), now(), now() + SESSION_IDLE_MS);
    return sessionAnswer(user, sessionId, token);
  }

  // Rotation with reuse detection: the presented token must be the session's current one. A token
  // that an earlier refresh already replaced was copied somewhere, so the whole session ends.
  function refresh(token) {
    const parsed = parseSessionToken(token);
    if (!parsed) throw unauthorized('Please sign in again.', 'invalid_refresh_token');
    const hash = sha256(token);
    const outcome = db.transaction(() => {
      const session = q.session.get(parsed.sessionId);
      if (!session || session.user_id !== parsed.userId || session.revoked_at !== null) return { rejected: 'invalid_refresh_token' };
      if (!safeEqual(session.token_hash, hash)) {
        const retired = q.retired.get(hash);
        if (retired && retired.session_id === session.id) {
          q.revoke.run(now(), 'reuse', session.id);
          return { rejected: 'refresh_token_reused' };
        }
        return { rejected: 'invalid_refresh_token' };
      }
      if (session.expires_at <= now()) return { rejected: 'session_expired' };
      const user = q.userById.get(session.user_id);
      if (!user) return { rejected: 'invalid_refresh_token' };
      const next = makeSessionToken(user.id, session.id);
      q.retire.run(hash, session.id);
      q.rotate.run(sha256(next), now(), now() + SESSION_IDLE_MS, session.id);
      return { answer: sessionAnswer(user, session.id, next) };
    })();
    if (outcome.rejected) throw unauthorized('Please sign in again.', outcome.rejected);
    return outcome.answer;
  }

  function logout(token) {
    const parsed = parseSessionToken(token);
    if (!parsed) throw unauthorized('Please sign in again.', 'invalid_refresh_token');
    const hash = sha256(token);
    const session = q.session.get(parsed.sessionId);
    const known = session && session.user_id === parsed.userId
      && (safeEqual(session.token_hash, hash) || q.retired.get(hash)?.session_id === session.id);
    if (!known) throw unauthorized('Please sign in again.', 'invalid_refresh_token');
    q.revoke.run(now(), 'logout', session.id);
  }

  // Checks a bearer access token; the session behind it must still be live, so sign-out and reuse
  // detection take effect at once rather than when the access token expires.
  // Access tokens whose signature and form were checked, so a token sent again skips the HMAC
  // and the decoding; its expiry is checked on every use, its session on every request below.
  const checkedTokens = new Map();

  function accessClaims(token) {
    const nowSeconds = Math.floor(now() / 1000);
    let claims = checkedTokens.get(token);
    if (!claims) {
      claims = verifyJwt(token, svc.key, nowSeconds);
      if (!claims || claims.token_use !== 'access' || typeof claims.sid !== 'string') return null;
      if (checkedTokens.size >= 1024) checkedTokens.clear();
      checkedTokens.set(token, claims);
    }
    return claims.exp > nowSeconds ? claims : null;
  }

  function verifyAccess(token) {
    const claims = accessClaims(token);
    if (!claims) return null;
    const found = q.sessionUser.get(claims.sid);
    if (!found || found.sessions.revoked_at !== null || found.sessions.user_id !== claims.sub) return null;
    return { user: found.users, sessionId: claims.sid };
  }

  function revokeOtherSessions(userId, keepSessionId, reason) {
    q.revokeAll.run(now(), reason, userId, keepSessionId || '');
  }

  function issueCode(user, purpose) {
    const code = sixDigitCode();
    const ttl = purpose === 'signup' ? SIGNUP_CODE_MS : RESET_CODE_MS;
    db.transaction(() => {
      q.dropCodes.run(now(), user.id, purpose);
      q.insertCode.run(user.id, purpose, codeHash(svc.key, code), now() + ttl);
    })();
    return code;
  }

  // True when the code is the live one of its purpose; every wrong try counts, and a code dies
  // after five wrong tries or when it expires.
  function consumeCode(user, purpose, code) {
    return db.transaction(() => {
      const row = q.liveCode.get(user.id, purpose);
      if (!row || row.expires_at <= now() || row.attempts >= CODE_ATTEMPTS) return false;
      if (typeof code !== 'string' || !safeEqual(row.code_hash, codeHash(svc.key, code.trim()))) {
        q.countAttempt.run(row.id);
        return false;
      }
      q.useCode.run(now(), row.id);
      return true;
    })();
  }

  function issueRecoveryCodes(userId) {
    const codes = [];
    db.transaction(() => {
      q.dropRecovery.run(userId);
      for (let i = 0; i < RECOVERY_CODES; i += 1) {
        const code = recoveryCode();
        codes.push(code);
        q.insertRecovery.run(sha256(normaliseRecoveryCode(code)), userId, now());
      }
    })();
    return codes;
  }

  function useRecoveryCode(code) {
    const hash = sha256(normaliseRecoveryCode(code));
    return db.transaction(() => {
      const row = q.recovery.get(hash);
      if (!row || row.used_at !== null) return null;
      q.useRecovery.run(now(), hash);
      return q.userById.get(row.user_id) || null;
    })();
  }

  return {
    q, createUser, providersOf, startSession, refresh, logout, verifyAccess, accessClaims, revokeOtherSessions,
    issueCode, consumeCode, issueRecoveryCodes, useRecoveryCode,
    userById: (id) => q.userById.get(id),
    userByEmail: (email) => q.userByEmail.get(email),
    setPassword: (userId, hash) => q.setPassword.run(hash, iso(), userId),
    confirm: (userId) => q.confirm.run(iso(), userId),
  };
}
