import { randomBytes } from 'node:crypto';
import { expect, it } from 'vitest';
import { fromBase64, toBase64, toBase64Loop } from './records';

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
