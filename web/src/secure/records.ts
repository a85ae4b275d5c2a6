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

export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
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
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const plain = utf8(json);
  const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: utf8(context) }, key, plain);
  return { format: recordFormat, iv: toBase64(iv), ciphertext: toBase64(new Uint8Array(sealed)) };
}

export async function openValue(crypto: Crypto, key: CryptoKey, record: unknown, context: string): Promise<unknown> {
  if (!isEncryptedRecord(record)) throw new Error(migrationNeeded);
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: fromBase64(record.iv), additionalData: utf8(context) },
    key,
    fromBase64(record.ciphertext),
  );
  return JSON.parse(decoder.decode(plain));
}

/** Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes. */
export async function sha256Hex(subtle: SubtleCrypto, text: string): Promise<string> {
  const digest = new Uint8Array(await subtle.digest('SHA-256', utf8(text)));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}
