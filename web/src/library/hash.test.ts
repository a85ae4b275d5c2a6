import { describe, expect, it } from 'vitest';
import { sha256Hex } from '../secure/records';
import { sha256HexSync } from './hash';

describe('record keys hashed on the page', () => {
  it('give the same hash as WebCrypto, across block boundaries and for any text', async () => {
    const texts = [
      '',
      'abc',
      'http://api.test\n00000000-0000-4000-8000-00000000000a\n/workspaces/us-west-2:00000000-0000-4000-8000-00000000000a/pages/00000000-0000-4000-8000-000000000001',
      ...[55, 56, 63, 64, 65, 119, 120, 1000].map((n) => 'x'.repeat(n)),
      'Grüße, 東京 😀 \u0000 end',
    ];
    for (const text of texts) expect(sha256HexSync(text)).toBe(await sha256Hex(globalThis.crypto.subtle, text));
    expect(sha256HexSync('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  });
});
