// @vitest-environment happy-dom
import { undoDepth } from '@tiptap/pm/history';
import { afterEach, describe, expect, test, vi } from 'vitest';
import type { NoteFiles } from '../attachments/files';
import { NoteLoader } from './loading';
import { dropEditorMadeAhead, makeEditorAhead, takeEditorMadeAhead, type NoteOpening } from './made-ahead';

function filesOf(name: string): NoteFiles & { read: ReturnType<typeof vi.fn> } {
  return {
    upload: vi.fn(async () => ({ id: name, name, type: 'text/plain', size: 1 })),
    info: vi.fn(async () => ({ id: name, name, type: 'text/plain', size: 1 })),
    read: vi.fn(async () => new Blob([name])),
  };
}

function opening(markdown: string, rest: Partial<NoteOpening> = {}): NoteOpening {
  const element = document.createElement('div');
  document.body.append(element);
  return { element, content: new NoteLoader(markdown).first, editable: true, editorProps: {}, files: filesOf('x'), titles: async () => [], ...rest };
}

// Every editor a test takes is destroyed with the test: ProseMirror flushes its DOM observer on a
// timer, and a live editor's flush arriving after the file's DOM is gone would fail the run.
const taken: { destroy(): void }[] = [];
function take(note: NoteOpening) {
  const editor = takeEditorMadeAhead(note);
  if (editor) taken.push(editor);
  return editor;
}

afterEach(() => {
  for (const editor of taken.splice(0)) editor.destroy();
  dropEditorMadeAhead();
  document.body.replaceChildren();
});

describe('the editor made ahead', () => {
  test('shows the note that takes it, in its pane, with no history, selection or text from before', () => {
    makeEditorAhead();
    const note = opening('# Plan\n\nFirst line of the plan.', { editable: false });
    const editor = take(note)!;
    expect(editor).not.toBeNull();
    expect(editor.getText()).toBe('Plan\n\nFirst line of the plan.');
    expect(note.element.contains(editor.view.dom)).toBe(true);
    expect(editor.view.dom.textContent).toBe('PlanFirst line of the plan.');
    expect(undoDepth(editor.state)).toBe(0);
    expect(editor.state.selection.from).toBe(1);
    expect(editor.isEditable).toBe(false);
  });

  test('serves one note: taken once, and what one note typed never reaches the next', () => {
    makeEditorAhead();
    const first = take(opening('one'))!;
    expect(take(opening('two'))).toBeNull();
    first.commands.insertContentAt(1, 'typed ');
    expect(undoDepth(first.state)).toBe(1);
    first.destroy();

    makeEditorAhead();
    const second = take(opening('two'))!;
    expect(second).not.toBe(first);
    expect(second.getText()).toBe('two');
    expect(undoDepth(second.state)).toBe(0);
    expect(second.commands.undo()).toBe(false);
  });

  test("reads pictures through the files of the note that took it", async () => {
    makeEditorAhead();
    const files = filesOf('mine');
    const editor = take(opening('![a picture](pindral-file:abc123)', { files }))!;
    await vi.waitFor(() => expect(files.read).toHaveBeenCalledWith('abc123'));
    expect(editor.view.dom.querySelector('img')?.dataset.fileId).toBe('abc123');
  });
});
