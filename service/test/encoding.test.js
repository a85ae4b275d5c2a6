// Answers with long lists are encoded item by item; the bytes must be exactly those of the whole
// value's JSON text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { jsonBytes } from '../src/http.js';
import { startService } from './helpers.js';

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

test('large answers sent one after another and side by side never carry each other\'s bytes', async () => {
  const t = await startService();
  try {
    // Answers of about 4 MB each: more than a loopback socket takes at once, so each is still
    // being sent while the next requests are answered.
    const body = 'Lorem ipsum dolor sit amet. '.repeat(1000);
    const lists = [];
    for (const who of ['first', 'second']) {
      const u = await t.signUp();
      t.svc.db.transaction(() => {
        for (let i = 0; i < 150; i += 1) t.svc.notes.createNote(u.workspace, u.userId, crypto.randomUUID(), { title: `${who} ${i}`, body: `${who} ${body}` });
      })();
      lists.push({ who, token: u.access, url: `/workspaces/${encodeURIComponent(u.workspace)}/notes?limit=1000` });
    }
    const expected = [];
    for (const list of lists) expected.push((await t.call('GET', list.url, { token: list.token })).text);
    assert.ok(expected.every((text) => text.length > 4 * 1024 * 1024), 'answers large enough to outlast a socket write');
    for (let round = 0; round < 2; round += 1) {
      const order = Array.from({ length: 6 }, (_, i) => (i + round) % 2);
      const answers = await Promise.all(order.map((i) => t.call('GET', lists[i].url, { token: lists[i].token })));
      answers.forEach((res, k) => {
        assert.equal(res.status, 200);
        assert.ok(res.text === expected[order[k]], `round ${round}: the ${lists[order[k]].who} account's list, unchanged`);
      });
    }
  } finally {
    await t.stop();
  }
});
