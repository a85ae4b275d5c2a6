// Completion for [[wiki links]]: typing "[[" offers note titles of the workspace; Enter or a click
// inserts the link. The list is plain DOM positioned at the caret.
import { Extension, type Editor, type Range } from '@tiptap/core';
import { Suggestion } from '@tiptap/suggestion';
import { PluginKey } from '@tiptap/pm/state';

export interface WikiSuggestOptions {
  titles: (query: string) => Promise<string[]>;
}

function insertLink(editor: Editor, range: Range, title: string) {
  editor.chain().focus().insertContentAt(range, [{ type: 'wikiLink', attrs: { title } }, { type: 'text', text: ' ' }]).run();
}

export const WikiSuggest = Extension.create<WikiSuggestOptions>({
  name: 'wikiSuggest',
  addOptions() {
    return { titles: async () => [] };
  },
  addProseMirrorPlugins() {
    const titles = this.options.titles;
    return [
      Suggestion<string, string>({
        pluginKey: new PluginKey('wikiSuggest'),
        editor: this.editor,
        char: '[[',
        allowSpaces: true,
        allowedPrefixes: null,
        items: async ({ query }) => (await titles(query.replace(/\]+$/, ''))).slice(0, 8),
        command: ({ editor, range, props }) => insertLink(editor, range, props),
        render: () => {
          let list: HTMLUListElement | null = null;
          let items: string[] = [];
          let chosen = 0;
          let pick: (title: string) => void = () => {};
          const draw = () => {
            if (!list) return;
            list.replaceChildren(
              ...items.map((title, i) => {
                const li = document.createElement('li');
                li.textContent = title;
                li.setAttribute('role', 'option');
                li.setAttribute('aria-selected', String(i === chosen));
                li.addEventListener('mousedown', (event) => {
                  event.preventDefault();
                  pick(title);
                });
                return li;
              }),
            );
            list.hidden = items.length === 0;
          };
          const place = (rect: DOMRect | null | undefined) => {
            if (!list || !rect) return;
            list.style.left = `${Math.round(rect.left)}px`;
            list.style.top = `${Math.round(rect.bottom + 4)}px`;
          };
          return {
            onStart: (props) => {
              list = document.createElement('ul');
              list.className = 'wiki-suggest';
              list.setAttribute('role', 'listbox');
              list.setAttribute('data-testid', 'wiki-suggest');
              document.body.append(list);
              items = props.items;
              chosen = 0;
              pick = (title) => props.command(title);
              place(props.clientRect?.());
              draw();
            },
            onUpdate: (props) => {
              items = props.items;
              chosen = Math.min(chosen, Math.max(0, items.length - 1));
              pick = (title) => props.command(title);
              place(props.clientRect?.());
              draw();
            },
            onKeyDown: ({ event }) => {
              if (items.length === 0) return false;
              if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
                chosen = (chosen + (event.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length;
                draw();
                return true;
              }
              if (event.key === 'Enter' || event.key === 'Tab') {
                pick(items[chosen]);
                return true;
              }
              return event.key === 'Escape';
            },
            onExit: () => {
              list?.remove();
              list = null;
            },
          };
        },
      }),
    ];
  },
});
