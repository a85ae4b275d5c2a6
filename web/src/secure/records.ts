// The encrypted record format of everything the desktop app keeps in the web view's storage, and
// the AES-GCM steps behind it. A record is bound to the place it lives in through its context
// text (the additional authenticated data), so a record copied to another key does not decrypt.

export const recordFormat = 'pindral-aes-gcm-v1';

export interface EncryptedRecord {
  format: typeof recordFormat;
  iv: string;
  ciphertext: string;
}

export const migrationNeeded = 'Local data must be migrated before opening.';

export function isEncryptedRecord(value: unknown): value is EncryptedRecord {
  if (typeof value !== 'object' || value === null) return false;
  const record = value as Record<string, unknown>;
  return record.format === recordFormat && typeof record.iv === 'string' && typeof record.ciphertext === 'string';
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

export function utf8(text: string): Uint8Array<ArrayBuffer> {
  return encoder.encode(text) as Uint8Array<ArrayBuffer>;
}

/**
 * Bytes of `text` in UTF-8 (lone surrogates as the encoder writes them), counted without encoding
 * it: an export holds up to 100 MiB of text, a drawing's stored copy a megabyte.
 */
export function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code < 0x80) bytes += 1;
    else if (code < 0x800) bytes += 2;
    else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i += 1;
    } else bytes += 3;
  }
  return bytes;
}

const base64Digits = utf8('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
const padding = 61; // "="
const ascii = new TextDecoder();

// The engine's own Base64 of byte arrays, where it has one (newer engines): several times faster
// than any loop written here for the megabytes of a sealed drawing.
type NativeBase64 = { toBase64?: (this: Uint8Array) => string };
const nativeToBase64 = (Uint8Array.prototype as NativeBase64).toBase64;

/**
 * Standard Base64 with padding. Sealed records reach megabytes (a drawing's scene), so without
 * the engine's own conversion the digits are written into a byte array and decoded as ASCII
 * once, instead of building a binary string from character codes for btoa, which took seconds
 * for a 2 MB record.
 */
export function toBase64(bytes: Uint8Array): string {
  return nativeToBase64 ? nativeToBase64.call(bytes) : toBase64Loop(bytes);
}

export function toBase64Loop(bytes: Uint8Array): string {
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  let o = 0;
  let i = 0;
  for (const whole = bytes.length - (bytes.length % 3); i < whole; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = base64Digits[n >>> 18];
    out[o++] = base64Digits[(n >>> 12) & 63];
    out[o++] = base64Digits[(n >>> 6) & 63];
    out[o++] = base64Digits[n & 63];
  }
  const rest = bytes.length - i;
  if (rest > 0) {
    const n = (bytes[i] << 16) | (rest === 2 ? bytes[i + 1] << 8 : 0);
    out[o++] = base64Digits[n >>> 18];
    out[o++] = base64Digits[(n >>> 12) & 63];
    out[o++] = rest === 2 ? base64Digits[(n >>> 6) & 63] : padding;
    out[o++] = padding;
  }
  return ascii.decode(out);
}

// The engine's own Base64 decoding, where it has one: unsealing a 200 KB note decodes some
// 270,000 characters before it can decrypt them.
type NativeFromBase64 = { fromBase64?: (text: string) => Uint8Array<ArrayBuffer> };
const nativeFromBase64 = (Uint8Array as unknown as NativeFromBase64).fromBase64;

export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  if (nativeFromBase64) {
    try {
      return nativeFromBase64.call(Uint8Array, text);
    } catch {
      // Fall through: atob raises the error callers expect for text that is not Base64.
    }
  }
  return fromBase64Loop(text);
}

