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

export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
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

export async function sealValue(
  crypto: Crypto,
  key: CryptoKey,
  value: unknown,
  context: string,
): Promise<EncryptedRecord> {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const plain = utf8(JSON.stringify(value));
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
