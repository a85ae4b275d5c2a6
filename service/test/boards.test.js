// Shared drawing boards: joining a board's relay room, and what the relay forwards of "draw" and
// "cursor" (to the room's other members only, never a reader's drawing, never a malformed one).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService, enc, connect } from './helpers.js';
import { MAX_DRAW_ELEMENTS } from '../src/relay.js';

let t;
let a; // team owner
let b; // team editor
let v; // team viewer
let out; // another account
let team;
let board;
let note;

const joinBoard = (user, id = board, body = {}) => t.call('POST', `/boards/${id}/join`, { token: user.access, body });

async function enter(user) {
  const answer = await joinBoard(user);
  assert.equal(answer.status, 200, answer.text);
  const c = connect(answer.body.socket);
  await c.opened;
  c.send({ type: 'hello', room: board, session: answer.body.session, secret: answer.body.secret });
  await c.next('ready');
  return { ...c, join: answer.body };
}

before(async () => {
  t = await startService({ env: { PINDRAL_RATE_LIMIT: '0' } });
  [a, b, v, out] = [await t.signUp(), await t.signUp(), await t.signUp(), await t.signUp()];
  team = (await t.call('POST', '/teams', { token: a.access, body: { name: 'Team' } })).body.id;
  await t.call('POST', `/teams/${team}/members`, { token: a.access, body: { email: b.email, role: 'editor' } });
  await t.call('POST', `/teams/${team}/members`, { token: a.access, body: { email: v.email, role: 'viewer' } });
  board = crypto.randomUUID();
  const saved = await t.call('POST', `/workspaces/${enc(team)}/mutations`, {
    token: a.access,
    body: { request_id: crypto.randomUUID(), kind: 'save-drawing', id: board, data: { scene: { elements: [] }, preview: null, title: 'Board' } },
  });
  assert.equal(saved.status, 200, saved.text);
  note = (await t.call('POST', `/workspaces/${enc(team)}/notes`, { token: a.access, body: { title: 'Text' } })).body;
});
after(() => t.stop());

test('joining a board answers a presence with its secret, the people, the relay and whether the caller may draw', async () => {
  const first = await joinBoard(a);
  assert.equal(first.status, 200, first.text);
  assert.equal(first.body.board, board);
  assert.match(first.body.socket, /^ws:\/\/127\.0\.0\.1:\d+\/relay$/);
  assert.equal(first.body.can_draw, true);
  const again = await joinBoard(a, board, { session: first.body.session, secret: first.body.secret });
  assert.equal(again.body.session, first.body.session);
  assert.equal((await joinBoard(v)).body.can_draw, false);

  // A wrong secret or another account's session never hands the session over.
  assert.notEqual((await joinBoard(a, board, { session: first.body.session, secret: 'guess' })).body.session, first.body.session);
  const stolen = await joinBoard(b, board, { session: first.body.session, secret: first.body.secret });
  assert.notEqual(stolen.body.session, first.body.session);

  const refused = [
    [await joinBoard(out), 404],
    [await t.call('POST', `/boards/${board}/join`, { body: {} }), 401],
    [await joinBoard(a, note.id), 404],
    [await joinBoard(a, 'not-a-board'), 400],
    [await joinBoard(a, board, { session: 'x', secret: 'y', extra: 1 }), 400],
    [await t.call('POST', `/boards/${board}/join`, { token: a.access, raw: 'x'.repeat(5000), headers: { 'Content-Type': 'application/json' } }), 413],
  ];
  assert.deepEqual(refused.map(([r]) => r.status), refused.map(([, status]) => status));
  assert.ok(!refused[0][0].text.includes('Board'), 'another account learns nothing of the board');
});

