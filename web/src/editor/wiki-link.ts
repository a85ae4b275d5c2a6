import { Node, mergeAttributes } from '@tiptap/core';

// A link to another note by its title, written [[Title]] in Markdown. It is an atom: the title is
// edited by deleting and inserting the link again, which keeps the Markdown form unambiguous.
export interface WikiLinkOptions {
  // Called when the user follows the link (a click in the editor).
  onOpen: (title: string) => void;
}

const WIKI = /^\[\[([^\[\]\n|]{1,200})\]\]/;

export const WikiLink = Node.create<WikiLinkOptions>({
  name: 'wikiLink',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,

  addOptions() {
    return { onOpen: () => {} };
  },

  addAttributes() {
    return {
      title: {
        default: '',
        parseHTML: (element) => element.getAttribute('data-title') ?? element.textContent ?? '',
        renderHTML: (attrs) => ({ 'data-title': attrs.title }),
      },
    };
  },

  parseHTML() {
    return [{ tag: 'a[data-wiki-link]' }];
  },

  renderHTML({ node, HTMLAttributes }) {
    return ['a', mergeAttributes(HTMLAttributes, { 'data-wiki-link': '', class: 'wiki-link', href: '#' }), String(node.attrs.title)];
  },

  renderText({ node }) {
    return `[[${node.attrs.title}]]`;
  },

  markdownTokenizer: {
    name: 'wikiLink',
    level: 'inline',
    start: (src: string) => src.indexOf('[['),
    tokenize: (src: string) => {
      const match = WIKI.exec(src);
      if (!match) return undefined;
      return { type: 'wikiLink', raw: match[0], title: match[1].trim() };
    },
  },

  parseMarkdown: (token, helpers) => helpers.createNode('wikiLink', { title: token.title }),

  renderMarkdown: (node) => `[[${node.attrs?.title ?? ''}]]`,

  addProseMirrorPlugins() {
    return [];
  },
});
