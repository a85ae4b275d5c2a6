// The editor's slash commands: typing "/" at the start of an empty paragraph or after a space
// opens a menu of blocks to insert (and voice typing, where dictation is available), filtered by
// what is typed after the slash.
import type { Editor, Range } from '@tiptap/core';
import type { EditorState } from '@tiptap/pm/state';
import { t } from '../i18n';
import { dictationAvailable, voiceTypingEvent } from './dictation';

export interface SlashCommand {
  id: string;
  title: string;
  description: string;
  /** Other words a user may type for it, in English, whatever the interface language. */
  keywords: string[];
  run: (editor: Editor, range: Range) => void;
}

type Chain = ReturnType<Editor['chain']>;
const block = (step: (chain: Chain) => Chain) => (editor: Editor, range: Range) => {
  step(editor.chain().focus().deleteRange(range)).run();
};

/**
 * The commands offered, in the menu's order, in the interface language of the moment. Voice
 * typing presses the toolbar's voice typing button, so both share one session.
 */
export function slashCommands(options: { dictation?: boolean; target?: EventTarget } = {}): SlashCommand[] {
  const dictation = options.dictation ?? dictationAvailable();
  const target = options.target ?? window;
  const commands: SlashCommand[] = [
    { id: 'text', title: t('Text'), description: t('Plain paragraph text'), keywords: ['paragraph', 'plain', 'p'], run: block((c) => c.setParagraph()) },
    { id: 'heading1', title: t('Heading 1'), description: t('Large section heading'), keywords: ['h1', 'title', 'heading'], run: block((c) => c.setHeading({ level: 1 })) },
    { id: 'heading2', title: t('Heading 2'), description: t('Medium section heading'), keywords: ['h2', 'subtitle', 'heading'], run: block((c) => c.setHeading({ level: 2 })) },
    { id: 'heading3', title: t('Heading 3'), description: t('Small section heading'), keywords: ['h3', 'heading'], run: block((c) => c.setHeading({ level: 3 })) },
    { id: 'bulletList', title: t('Bulleted list'), description: t('A simple list with bullets'), keywords: ['ul', 'bullet', 'unordered', 'list'], run: block((c) => c.toggleBulletList()) },
    { id: 'orderedList', title: t('Numbered list'), description: t('A list with numbers'), keywords: ['ol', 'ordered', 'numbered', 'list'], run: block((c) => c.toggleOrderedList()) },
    { id: 'taskList', title: t('Task list'), description: t('Track tasks with checkboxes'), keywords: ['todo', 'checkbox', 'task', 'list'], run: block((c) => c.toggleTaskList()) },
    { id: 'quote', title: t('Quote'), description: t('Set a passage apart as a quotation'), keywords: ['blockquote', 'citation', 'quote'], run: block((c) => c.toggleBlockquote()) },
    { id: 'codeBlock', title: t('Code block'), description: t('Code with syntax highlighting'), keywords: ['code', 'pre', 'snippet'], run: block((c) => c.setCodeBlock()) },
    { id: 'diagram', title: t('Diagram'), description: t('A Mermaid diagram drawn from text'), keywords: ['mermaid', 'chart', 'flowchart', 'diagram'], run: block((c) => c.setCodeBlock({ language: 'mermaid' })) },
    { id: 'table', title: t('Table'), description: t('A table of three rows and three columns'), keywords: ['grid', 'table'], run: block((c) => c.insertTable({ rows: 3, cols: 3, withHeaderRow: true })) },
    { id: 'divider', title: t('Divider'), description: t('A line between sections'), keywords: ['hr', 'rule', 'separator', 'line', 'divider'], run: block((c) => c.setHorizontalRule()) },
  ];
  if (dictation) {
    commands.push({
      id: 'voiceTyping',
      title: t('Voice typing'),
      description: t('Speak and have it written here'),
      keywords: ['dictation', 'dictate', 'speech', 'microphone', 'voice'],
      run: (editor, range) => {
        editor.chain().focus().deleteRange(range).run();
        target.dispatchEvent(new CustomEvent(voiceTypingEvent));
      },
    });
  }
  return commands;
}

const fold = (text: string) => text.normalize('NFKC').toLocaleLowerCase().trim();

/**
 * The commands matching what was typed after the slash, best first: a title that starts with
 * it, then a word of the title that does, then a keyword that does, then a title containing it.
 * Commands of the same rank keep the menu's order.
 */
export function filterSlashCommands(commands: SlashCommand[], query: string): SlashCommand[] {
  const q = fold(query);
  if (q === '') return commands;
  const rank = (c: SlashCommand): number => {
    const title = fold(c.title);
    if (title.startsWith(q)) return 0;
    if (title.split(/\s+/).some((word) => word.startsWith(q))) return 1;
    if (c.keywords.some((k) => k.startsWith(q))) return 2;
    if (title.includes(q)) return 3;
    return -1;
  };
  return commands
    .map((c, i) => ({ c, i, r: rank(c) }))
    .filter((x) => x.r >= 0)
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.c);
}

/**
 * Whether a slash at `range` opens the menu: at the start of a block that holds nothing else, or
 * after white space; never in code, where a slash is just a slash.
 */
export function slashAllowed(state: EditorState, range: Range): boolean {
  const $from = state.doc.resolve(range.from);
  const parent = $from.parent;
  if (!parent.isTextblock || parent.type.spec.code) return false;
  if ($from.marks().some((mark) => mark.type.spec.code)) return false;
  const offset = $from.parentOffset;
  if (offset === 0) {
    const end = state.doc.resolve(range.to).end();
    return state.doc.textBetween(range.to, end, '\n', '\n').length === 0;
  }
  return /\s/.test(parent.textBetween(offset - 1, offset, '\n', '\n'));
}
