// Typing in one block of a long note redraws that block only. On every change ProseMirror's view
// walks all of the document's top-level blocks to match each with the element drawing it and with
// its decorations; in a note of some 2,700 blocks that walk took 4–8 ms of every keystroke in the
// web view (its map of matched blocks alone about 2 ms), more than everything else the editor does
// for a key. When a change replaced exactly one top-level block, left their number alone and left
// every other block's decorations as they were, the walk would find every other block unchanged;
// this skips it and updates that one block's view the way the walk would. Anything else (blocks
// added or removed, several blocks changed, decorations moved between blocks, a block's element
// touched from outside, an input method composing) takes ProseMirror's own path. The blocks'
// positions are kept between keys too, and a position's block is looked up in them (see `install`).
//
// This reaches into the view's description of the page (`docView`, its `children`, `damage`,
// `updateInner`, `posBeforeChild`, `domFromPos`, `descAt`, `parseRange`), which ProseMirror does
// not publish: the checks below are written against the pinned prosemirror-view, and any shape
// they do not expect falls back to the full update or the full walk.
import type { Node as PMNode } from '@tiptap/pm/model';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { DecorationSet, type Decoration, type DecorationSource, type EditorView } from '@tiptap/pm/view';

interface Desc {
  node?: PMNode;
  dom: Node;
  damage: number;
  outerDeco: readonly Decoration[];
  innerDeco: DecorationSource;
  children: Desc[];
  contentDOM: HTMLElement | null;
  size: number;
  border: number;
  posBeforeChild(child: Desc): number;
  domFromPos(pos: number, side: number): { node: Node; offset: number; atom?: number };
  descAt(pos: number): Desc | undefined;
  parseRange(from: number, to: number, base?: number): { node: Node | null; from: number; to: number; fromOffset: number; toOffset: number };
  update(node: PMNode, outer: readonly Decoration[], inner: DecorationSource, view: EditorView, pos: number): boolean;
  updateInner(node: PMNode, outer: readonly Decoration[], inner: DecorationSource, view: EditorView, pos: number): void;
}

// The internal shape of a decoration set and of several sets shown together.
interface SetShape {
  local: readonly Decoration[];
  children: readonly (number | DecorationSet)[];
}
interface GroupShape {
  members: readonly DecorationSource[];
}
interface DecorationShape {
  from: number;
  to: number;
  type: { eq(other: unknown): boolean; toDOM?: unknown };
}

const patched = Symbol('topLevelUpdate');
// A change inside a block sets only the "a descendant changed" bit on its ancestors.
const childDamage = 1;

/**
 * Whether two decoration sources of the document hold the same decorations outside the old
 * document's range `from`..`to` (one top-level block), those after it moved by `delta`, with every
 * other block's own decorations the very same set objects: then each other block's view still
 * matches. Decorations within or across the range, or any shape not understood, answer false.
 */
export function sameOutside(before: DecorationSource, after: DecorationSource, from: number, to: number, delta: number): boolean {
  if (before === after && delta === 0) return true;
  const groupA = (before as unknown as Partial<GroupShape>).members;
  const groupB = (after as unknown as Partial<GroupShape>).members;
  if (groupA || groupB) {
    if (!groupA || !groupB || groupA.length !== groupB.length) return false;
    return groupA.every((member, i) => sameOutside(member, groupB[i], from, to, delta));
  }
  if (!(before instanceof DecorationSet) || !(after instanceof DecorationSet)) return false;
  const a = before as unknown as SetShape;
  const b = after as unknown as SetShape;
  if (!sameLocals(a.local as unknown as DecorationShape[], b.local as unknown as DecorationShape[], from, to, delta)) return false;
  // Children are triples of start, end and the set of that top-level block.
  let j = 0;
  const skipInside = () => {
    while (j < b.children.length && (b.children[j] as number) >= from && (b.children[j + 1] as number) <= to + delta) j += 3;
  };
  for (let i = 0; i < a.children.length; i += 3) {
    const start = a.children[i] as number;
    const end = a.children[i + 1] as number;
    if (start >= from && end <= to) continue; // the changed block's own
    if (end > from && start < to) return false; // not one block: give up
    skipInside();
    const shift = start >= to ? delta : 0;
    if (j >= b.children.length || b.children[j] !== start + shift || b.children[j + 1] !== end + shift || b.children[j + 2] !== a.children[i + 2]) return false;
    j += 3;
  }
  skipInside();
  return j === b.children.length;
}

