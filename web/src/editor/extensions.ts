import type { AnyExtension } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { CodeBlockLowlight } from '@tiptap/extension-code-block-lowlight';
import { common, createLowlight } from 'lowlight';
import { TaskItem, TaskList } from '@tiptap/extension-list';
import { TableKit } from '@tiptap/extension-table';
import { DrawingAwareImage } from '../drawing/embed';
import { Mathematics } from '@tiptap/extension-mathematics';
import { WikiLink } from './wiki-link';

// The editor's document model. The same list builds the Markdown parser and serializer, so what
// the editor can show is exactly what survives a round trip through Markdown.
export function documentExtensions(): AnyExtension[] {
  return [
    StarterKit.configure({
      link: { openOnClick: false, autolink: true, protocols: ['http', 'https', 'mailto'] },
      underline: false,
      trailingNode: false,
      codeBlock: false,
    }),
    // Code blocks highlighted by highlight.js's common languages; the Markdown form is unchanged.
    CodeBlockLowlight.configure({ lowlight: createLowlight(common), defaultLanguage: null }),
    TaskList,
    TaskItem.configure({ nested: true }),
    TableKit.configure({ table: { resizable: false } }),
    DrawingAwareImage.configure({ inline: false }),
    Mathematics,
    WikiLink,
  ];
}
