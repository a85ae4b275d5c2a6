// @vitest-environment happy-dom
import { getSchema } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { EditorState, Plugin } from '@tiptap/pm/state';
import { Decoration, DecorationSet, EditorView, type DecorationSource } from '@tiptap/pm/view';
import { afterEach, describe, expect, test } from 'vitest';
import { documentExtensions } from './extensions';
import { sameOutside, topLevelUpdatePlugin } from './top-level-update';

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

// The document view's position look-ups answer from kept block positions instead of walking every
// block: each must answer exactly as ProseMirror's own walk does, wherever the position lies
// (inside a block, at a block's edge, beside a widget between blocks), after typing in one block
// (the kept positions moved) and after blocks were added (added up again).
describe("the document view's position look-ups", () => {
  interface Desc {
    children: Desc[];
    size: number;
    domFromPos(pos: number, side: number): unknown;
    descAt(pos: number): unknown;
    parseRange(from: number, to: number): unknown;
    posBeforeChild(child: Desc): number;
  }
  const schema = getSchema(documentExtensions());
  const views: EditorView[] = [];
  afterEach(() => {
    for (const v of views.splice(0)) v.destroy();
    document.body.replaceChildren();
  });

  function makeView(): EditorView {
    const blocks: PMNode[] = [];
    for (let i = 0; i < 24; i++) {
      if (i % 6 === 1) blocks.push(schema.node('heading', { level: 2 }, [schema.text(`Heading ${i}`)]));
      else if (i % 6 === 3) blocks.push(schema.node('bulletList', null, [schema.node('listItem', null, [schema.node('paragraph', null, [schema.text(`item ${i}`)])])]));
      else if (i % 6 === 4) blocks.push(schema.node('paragraph'));
      else blocks.push(schema.node('paragraph', null, [schema.text(`Paragraph ${i} with words`)]));
    }
    const doc = schema.node('doc', null, blocks);
    // Zero-sized widgets between some blocks, as the long note's spacers are.
    const widgets = new Plugin({
      props: {
        decorations: (state) => {
          const found: Decoration[] = [];
          state.doc.forEach((_node, pos, index) => {
            if (index % 5 === 2) found.push(Decoration.widget(pos, () => document.createElement('div'), { side: -1, key: `w${index}` }));
          });
          return DecorationSet.create(state.doc, found);
        },
      },
    });
    const place = document.createElement('div');
    document.body.append(place);
    const v = new EditorView(place, { state: EditorState.create({ doc, plugins: [widgets, topLevelUpdatePlugin()] }) });
    views.push(v);
    return v;
  }

  const describeAnswer = (value: unknown): unknown => {
    if (value && typeof value === 'object' && 'node' in value) {
      const { node, ...rest } = value as { node: Node };
      return { ...rest, node };
    }
    return value;
  };

  function expectSameAsWalk(v: EditorView): void {
    const top = (v as unknown as { docView: Desc }).docView;
    const own = Object.getPrototypeOf(top) as Desc;
    expect(top.domFromPos).not.toBe(own.domFromPos);
    const size = v.state.doc.content.size;
    for (let pos = 0; pos <= size; pos++) {
      for (const side of [-1, 0, 1]) expect(describeAnswer(top.domFromPos(pos, side)), `domFromPos(${pos}, ${side})`).toEqual(describeAnswer(own.domFromPos.call(top, pos, side)));
      expect(top.descAt(pos), `descAt(${pos})`).toBe(own.descAt.call(top, pos));
      for (const to of [pos, Math.min(size, pos + 1), Math.min(size, pos + 3)]) {
        expect(top.parseRange(pos, to), `parseRange(${pos}, ${to})`).toEqual(own.parseRange.call(top, pos, to));
      }
    }
    for (const child of top.children) expect(top.posBeforeChild(child)).toBe(own.posBeforeChild.call(top, child));
  }

  test('match the walk inside blocks, at their edges and beside widgets, as typing and new blocks change them', () => {
    const v = makeView();
    expectSameAsWalk(v);
    const inBlock = (index: number) => {
      let pos = 1;
      for (let i = 0; i < index; i++) pos += v.state.doc.child(i).nodeSize;
      return pos + 2;
    };
    // Typing in one block, twice: the blocks after it moved by three characters.
    v.dispatch(v.state.tr.insertText('ab', inBlock(7)));
    v.dispatch(v.state.tr.insertText('c', inBlock(7) + 2));
    expectSameAsWalk(v);
    // Typing moved to another block, then text deleted in it.
    v.dispatch(v.state.tr.insertText('xyz', inBlock(15)));
    v.dispatch(v.state.tr.delete(inBlock(15), inBlock(15) + 5));
    expectSameAsWalk(v);
    // A new block (the whole view updated) and typing in the block before it.
    v.dispatch(v.state.tr.insert(inBlock(10) - 3, schema.node('paragraph', null, [schema.text('new')])));
    v.dispatch(v.state.tr.insertText('q', inBlock(9)));
    expectSameAsWalk(v);
  });
});
