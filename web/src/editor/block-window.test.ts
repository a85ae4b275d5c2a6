import { getSchema } from '@tiptap/core';
import { Fragment, Slice, type Node as PMNode } from '@tiptap/pm/model';
import { EditorState, TextSelection } from '@tiptap/pm/state';
import { describe, expect, test } from 'vitest';
import { blockWindowKey, blockWindowPlugin, hiddenRuns, showBlocks, windowHolds, type HiddenRun, type WindowGeometry } from './block-window';
import { documentExtensions } from './extensions';

const span = (runs: readonly HiddenRun[]) => runs.map((r) => [r.start, r.end]);

describe('which blocks a long note hides', () => {
  // Ten blocks of 100 px: block i spans [100 i, 100 i + 100].
  const heights = Array.from({ length: 10 }, () => 100);
  const at = (top: number, bottom: number, keep: number[] = [], around = 0): WindowGeometry => ({ heights, top, bottom, margin: 100, keep, around });

  test.each([
    ['the screen and its margin are shown, the rest hidden', at(300, 500), [[0, 1], [7, 10]]],
    ['a kept block far off stays shown', at(300, 500, [9]), [[0, 1], [7, 9]]],
    ['blocks around a kept one stay shown', at(300, 500, [9], 2), [[0, 1]]],
    ['the selection at the top while the end is on screen', at(800, 1000, [0], 1), [[2, 6]]],
    ['everything on screen', at(0, 1000), []],
    ['scrolled past the end', at(5000, 5400, [], 0), [[0, 10]]],
  ])('%s', (_name, geometry, expected) => {
    expect(span(hiddenRuns(geometry))).toEqual(expected);
  });

  test('a run carries the heights its spacer stands for', () => {
    const mixed = [50, 60, 70, 80, 90, 100];
    expect(hiddenRuns({ heights: mixed, top: 0, bottom: 40, margin: 5, keep: [], around: 0 })).toEqual([{ start: 1, end: 6, heights: [60, 70, 80, 90, 100] }]);
  });

  test('the window moves only when the screen nears a hidden block or leaves shown ones far behind', () => {
    const runs = hiddenRuns(at(300, 500));
    expect(windowHolds(runs, at(300, 500))).toBe(true);
    expect(windowHolds(runs, at(320, 520))).toBe(true); // a little scrolling: nothing to do
    expect(windowHolds(runs, at(460, 660))).toBe(false); // block 7 is within half the margin
    expect(windowHolds(runs, at(0, 200))).toBe(false); // block 0 is on screen but hidden
    expect(windowHolds([], at(300, 500))).toBe(false); // blocks far off are shown (a note just loaded)
    expect(windowHolds(runs, at(300, 500, [9]))).toBe(false); // the selection went into a hidden block
  });

  test('showing blocks splits the run they are in and keeps each part\'s heights', () => {
    const run: HiddenRun = { start: 2, end: 10, heights: [2, 3, 4, 5, 6, 7, 8, 9] };
    expect(showBlocks([run], 4, 5)).toEqual([
      { start: 2, end: 4, heights: [2, 3] },
      { start: 6, end: 10, heights: [6, 7, 8, 9] },
    ]);
    expect(showBlocks([run], 0, 3)).toEqual([{ start: 4, end: 10, heights: [4, 5, 6, 7, 8, 9] }]);
    expect(showBlocks([run], 9, 12)).toEqual([{ start: 2, end: 9, heights: [2, 3, 4, 5, 6, 7, 8] }]);
    expect(showBlocks([run], 0, 20)).toEqual([]);
    expect(showBlocks([run], 11, 12)).toEqual([run]);
  });
});

