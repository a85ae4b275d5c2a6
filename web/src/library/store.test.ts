import { describe, expect, it } from 'vitest';
import { utf8Length } from '../secure/records';

describe('the UTF-8 length of a stored value', () => {
  it.each([
    ['empty', ''],
    ['ASCII', '{"scene":{"elements":[]}}'],
    ['two-byte letters', 'Grüße, déjà'],
    ['three-byte letters and the last of them', '日本語 \u2028 \uffff'],
    ['surrogate pairs', '✓ 😀🎉 𝄞'],
    ['lone surrogates, written as replacement characters', 'a\ud800b\udc00c\ud83d'],
    ['a pair split by a lone surrogate', '\ud83d\ud83d\ude00'],
  ])('counts %s as the encoder writes them', (_label, text) => {
    expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
  });
});
