// What an uploaded file may be. The bytes decide what a file is: a declared type or a name ending
// that says otherwise is refused, so a PDF cannot travel as a picture, and types a browser would
// run as a page or script are not taken at all.
import { HttpError } from './errors.js';

// One attachment is at most what a workspace export can carry for a single file.
export const MAX_FILE = 5 * 1024 * 1024;

const SIGNATURES = [
  ['image/png', (b) => b.length >= 8 && b.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))],
  ['image/jpeg', (b) => b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff],
  ['image/gif', (b) => b.length >= 6 && /^GIF8[79]a$/.test(b.subarray(0, 6).toString('latin1'))],
  ['image/webp', (b) => b.length >= 12 && b.subarray(0, 4).toString('latin1') === 'RIFF' && b.subarray(8, 12).toString('latin1') === 'WEBP'],
  ['application/pdf', (b) => b.length >= 5 && b.subarray(0, 5).toString('latin1') === '%PDF-'],
];

const BY_ENDING = new Map([
  ['png', 'image/png'], ['jpg', 'image/jpeg'], ['jpeg', 'image/jpeg'], ['gif', 'image/gif'],
  ['webp', 'image/webp'], ['pdf', 'application/pdf'],
]);

// Pages, vector images and scripts run code when a browser opens them.
const FORBIDDEN_TYPES = new Set([
  'text/html', 'application/xhtml+xml', 'image/svg+xml', 'text/javascript', 'application/javascript',
  'application/ecmascript', 'text/ecmascript',
]);
const FORBIDDEN_ENDINGS = new Set(['html', 'htm', 'xhtml', 'svg', 'svgz', 'js', 'mjs']);

/** The type the bytes show (one of the recognised images or PDF), or null. */
export function sniffType(bytes) {
  for (const [type, matches] of SIGNATURES) if (matches(bytes)) return type;
  return null;
}

function ending(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

const unsupported = (message) => new HttpError(415, message, 'unsupported_file');

/** Throws a 415 answer unless the name, the declared type and the bytes agree. */
export function checkUpload(name, type, bytes) {
  const end = ending(name);
  if (FORBIDDEN_TYPES.has(type) || FORBIDDEN_ENDINGS.has(end)) {
    throw unsupported('Web pages, SVG images and scripts cannot be attached.');
  }
  const actual = sniffType(bytes);
  const declared = SIGNATURES.some(([known]) => known === type) ? type : null;
  if (declared && actual !== declared) {
    throw unsupported(`The file's contents are not ${declared}.`);
  }
  const named = BY_ENDING.get(end);
  if (named && actual !== named) {
    throw unsupported(`The file's contents do not match its name ".${end}".`);
  }
}
