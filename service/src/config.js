// Reads the deployment profile and the process environment into one settings object.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { findWebDist } from './static.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REGIONS = Object.freeze(['us-west-2', 'ap-northeast-2', 'ap-northeast-1', 'eu-central-1']);

export function defaultProfilePath() {
  return path.resolve(here, '..', '..', 'config', 'local.json');
}

export function defaultDatabasePath(env = process.env) {
  const base = env.XDG_DATA_HOME && path.isAbsolute(env.XDG_DATA_HOME)
    ? env.XDG_DATA_HOME
    : path.join(os.homedir(), '.local', 'share');
  return path.join(base, 'pindral-service', 'pindral.db');
}

// Rate limit setting: "burst,perSecond", or "0" to switch the general limiter off.
function parseRateLimit(text) {
  if (text === undefined || text === '') return { burst: 600, perSecond: 100 };
  if (text.trim() === '0') return null;
  const m = /^\s*(\d+)\s*,\s*(\d+(?:\.\d+)?)\s*$/.exec(text);
  if (!m) throw new Error('PINDRAL_RATE_LIMIT must be "burst,perSecond" or "0"');
  return { burst: Number(m[1]), perSecond: Number(m[2]) };
}

export const LOCAL_ORIGIN = 'pindral-app://localhost';

function webOrigins(profile, extra) {
  const origins = new Set([LOCAL_ORIGIN]);
  if (typeof profile.serviceOrigin === 'string' && profile.serviceOrigin) {
    origins.add(new URL(profile.serviceOrigin).origin);
  }
  for (const item of (extra || '').split(',')) {
    const text = item.trim();
    if (!text) continue;
    let origin;
    try { origin = new URL(text).origin; } catch { origin = 'null'; }
    if (origin === 'null' || origin !== text.replace(/\/$/, '')) {
      throw new Error(`PINDRAL_WEB_ORIGINS: "${text}" is not an origin such as http://127.0.0.1:5173`);
    }
    origins.add(origin);
  }
  return Object.freeze([...origins]);
}

export function loadConfig(env = process.env, overrides = {}) {
  const profilePath = env.PINDRAL_CONFIG || defaultProfilePath();
  const profile = JSON.parse(fs.readFileSync(profilePath, 'utf8'));
  for (const key of ['apiOrigin', 'identityRegion', 'apiTokenPrefix']) {
    if (typeof profile[key] !== 'string' || profile[key] === '') {
      throw new Error(`deployment profile ${profilePath} lacks "${key}"`);
    }
  }
  if (!REGIONS.includes(profile.identityRegion)) {
    throw new Error(`identityRegion "${profile.identityRegion}" is not a known region`);
  }
  if (!/^[A-Za-z0-9_]{1,16}$/.test(profile.apiTokenPrefix)) {
    throw new Error('apiTokenPrefix must be 1 to 16 letters, digits or "_"');
  }
  const api = new URL(profile.apiOrigin);
  let port = Number(api.port || (api.protocol === 'https:' ? 443 : 80));
  if (env.PINDRAL_SERVICE_PORT !== undefined && env.PINDRAL_SERVICE_PORT !== '') {
    port = Number(env.PINDRAL_SERVICE_PORT);
    if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error('PINDRAL_SERVICE_PORT is not a port number');
  }
  const databasePath = env.PINDRAL_SERVICE_DB || defaultDatabasePath(env);
  return {
    profile,
    profilePath,
    apiOrigin: profile.apiOrigin.replace(/\/$/, ''),
    identityRegion: profile.identityRegion,
    apiTokenPrefix: profile.apiTokenPrefix,
    connectClientId: profile.connectClientId || '',
    googleAuthorizationOrigin: profile.googleAuthorizationOrigin || 'https://accounts.google.com',
    appleAuthorizationOrigin: profile.appleAuthorizationOrigin || 'https://appleid.apple.com',
    host: '127.0.0.1',
    port,
    databasePath,
    // Mailed codes (sign-up, password reset) are printed and appended to this owner-only file
    // beside the database, where the person running the service (and the tests) can read them.
    mailboxPath: path.join(path.dirname(databasePath), 'mailbox.jsonl'),
    rateLimit: parseRateLimit(env.PINDRAL_RATE_LIMIT),
    // The development endpoints (the mailbox page, moving a workspace) and the development
    // sign-in stand-ins let anyone who reaches the service read codes or be anyone: they exist
    // only when whoever starts the service asks for them (`node src/main.js --test`).
    testEndpoints: false,
    // Cross-origin pages that may call the service: the app's own origin, the service's own, and
    // any further exact origins named in PINDRAL_WEB_ORIGINS (comma-separated), for instance a
    // web development server. Never every port of localhost.
    webOrigins: webOrigins(profile, env.PINDRAL_WEB_ORIGINS),
    // The sign-in path the service tells clients to use: its own ("pindral", the default) or the
    // identity provider's user pool ("cognito").
    signInPath: env.PINDRAL_SIGN_IN_PATH === 'cognito' ? 'cognito' : 'pindral',
    accessTokenSeconds: 900,
    // The built web client served at the service's origin (public pages open in any browser).
    webDist: findWebDist(env),
    ...overrides,
  };
}
