import { createHash, randomBytes } from 'node:crypto';
import { expect, it } from 'vitest';
import { fromBase64, sha256Hex, sha256HexNow, toBase64, toBase64Loop } from './records';

it('writes standard padded Base64 that reads back, for every remainder and a large record', () => {
  const cases = [0, 1, 2, 3, 4, 5, 6, 7, 300_001].map((n) => new Uint8Array(randomBytes(n)));
  cases.push(new Uint8Array([0xff, 0xfe, 0xfb, 0xef, 0xbe]));
  for (const bytes of cases) {
    const text = toBase64(bytes);
    expect(text, `${bytes.length} bytes`).toBe(Buffer.from(bytes).toString('base64'));
    // The loop stands in where the engine has no Base64 of its own; both write the same text.
    expect(toBase64Loop(bytes), `${bytes.length} bytes, loop`).toBe(text);
    expect(Buffer.from(fromBase64(text)).equals(Buffer.from(bytes)), `${bytes.length} bytes back`).toBe(true);
  }
});

it('hashes record keys at once exactly as the browser crypto does, across block boundaries and any text', async () => {
  const texts = ['', 'abc', 'a'.repeat(55), 'a'.repeat(56), 'a'.repeat(63), 'a'.repeat(64), 'a'.repeat(65), 'a'.repeat(1000)];
  texts.push('http://127.0.0.1:8788\n0f3c/workspaces/us-west-2:u/pages?limit=1000&sort=updated&view=all', 'Été 東京 🗒️\u0000');
  for (let n = 0; n < 40; n += 1) texts.push(randomBytes(n * 7).toString('latin1'));
  for (const text of texts) {
    const expected = createHash('sha256').update(text, 'utf8').digest('hex');
    expect(sha256HexNow(text), JSON.stringify(text.slice(0, 20))).toBe(expected);
    expect(await sha256Hex(globalThis.crypto.subtle, text)).toBe(expected);
  }
  // A known answer: the standard's "abc".
  expect(sha256HexNow('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
});
