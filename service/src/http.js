// A small router over node:http: path patterns, JSON bodies with a size limit, CORS for the
// configured web origins, the "/regions/{region}" prefix and JSON error answers.
import { HttpError, badRequest, notFound } from './errors.js';
import { REGIONS } from './config.js';

export const JSON_LIMIT = 16 * 1024 * 1024;

const ALLOWED_HEADERS = 'Authorization, Content-Type, Accept-Language, X-Pindral-Client';
const ALLOWED_METHODS = 'GET, POST, PUT, PATCH, DELETE, OPTIONS';

// The request's origin when it is one of the configured web origins (exact match), else null.
export function allowedOrigin(origin, origins) {
  if (!origin) return null;
  return origins.includes(origin) ? origin : null;
}

// The first segment of a path ("workspaces" for "/workspaces/W/notes"), or null for a parameter.
function firstSegment(path) {
  const end = path.indexOf('/', 1);
  const segment = end === -1 ? path.slice(1) : path.slice(1, end);
  return segment.startsWith(':') ? null : segment;
}

// Whether a path of these segments can match the route: as many segments, and each fixed segment
// of the pattern the same. (Trying every route's regex in turn cost a change request about 4 us.)
function sameShape(route, segments) {
  if (segments.length !== route.count) return false;
  const { fixed } = route;
  for (let i = 0; i < fixed.length; i += 2) if (segments[fixed[i]] !== fixed[i + 1]) return false;
  return true;
}

export class Router {
  constructor() {
    this.routes = [];
    // The routes that can match a path, by its first segment, in the order they were added; a
    // route whose pattern starts with a parameter is among the candidates of every segment.
    this.bySegment = new Map();
    this.anySegment = [];
  }

  // pattern: "/workspaces/:workspace/notes/:id"; options.auth: "none" | "user" | "notes"
  add(method, pattern, handler, options = {}) {
    const names = [];
    const source = pattern.replace(/:([a-zA-Z]+)/g, (_, name) => {
      names.push(name);
      return '([^/]+)';
    });
    // The pattern's segments: a path can match only with as many segments, the same text in each
    // fixed one and a non-empty one in each parameter; that is checked before the regex.
    const segments = pattern.split('/');
    const fixed = [];
    segments.forEach((segment, i) => { if (!segment.startsWith(':')) fixed.push(i, segment); });
    const route = { method, regex: new RegExp(`^${source}$`), names, handler, options, count: segments.length, fixed };
    this.routes.push(route);
    const segment = firstSegment(pattern);
    if (segment === null) {
      this.anySegment.push(route);
      for (const list of this.bySegment.values()) list.push(route);
    } else {
      if (!this.bySegment.has(segment)) this.bySegment.set(segment, [...this.anySegment]);
      this.bySegment.get(segment).push(route);
    }
  }

  match(method, pathname) {
    let pathMatched = false;
    const segments = pathname.split('/');
    for (const route of this.bySegment.get(firstSegment(pathname) ?? '') ?? this.anySegment) {
      if (!sameShape(route, segments)) continue;
      const m = route.regex.exec(pathname);
      if (!m) continue;
      pathMatched = true;
      if (route.method !== method) continue;
      const params = {};
      route.names.forEach((name, i) => {
        try {
          params[name] = decodeURIComponent(m[i + 1]);
        } catch {
          throw badRequest('The address is not valid.');
        }
      });
      return { route, params };
    }
    if (pathMatched) throw new HttpError(405, 'This method is not allowed here.', 'method_not_allowed');
    throw notFound('Not found.');
  }
}

// A refused body is read to its end before the refusal is sent: a client still sending when the
// answer goes out and the connection closes sees the connection reset, not the answer. Past this
// much the body is no longer read and the connection is closed with the answer.
const DISCARD_LIMIT = 64 * 1024 * 1024;

