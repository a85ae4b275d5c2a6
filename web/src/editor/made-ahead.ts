// Building a note's editor (Tiptap's extensions, the schema, the plugins and the view) takes
// 30–50 ms in the web view even for a note of a few lines, and the page's first build several
// times that. So one editor is kept made ahead, out of the page: a note that opens takes it, gives
// it the note's document as a fresh state (no undo history, selection or plugin state comes with
// it) and moves it into the pane, and another one is made once the page is idle again.
//
// An editor serves one note only and is destroyed with it: whatever still holds it afterwards (an
// upload in flight, a late completion list) finds it destroyed and can never reach another note.
import { Editor, createDocument, type AnyExtension, type EditorOptions, type JSONContent } from '@tiptap/core';
import { EditorState } from '@tiptap/pm/state';
import type { NoteFiles } from '../attachments/files';
import type { EditorCollab } from '../collab/editor-binding';
import { BlockWindow } from './block-window';
import { documentExtensions } from './extensions';
import { NoteLoader } from './loading';
import { SlashMenu } from './slash-menu';
import { WikiSuggest } from './wiki-suggest';

export type Titles = (query: string) => Promise<string[]>;

/** Everything a note's editor is built with. */
export function noteExtensions(options: { files: NoteFiles | null; titles: Titles; collab?: EditorCollab }): AnyExtension[] {
  return [
    ...documentExtensions({ files: options.files }),
    WikiSuggest.configure({ titles: options.titles }),
    SlashMenu,
    BlockWindow,
    ...(options.collab?.extensions() ?? []),
  ];
}

/** What a note hands the editor it takes. */
export interface NoteOpening {
  /** Where the editor goes: it is moved in as the element's last child. */
  element: HTMLElement;
  content: JSONContent;
  editable: boolean;
  editorProps: EditorOptions['editorProps'];
  files: NoteFiles;
  titles: Titles;
}

interface Spare {
  editor: Editor;
  /** Points the editor's attachments and link completion at the note that takes it. */
  bind(files: NoteFiles, titles: Titles): void;
}

// Its building runs through most of the editor's code (marks, lists, tasks, code, links), so the
// script engine has compiled it before a note needs it.
const sample = '# A\n\nSome **bold**, *italic*, `code` and [a link](https://example.com).\n\n- one\n- [ ] task\n\n```js\nconst a = 1;\n```\n';

let spare: Spare | null = null;

/** Makes the editor ahead unless one is waiting; does nothing where there is no document. */
export function makeEditorAhead(): void {
  if (spare || typeof document === 'undefined') return;
  let files: NoteFiles | null = null;
  let titles: Titles = async () => [];
  const noteFiles = (): NoteFiles => {
    if (!files) throw new Error('The editor has no note.');
    return files;
  };
  try {
    const editor = new Editor({
      element: document.createElement('div'),
      extensions: noteExtensions({
        files: {
          upload: async (file) => noteFiles().upload(file),
          info: async (id) => noteFiles().info(id),
          read: async (id) => noteFiles().read(id),
        },
        titles: (query) => titles(query),
      }),
      content: new NoteLoader(sample).first,
    });
    spare = {
      editor,
      bind: (noteFilesGiven, noteTitles) => {
        files = noteFilesGiven;
        titles = noteTitles;
      },
    };
  } catch {
    // Only the head start is lost: the note builds its own editor.
  }
}

/**
 * The editor made ahead, showing `note` inside `note.element`, or null when none is waiting (the
 * caller builds one). A note without attachments (a public page) always builds its own.
 */
export function takeEditorMadeAhead(note: NoteOpening): Editor | null {
  const taken = spare;
  spare = null;
  if (!taken || taken.editor.isDestroyed) return null;
  const { editor } = taken;
  taken.bind(note.files, note.titles);
  editor.setOptions({ editable: note.editable, editorProps: note.editorProps });
  // In the page first: the plugins' views are made again by the new state, and they measure it.
  note.element.append(editor.view.dom);
  // A state of its own, with the editor's plugins: a new set of plugins makes the view drop the
  // sample's plugin views and make them again for the note.
  editor.view.updateState(EditorState.create({ doc: createDocument(note.content, editor.schema), plugins: editor.state.plugins }));
  return editor;
}

/** Drops the editor made ahead (tests, and a page that leaves). */
export function dropEditorMadeAhead(): void {
  spare?.editor.destroy();
  spare = null;
}
