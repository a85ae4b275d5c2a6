// A long note keeps its far-off blocks out of the web view's layout. WebKit's editing command (the
// work a keystroke does before any script runs) grows with the size of the laid-out editable
// document: in a 200 KB note it alone took longer than a frame. Top-level blocks well away from the
// viewport and from the selection are hidden (`display: none`), and each run of hidden blocks is
// replaced on screen by one empty element as tall as they were when last shown. Their DOM stays in
// place, so the document, positions, copying, saving and collaboration see the whole note as before;
// only the browser stops laying those blocks out.
//
// A hidden block's element is marked with `contenteditable="inherit"` (which edits as if it were
// not there) and a static rule hides marked children of the editor. Other ways measured worse:
// a node decoration on each hidden block costs ProseMirror several milliseconds on every keystroke
// to map and compare thousands of them (18 ms to build a set of them); one style rule picking the
// blocks by their place among the editor's children made every new block (Enter) restyle all the
// blocks after it, 70 ms for the editing command alone. ProseMirror ignores changes of that one
// attribute on its elements, so marking a block is not read back as an edit.
import { Extension } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, Selection, TextSelection, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view';
import { topLevelUpdatePlugin } from './top-level-update';

/** Notes with at most this many top-level blocks are shown whole. */
export const windowedAbove = 200;
/** Blocks kept shown on either side of each end of the selection, so arrow keys always land in one. */
export const keptAroundSelection = 2;

/** A run of hidden top-level blocks: indexes `start` (inclusive) to `end` (exclusive). */
export interface HiddenRun {
  start: number;
  end: number;
  /** The height of each hidden block when it was last laid out, in pixels. */
  heights: number[];
}

export interface WindowGeometry {
  /** The height of each top-level block, in pixels (measured, or estimated). */
  heights: readonly number[];
  /** The part of the editor on screen, in pixels from its first block's top. */
  top: number;
  bottom: number;
  /** Pixels kept shown above and below what is on screen. */
  margin: number;
  /** Blocks that stay shown wherever they are (the ends of the selection). */
  keep: readonly number[];
  around?: number;
}

/**
 * The runs of blocks to hide: every block farther than `margin` from the part on screen and more
 * than `around` blocks from a kept one. An empty list shows the whole document.
 */
export function hiddenRuns(geometry: WindowGeometry): HiddenRun[] {
  const { heights, top, bottom, margin, keep } = geometry;
  const around = geometry.around ?? keptAroundSelection;
  const shown = shownBlocks(heights, top - margin, bottom + margin, keep, around);
  const runs: HiddenRun[] = [];
  for (let i = 0; i < heights.length; i++) {
    if (shown[i]) continue;
    const last = runs[runs.length - 1];
    if (last && last.end === i) {
      last.end = i + 1;
      last.heights.push(heights[i]);
    } else runs.push({ start: i, end: i + 1, heights: [heights[i]] });
  }
  return runs;
}

/**
 * Whether the hidden runs as they stand still suit the geometry: nothing within half the margin
 * of the screen is hidden, and nothing beyond twice the margin is shown (a kept block aside). While
 * they suit, scrolling changes nothing, so the document is not redecorated on every frame.
 */
export function windowHolds(current: readonly HiddenRun[], geometry: WindowGeometry): boolean {
  const { heights, top, bottom, margin, keep } = geometry;
  const around = geometry.around ?? keptAroundSelection;
  const needed = shownBlocks(heights, top - margin / 2, bottom + margin / 2, keep, around);
  const allowed = shownBlocks(heights, top - 2 * margin, bottom + 2 * margin, keep, around);
  const hidden = new Array<boolean>(heights.length).fill(false);
  for (const run of current) for (let i = run.start; i < Math.min(run.end, heights.length); i++) hidden[i] = true;
  for (let i = 0; i < heights.length; i++) {
    if (hidden[i] ? needed[i] : !allowed[i]) return false;
  }
  return true;
}