export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const tooLarge = () => new HttpError(413, 'Request body is too large.', 'too_large');
    const chunks = [];
    let size = 0;
    let failed = false;
    const refuse = () => {
      failed = true;
      if (size > DISCARD_LIMIT) reject(tooLarge());
      else req.once('end', () => reject(tooLarge()));
    };
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      if (declared > DISCARD_LIMIT) {
        reject(tooLarge());
        req.resume();
        return;
      }
      refuse();
    }
    req.on('data', (chunk) => {
      size += chunk.length;
      if (failed) {
        if (size > DISCARD_LIMIT) reject(tooLarge());
        return;
      }
      if (size > limit) {
        refuse();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => { if (!failed) resolve(Buffer.concat(chunks)); });
    req.on('error', (err) => { if (!failed) { failed = true; reject(err); } else reject(tooLarge()); });
  });
}

export async function readJson(req, limit = JSON_LIMIT) {
  const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  const raw = await readBody(req, limit);
  if (raw.length === 0) return {};
  if (type && type !== 'application/json') {
    throw new HttpError(415, 'Send the body as application/json.', 'unsupported_media_type');
  }
  try {
    return JSON.parse(raw.toString('utf8'));
  } catch {
    throw badRequest('The body is not valid JSON.');
  }
}

// Splits "/regions/{region}/rest" into the region and the rest.
export function splitRegion(pathname) {
  const m = /^\/regions\/([^/]+)(\/.*)$/.exec(pathname);
  if (!m) return { region: null, path: pathname };
  if (!REGIONS.includes(m[1])) throw notFound('Unknown region.', 'unknown_region');
  return { region: m[1], path: m[2] };
}

export function corsHeaders(req, origins) {
  const origin = allowedOrigin(req.headers.origin, origins);
  if (!origin) return { Vary: 'Origin' };
  return {
    'Access-Control-Allow-Origin': origin,
    'Access-Control-Allow-Methods': ALLOWED_METHODS,
    'Access-Control-Allow-Headers': ALLOWED_HEADERS,
    'Access-Control-Expose-Headers': 'Retry-After',
    'Access-Control-Max-Age': '600',
    Vary: 'Origin',
  };
}

// The UTF-8 bytes of a text, encoded once into a buffer of the exact size. (Buffer.from(text)
// encodes large texts several times slower than buffer.write.)
export function utf8(text) {
  const bytes = Buffer.allocUnsafe(Buffer.byteLength(text));
  bytes.write(text);
  return bytes;
}

// Lists longer than this are encoded item by item.
const WHOLE_LIST = 64;

// Buffers of large answers, kept for the next large answer once the response that carried one has
// been handed to the socket. The kernel maps and clears a fresh buffer's pages on first write: in
// the running service under load, writing a list of 1,000 notes (1.8 MB) into a fresh buffer took
// 15-20 ms, into one written before about 1 ms. A buffer is reused only after its response's
// "finish", when the socket no longer holds it; a response that never finishes leaves its buffer
// to the collector.
const SPARE_BUFFERS = 4;
const SPARE_MIN = 64 * 1024;
const SPARE_MAX = 16 * 1024 * 1024;
const spares = [];
// The buffers that may be kept, by the memory they own (an answer is a part of one).
const reusable = new WeakMap();

function takeBuffer(size) {
  if (size < SPARE_MIN || size > SPARE_MAX) return Buffer.allocUnsafe(size);
  const at = spares.findIndex((b) => b.length >= size);
  if (at >= 0) return spares.splice(at, 1)[0];
  // Sizes are rounded up to a power of two, so answers of similar sizes share buffers.
  const bytes = Buffer.allocUnsafeSlow(Math.min(SPARE_MAX, 2 ** Math.ceil(Math.log2(size))));
  reusable.set(bytes.buffer, bytes);
  return bytes;
}

function giveBack(bytes) {
  if (spares.length < SPARE_BUFFERS && !spares.includes(bytes)) spares.push(bytes);
}