describe('the window in the editor\'s state', () => {
  const schema = getSchema(documentExtensions());
  const paragraphs = (count: number, label = 'Block') =>
    schema.node('doc', null, Array.from({ length: count }, (_, i) => schema.node('paragraph', null, [schema.text(`${label} ${i}`)])));
  const start = (doc: PMNode, index: number) => {
    let pos = 0;
    for (let i = 0; i < index; i++) pos += doc.child(i).nodeSize;
    return pos;
  };
  const run = (from: number, to: number): HiddenRun => ({ start: from, end: to, heights: Array.from({ length: to - from }, () => 20) });

  /** A 300-block note with blocks 10 to 289 hidden and the cursor in block 0. */
  function windowed(): EditorState {
    const state = EditorState.create({ doc: paragraphs(300), plugins: [blockWindowPlugin()] });
    return state.apply(state.tr.setMeta(blockWindowKey, [run(10, 290)]));
  }
  const runsOf = (state: EditorState) => span(blockWindowKey.getState(state)!.runs);
  /** How many blocks are hidden, and before which block each spacer stands. */
  function shown(state: EditorState): { hidden: number; spacers: number[] } {
    const { runs, decorations } = blockWindowKey.getState(state)!;
    const spacers = decorations.find().map((d) => state.doc.resolve(d.from).index(0));
    return { hidden: runs.reduce((n, run) => n + run.end - run.start, 0), spacers };
  }

  test('each run of hidden blocks gets one spacer before it', () => {
    const state = windowed();
    expect(shown(state)).toEqual({ hidden: 280, spacers: [10] });
  });

  test('the selection moving into hidden blocks shows them and their neighbours at once', () => {
    let state = windowed();
    state = state.apply(state.tr.setSelection(TextSelection.create(state.doc, start(state.doc, 150) + 2)));
    expect(runsOf(state)).toEqual([[10, 148], [153, 290]]);
    expect(shown(state)).toEqual({ hidden: 280 - 5, spacers: [10, 153] });
    // Select all: both ends shown, what lies between stays hidden but selected in the document.
    state = state.apply(state.tr.setSelection(TextSelection.create(state.doc, 1, state.doc.content.size - 1)));
    expect(runsOf(state)).toEqual([[10, 148], [153, 290]]);
    const end = state.apply(state.tr.setSelection(TextSelection.atEnd(state.doc)));
    expect(runsOf(end)).toEqual([[10, 148], [153, 290]]); // block 299 is shown already
    expect(state.doc.textBetween(state.selection.from, state.selection.to, '\n').split('\n')).toHaveLength(300);
  });

  test('edits keep the same blocks hidden, wherever the edit moves them', () => {
    const base = windowed();
    // Typing in a shown block.
    let state = base.apply(base.tr.insertText('typed', 3));
    expect(runsOf(state)).toEqual([[10, 290]]);
    expect(shown(state)).toEqual({ hidden: 280, spacers: [10] });
    // A new block above the run shifts it down by one.
    state = base.apply(base.tr.insert(0, schema.node('paragraph', null, [schema.text('new')])));
    expect(runsOf(state)).toEqual([[11, 291]]);
    expect(state.doc.child(11).textContent).toBe('Block 10');
    expect(shown(state)).toEqual({ hidden: 280, spacers: [11] });
    // A shared note's update replacing the whole document block for block.
    const replaced = paragraphs(300, 'Remote');
    const replace = base.tr.replace(0, base.doc.content.size, new Slice(replaced.content, 0, 0));
    state = base.apply(replace.setSelection(TextSelection.create(replace.doc, 3)));
    expect(runsOf(state)).toEqual([[10, 290]]);
    expect(shown(state).hidden).toBe(280);
    // A deletion reaching into the run shows the run (the next measurement hides what is far off).
    state = base.apply(base.tr.delete(start(base.doc, 9) + 2, start(base.doc, 12) + 2));
    expect(runsOf(state)).toEqual([]);
    expect(shown(state)).toEqual({ hidden: 0, spacers: [] });
    // Appending the rest of a long note at its end leaves the run alone.
    state = base.apply(base.tr.insert(base.doc.content.size, Fragment.from(schema.node('paragraph', null, [schema.text('appended')]))));
    expect(runsOf(state)).toEqual([[10, 290]]);
  });
});
