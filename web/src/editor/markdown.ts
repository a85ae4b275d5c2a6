// Markdown in and out of the editor's document. Parsing and serializing use the same extension list
// as the editor, so every construct the editor shows survives a round trip.
import type { JSONContent } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { MarkdownManager } from '@tiptap/markdown';
import { documentExtensions } from './extensions';

let manager: MarkdownManager | null = null;

function markdown(): MarkdownManager {
  manager ??= new MarkdownManager({ extensions: documentExtensions(), indentation: { style: 'space', size: 2 } });
  return manager;
}

// A little of everything the parser meets in a note, for `prepareMarkdown`.
const warmUpSample = '# A\n\nSome **bold**, *italic*, `code` and [a link](https://example.com) [[Note]].\n\n- one\n  - two\n- [ ] task\n\n1. first\n\n> quoted\n\n```js\nconst a = 1;\n```\n\n| a | b |\n| - | - |\n| 1 | 2 |\n';

/**
 * Builds the parser and runs it once on a small sample. The editor calls it while the note is
 * still being read, so the first note opened does not pay for setting the parser up, nor for the
 * script engine's first slow runs through it.
 */
export function prepareMarkdown(): void {
  markdown().parse(warmUpSample);
}

/** Notes longer than this are parsed in pieces (see `blockChunks`). */
export const chunkedAbove = 32 * 1024;
const chunkSize = 16 * 1024;
const fenceLine = /^\s{0,3}(`{3,}|~{3,}|\$\$)/;
const definition = /^ {0,3}\[[^\]\n]+\]:\s/;
// Matches wherever `definition` matches a line (and in a few more places): none means no definitions.
const anyDefinition = /^ {0,3}\[[^\]\n]+\]:\s/m;

/**
 * Splits Markdown into runs of whole top-level blocks of about `size` characters. A split falls
 * only on a blank line outside fenced code and math that is followed by a line starting in the
 * first column (a new top-level block), so every piece parses to the blocks it held in the whole
 * text. The parser's block tokenizers scan the rest of the text for their start at every block,
 * which grows with the square of a long note's length; pieces keep it linear.
 */
export function blockChunks(text: string, size = chunkSize, firstSize = size, firstCount = 1): string[] {
  return [...eachBlockChunk(text, size, firstSize, firstCount)];
}

/**
 * The pieces of `blockChunks` one at a time, reading only as far into the text as the piece asked
 * for: opening a long note needs its first piece long before the rest is split. The first
 * `firstCount` pieces are of about `firstSize`, the others of about `size`.
 */
function* eachBlockChunk(text: string, size: number, firstSize: number, firstCount: number): Generator<string> {
  let start = 0;
  let index = 0;
  let fence: string | null = null;
  let at = 0;
  for (;;) {
    const end = text.indexOf('\n', at);
    const line = end === -1 ? text.slice(at) : text.slice(at, end);
    const marker = fenceLine.exec(line)?.[1];
    if (marker) {
      if (fence === null) fence = marker;
      else if (marker[0] === fence[0] && marker.length >= fence.length) fence = null;
    }
    if (end === -1) break;
    const nextEnd = text.indexOf('\n', end + 1);
    const next = nextEnd === -1 ? text.slice(end + 1) : text.slice(end + 1, nextEnd);
    const boundary = fence === null && line.trim() === '' && /^[^\s]/.test(next) && !/^([-+*]|\d+[.)])\s/.test(next);
    if (boundary && end + 1 - start >= (index < firstCount ? firstSize : size)) {
      yield text.slice(start, end);
      start = end + 1;
      index += 1;
    }
    at = end + 1;
  }
  yield text.slice(start);
}

/** Link reference definitions outside fenced code and math. */
function referenceDefinitions(lines: readonly string[]): string[] {
  const found: string[] = [];
  let fence: string | null = null;
  for (const line of lines) {
    const marker = fenceLine.exec(line)?.[1];
    if (marker) {
      if (fence === null) fence = marker;
      else if (marker[0] === fence[0] && marker.length >= fence.length) fence = null;
    } else if (fence === null && definition.test(line)) found.push(line);
  }
  return found;
}

/**
 * The note's top-level blocks in pieces that can be parsed one at a time, in order; the blocks of
 * all pieces together are the blocks of the whole note. A note up to `chunkedAbove` characters is
 * one piece unless a smaller `size` is asked for. The text is split only as far as the pieces
 * asked for so far.
 */
export interface MarkdownPieces {
  /** There is a piece at `index`. */
  has(index: number): boolean;
  parse(index: number): JSONContent[];
}

export function markdownPieces(text: string, size = chunkSize, firstSize = size, firstCount = 1): MarkdownPieces {
  const clean = text.replace(/\r\n?/g, '\n');
  if (clean.length <= chunkedAbove && size === chunkSize) {
    return { has: (index) => index === 0, parse: () => markdown().parse(clean).content ?? [] };
  }
  // Reference definitions may sit in any piece: every piece gets all of them. Most notes have
  // none, which one search over the whole text tells without going through it line by line.
  const definitions = anyDefinition.test(clean) ? referenceDefinitions(clean.split('\n')).join('\n') : '';
  const split = eachBlockChunk(clean, size, firstSize, firstCount);
  const chunks: string[] = [];
  const has = (index: number) => {
    while (chunks.length <= index) {
      const next = split.next();
      if (next.done) return false;
      chunks.push(next.value);
    }
    return true;
  };
  return {
    has,
    parse(index) {
      if (!has(index)) return [];
      const lines = chunks[index].split('\n');
      const own = new Set(referenceDefinitions(lines));
      const body = own.size > 0 ? lines.filter((line) => !own.has(line)).join('\n') : chunks[index];
      if (body.trim() === '') return [];
      return markdown().parse(definitions ? `${body}\n\n${definitions}\n` : body).content ?? [];
    },
  };
}

/** A document of the given blocks; an empty note still needs one paragraph to put the caret in. */
export function documentOf(content: JSONContent[]): JSONContent {
  return { type: 'doc', content: content.length > 0 ? content : [{ type: 'paragraph' }] };
}

export function markdownToDocument(text: string, size = chunkSize): JSONContent {
  const pieces = markdownPieces(text, size);
  const content: JSONContent[] = [];
  for (let i = 0; pieces.has(i); i++) content.push(...pieces.parse(i));
  return documentOf(content);
}

/** The document as Markdown: blocks apart by one blank line, ending with one newline. */
export function documentToMarkdown(doc: JSONContent): string {
  return tidy(markdown().serialize(doc));
}

// The serializer's renderer for one node in its parent, as `serialize` calls it for every block of
// a document (the pinned @tiptap/markdown does not declare it). A top-level block's Markdown
// depends on the block and, for an empty paragraph, on the block before it; list items are the only
// nodes that read their index, and they are never top-level.
type RenderNode = (node: JSONContent, parent: JSONContent, index: number, level: number) => string;

interface CachedBlock {
  previous: PMNode | null;
  text: string;
}

// ProseMirror keeps every block a transaction did not touch as the same object, so a block's
// Markdown is kept with it and a save serialises only the blocks that changed.
const blockCache = new WeakMap<PMNode, CachedBlock>();

/** The editor's document as Markdown, the same text as `documentToMarkdown` of its JSON. */
export function editorDocumentToMarkdown(doc: PMNode): string {
  const render = blockRenderer();
  const pieces: string[] = [];
  let previous: PMNode | null = null;
  doc.forEach((block) => {
    pieces.push(blockMarkdown(render, block, previous));
    previous = block;
  });
  const whole = pieces.join('\n\n');
  return tidy(isEmptyOutput(whole) ? '' : whole);
}

/**
 * Serialises the blocks of `doc` from the index `from` on and keeps each one's Markdown, as long as
 * `more()` says so (asked after each block); returns the index to go on from, `doc.childCount`
 * once every block is kept. A long note's first save then has only the blocks typed in since to
 * serialise, instead of all of them (over half a second for a 200 KB note in the web view).
 */
export function keepBlocksMarkdown(doc: PMNode, from: number, more: () => boolean): number {
  const render = blockRenderer();
  let index = Math.max(0, from);
  while (index < doc.childCount) {
    blockMarkdown(render, doc.child(index), index > 0 ? doc.child(index - 1) : null);
    index++;
    if (!more()) break;
  }
  return index;
}

function blockRenderer(): RenderNode {
  const manager = markdown();
  return (manager as unknown as { renderNodeToMarkdown: RenderNode }).renderNodeToMarkdown.bind(manager);
}

function blockMarkdown(render: RenderNode, block: PMNode, previous: PMNode | null): string {
  let cached = blockCache.get(block);
  if (!cached || cached.previous !== previous) {
    const json = block.toJSON() as JSONContent;
    const parent: JSONContent = { type: 'doc', content: previous ? [previous.toJSON() as JSONContent, json] : [json] };
    cached = { previous, text: render(json, parent, previous ? 1 : 0, 0) };
    blockCache.set(block, cached);
  }
  return cached.text;
}

// What the serializer counts as an empty document: nothing but spaces and non-breaking spaces.
function isEmptyOutput(text: string): boolean {
  return text.replace(/&nbsp;/g, '').replace(/\u00A0/g, '').trim() === '';
}

function tidy(serialized: string): string {
  const lines = serialized.split('\n');
  // The serializer puts extra blank lines around some blocks (tables); outside fenced code, runs
  // of blank lines become one. Inside a fence every line is the user's.
  const out: string[] = [];
  let fence: string | null = null;
  for (const line of lines) {
    const marker = /^\s*(`{3,}|~{3,})/.exec(line)?.[1];
    if (fence === null && marker) fence = marker;
    else if (fence !== null && marker && marker[0] === fence[0] && marker.length >= fence.length && line.trim() === marker) fence = null;
    else if (fence === null && line.trim() === '' && (out.length === 0 || out[out.length - 1].trim() === '')) continue;
    out.push(line);
  }
  const text = out.join('\n').replace(/\s+$/, '');
  return text === '' ? '' : `${text}\n`;
}