function sameLocals(a: readonly DecorationShape[], b: readonly DecorationShape[], from: number, to: number, delta: number): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x.to > from && x.from < to) return false;
    const shift = x.from >= to ? delta : 0;
    if (y.from !== x.from + shift || y.to !== x.to + shift || !y.type.eq(x.type)) return false;
    // A widget drawn by a fixed element is kept only when it is the same decoration.
    if (x !== y && x.type.toDOM && typeof x.type.toDOM !== 'function') return false;
  }
  return true;
}

function sameTypes(a: readonly Decoration[], b: readonly Decoration[]): boolean {
  const x = a as unknown as DecorationShape[];
  const y = b as unknown as DecorationShape[];
  return x.length === y.length && x.every((d, i) => d.type.eq(y[i].type));
}

/**
 * Updates the document's view for a change to one top-level block: the place of that block's view
 * among the document view's children and its change in size, or null when it cannot.
 */
function updateOneBlock(top: Desc, doc: PMNode, outer: readonly Decoration[], inner: DecorationSource, view: EditorView): { at: number; by: number } | null {
  // The document's own decorations (the editor element's attributes) must stand as they are.
  if (view.composing || top.damage & ~childDamage || !top.contentDOM || !sameTypes(outer, top.outerDeco)) return null;
  // The document's own view is a node's; widgets between blocks are not.
  const NodeDesc = Object.getPrototypeOf(top).constructor as abstract new (...args: never[]) => object;
  let index = 0;
  let changed: Desc | null = null;
  let pos = 0;
  let at = 0;
  let changedIndex = 0;
  let changedAt = 0;
  for (let d = 0; d < top.children.length; d++) {
    const desc = top.children[d];
    if (!((desc as object) instanceof NodeDesc)) {
      // A widget between blocks (a spacer); its decoration is compared below.
      if (desc.damage) return null;
      continue;
    }
    if (index >= doc.childCount) return null;
    const child = doc.child(index);
    if (desc.node !== child) {
      if (changed) return null;
      changed = desc;
      changedIndex = index;
      changedAt = d;
      at = pos;
    } else if (desc.damage) return null;
    pos += desc.node!.nodeSize;
    index++;
  }
  if (!changed || index !== doc.childCount) return null;
  const old = changed.node!;
  const now = doc.child(changedIndex);
  if (changed.outerDeco.length !== 0 || !sameOutside(top.innerDeco, inner, at, at + old.nodeSize, now.nodeSize - old.nodeSize)) return null;
  const element = changed.dom;
  if (!changed.update(now, [], inner.forChild(at, now), view, at)) return null;
  if (changed.dom !== element) top.contentDOM.replaceChild(changed.dom, element);
  (top as { node: PMNode }).node = doc;
  top.innerDeco = inner;
  top.damage = 0;
  return { at: changedAt, by: now.nodeSize - old.nodeSize };
}

/**
 * Puts the one-block update in front of the document view's own, once per document view, and
 * keeps the top-level blocks' positions while typing stays in one block. ProseMirror finds a
 * block's position, or the block at a position, by adding up the sizes of every block before it:
 * reading a key's change, putting the selection back into the page and finding the caret's place
 * on screen each do it once or more per keystroke, so near the end of a long note every key walked
 * all the blocks several times (each walk some 0.1–0.3 ms in the web view, as many as ten per key).
 * The positions are added up once; a one-block update then only moves the blocks after the changed
 * one, by its change in size, and a position's block is found by halving the kept positions. A
 * position between two blocks (rare while typing) takes ProseMirror's own walk, which handles the
 * widgets and empty blocks found there.
 */
