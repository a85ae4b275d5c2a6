import { describe, expect, it } from 'vitest';
import { keepJson, keptJson, writeJson } from './json-texts';

describe('kept JSON texts', () => {
  const scene = { type: 'excalidraw', elements: [{ id: 'a', text: 'é "quoted"\n' }], files: {} };
  const other = { elements: [] };

  it.each([
    ['a plain object holding the kept value', () => ({ id: 'n', scene, preview: null, gone: undefined, fn: () => 1 })],
    ['the value nested in plain objects', () => ({ request_id: 'r', data: { title: 't', scene } })],
    ['an array, a date and a string', () => ({ list: [scene, 1], at: new Date(0), text: 'x' })],
    ['a member with its own toJSON', () => ({ scene, odd: { toJSON: (key: string) => `key:${key}` } })],
    ['an object with a null prototype', () => Object.assign(Object.create(null), { scene })],
  ])('writes the same text as JSON.stringify: %s', (_name, make) => {
    keepJson(scene, JSON.stringify(scene));
    const value = make();
    expect(writeJson(value)).toBe(JSON.stringify(value));
  });

  it('takes the kept text of the very value and keeps only the last two', () => {
    // A stand-in text shows that the kept one is used rather than written anew.
    keepJson(scene, '"kept"');
    expect(writeJson({ data: { scene } })).toBe('{"data":{"scene":"kept"}}');
    expect(writeJson({ scene: { ...scene } })).toBe(JSON.stringify({ scene }));
    keepJson(other, '"other"');
    keepJson({}, '{}');
    expect(keptJson(other)).toBe('"other"');
    expect(keptJson(scene)).toBeUndefined();
    expect(writeJson(undefined)).toBeUndefined();
  });
});
