// Markdown in and out of the editor's document. Parsing and serializing use the same extension list
// as the editor, so every construct the editor shows survives a round trip.
import type { JSONContent } from '@tiptap/core';
import { MarkdownManager } from '@tiptap/markdown';
import { documentExtensions } from './extensions';

let manager: MarkdownManager | null = null;

function markdown(): MarkdownManager {
  manager ??= new MarkdownManager({ extensions: documentExtensions(), indentation: { style: 'space', size: 2 } });
  return manager;
}

export function markdownToDocument(text: string): JSONContent {
  const doc = markdown().parse(text.replace(/\r\n?/g, '\n'));
  // An empty note still needs one paragraph to put the caret in.
  return doc.content?.length ? doc : { type: 'doc', content: [{ type: 'paragraph' }] };
}

/** The document as Markdown: blocks apart by one blank line, ending with one newline. */
export function documentToMarkdown(doc: JSONContent): string {
  const lines = markdown().serialize(doc).split('\n');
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
  const tidy = out.join('\n').replace(/\s+$/, '');
  return tidy === '' ? '' : `${tidy}\n`;
}
