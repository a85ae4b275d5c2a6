// The slash menu: a small list at the caret, filtered as the user types after "/", chosen with the
// arrow keys and Enter (Escape closes it) or with the mouse. Plain DOM, like the link completion.
import { Extension, type Editor, type Range } from '@tiptap/core';
import { Suggestion } from '@tiptap/suggestion';
import { PluginKey } from '@tiptap/pm/state';
import { t } from '../i18n';
import { filterSlashCommands, slashAllowed, slashCommands, type SlashCommand } from './slash';

export const slashMenuKey = new PluginKey('slashMenu');

export const SlashMenu = Extension.create({
  name: 'slashMenu',
  addProseMirrorPlugins() {
    return [
      Suggestion<SlashCommand, SlashCommand>({
        pluginKey: slashMenuKey,
        editor: this.editor,
        char: '/',
        allowedPrefixes: null,
        allow: ({ state, range }) => slashAllowed(state, range),
        // Built on every keystroke, so the texts follow the interface language and voice typing
        // follows whether dictation is available.
        items: ({ query }) => filterSlashCommands(slashCommands(), query),
        command: ({ editor, range, props }) => props.run(editor as Editor, range as Range),
        render: () => {
          let menu: HTMLDivElement | null = null;
          let items: SlashCommand[] = [];
          let chosen = 0;
          let pick: (command: SlashCommand) => void = () => {};
          // Marks the chosen entry without rebuilding the list (the mouse may be on it).
          const mark = () => {
            const list = menu?.querySelector('ul');
            if (!list) return;
            [...list.children].forEach((li, i) => li.setAttribute('aria-selected', String(i === chosen)));
            list.children[chosen]?.scrollIntoView?.({ block: 'nearest' });
          };
          const draw = () => {
            if (!menu) return;
            const list = menu.querySelector('ul')!;
            list.replaceChildren(
              ...items.map((command, i) => {
                const li = document.createElement('li');
                li.setAttribute('role', 'option');
                li.setAttribute('aria-selected', String(i === chosen));
                li.dataset.command = command.id;
                const title = document.createElement('span');
                title.className = 'title';
                title.textContent = command.title;
                const description = document.createElement('span');
                description.className = 'description';
                description.textContent = command.description;
                li.append(title, description);
                li.addEventListener('mousemove', () => {
                  if (chosen === i) return;
                  chosen = i;
                  mark();
                });
                // mousedown, not click: the editor must keep its selection and focus.
                li.addEventListener('mousedown', (event) => {
                  event.preventDefault();
                  pick(command);
                });
                return li;
              }),
            );
            const empty = menu.querySelector<HTMLElement>('.empty')!;
            empty.hidden = items.length > 0;
            list.hidden = items.length === 0;
            mark();
          };
          const place = (rect: DOMRect | null | undefined) => {
            if (!menu || !rect) return;
            menu.style.left = `${Math.round(Math.min(rect.left, window.innerWidth - menu.offsetWidth - 8))}px`;
            const below = rect.bottom + 4;
            const fits = below + menu.offsetHeight <= window.innerHeight;
            menu.style.top = `${Math.round(fits ? below : Math.max(4, rect.top - 4 - menu.offsetHeight))}px`;
          };
          return {
            onStart: (props) => {
              menu = document.createElement('div');
              menu.className = 'slash-menu';
              menu.setAttribute('data-testid', 'slash-menu');
              const list = document.createElement('ul');
              list.setAttribute('role', 'listbox');
              list.setAttribute('aria-label', t('Insert a block'));
              const empty = document.createElement('p');
              empty.className = 'empty';
              empty.textContent = t('No matching commands');
              menu.append(list, empty);
              document.body.append(menu);
              items = props.items;
              chosen = 0;
              pick = (command) => props.command(command);
              draw();
              place(props.clientRect?.());
            },
            onUpdate: (props) => {
              items = props.items;
              chosen = 0;
              pick = (command) => props.command(command);
              draw();
              place(props.clientRect?.());
            },
            onKeyDown: ({ event }) => {
              if (event.key === 'Escape') return true;
              if (items.length === 0) return false;
              if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
                chosen = (chosen + (event.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length;
                mark();
                return true;
              }
              if (event.key === 'Enter' || event.key === 'Tab') {
                pick(items[chosen]);
                return true;
              }
              return false;
            },
            onExit: () => {
              menu?.remove();
              menu = null;
            },
          };
        },
      }),
    ];
  },
});