function shownBlocks(heights: readonly number[], from: number, to: number, keep: readonly number[], around: number): boolean[] {
  const shown = new Array<boolean>(heights.length).fill(false);
  let y = 0;
  for (let i = 0; i < heights.length; i++) {
    const end = y + heights[i];
    if (end >= from && y <= to) shown[i] = true;
    y = end;
  }
  for (const k of keep) {
    for (let i = Math.max(0, k - around); i <= Math.min(heights.length - 1, k + around); i++) shown[i] = true;
  }
  return shown;
}

/** Takes the blocks `from`..`to` (inclusive) out of the runs, splitting a run they fall in. */
export function showBlocks(runs: readonly HiddenRun[], from: number, to: number): HiddenRun[] {
  const out: HiddenRun[] = [];
  for (const run of runs) {
    if (run.end <= from || run.start > to) {
      out.push(run);
      continue;
    }
    if (run.start < from) out.push({ start: run.start, end: from, heights: run.heights.slice(0, from - run.start) });
    if (run.end > to + 1) out.push({ start: to + 1, end: run.end, heights: run.heights.slice(to + 1 - run.start) });
  }
  return out;
}

const sameRuns = (a: readonly HiddenRun[], b: readonly HiddenRun[]): boolean =>
  a.length === b.length && a.every((run, i) => run.start === b[i].start && run.end === b[i].end && sum(run.heights) === sum(b[i].heights));
const sum = (values: readonly number[]): number => values.reduce((total, v) => total + v, 0);

export const gapClass = 'windowed-gap';

/** The mark of a hidden block's element; the editor's style hides its children carrying it. */
export const hiddenMark = 'inherit';

interface WindowState {
  runs: HiddenRun[];
  /** The spacers, one before each run. */
  decorations: DecorationSet;
  /** Changes whenever the marks of the blocks' elements may need setting again. */
  version: number;
  /** Blocks the selection moved into, to be shown before the view puts the selection there. */
  reveal: PMNode[] | null;
}

export const blockWindowKey = new PluginKey<WindowState>('blockWindow');

function decorate(doc: PMNode, runs: readonly HiddenRun[]): DecorationSet {
  if (runs.length === 0) return DecorationSet.empty;
  const decorations: Decoration[] = [];
  let r = 0;
  let pos = 0;
  for (let index = 0; index < doc.childCount && r < runs.length; index++) {
    // The spacer stands before its run. WebKit's editing command is slow when a run of hidden
    // blocks closes the editable element (150 ms a keystroke in a 200 KB note, it walks through
    // them all) or sits between a spacer and the caret; the last block is therefore always shown
    // (see `alwaysShown`), and a spacer before its run measured as fast as no hidden blocks at all.
    if (index === runs[r].start) {
      const height = Math.round(sum(runs[r].heights));
      decorations.push(Decoration.widget(pos, () => gap(height), { side: -1, key: `gap-${height}`, ignoreSelection: true }));
      r++;
    }
    pos += doc.child(index).nodeSize;
  }
  return DecorationSet.create(doc, decorations);
}

function gap(height: number): HTMLElement {
  const element = document.createElement('div');
  element.className = gapClass;
  element.contentEditable = 'false';
  element.style.height = `${height}px`;
  return element;
}

/** The top-level blocks always shown: those holding the selection's two ends, and the last one. */
function alwaysShown(state: EditorState): number[] {
  const { doc, selection } = state;
  const block = (pos: number) => Math.min(doc.childCount - 1, doc.resolve(pos).index(0));
  return [block(selection.anchor), block(selection.head), doc.childCount - 1];
}

