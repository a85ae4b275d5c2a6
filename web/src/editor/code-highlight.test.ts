import { getSchema } from '@tiptap/core';
import { Node as PMNode } from '@tiptap/pm/model';
import { EditorState } from '@tiptap/pm/state';
import { common, createLowlight } from 'lowlight';
import { describe, expect, test } from 'vitest';
import { highlightKey, highlightPlugin } from './code-highlight';
import { documentExtensions } from './extensions';
import { markdownToDocument } from './markdown';

const schema = getSchema(documentExtensions());
const lowlight = createLowlight(common);

function stateOf(markdown: string, perSlice?: number): EditorState {
  const plugin = highlightPlugin({ name: 'codeBlock', lowlight, defaultLanguage: null, idle: () => () => {}, perSlice });
  return EditorState.create({ doc: PMNode.fromJSON(schema, markdownToDocument(markdown)), plugins: [plugin] });
}

function codeBlocks(state: EditorState): { node: PMNode; pos: number }[] {
  const found: { node: PMNode; pos: number }[] = [];
  state.doc.descendants((node, pos) => {
    if (node.type.name === 'codeBlock') found.push({ node, pos });
  });
  return found;
}

/** The highlighted words of each code block, in the editor's decorations. */
function painted(state: EditorState): string[][] {
  const set = highlightKey.getState(state)!.decorations;
  return codeBlocks(state).map(({ node, pos }) =>
    set.find(pos, pos + node.nodeSize).map((d) => `${state.doc.textBetween(d.from, d.to)}:${(d as unknown as { type: { attrs: { class: string } } }).type.attrs.class}`),
  );
}

/** What highlighting every block from scratch gives. */
function expected(state: EditorState): string[][] {
  const fresh = highlightPlugin({ name: 'codeBlock', lowlight, defaultLanguage: null, idle: () => () => {} });
  let whole = EditorState.create({ doc: state.doc, plugins: [fresh] });
  whole = whole.apply(whole.tr.setMeta(highlightKey, codeBlocks(whole)));
  return painted(whole);
}

const note = ['# Title', '', '```js', 'const a = 1;', '```', '', 'Some text.', '', '- item', '', '  ```python', '  def f(): return "x"', '  ```', '', '```js', 'let b = "two";', '```', ''].join('\n');

describe('code highlighting', () => {
  test('opening paints nothing; idle batches paint every block, in lists too', () => {
    let state = stateOf(note);
    expect(painted(state).flat()).toEqual([]);
    const blocks = codeBlocks(state);
    expect(blocks.length).toBe(3);
    state = state.apply(state.tr.setMeta(highlightKey, blocks.slice(0, 2)));
    const partial = painted(state);
    expect(partial[0]).toContain('const:hljs-keyword');
    expect(partial[1]).toContain('def:hljs-keyword');
    expect(partial[2]).toEqual([]);
    state = state.apply(state.tr.setMeta(highlightKey, blocks.slice(2)));
    expect(painted(state)[2]).toContain('"two":hljs-string');
  });

  test.each([
    ['typing outside code keeps every block painted', (s: EditorState) => s.tr.insertText('More ', codeBlocks(s)[0].pos + codeBlocks(s)[0].node.nodeSize + 1)],
    ['typing inside a block repaints it', (s: EditorState) => s.tr.insertText(' return', codeBlocks(s)[0].pos + 1)],
    ['a new language repaints the block', (s: EditorState) => s.tr.setNodeMarkup(codeBlocks(s)[2].pos, undefined, { language: 'python' })],
    ['a language set as an attribute repaints the block', (s: EditorState) => s.tr.setNodeAttribute(codeBlocks(s)[2].pos, 'language', 'python')],
    ['deleting a block drops its colours', (s: EditorState) => s.tr.delete(codeBlocks(s)[0].pos, codeBlocks(s)[0].pos + codeBlocks(s)[0].node.nodeSize)],
    ['a block typed in whole is painted at once', (s: EditorState) => s.tr.insert(0, schema.nodes.codeBlock.create({ language: 'js' }, schema.text('var c = 3;')))],
    ['a paragraph turned into code is painted', (s: EditorState) => s.tr.setBlockType(codeBlocks(s)[0].pos + codeBlocks(s)[0].node.nodeSize + 1, codeBlocks(s)[0].pos + codeBlocks(s)[0].node.nodeSize + 2, schema.nodes.codeBlock, { language: 'js' })],
  ])('%s', (_name, change) => {
    let state = stateOf(note);
    state = state.apply(state.tr.setMeta(highlightKey, codeBlocks(state)));
    const tr = change(state);
    expect(tr.docChanged).toBe(true);
    state = state.apply(tr);
    expect(painted(state)).toEqual(expected(state));
    expect(painted(state).every((spans) => spans.length > 0)).toBe(true);
  });

  test('a batch for a block that has changed since is ignored', () => {
    let state = stateOf(note);
    const stale = codeBlocks(state)[0];
    state = state.apply(state.tr.insertText('x', stale.pos + 1));
    state = state.apply(state.tr.setMeta(highlightKey, [stale]));
    expect(painted(state)[0]).toEqual(expected(state)[0]);
    expect(painted(state)[0]).not.toContain('const:hljs-keyword');
  });

  test('a change that touches many blocks paints a slice at once and clears the rest', () => {
    let state = stateOf(note, 2);
    state = state.apply(state.tr.setMeta(highlightKey, codeBlocks(state)));
    // Every block gets new text, so every old colour is stale.
    const tr = state.tr;
    for (const { pos } of codeBlocks(state).reverse()) tr.insertText('var z = 0; ', pos + 1);
    state = state.apply(tr);
    const now = painted(state);
    const full = expected(state);
    expect(now.filter((spans) => spans.length > 0).length).toBe(2);
    now.forEach((spans, i) => expect([[], full[i]]).toContainEqual(spans));
    state = state.apply(state.tr.setMeta(highlightKey, codeBlocks(state)));
    expect(painted(state)).toEqual(expected(state));
  });
});
