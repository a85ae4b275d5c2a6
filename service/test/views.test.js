import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startService, enc } from './helpers.js';

let t;
let u;
let base;
const create = (data, token = u.access, ws = base) =>
  t.call('POST', `${ws}/mutations`, { token, body: { request_id: crypto.randomUUID(), kind: 'create-note', id: crypto.randomUUID(), data } });

before(async () => {
  t = await startService();
  u = await t.signUp();
  base = `/workspaces/${enc(u.workspace)}`;
});
after(() => t.stop());

test('search ranks title matches first, skips trashed notes and answers summaries without bodies', async () => {
  const inBody = await create({ title: 'Groceries', body: 'buy a Budget planner' });
  t.clock.advance(1000);
  const inTitle = await create({ title: 'Budget 2031', body: 'numbers' });
  const trashed = await create({ title: 'Old budget', body: '' });
  await t.call('POST', `${base}/mutations`, {
    token: u.access,
    body: { request_id: crypto.randomUUID(), kind: 'update-note', id: trashed.body.id, data: { deleted_at: '2030-01-01T00:00:00.000Z' }, revision: 1 },
  });
  const found = await t.call('GET', `${base}/search?q=${enc(' budget ')}`, { token: u.access });
  assert.equal(found.status, 200);
  assert.equal(found.body.query, 'budget');
  assert.deepEqual(found.body.items.map((n) => n.id), [inTitle.body.id, inBody.body.id]);
  assert.equal('body' in found.body.items[0], false);
});

test('search treats LIKE wildcards and quotes in the query as plain text', async () => {
  const literal = await create({ title: "100% it's_done", body: '' });
  await create({ title: '100 percent', body: '' });
  const found = await t.call('GET', `${base}/search?q=${enc("0% it's_")}`, { token: u.access });
  assert.deepEqual(found.body.items.map((n) => n.id), [literal.body.id]);
  const none = await t.call('GET', `${base}/search?q=${enc('%')}`, { token: u.access });
  assert.equal(none.body.items.some((n) => n.title === '100 percent'), false);
});

test('search refuses empty, oversized and malformed queries', async () => {
  for (const [query, status] of [['', 400], ['%20%20', 400], ['x'.repeat(201), 400], ['ok&limit=5000', 400], ['ok&limit=-1', 400]]) {
    const answer = await t.call('GET', `${base}/search?q=${query}`, { token: u.access });
    assert.equal(answer.status, status, query.slice(0, 20));
  }
  assert.equal((await t.call('GET', `${base}/search?q=x`)).status, 401);
});

test("another account cannot search a workspace it does not belong to", async () => {
  await create({ title: 'Secret plan', body: 'secret' });
  const other = await t.signUp();
  const answer = await t.call('GET', `${base}/search?q=secret`, { token: other.access });
  assert.notEqual(answer.status, 200);
  assert.equal(JSON.stringify(answer.body).includes('Secret plan'), false);
  const own = await t.call('GET', `/workspaces/${enc(other.workspace)}/search?q=secret`, { token: other.access });
  assert.deepEqual(own.body.items, []);
});

test('the home note is answered to members only', async () => {
  const home = await t.call('GET', `${base}/home`, { token: u.access });
  assert.equal(home.status, 200);
  assert.deepEqual([home.body.system_role, home.body.workspace_id, 'body' in home.body], ['workspace-root', u.workspace, false]);
  const other = await t.signUp();
  const foreign = await t.call('GET', `${base}/home`, { token: other.access });
  assert.notEqual(foreign.status, 200);
  assert.equal(foreign.body.id, undefined);
  assert.equal((await t.call('GET', `/workspaces/${enc('../etc')}/home`, { token: u.access })).status >= 400, true);
});