/** The top-level blocks a transaction's steps touched, as indexes in the new document. */
function touchedBlocks(tr: Transaction): [number, number] | null {
  let from = Infinity;
  let to = -Infinity;
  tr.mapping.maps.forEach((map, i) => {
    const rest = tr.mapping.slice(i + 1);
    map.forEach((_oldStart, _oldEnd, newStart, newEnd) => {
      from = Math.min(from, rest.map(newStart, -1));
      to = Math.max(to, rest.map(newEnd, 1));
    });
  });
  if (from > to) return null;
  const start = tr.doc.resolve(from);
  const end = tr.doc.resolve(to);
  // A change that reaches a boundary between top-level blocks may have added or removed blocks.
  if (start.depth === 0 || end.depth === 0) return [start.index(0), Math.max(start.index(0), end.index(0)) + 1];
  return [start.index(0), end.index(0)];
}

function applyWindow(tr: Transaction, value: WindowState, state: EditorState): WindowState {
  let { runs, decorations } = value;
  let rebuild = false;
  const meta = tr.getMeta(blockWindowKey) as HiddenRun[] | undefined;
  if (meta) {
    runs = meta;
    rebuild = true;
  } else if (tr.docChanged && runs.length > 0) {
    const touched = touchedBlocks(tr);
    if (tr.doc.childCount === tr.before.childCount && touched && touched[0] === touched[1]) {
      // Typing inside one block: the hidden blocks and their places are unchanged.
      decorations = decorations.map(tr.mapping, tr.doc);
    } else if (tr.doc.childCount === tr.before.childCount) {
      // Changes across blocks that leave their number alone (a shared note's update replaces the
      // whole document, block for block): the same blocks stay hidden.
      rebuild = true;
    } else {
      runs = mapRuns(tr, runs);
      rebuild = true;
    }
  }
  // The blocks at the selection's ends are shown before the view puts the selection in them.
  const count = state.doc.childCount;
  let reveal: PMNode[] | null = null;
  for (const block of alwaysShown(state)) {
    const from = Math.max(0, block - keptAroundSelection);
    const to = Math.min(count - 1, block + keptAroundSelection);
    if (runs.some((run) => run.start <= to && run.end > from)) {
      runs = showBlocks(runs, from, to);
      rebuild = true;
      reveal ??= [];
      for (let i = from; i <= to; i++) reveal.push(state.doc.child(i));
    }
  }
  if (!rebuild) return decorations === value.decorations && !value.reveal ? value : { ...value, runs, decorations, reveal: null };
  return { runs, decorations: decorate(state.doc, runs), version: value.version + 1, reveal };
}

/** Moves runs through a change that added or removed blocks; a run the change reached is shown. */
function mapRuns(tr: Transaction, runs: readonly HiddenRun[]): HiddenRun[] {
  const starts: number[] = [];
  let pos = 0;
  for (let i = 0; i <= tr.before.childCount; i++) {
    starts.push(pos);
    if (i < tr.before.childCount) pos += tr.before.child(i).nodeSize;
  }
  const out: HiddenRun[] = [];
  for (const run of runs) {
    const from = tr.mapping.mapResult(starts[run.start], 1);
    const to = tr.mapping.mapResult(starts[Math.min(run.end, tr.before.childCount)], -1);
    if (from.deletedAcross || to.deletedAcross || to.pos <= from.pos) continue;
    const $from = tr.doc.resolve(from.pos);
    const $to = tr.doc.resolve(to.pos);
    if ($from.depth !== 0 || $to.depth !== 0) continue;
    const start = $from.index(0);
    const end = $to.index(0);
    if (end - start !== run.end - run.start) continue;
    out.push({ start, end, heights: run.heights });
  }
  return out;
}

