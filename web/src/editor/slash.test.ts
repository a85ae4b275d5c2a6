import { getSchema, type Editor, type Range } from '@tiptap/core';
import { EditorState, TextSelection } from '@tiptap/pm/state';
import { afterEach, describe, expect, it } from 'vitest';
import { useTable } from '../i18n';
import fr from '../i18n/fr/slash.json';
import frEditor from '../i18n/fr/editor.json';
import frRecorder from '../i18n/fr/recorder.json';
import { documentExtensions } from './extensions';
import { voiceTypingEvent } from './dictation';
import { filterSlashCommands, slashAllowed, slashCommands } from './slash';

const ids = (query: string, dictation = true) => filterSlashCommands(slashCommands({ dictation, target: new EventTarget() }), query).map((c) => c.id);

describe('slash command filtering', () => {
  afterEach(() => useTable({}));

  it.each([
    ['', ['text', 'heading1', 'heading2', 'heading3', 'bulletList', 'orderedList', 'taskList', 'quote', 'codeBlock', 'diagram', 'table', 'divider', 'voiceTyping']],
    // Titles starting with the text first, then a word of the title, then keywords, then inside.
    ['head', ['heading1', 'heading2', 'heading3']],
    ['list', ['bulletList', 'orderedList', 'taskList']],
    ['h2', ['heading2']],
    ['todo', ['taskList']],
    ['hr', ['divider']],
    ['mermaid', ['diagram']],
    ['code', ['codeBlock']],
    ['co', ['codeBlock']],
    ['ta', ['taskList', 'table']],
    ['voice', ['voiceTyping']],
    ['dict', ['voiceTyping']],
    ['  QUOTE ', ['quote']],
    ['ｈ１', ['heading1']], // full-width letters fold to their plain forms
    ['nothing like it', []],
    ['[(*+?\\', []], // taken as text, never as a pattern
    ['h'.repeat(10_000), []],
  ])('"%s" offers %j', (query, expected) => {
    expect(ids(query)).toEqual(expected);
  });

  it('offers voice typing, with its own texts, only where dictation is available', () => {
    const voice = slashCommands({ dictation: true, target: new EventTarget() }).find((c) => c.id === 'voiceTyping');
    expect(voice).toMatchObject({ title: 'Voice typing', description: 'Speak and have it written here' });
    expect(ids('', false)).not.toContain('voiceTyping');
    expect(ids('voice', false)).toEqual([]);
  });

  it('matches the interface language’s titles and still the English words', () => {
    useTable({ ...frEditor, ...frRecorder, ...fr });
    const french = slashCommands({ dictation: true, target: new EventTarget() });
    expect(french.find((c) => c.id === 'voiceTyping')?.description).toBe('Parlez, et le texte s’écrit ici');
    expect(filterSlashCommands(french, 'titre').map((c) => c.id)).toEqual(['heading1', 'heading2', 'heading3']);
    expect(filterSlashCommands(french, 'h3').map((c) => c.id)).toEqual(['heading3']);
    expect(filterSlashCommands(french, 'tabl').map((c) => c.id)).toEqual(['table']);
  });
});

describe('the voice typing command', () => {
  it('removes what was typed after the slash, then presses the voice typing button', () => {
    const target = new EventTarget();
    const steps: string[] = [];
    target.addEventListener(voiceTypingEvent, () => steps.push('pressed'));
    const chain = {
      focus: () => (steps.push('focus'), chain),
      deleteRange: (range: Range) => (steps.push(`delete ${range.from}-${range.to}`), chain),
      run: () => (steps.push('run'), true),
    };
    const editor = { chain: () => chain } as unknown as Editor;
    slashCommands({ dictation: true, target }).find((c) => c.id === 'voiceTyping')!.run(editor, { from: 1, to: 7 });
    expect(steps).toEqual(['focus', 'delete 1-7', 'run', 'pressed']);
  });
});

describe('where a slash opens the menu', () => {
  const schema = getSchema(documentExtensions());
  // A document of one block of `type` holding `text`, where "|" marks the caret; the slash's
  // range runs from the last "/" before the caret to the caret.
  function at(text: string, type = 'paragraph', attrs?: Record<string, unknown>) {
    const caret = text.indexOf('|');
    const plain = text.replace('|', '');
    const node = schema.nodes[type].create(attrs, plain ? schema.text(plain) : null);
    const doc = schema.nodes.doc.create(null, [node]);
    const state = EditorState.create({ doc, selection: TextSelection.create(doc, 1 + caret) });
    return slashAllowed(state, { from: 1 + plain.lastIndexOf('/', caret - 1), to: 1 + caret });
  }

  it.each([
    ['/|', true],
    ['/head|', true],
    ['a note /|', true],
    ['a note /ta|', true],
    ['a note\u00a0/|', true],
    ['a/|', false], // inside a word: a path or a fraction
    ['https://|', false],
    ['/| and more text', false], // the paragraph is not empty
    ['/h| and more', false],
    ['some /| text after', true], // after a space, what follows does not matter
  ])('paragraph "%s": %s', (text, expected) => {
    expect(at(text)).toBe(expected);
  });

  it('opens in a heading but never in a code block', () => {
    expect(at('/|', 'heading', { level: 2 })).toBe(true);
    expect(at('/|', 'codeBlock')).toBe(false);
    expect(at('cd /|', 'codeBlock')).toBe(false);
  });
});