function install(view: EditorView): void {
  const top = (view as unknown as { docView?: Desc & { [patched]?: true } }).docView;
  if (!top || top[patched]) return;
  const full = top.updateInner;
  const walk = top.posBeforeChild;
  const domFromPos = top.domFromPos;
  const descAt = top.descAt;
  const parseRange = top.parseRange;
  top[patched] = true;
  // Block views are replaced, added and removed only while the view updates; positions are not
  // used during an update, and a full update drops them.
  let updating = false;
  let starts: number[] | null = null;
  let startsFor: Desc[] | null = null;
  let moved: { after: number; by: number } | null = null;
  top.updateInner = function (this: Desc, node, outer, inner, v, pos) {
    updating = true;
    try {
      const one = updateOneBlock(this, node, outer, inner, v);
      if (one) {
        // Typing moved to another block: the positions are added up again when next asked for.
        if (moved && moved.after !== one.at) starts = null;
        moved = { after: one.at, by: (moved && moved.after === one.at ? moved.by : 0) + one.by };
      } else {
        starts = null;
        full.call(this, node, outer, inner, v, pos);
      }
    } finally {
      updating = false;
    }
  };
  // The kept positions of the blocks' views, added up again when they are not the current ones.
  const positions = (children: Desc[]): number[] => {
    if (!starts || startsFor !== children || starts.length !== children.length) {
      starts = new Array<number>(children.length);
      let pos = 0; // the document's content starts at 0
      for (let i = 0; i < children.length; i++) {
        starts[i] = pos;
        pos += children[i].size;
      }
      startsFor = children;
      moved = null;
    }
    return starts;
  };
  const startOf = (at: number[], index: number): number => at[index] + (moved && index > moved.after ? moved.by : 0);
  /**
   * The block view that `pos` falls strictly inside, with its start, or null when `pos` is at a
   * block's edge, outside the document, or asked during an update.
   */
  const inside = (children: Desc[], pos: number): { child: Desc; start: number } | null => {
    if (updating || children.length === 0) return null;
    const at = positions(children);
    // The last view starting at or before `pos`; the views after it start after `pos`.
    let low = 0;
    let high = children.length - 1;
    if (startOf(at, 0) > pos) return null;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (startOf(at, mid) <= pos) low = mid;
      else high = mid - 1;
    }
    const start = startOf(at, low);
    const child = children[low];
    return start < pos && pos < start + child.size ? { child, start } : null;
  };
  top.posBeforeChild = function (this: Desc, child: Desc) {
    const { children } = this;
    const index = updating ? -1 : children.indexOf(child);
    if (index < 0) return walk.call(this, child);
    return startOf(positions(children), index);
  };
  // Each answers as ProseMirror's own walk would: for a position inside one block, the walk's
  // first block whose end lies past it is that block, and the walk goes on into it.
  top.domFromPos = function (this: Desc, pos: number, side: number) {
    const found = this.contentDOM ? inside(this.children, pos) : null;
    if (!found) return domFromPos.call(this, pos, side);
    return found.child.domFromPos(pos - found.start - found.child.border, side);
  };
  top.descAt = function (this: Desc, pos: number) {
    const found = inside(this.children, pos);
    if (!found) return descAt.call(this, pos);
    return found.child.descAt(pos - found.start - found.child.border);
  };
  top.parseRange = function (this: Desc, from: number, to: number, base = 0) {
    const found = base === 0 && this.contentDOM ? inside(this.children, from) : null;
    if (found) {
      const { child, start } = found;
      const childBase = start + child.border;
      if (from >= childBase && to <= start + child.size - child.border && child.node && child.contentDOM && this.contentDOM!.contains(child.contentDOM)) {
        return child.parseRange(from, to, childBase);
      }
    }
    return parseRange.call(this, from, to, base);
  };
}

export const topLevelUpdateKey = new PluginKey('topLevelUpdate');

/** The one-block update of the document's view, for every view the plugin is in. */
export function topLevelUpdatePlugin(): Plugin {
  return new Plugin({
    key: topLevelUpdateKey,
    // The view builds a new document view when it redraws everything; the next update finds it.
    view: (view) => {
      install(view);
      return { update: install };
    },
  });
}
