import { getSchema } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { EditorState } from '@tiptap/pm/state';
import { Decoration, DecorationSet, type DecorationSource } from '@tiptap/pm/view';
import { describe, expect, test } from 'vitest';
import { documentExtensions } from './extensions';
import { sameOutside } from './top-level-update';

// Whether every block but a changed one keeps its decorations decides whether the view may update
// that block alone; a wrong "yes" would leave another block drawn with stale decorations.
describe('decorations outside one changed block', () => {
  const schema = getSchema(documentExtensions());
  const doc = schema.node('doc', null, Array.from({ length: 6 }, (_, i) => schema.node('paragraph', null, [schema.text(`Block ${i}`)])));
  const startOf = (d: PMNode, index: number) => {
    let pos = 0;
    for (let i = 0; i < index; i++) pos += d.child(i).nodeSize;
    return pos;
  };
  const word = (d: PMNode, index: number) => Decoration.inline(startOf(d, index) + 1, startOf(d, index) + 6, { class: `w${index}` });
  const spacer = (pos: number) => Decoration.widget(pos, () => document.createElement('div'), { key: 'gap', side: -1 });
  const base = (d: PMNode) => [word(d, 0), word(d, 2), word(d, 4), spacer(startOf(d, 3))];

  // Typing two characters in block 2: its range in the old document, and the document after.
  const typedIn = 2;
  const state = EditorState.create({ doc });
  const tr = state.tr.insertText('xy', startOf(doc, typedIn) + 3);
  const from = startOf(doc, typedIn);
  const to = from + doc.child(typedIn).nodeSize;
  const before = DecorationSet.create(doc, base(doc));
  const mapped = before.map(tr.mapping, tr.doc);
  // Several plugins' sets reach the view as one group of them.
  const group = (...members: DecorationSet[]) => ({ members }) as unknown as DecorationSource;

  test.each<[string, DecorationSource, DecorationSource, boolean]>([
    ['the sets mapped through typing in the block', before, mapped, true],
    ['the changed block decorated anew', before, mapped.remove(mapped.find(from + 1, to + 1)).add(tr.doc, [Decoration.inline(from + 1, from + 3, { class: 'x' })]), true],
    ['another block decorated anew', before, mapped.add(tr.doc, [word(tr.doc, 1)]), false],
    ['another block losing its decorations', before, mapped.remove(mapped.find(startOf(tr.doc, 4), startOf(tr.doc, 5))), false],
    ['a spacer moved to another block', before, mapped.remove(mapped.find(startOf(tr.doc, 3), startOf(tr.doc, 3))).add(tr.doc, [spacer(startOf(tr.doc, 4))]), false],
    ['a spacer added', before, mapped.add(tr.doc, [spacer(startOf(tr.doc, 1))]), false],
    ['groups of sets mapped member by member', group(before, before), group(mapped, mapped), true],
    ['a group that lost a member', group(before, before), mapped, false],
    ['a group whose second member changed elsewhere', group(before, before), group(mapped, mapped.add(tr.doc, [word(tr.doc, 5)])), false],
  ])('%s', (_name, a, b, expected) => {
    expect(sameOutside(a, b, from, to, 2)).toBe(expected);
  });

  test('a decoration reaching across the changed block is never taken as unchanged', () => {
    const across = DecorationSet.create(doc, [Decoration.node(startOf(doc, typedIn), to, { class: 'n' })]);
    expect(sameOutside(across, across.map(tr.mapping, tr.doc), from, to, 2)).toBe(false);
  });
});
