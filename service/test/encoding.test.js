// Answers with long lists are encoded item by item; the bytes must be exactly those of the whole
// value's JSON text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { jsonBytes } from '../src/http.js';

const note = (i) => ({ id: `n${i}`, title: i % 7 ? `Note ${i}` : 'Café ✓ 日本 "quoted" \\ \n\u2028 😀', pinned: i % 2 === 0, gone: undefined, parent_id: null });

test('an answer encodes to the bytes of its JSON text, long lists included', () => {
  const long = Array.from({ length: 300 }, (_, i) => note(i));
  const values = [
    { items: long, cursor: 'abc', parent: null, view: '' },
    { cursor: null, items: long },
    { items: [...long, undefined, () => 1, null], cursor: undefined },
    { items: long.slice(0, 5), cursor: null },
    { items: long, extra: { toJSON: () => 'as JSON' } },
    { notes: long },
    { items: long, toJSON: () => ({ replaced: true }) },
    [long],
    'text',
    null,
  ];
  for (const value of values) {
    const bytes = jsonBytes(value);
    assert.ok(Buffer.isBuffer(bytes));
    assert.equal(bytes.toString('utf8'), JSON.stringify(value));
    assert.equal(bytes.length, Buffer.byteLength(JSON.stringify(value)));
  }
  assert.equal(jsonBytes(undefined).length, 0);
});
