// Input checks shared by every route. Each one throws a 400 with a short text naming the field.
import { badRequest } from './errors.js';

export const UUID_RE = /^[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}$/;
export const WORKSPACE_ID_RE = /^[A-Za-z0-9:_-]{1,200}$/;
const ISO_RE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,3})?Z$/;

export function requireObject(value, what = 'Request body') {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw badRequest(`${what} must be a JSON object.`);
  return value;
}

export function onlyKeys(obj, allowed, what = 'Request') {
  for (const key of Object.keys(obj)) {
    if (!allowed.includes(key)) throw badRequest(`${what} has an unknown field "${truncate(key)}".`);
  }
}

function truncate(text) {
  return text.length > 40 ? `${text.slice(0, 40)}…` : text;
}

export function string(obj, key, { min = 0, max = 1000, optional = false, trim = false } = {}) {
  let value = obj[key];
  if (value === undefined || value === null) {
    if (optional) return undefined;
    throw badRequest(`"${key}" is required.`);
  }
  if (typeof value !== 'string') throw badRequest(`"${key}" must be a text.`);
  if (trim) value = value.trim();
  if (value.length < min) throw badRequest(min <= 1 ? `"${key}" must not be empty.` : `"${key}" must be at least ${min} characters.`);
  if (value.length > max) throw badRequest(`"${key}" must be at most ${max} characters.`);
  return value;
}

export function boolean(obj, key, { optional = false } = {}) {
  const value = obj[key];
  if (value === undefined && optional) return undefined;
  if (typeof value !== 'boolean') throw badRequest(`"${key}" must be true or false.`);
  return value;
}

export function integer(obj, key, { min = 0, max = Number.MAX_SAFE_INTEGER, optional = false, nullable = false } = {}) {
  const value = obj[key];
  if (value === undefined && optional) return undefined;
  if (value === null && nullable) return null;
  if (!Number.isInteger(value) || value < min || value > max) {
    throw badRequest(`"${key}" must be a whole number from ${min} to ${max}.`);
  }
  return value;
}

export function uuid(obj, key, { optional = false, nullable = false } = {}) {
  const value = obj[key];
  if (value === undefined && (optional || nullable)) return optional ? undefined : null;
  if (value === null && nullable) return null;
  if (value === '' && nullable) return null;
  if (typeof value !== 'string' || !UUID_RE.test(value)) throw badRequest(`"${key}" must be a lower-case UUID.`);
  return value;
}

export function isoTime(obj, key, { optional = false, nullable = false } = {}) {
  const value = obj[key];
  if (value === undefined && optional) return undefined;
  if (value === null && nullable) return null;
  if (typeof value !== 'string' || !ISO_RE.test(value) || Number.isNaN(Date.parse(value))) {
    throw badRequest(`"${key}" must be an ISO time in UTC.`);
  }
  return value;
}

export function email(obj, key = 'email') {
  const value = string(obj, key, { min: 3, max: 254, trim: true }).toLowerCase();
  if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(value)) throw badRequest('Enter a valid email address.');
  return value;
}

export function password(obj, key = 'password') {
  const value = obj[key];
  if (typeof value !== 'string') throw badRequest(`"${key}" must be a text.`);
  if (value.length < 8) throw badRequest('Passwords need at least 8 characters.');
  if (value.length > 256) throw badRequest('Passwords can have at most 256 characters.');
  return value;
}

export function pathId(value, what = 'identifier') {
  if (!UUID_RE.test(value)) throw badRequest(`Invalid ${what}.`);
  return value;
}

export function workspaceId(value) {
  if (!WORKSPACE_ID_RE.test(value)) throw badRequest('Invalid workspace identifier.');
  return value;
}

export function queryLimit(query, { fallback = 100, max = 1000 } = {}) {
  const raw = query.get('limit');
  if (raw === null || raw === '') return fallback;
  if (!/^\d{1,5}$/.test(raw)) throw badRequest('"limit" must be a whole number.');
  const n = Number(raw);
  if (n < 1 || n > max) throw badRequest(`"limit" must be from 1 to ${max}.`);
  return n;
}
