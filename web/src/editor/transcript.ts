// The open editor's side of a meeting recording: the recorder hands the note's new transcript
// chunks to the editor that shows the note (so they appear live and travel with the editor's own
// saves), and at the end asks that editor to store what it holds.
import type { Editor } from '@tiptap/core';
import { markdownToDocument } from './markdown';

export interface TranscriptTarget {
  /** The note this editor shows. */
  id: string;
  /** The editor can write to the note now. */
  writable(): boolean;
  /** Appends Markdown at the end of the document; false when it could not. */
  append(markdown: string): boolean;
  /** Stores the document; `revision` is the note's revision once stored, when known. */
  store(): Promise<{ saved: boolean; revision?: number }>;
}

interface Offer {
  id?: unknown;
  text?: unknown;
  taken?: boolean;
}

interface SaveRequest {
  id?: unknown;
  confirm?: unknown;
  saved?: Promise<boolean>;
  revision?: number;
}

export function listenForTranscripts(win: Pick<EventTarget, 'addEventListener' | 'removeEventListener'>, target: TranscriptTarget): () => void {
  const offered = (event: Event) => {
    const detail = (event as CustomEvent<Offer>).detail;
    if (!detail || detail.id !== target.id || typeof detail.text !== 'string' || detail.taken || !target.writable()) return;
    if (target.append(detail.text)) detail.taken = true;
  };
  const save = (event: Event) => {
    const detail = (event as CustomEvent<SaveRequest>).detail;
    if (!detail || detail.id !== target.id || detail.saved) return;
    detail.saved = target.store().then(
      (result) => {
        if (result.saved && typeof result.revision === 'number') detail.revision = result.revision;
        return result.saved;
      },
      () => false,
    );
  };
  win.addEventListener('pindral-transcript', offered);
  win.addEventListener('pindral-transcript-save', save);
  return () => {
    win.removeEventListener('pindral-transcript', offered);
    win.removeEventListener('pindral-transcript-save', save);
  };
}

/**
 * Appends Markdown blocks at the end of the live document; an empty document (one empty
 * paragraph) is replaced rather than followed.
 */
export function appendMarkdown(editor: Editor, markdown: string): boolean {
  const blocks = markdownToDocument(markdown).content ?? [];
  const doc = editor.state.doc;
  const empty = doc.childCount === 1 && doc.firstChild?.isTextblock === true && doc.firstChild.content.size === 0;
  const from = empty ? 0 : doc.content.size;
  return editor.chain().insertContentAt({ from, to: doc.content.size }, blocks, { updateSelection: false }).run();
}