/** Keeps far-off blocks of a long note out of the layout (see the top of this file). */
export function blockWindowPlugin(): Plugin<WindowState> {
  let revealed: PMNode[] | null = null;
  let current: EditorView | null = null;
  return new Plugin<WindowState>({
    key: blockWindowKey,
    state: {
      init: () => ({ runs: [], decorations: DecorationSet.empty, version: 0, reveal: null }),
      apply: (tr, value, _old, state) => applyWindow(tr, value, state),
    },
    props: {
      decorations: (state) => {
        // The view asks for its decorations before it updates the page and puts the selection in
        // it: the blocks the selection moves into are unmarked here, in the page as it still is,
        // so the selection never lands in a hidden block. The rest of the marks follow the update.
        const value = blockWindowKey.getState(state);
        if (value?.reveal && value.reveal !== revealed) {
          revealed = value.reveal;
          const nodes = new Set(value.reveal);
          if (current) for (const element of current.dom.children) if (nodes.has(nodeOf(element)!)) unmark(element);
        }
        return value?.decorations ?? null;
      },
      handleKeyDown: (view, event) => {
        // The browser's own Ctrl+Home/End moves to the first or last block it lays out: with the
        // ends of the note hidden that is not the note's start or end.
        if (!(event.ctrlKey || event.metaKey) || event.altKey || (event.key !== 'End' && event.key !== 'Home')) return false;
        if ((blockWindowKey.getState(view.state)?.runs.length ?? 0) === 0) return false;
        const { doc, selection } = view.state;
        const target = event.key === 'End' ? Selection.atEnd(doc) : Selection.atStart(doc);
        const next = event.shiftKey ? TextSelection.between(selection.$anchor, target.$head) : target;
        view.dispatch(view.state.tr.setSelection(next).scrollIntoView());
        return true;
      },
    },
    view: (view) => {
      current = view;
      return new WindowView(view, () => {
        if (current === view) current = null;
      });
    },
  });
}

const originalMarks = new WeakMap<Element, string | null>();

function nodeOf(element: Element): PMNode | undefined {
  return (element as { pmViewDesc?: { node?: PMNode } }).pmViewDesc?.node;
}

function mark(element: Element): void {
  const current = element.getAttribute('contenteditable');
  if (current === hiddenMark) return;
  originalMarks.set(element, current);
  element.setAttribute('contenteditable', hiddenMark);
}

function unmark(element: Element): void {
  if (element.getAttribute('contenteditable') !== hiddenMark) return;
  const original = originalMarks.get(element);
  if (original == null) element.removeAttribute('contenteditable');
  else element.setAttribute('contenteditable', original);
}

/** Marks the elements of the blocks in `runs` and unmarks every other block's element. */
function markRuns(view: EditorView, runs: readonly HiddenRun[]): void {
  let index = 0;
  let r = 0;
  for (const element of view.dom.children) {
    if (!nodeOf(element)) continue; // a widget: a spacer, a caret
    while (r < runs.length && runs[r].end <= index) r++;
    if (r < runs.length && index >= runs[r].start) mark(element);
    else unmark(element);
    index++;
  }
}

/** Measures the shown blocks and moves the window as the note scrolls, grows or shrinks. */
class WindowView {
  private readonly heights = new WeakMap<PMNode, number>();
  private lastHeights: number[] = [];
  private frame = 0;
  private scroller: HTMLElement | null | undefined;
  private readonly schedule = () => {
    if (this.frame === 0) this.frame = requestAnimationFrame(() => this.check());
  };

  private marked = -1;

  constructor(
    private readonly view: EditorView,
    private readonly onDestroy: () => void,
  ) {
    // Scroll events do not bubble; caught on their way down, any scrolling ancestor's count.
    window.addEventListener('scroll', this.schedule, { capture: true, passive: true });
    window.addEventListener('resize', this.schedule);
    // The view's plugins can be replaced while the window stands (a shared note adds its own).
    this.mark();
    this.schedule();
  }

  update(view: EditorView, previous: EditorState): void {
    const before = blockWindowKey.getState(previous);
    const now = blockWindowKey.getState(view.state);
    this.mark();
    // Typing inside a block changes neither the blocks nor the window: nothing to measure.
    if (view.state.doc.childCount !== previous.doc.childCount || before?.runs !== now?.runs) this.schedule();
  }