// Writes texts one after another into one buffer, growing it only when a text may not fit (each
// UTF-16 unit takes at most three bytes).
class ByteWriter {
  constructor(size) {
    this.bytes = takeBuffer(size);
    this.at = 0;
  }

  put(text) {
    if (this.at + text.length * 3 > this.bytes.length) {
      const need = this.at + Buffer.byteLength(text);
      if (need > this.bytes.length) {
        const grown = Buffer.allocUnsafe(Math.max(need, this.bytes.length * 2));
        this.bytes.copy(grown, 0, 0, this.at);
        this.bytes = grown;
      }
    }
    this.at += this.bytes.utf8Write(text, this.at);
  }

  done() {
    return this.bytes.subarray(0, this.at);
  }
}

// The UTF-8 bytes of a value's JSON text. An object with a long "items" list is encoded one item
// at a time into one buffer: V8 returns the text of one large JSON.stringify as a rope of pieces,
// and flattening and encoding that rope cost several times the stringify itself (a list of 1,000
// notes: about 3 ms to stringify, 10 to 15 ms more to encode), while each item's short text is
// flat and encodes at memory speed. The bytes are those of JSON.stringify(value).
export function jsonBytes(value) {
  const items = value !== null && typeof value === 'object' ? value.items : undefined;
  if (!Array.isArray(items) || items.length <= WHOLE_LIST || Object.getPrototypeOf(value) !== Object.prototype
    || typeof value.toJSON === 'function') {
    return utf8(value === undefined ? '' : JSON.stringify(value));
  }
  const texts = new Array(items.length);
  let length = 0;
  for (let i = 0; i < items.length; i += 1) {
    texts[i] = JSON.stringify(items[i]) ?? 'null';
    length += texts[i].length + 1;
  }
  const out = new ByteWriter(length + 256);
  let open = '{';
  for (const key of Object.keys(value)) {
    if (key !== 'items') {
      const text = JSON.stringify(value[key]);
      if (text !== undefined) out.put(`${open}${JSON.stringify(key)}:${text}`);
    } else {
      out.put(`${open}"items":[`);
      for (let i = 0; i < texts.length; i += 1) {
        if (i > 0) out.put(',');
        out.put(texts[i]);
      }
      out.put(']');
    }
    open = ',';
  }
  out.put(open === '{' ? '{}' : '}');
  return out.done();
}

// A JSON answer whose text a handler has already made, in pieces sent one after another as one
// answer. A handler returns it instead of a value to encode.
export class JsonText {
  constructor(parts) {
    this.parts = parts;
  }
}

// The UTF-8 bytes of texts written one after another into one buffer of their exact size (a
// reused one for large answers). Each piece is written as it is: joining a long piece to the others
// would make a new text to be flattened first.
function textBytes(parts) {
  let length = 0;
  for (const part of parts) length += Buffer.byteLength(part);
  const bytes = takeBuffer(length);
  let at = 0;
  for (const part of parts) at += bytes.utf8Write(part, at);
  return bytes.subarray(0, at);
}

// The answer is encoded to UTF-8 once: its length is that of the bytes that are sent.
export function sendJson(res, status, body, headers = {}) {
  const bytes = body instanceof JsonText ? textBytes(body.parts) : jsonBytes(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    'Content-Length': bytes.length,
    ...headers,
  });
  res.end(bytes);
  const owner = reusable.get(bytes.buffer);
  if (owner) res.once('finish', () => giveBack(owner));
}

export function sendError(res, err, headers = {}) {
  if (err instanceof HttpError) {
    sendJson(res, err.status, { error: err.message, code: err.code, ...err.extra }, { ...headers, ...err.headers });
    return;
  }
  sendJson(res, 500, { error: 'Something went wrong on the service.', code: 'internal' }, headers);
}

// A raw answer (files, images, redirects) returned by a handler instead of a JSON value.
export class RawAnswer {
  constructor(status, headers, body) {
    this.status = status;
    this.headers = headers;
    this.body = body;
  }
}