export function fromBase64Loop(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Imports the host's key (standard Base64 of 32 bytes) for AES-GCM only, not exportable. */
export async function importKey(subtle: SubtleCrypto, base64: string): Promise<CryptoKey> {
  const raw = fromBase64(base64);
  if (raw.length !== 32) throw new Error('Local encryption key does not match.');
  return subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
}

export async function sealValue(crypto: Crypto, key: CryptoKey, value: unknown, context: string): Promise<EncryptedRecord> {
  return sealJson(crypto, key, JSON.stringify(value), context);
}

/** Seals a value given as its JSON text (for callers that already wrote the text). */
export async function sealJson(crypto: Crypto, key: CryptoKey, json: string, context: string): Promise<EncryptedRecord> {
  const { iv, ciphertext } = await sealJsonRaw(crypto, key, json, context);
  return { format: recordFormat, iv, ciphertext: toBase64(new Uint8Array(ciphertext)) };
}

/**
 * `sealJson` before its last step: the IV's Base64 and the ciphertext as bytes, for a caller that
 * writes the record's Base64 text elsewhere (`{ format: recordFormat, iv, ciphertext: Base64 }`).
 */
export async function sealJsonRaw(crypto: Crypto, key: CryptoKey, json: string, context: string): Promise<{ iv: string; ciphertext: ArrayBuffer }> {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const plain = utf8(json);
  const ciphertext = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: utf8(context) }, key, plain);
  return { iv: toBase64(iv), ciphertext };
}

export async function openValue(crypto: Crypto, key: CryptoKey, record: unknown, context: string): Promise<unknown> {
  return JSON.parse(await openJson(crypto, key, record, context));
}

/** The JSON text a record was sealed from, without parsing it. */
export async function openJson(crypto: Crypto, key: CryptoKey, record: unknown, context: string): Promise<string> {
  if (!isEncryptedRecord(record)) throw new Error(migrationNeeded);
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: fromBase64(record.iv), additionalData: utf8(context) },
    key,
    fromBase64(record.ciphertext),
  );
  return decoder.decode(plain);
}

// SHA-256 on the page's own thread, for record keys: a key is a short text, and asking the
// browser's crypto for it queued each lookup behind every encryption and decryption in flight (tens
// of milliseconds at start, when the first screen's reads all want keys at once). The round
// constants and the initial hash are the fractional parts of the cube and square roots of the
// first primes, computed here once.
function firstPrimes(count: number): number[] {
  const found: number[] = [];
  for (let n = 2; found.length < count; n += 1) if (found.every((p) => n % p !== 0)) found.push(n);
  return found;
}
const fraction32 = (x: number) => ((x - Math.floor(x)) * 0x1_0000_0000) >>> 0;
const roundConstants = Uint32Array.from(firstPrimes(64), (p) => fraction32(Math.cbrt(p)));
const initialHash = Uint32Array.from(firstPrimes(8), (p) => fraction32(Math.sqrt(p)));
const rotate = (x: number, n: number) => (x >>> n) | (x << (32 - n));

/** Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes, computed at once. */
export function sha256HexNow(text: string): string {
  const data = utf8(text);
  const blocks = new Uint8Array(Math.ceil((data.length + 9) / 64) * 64);
  blocks.set(data);
  blocks[data.length] = 0x80;
  const view = new DataView(blocks.buffer);
  const bits = data.length * 8;
  view.setUint32(blocks.length - 8, Math.floor(bits / 0x1_0000_0000));
  view.setUint32(blocks.length - 4, bits >>> 0);
  const hash = initialHash.slice();
  const w = new Uint32Array(64);
  for (let offset = 0; offset < blocks.length; offset += 64) {
    for (let i = 0; i < 16; i += 1) w[i] = view.getUint32(offset + i * 4);
    for (let i = 16; i < 64; i += 1) {
      const s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
    }
    let [a, b, c, d, e, f, g, h] = hash;
    for (let i = 0; i < 64; i += 1) {
      const t1 = (h + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + roundConstants[i] + w[i]) >>> 0;
      const t2 = ((rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      h = g;
      g = f;
      f = e;
      e = (d + t1) >>> 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) >>> 0;
    }
    [a, b, c, d, e, f, g, h].forEach((value, i) => (hash[i] = (hash[i] + value) >>> 0));
  }
  return Array.from(hash, (word) => word.toString(16).padStart(8, '0')).join('');
}

/** Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes. */
export async function sha256Hex(subtle: SubtleCrypto, text: string): Promise<string> {
  const digest = new Uint8Array(await subtle.digest('SHA-256', utf8(text)));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}
