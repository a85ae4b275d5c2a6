// A note's excerpt arrives as the start of its Markdown with white space collapsed to single
// spaces. Lists show it as a line of text, so the Markdown's own marks (heading hashes, emphasis,
// link targets, list and quote markers, fences, table rules) are taken out and only what a reader
// of the note sees is left.

const rules: [RegExp, string][] = [
  // Images and links keep their text; wiki links their label, else their target.
  [/!\[([^\]]*)\]\([^)]*\)?/g, '$1'],
  [/\[\[([^\]|]*)\|([^\]]*)\]\]/g, '$2'],
  [/\[\[([^\]]*)\]\]/g, '$1'],
  [/\[([^\]]*)\]\([^)]*\)?/g, '$1'],
  // Code fences with their language, and inline code marks.
  [/```[\w+-]*/g, ' '],
  [/`/g, ''],
  // Table rules, then the cells' pipes.
  [/\|?(?:\s*:?-+:?\s*\|)+(?:\s*:?-+:?\s*)?/g, ' '],
  [/\s*\|\s*/g, ' '],
  // Thematic breaks, headings, quotes, list and task markers where a line began.
  [/(^|\s)(?:-{3,}|\*{3,}|_{3,})(?=\s|$)/g, '$1'],
  [/(^|\s)#{1,6}(?=\s)/g, '$1'],
  [/(^|\s)>(?=\s)/g, '$1'],
  [/(^|\s)[-*+]\s+\[[ xX]\](?=\s)/g, '$1'],
  [/(^|\s)[-*+](?=\s)/g, '$1'],
  // Emphasis and strike-through.
  [/(\*\*|__|~~)(?=\S)([^]*?\S)\1/g, '$2'],
  [/(^|[^\w*])\*(?=\S)([^*]*?\S)\*(?![\w*])/g, '$1$2'],
  [/(^|[^\w_])_(?=\S)([^_]*?\S)_(?![\w_])/g, '$1$2'],
];

// Escaped characters stand for themselves and take no part in the rules: they are set aside as
// Unicode noncharacters (which never occur in text) first and put back last.
const escapable = '\\`*_{}[]()#+-.!|<>~';
const escaped = /\\([\\`*_{}[\]()#+\-.!|<>~])/g;
const setAside = /[\uFDD0-\uFDEF]/g;
// Excerpts are short; a longer text is cut before the rules run over it.
const longest = 1000;

export function readableExcerpt(excerpt: string): string {
  let text = excerpt
    .slice(0, longest)
    .replace(escaped, (_, c: string) => String.fromCharCode(0xfdd0 + escapable.indexOf(c)));
  for (const [pattern, replacement] of rules) text = text.replace(pattern, replacement);
  text = text.replace(setAside, (c) => escapable[c.charCodeAt(0) - 0xfdd0] ?? '');
  return text.replace(/\s+/g, ' ').trim();
}
