// Note answers built from raw rows, and excerpts taken by the short way, must equal what the
// plain definitions give.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openDatabase } from '../src/db.js';
import { NOTE_COLUMNS, toNote, toSummary, toNoteFromValues, toSummaryFromValues, excerpt } from '../src/notes.js';

test('an excerpt is the body with white space runs made one space, trimmed, cut to 180 characters', () => {
  const word = 'abcdefghi ';
  const bodies = [
    '', ' ', 'short', '  lead and trail  ', 'x'.repeat(180), 'x'.repeat(181), 'x'.repeat(2000),
    ` ${word.repeat(30)}`, `\t${word.repeat(30)}`, `${word.repeat(17)}\n${word.repeat(20)}`,
    `${'x'.repeat(179)}  ${'y'.repeat(100)}`, `${'x'.repeat(180)}  ${'y'.repeat(100)}`, `${'x'.repeat(178)}  ${'y'.repeat(100)}`,
    `${'x'.repeat(179)} `, `${'x'.repeat(180)} `, `${'x'.repeat(179)}\u00a0${'y'.repeat(100)}`, `${'x'.repeat(100)}\u2028${'y'.repeat(100)}`,
    `${'😀'.repeat(95)} tail`, `${word.repeat(24)}${' '.repeat(300)}end`, ' '.repeat(400) + 'x', word.repeat(1000),
  ];
  for (const body of bodies) {
    assert.equal(excerpt(body), body.replace(/\s+/g, ' ').trim().slice(0, 180), JSON.stringify(body.slice(0, 40)));
  }
});

test('notes and summaries from raw rows equal those from object rows, keys in the same order', () => {
  const db = openDatabase(':memory:');
  db.exec(`INSERT INTO users (id, email, created_at, updated_at) VALUES ('u', 'u@example.com', 't', 't');
           INSERT INTO workspaces (id, kind, name, owner_id, region, created_at) VALUES ('w', 'personal', 'W', 'u', 'us-west-2', 't');`);
  const insert = db.prepare(`INSERT INTO notes (id, workspace_id, title, body, collection_id, parent_id, kind, pinned, deleted_at, created_at, updated_at,
                             position, revision, system_role, public_id, collaborative, scene, preview) VALUES (?, 'w', ?, ?, ?, ?, ?, ?, ?, 'c', 'u', 'p', ?, ?, ?, ?, ?, ?)`);
  insert.run('a', 'Plain', 'Body  text', null, null, 'markdown', 0, null, 1, null, null, 0, null, null);
  insert.run('b', 'Child', 'x', 'f', 'a', 'drawing', 1, '2030-01-01T00:00:00.000Z', 7, 'workspace-root', 'pub', 1, '{}', Buffer.from([1]));
  insert.run('c', 'Live child', '', null, 'a', 'markdown', 0, null, 1, null, null, 0, null, null);
  const sql = `SELECT ${NOTE_COLUMNS} FROM notes n ORDER BY n.id`;
  const objects = db.prepare(sql).all();
  const raws = db.prepare(sql).raw(true).all();
  assert.equal(raws.length, 3);
  for (let i = 0; i < raws.length; i += 1) {
    assert.equal(JSON.stringify(toNoteFromValues(raws[i])), JSON.stringify(toNote(objects[i])));
    assert.equal(JSON.stringify(toSummaryFromValues(raws[i])), JSON.stringify(toSummary(objects[i])));
  }
  assert.deepEqual([toNote(objects[0]).child_count, toNote(objects[1]).has_preview], [1, true]);
  db.close();
});
