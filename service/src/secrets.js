// Secrets of every kind: session tokens, API tokens, codes, password hashes and signed access tokens.
import crypto from 'node:crypto';
import { promisify } from 'node:util';

const scrypt = promisify(crypto.scrypt);
const SCRYPT = { N: 16384, r: 8, p: 1, keylen: 32 };

export const SESSION_TOKEN_RE = /^([0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12})\.([0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12})\.([A-Za-z0-9_-]{43})$/;

export const randomSecret = () => crypto.randomBytes(32).toString('base64url'); // 43 URL-safe characters
// crypto.hash takes one call instead of a hash object's three (about 0.5 us against 2 us).
export const sha256 = (text) => crypto.hash('sha256', text, 'hex');

export function makeSessionToken(userId, sessionId) {
  return `${userId}.${sessionId}.${randomSecret()}`;
}

export function parseSessionToken(token) {
  if (typeof token !== 'string') return null;
  const m = SESSION_TOKEN_RE.exec(token);
  return m ? { userId: m[1], sessionId: m[2] } : null;
}

export function safeEqual(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

export async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const key = await scrypt(password, salt, SCRYPT.keylen, { N: SCRYPT.N, r: SCRYPT.r, p: SCRYPT.p, maxmem: 64 * 1024 * 1024 });
  return `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${salt.toString('base64url')}$${key.toString('base64url')}`;
}

// A hash that cannot match any password, compared against when the account is unknown, so that the
// answer takes about as long for a missing account as for a wrong password.
let decoyHash;
export async function verifyPassword(password, stored) {
  if (!stored) {
    decoyHash ||= await hashPassword(crypto.randomBytes(16).toString('hex'));
    await verifyPassword(password, decoyHash);
    return false;
  }
  const [scheme, n, r, p, salt, key] = stored.split('$');
  if (scheme !== 'scrypt') return false;
  const expected = Buffer.from(key, 'base64url');
  const actual = await scrypt(password, Buffer.from(salt, 'base64url'), expected.length, {
    N: Number(n), r: Number(r), p: Number(p), maxmem: 64 * 1024 * 1024,
  });
  return crypto.timingSafeEqual(actual, expected);
}

// Short numeric codes are keyed with the service's secret before hashing, so a copy of the database
// alone does not let anyone search the small code space.
export function codeHash(key, code) {
  return crypto.createHmac('sha256', key).update(code).digest('hex');
}

export function sixDigitCode() {
  return String(crypto.randomInt(0, 1000000)).padStart(6, '0');
}

const RECOVERY_ALPHABET = 'abcdefghjkmnpqrstuvwxyz23456789';
export function recoveryCode() {
  const groups = [];
  for (let g = 0; g < 4; g += 1) {
    let part = '';
    for (let i = 0; i < 5; i += 1) part += RECOVERY_ALPHABET[crypto.randomInt(RECOVERY_ALPHABET.length)];
    groups.push(part);
  }
  return groups.join('-');
}

export function normaliseRecoveryCode(text) {
  return String(text).trim().toLowerCase().replace(/\s+/g, '');
}

// HS256 JSON Web Tokens.
export function signJwt(claims, key) {
  const header = Buffer.from(JSON.stringify({ alg: 'HS256', typ: 'JWT' })).toString('base64url');
  const payload = Buffer.from(JSON.stringify(claims)).toString('base64url');
  const signature = crypto.createHmac('sha256', key).update(`${header}.${payload}`).digest('base64url');
  return `${header}.${payload}.${signature}`;
}

export function verifyJwt(token, key, nowSeconds) {
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  const [header, payload, signature] = parts;
  const expected = crypto.createHmac('sha256', key).update(`${header}.${payload}`).digest('base64url');
  if (!safeEqual(signature, expected)) return null;
  let head;
  let claims;
  try {
    head = JSON.parse(Buffer.from(header, 'base64url').toString('utf8'));
    claims = JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'));
  } catch {
    return null;
  }
  if (head.alg !== 'HS256' || typeof claims !== 'object' || claims === null) return null;
  if (typeof claims.exp !== 'number' || claims.exp <= nowSeconds) return null;
  return claims;
}
