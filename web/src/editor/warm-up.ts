// The first editor a page builds runs much of Tiptap's and ProseMirror's code for the first time,
// which the script engine compiles and runs slowly then: in the web view that first build took
// several times as long as the next ones. Once the editor's module is loaded (behind the first
// paint of a list of notes) it builds one editor over a small sample, out of the page, and drops
// it, so the note opened first does not pay for that.
import { Editor } from '@tiptap/core';
import { documentExtensions } from './extensions';
import { NoteLoader } from './loading';

const sample = '# A\n\nSome **bold**, *italic*, `code` and [a link](https://example.com).\n\n- one\n- [ ] task\n\n```js\nconst a = 1;\n```\n';

/**
 * Builds and drops one editor outside the page; does nothing where there is no document or once
 * the page shows an editor (the engine has been through that code then).
 */
export function prepareEditor(): void {
  if (typeof document === 'undefined' || document.querySelector('.ProseMirror')) return;
  try {
    const editor = new Editor({ element: document.createElement('div'), extensions: documentExtensions(), content: new NoteLoader(sample).first });
    editor.destroy();
  } catch {
    // Only the head start is lost.
  }
}