test('draw and cursor reach the room\'s other members only; readers, other rooms and malformed messages change nothing', async () => {
  const ca = await enter(a);
  const cb = await enter(b);
  const cv = await enter(v);
  const element = { id: 'e1', type: 'rectangle', version: 2, versionNonce: 5, x: 1, y: 2 };
  ca.send({ type: 'draw', elements: [element], from: 'spoofed', extra: 'x' });
  const drawn = await cb.next('draw');
  assert.deepEqual(drawn.elements, [element]);
  assert.deepEqual([drawn.room, drawn.from, drawn.extra], [board, ca.join.session, undefined]);
  assert.deepEqual((await cv.next('draw')).elements, [element], 'readers follow the board');

  ca.send({ type: 'cursor', x: 10.5, y: -3 });
  const cursor = await cb.next('cursor');
  assert.deepEqual([cursor.from, cursor.cursor, cursor.name.length > 0, /^#[0-9a-f]{6}$/.test(cursor.color)], [ca.join.session, { x: 10.5, y: -3 }, true, true]);
  ca.send({ type: 'cursor' });
  assert.deepEqual((await cb.next('cursor')).cursor, {});
  ca.send({ type: 'cursor', x: 'a', y: null });
  assert.deepEqual((await cb.next('cursor')).cursor, {}, 'a cursor without numbers hides it');

  // A reader's cursor is shown; its drawing is not forwarded.
  cv.send({ type: 'draw', elements: [{ ...element, version: 9 }] });
  cv.send({ type: 'saved' });
  cv.send({ type: 'cursor', x: 1, y: 1 });
  assert.equal((await ca.next('cursor')).from, cv.join.session);

  // Malformed draws are dropped and the connection kept.
  const tooMany = Array.from({ length: MAX_DRAW_ELEMENTS + 1 }, (_, i) => ({ id: `m${i}` }));
  for (const elements of [undefined, [], 'e1', [1], [{ type: 'rectangle' }], [null], tooMany]) cb.send({ type: 'draw', elements });
  cb.send({ type: 'draw', elements: [{ id: 'last', version: 1 }] });
  assert.deepEqual((await ca.next('draw')).elements, [{ id: 'last', version: 1 }]);
  assert.equal(ca.got.filter((m) => m.type === 'draw').length, 1, 'only the sound draw arrived');
  assert.ok(!ca.got.some((m) => m.type === 'saved'), 'a reader\'s "saved" is not forwarded');
  assert.ok(!cb.got.some((m) => m.from === cb.join.session), 'a sender does not hear itself');

  // An oversized draw closes the sender's connection, the others stay.
  cb.send({ type: 'draw', elements: [{ id: 'big', text: 'x'.repeat(300 * 1024) }] });
  assert.equal((await cb.closed).code, 1009);
  ca.send({ type: 'ping' });
  await ca.next('pong');

  // A member of another room (a note of the same team) hears nothing of the board.
  const np = (await t.call('POST', `/collaboration/${note.id}/presence`, { token: b.access, body: {} })).body;
  const cn = connect(np.socket);
  await cn.opened;
  cn.send({ type: 'hello', room: note.id, session: np.session, secret: np.secret });
  await cn.next('ready');
  ca.send({ type: 'draw', elements: [element] });
  await cv.next('draw');
  assert.ok(!cn.got.some((m) => m.type === 'draw' || m.type === 'cursor'));
  for (const c of [ca, cv, cn]) c.ws.close();
});

test('a board hello with a wrong secret, another board\'s session or another account\'s session is refused', async () => {
  const own = (await joinBoard(a)).body;
  const cases = [
    { session: own.session, secret: 'wrong', room: board },
    { session: own.session, secret: own.secret, room: note.id },
  ];
  const foreignBoard = crypto.randomUUID();
  await t.call('POST', `/workspaces/${enc(out.workspace)}/mutations`, {
    token: out.access,
    body: { request_id: crypto.randomUUID(), kind: 'save-drawing', id: foreignBoard, data: { scene: { elements: [] }, preview: null, title: '' } },
  });
  const theirs = (await joinBoard(out, foreignBoard)).body;
  cases.push({ session: theirs.session, secret: theirs.secret, room: board });
  for (const hello of cases) {
    const c = connect(own.socket);
    await c.opened;
    c.send({ type: 'hello', ...hello });
    assert.equal((await c.next('closed')).reason, 'unauthorized', JSON.stringify(hello));
  }
});