  destroy(): void {
    cancelAnimationFrame(this.frame);
    window.removeEventListener('scroll', this.schedule, { capture: true });
    window.removeEventListener('resize', this.schedule);
    this.onDestroy();
  }

  /** Brings the marks of the blocks' elements in line with the runs, when they may differ. */
  private mark(): void {
    const value = blockWindowKey.getState(this.view.state);
    if (!value || value.version === this.marked) return;
    this.marked = value.version;
    markRuns(this.view, value.runs);
  }

  private check(): void {
    this.frame = 0;
    const { view } = this;
    if (view.isDestroyed || !view.dom.isConnected) return;
    const state = blockWindowKey.getState(view.state);
    if (!state) return;
    const { doc } = view.state;
    if (doc.childCount <= windowedAbove) {
      if (state.runs.length > 0) this.set([]);
      return;
    }
    this.measure();
    const known: number[] = [];
    const heights: number[] = [];
    doc.forEach((child, _pos, i) => {
      const height = this.heights.get(child) ?? this.lastHeights[i];
      if (height !== undefined) known.push(height);
      heights.push(height ?? NaN);
    });
    const estimate = known.length > 0 ? sum(known) / known.length : 40;
    for (let i = 0; i < heights.length; i++) if (Number.isNaN(heights[i])) heights[i] = estimate;
    this.lastHeights = heights;
    const screen = this.screen();
    const editorTop = view.dom.getBoundingClientRect().top;
    const geometry: WindowGeometry = {
      heights,
      top: screen.top - editorTop,
      bottom: screen.bottom - editorTop,
      margin: Math.max(600, 1.5 * (screen.bottom - screen.top)),
      keep: alwaysShown(view.state),
    };
    if (windowHolds(state.runs, geometry)) return;
    const runs = hiddenRuns(geometry);
    if (!sameRuns(runs, state.runs)) this.set(runs);
  }

  private set(runs: HiddenRun[]): void {
    // Not in the middle of an input method's composition: try again on the next frame.
    if (this.view.composing) {
      this.schedule();
      return;
    }
    this.view.dispatch(this.view.state.tr.setMeta(blockWindowKey, runs).setMeta('addToHistory', false));
  }

  /** Records the height of every block laid out: from its top to the next laid-out element's. */
  private measure(): void {
    let previous: { node: PMNode; top: number } | null = null;
    let last: { node: PMNode; element: HTMLElement } | null = null;
    for (const element of this.view.dom.children as HTMLCollectionOf<HTMLElement>) {
      if (element.offsetParent === null) continue; // hidden
      const node = nodeOf(element);
      const isGap = element.classList.contains(gapClass);
      if (!node && !isGap) continue;
      const top = element.offsetTop;
      if (previous) this.heights.set(previous.node, top - previous.top);
      previous = node ? { node, top } : null;
      last = node ? { node, element } : null;
    }
    if (last) this.heights.set(last.node, last.element.offsetHeight);
  }

  /** The part of the page the note is seen through, in viewport pixels. */
  private screen(): { top: number; bottom: number } {
    if (this.scroller === undefined) this.scroller = scrollParent(this.view.dom);
    if (!this.scroller) return { top: 0, bottom: window.innerHeight };
    const rect = this.scroller.getBoundingClientRect();
    return { top: Math.max(0, rect.top), bottom: Math.min(window.innerHeight, rect.bottom) };
  }
}

function scrollParent(element: HTMLElement): HTMLElement | null {
  for (let at = element.parentElement; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if ((overflowY === 'auto' || overflowY === 'scroll') && at !== document.documentElement) return at;
  }
  return null;
}

// With the window, a long note's view updates only the block a keystroke changed
// (see top-level-update.ts).
export const BlockWindow = Extension.create({
  name: 'blockWindow',
  addProseMirrorPlugins: () => [blockWindowPlugin(), topLevelUpdatePlugin()],
});
