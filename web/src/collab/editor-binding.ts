// Binds the rich-text editor to a note's shared document: the editor's content lives in the
// document's "prosemirror" fragment, undo follows only this editor's own changes, and other
// people's carets are drawn with their names and colours.
import { Extension, getSchema, type AnyExtension, type Editor } from '@tiptap/core';
import { Plugin, PluginKey, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import * as Y from 'yjs';
import {
  absolutePositionToRelativePosition,
  prosemirrorJSONToYXmlFragment,
  redo,
  relativePositionToAbsolutePosition,
  undo,
  yUndoPlugin,
  ySyncPlugin,
  ySyncPluginKey,
} from 'y-prosemirror';
import { documentExtensions } from '../editor/extensions';
import { markdownToDocument } from '../editor/markdown';
import { seedClient } from './codec';
import type { Caret } from './live-note';
import './carets.css';

export const fragmentName = 'prosemirror';
const caretsKey = new PluginKey<DecorationSet>('pindral-carets');

/** Builds the first shared state of a note from its Markdown, when the document is still empty. */
export function seedFromMarkdown(doc: Y.Doc, markdown: string): void {
  if (doc.getXmlFragment(fragmentName).length > 0) return;
  const seed = new Y.Doc();
  seed.clientID = seedClient(markdown);
  prosemirrorJSONToYXmlFragment(getSchema(documentExtensions()), markdownToDocument(markdown), seed.getXmlFragment(fragmentName));
  seed.getMap('pindral').set('body', seedClient(markdown));
  Y.applyUpdate(doc, Y.encodeStateAsUpdate(seed));
  seed.destroy();
}

/** True for a transaction that only brought other people's changes (or the first render) in. */
export function isRemoteTransaction(tr: Transaction): boolean {
  const meta = tr.getMeta(ySyncPluginKey) as { isChangeOrigin?: boolean; isUndoRedoOperation?: boolean } | undefined;
  return Boolean(meta?.isChangeOrigin) && !meta?.isUndoRedoOperation;
}

function caretElement(caret: Caret): HTMLElement {
  const mark = document.createElement('span');
  mark.className = 'collab-caret';
  mark.style.borderColor = caret.color;
  mark.setAttribute('data-testid', 'collab-caret');
  const label = document.createElement('span');
  label.className = 'collab-caret-name';
  label.style.background = caret.color;
  label.textContent = caret.name;
  mark.append(label);
  return mark;
}

export interface EditorCollab {
  extensions(): AnyExtension[];
  /** Follows the editor's selection; returns the function that stops it. */
  attach(editor: Editor): () => void;
  isRemote(tr: Transaction): boolean;
}

export interface BindingHooks {
  caretChanged(selection: { anchor: unknown; head: unknown } | null): void;
}

export class CollabBinding implements EditorCollab {
  private carets: ReadonlyMap<string, Caret> = new Map();
  private editor: Editor | null = null;

  constructor(
    readonly doc: Y.Doc,
    private readonly hooks: BindingHooks,
  ) {}

  get fragment(): Y.XmlFragment {
    return this.doc.getXmlFragment(fragmentName);
  }

  extensions(): AnyExtension[] {
    const fragment = this.fragment;
    const binding = this;
    return [
      Extension.create({
        name: 'pindralCollaboration',
        priority: 1000,
        addProseMirrorPlugins() {
          return [ySyncPlugin(fragment), yUndoPlugin(), binding.caretPlugin()];
        },
        addKeyboardShortcuts() {
          return {
            'Mod-z': () => undo(this.editor.state),
            'Mod-y': () => redo(this.editor.state),
            'Shift-Mod-z': () => redo(this.editor.state),
          };
        },
      }),
    ];
  }

  attach(editor: Editor): () => void {
    this.editor = editor;
    const report = () => this.hooks.caretChanged(editor.isFocused ? this.relativeSelection() : null);
    editor.on('selectionUpdate', report);
    editor.on('focus', report);
    editor.on('blur', report);
    return () => {
      editor.off('selectionUpdate', report);
      editor.off('focus', report);
      editor.off('blur', report);
      this.editor = null;
    };
  }

  isRemote(tr: Transaction): boolean {
    return isRemoteTransaction(tr);
  }

  /** Shows these carets (other people's) at their current places. */
  showCarets(carets: ReadonlyMap<string, Caret>): void {
    this.carets = new Map(carets);
    const editor = this.editor;
    if (editor && !editor.isDestroyed) editor.view.dispatch(editor.state.tr.setMeta(caretsKey, true));
  }

  private mapping(): Map<unknown, unknown> | null {
    const state = this.editor?.state;
    const sync = state ? (ySyncPluginKey.getState(state) as { binding?: { mapping: Map<unknown, unknown> } } | undefined) : undefined;
    return sync?.binding?.mapping ?? null;
  }

  private relativeSelection(): { anchor: unknown; head: unknown } | null {
    const mapping = this.mapping();
    const selection = this.editor?.state.selection;
    if (!mapping || !selection) return null;
    return {
      anchor: Y.relativePositionToJSON(absolutePositionToRelativePosition(selection.anchor, this.fragment, mapping as never)),
      head: Y.relativePositionToJSON(absolutePositionToRelativePosition(selection.head, this.fragment, mapping as never)),
    };
  }

  private absolute(position: unknown): number | null {
    const mapping = this.mapping();
    if (!mapping || !position || typeof position !== 'object') return null;
    try {
      const rel = Y.createRelativePositionFromJSON(position);
      return relativePositionToAbsolutePosition(this.doc, this.fragment, rel, mapping as never);
    } catch {
      return null;
    }
  }

  private caretPlugin(): Plugin {
    return new Plugin({
      key: caretsKey,
      props: {
        decorations: (state) => {
          const decorations: Decoration[] = [];
          const size = state.doc.content.size;
          for (const [from, caret] of this.carets) {
            const head = this.absolute(caret.head);
            const anchor = this.absolute(caret.anchor);
            if (head === null || anchor === null) continue;
            const h = Math.max(0, Math.min(head, size));
            const a = Math.max(0, Math.min(anchor, size));
            decorations.push(Decoration.widget(h, () => caretElement(caret), { key: `${from}:${caret.name}:${caret.color}`, side: 10 }));
            if (a !== h) {
              decorations.push(Decoration.inline(Math.min(a, h), Math.max(a, h), { style: `background-color: ${caret.color}33` }));
            }
          }
          return DecorationSet.create(state.doc, decorations);
        },
      },
    });
  }
}
