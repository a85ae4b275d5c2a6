// Syntax colours for code blocks, computed per block and only where needed. A transaction
// re-highlights just the code blocks its steps touched; every other decoration is mapped. Blocks
// nobody has touched are highlighted in small batches when the page is idle, so opening a long note
// never waits for highlight.js, and typing outside code costs no walk over the whole document.
import { CodeBlock, type CodeBlockOptions } from '@tiptap/extension-code-block';
import type { Node as PMNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import type { createLowlight } from 'lowlight';

type Lowlight = ReturnType<typeof createLowlight>;

/** Runs work when the page has time; returns a cancel function. */
export type IdleScheduler = (run: () => void) => () => void;

export const defaultIdle: IdleScheduler = (run) => {
  if (typeof requestIdleCallback === 'function') {
    const handle = requestIdleCallback(run, { timeout: 500 });
    return () => cancelIdleCallback(handle);
  }
  return afterPaint(run);
};

/**
 * Runs work once the next frame has been painted (the web view has no idle callbacks), so what a
 * change or an opening shows is on screen before the work starts, and input waits at most one slice.
 */
export const afterPaint: IdleScheduler = (run) => {
  let timer: ReturnType<typeof setTimeout> | undefined;
  if (typeof requestAnimationFrame !== 'function') {
    timer = setTimeout(run, 16);
    return () => clearTimeout(timer);
  }
  const frame = requestAnimationFrame(() => (timer = setTimeout(run, 0)));
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
};

/** Code blocks highlighted per idle slice: few, so a keystroke never waits long behind one. */
export const blocksPerSlice = 10;

interface Span {
  from: number;
  to: number;
  className: string;
}

interface HighlightState {
  decorations: DecorationSet;
  /** Code blocks (by node) whose decorations are in the set. */
  done: WeakSet<PMNode>;
}

type HastNode = { type: string; value?: string; children?: HastNode[]; properties?: { className?: unknown } };

function flatten(nodes: HastNode[], classes: string[], offset: { at: number }, out: Span[]): void {
  for (const node of nodes) {
    const own = Array.isArray(node.properties?.className) ? (node.properties.className as string[]) : [];
    const all = own.length > 0 ? [...classes, ...own] : classes;
    if (node.children) flatten(node.children, all, offset, out);
    else if (typeof node.value === 'string') {
      const from = offset.at;
      offset.at += node.value.length;
      if (all.length > 0) out.push({ from, to: offset.at, className: all.join(' ') });
    }
  }
}

// A block's spans depend only on its text and language: the same node object always gives the
// same spans, and ProseMirror keeps unchanged nodes as the same objects.
const spanCache = new WeakMap<PMNode, Span[]>();

function spansOf(lowlight: Lowlight, node: PMNode, defaultLanguage: string | null): Span[] {
  const cached = spanCache.get(node);
  if (cached) return cached;
  const text = node.textContent;
  const language = (node.attrs.language as string | null) || defaultLanguage;
  const tree = language && lowlight.registered(language) ? lowlight.highlight(language, text) : lowlight.highlightAuto(text);
  const spans: Span[] = [];
  flatten(tree.children as HastNode[], [], { at: 0 }, spans);
  spanCache.set(node, spans);
  return spans;
}

function decorationsOf(lowlight: Lowlight, node: PMNode, pos: number, defaultLanguage: string | null): Decoration[] {
  return spansOf(lowlight, node, defaultLanguage).map((s) => Decoration.inline(pos + 1 + s.from, pos + 1 + s.to, { class: s.className }));
}

/** Ranges of the new document that the transaction's steps replaced or changed attributes of. */
function changedRanges(tr: Transaction): [number, number][] {
  const ranges: [number, number][] = [];
  tr.steps.forEach((step, i) => {
    const after = tr.mapping.slice(i + 1);
    tr.mapping.maps[i].forEach((_oldStart, _oldEnd, newStart, newEnd) => {
      ranges.push([after.map(newStart, -1), after.map(newEnd, 1)]);
    });
    // Attribute steps (a code block's language) have an empty map but change the node at `pos`.
    const pos = (step as unknown as { pos?: unknown }).pos;
    if (typeof pos === 'number') {
      const at = after.map(tr.mapping.maps[i].map(pos, 1), 1);
      ranges.push([at, Math.min(at + 1, tr.doc.content.size)]);
    }
  });
  return ranges;
}

export const highlightKey = new PluginKey<HighlightState>('codeHighlight');

export function highlightPlugin(options: { name: string; lowlight: Lowlight; defaultLanguage: string | null; idle: IdleScheduler; perSlice?: number }): Plugin<HighlightState> {
  const { name, lowlight, defaultLanguage, idle } = options;
  const perSlice = options.perSlice ?? blocksPerSlice;

  const highlight = (state: HighlightState, doc: PMNode, node: PMNode, pos: number): DecorationSet => {
    const stale = state.decorations.find(pos, pos + node.nodeSize);
    state.done.add(node);
    return state.decorations.remove(stale).add(doc, decorationsOf(lowlight, node, pos, defaultLanguage));
  };

  return new Plugin<HighlightState>({
    key: highlightKey,
    state: {
      init: () => ({ decorations: DecorationSet.empty, done: new WeakSet() }),
      apply(tr, value): HighlightState {
        const batch = tr.getMeta(highlightKey) as { node: PMNode; pos: number }[] | undefined;
        if (!tr.docChanged && !batch) return value;
        const state: HighlightState = { decorations: tr.docChanged ? value.decorations.map(tr.mapping, tr.doc) : value.decorations, done: value.done };
        if (tr.docChanged) {
          // A few changed blocks (typing, a paste) are highlighted at once; a change that touches
          // many (the whole note replaced) only clears them, and the idle slices take over.
          let budget = perSlice;
          for (const [from, to] of changedRanges(tr)) {
            tr.doc.nodesBetween(Math.max(0, from), Math.min(to, tr.doc.content.size), (node, pos) => {
              if (node.type.name === name) {
                if (state.done.has(node)) return false;
                if (budget > 0) {
                  budget -= 1;
                  state.decorations = highlight(state, tr.doc, node, pos);
                } else state.decorations = state.decorations.remove(state.decorations.find(pos, pos + node.nodeSize));
                return false;
              }
              return !node.isTextblock;
            });
          }
        }
        for (const { node, pos } of batch ?? []) {
          if (tr.doc.nodeAt(pos) === node && !state.done.has(node)) state.decorations = highlight(state, tr.doc, node, pos);
        }
        return state;
      },
    },
    props: {
      decorations: (state: EditorState) => highlightKey.getState(state)?.decorations,
    },
    view(view) {
      let cancel: (() => void) | null = null;
      const slice = () => {
        cancel = null;
        const state = highlightKey.getState(view.state);
        if (!state || view.isDestroyed) return;
        const batch: { node: PMNode; pos: number }[] = [];
        view.state.doc.descendants((node, pos) => {
          if (batch.length >= perSlice) return false;
          if (node.type.name === name) {
            if (!state.done.has(node)) batch.push({ node, pos });
            return false;
          }
          return !node.isTextblock;
        });
        if (batch.length === 0) return;
        view.dispatch(view.state.tr.setMeta(highlightKey, batch).setMeta('addToHistory', false));
        if (batch.length >= perSlice) cancel = idle(slice);
      };
      const start = () => {
        if (cancel === null) cancel = idle(slice);
      };
      start();
      return {
        // Blocks that arrive whole (a paste, the service's copy) are picked up by the next pass.
        update: (_view, previous) => {
          if (previous.doc !== view.state.doc) start();
        },
        destroy: () => {
          cancel?.();
          cancel = null;
        },
      };
    },
  });
}

export interface CodeHighlightOptions extends CodeBlockOptions {
  lowlight: Lowlight;
  idle: IdleScheduler;
}

/** The code block node with highlight.js colours; the document and its Markdown are unchanged. */
export const CodeBlockHighlight = CodeBlock.extend<CodeHighlightOptions>({
  addOptions() {
    return {
      ...this.parent!(),
      lowlight: undefined as unknown as Lowlight,
      idle: defaultIdle,
    };
  },

  addProseMirrorPlugins() {
    return [
      ...(this.parent?.() ?? []),
      highlightPlugin({ name: this.name, lowlight: this.options.lowlight, defaultLanguage: this.options.defaultLanguage ?? null, idle: this.options.idle }),
    ];
  },
});
