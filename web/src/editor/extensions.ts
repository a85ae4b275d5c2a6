import type { AnyExtension } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { common, createLowlight } from 'lowlight';
import { TaskItem, TaskList } from '@tiptap/extension-list';
import { TableKit } from '@tiptap/extension-table';
import { Mathematics } from '@tiptap/extension-mathematics';
import { WikiLink } from './wiki-link';
import { DiagramCodeBlock } from './diagram-view';
import { isAttachmentUrl } from '../attachments/reference';
import { AttachmentImage } from '../attachments/image-view';
import type { NoteFiles } from '../attachments/files';

// highlight.js's common languages, registered once: every editor and the Markdown parser share them
// instead of registering some forty grammars each time a note opens.
let lowlight: ReturnType<typeof createLowlight> | null = null;

// The editor's document model. The same list builds the Markdown parser and serializer, so what
// the editor can show is exactly what survives a round trip through Markdown.
export function documentExtensions(options: { files?: NoteFiles | null } = {}): AnyExtension[] {
  return [
    StarterKit.configure({
      link: {
        openOnClick: false,
        autolink: true,
        protocols: ['http', 'https', 'mailto'],
        // Attachments are linked by their file identifier (see web/src/attachments).
        isAllowedUri: (url, ctx) => isAttachmentUrl(url) || ctx.defaultValidate(url),
      },
      underline: false,
      trailingNode: false,
      codeBlock: false,
    }),
    // Code blocks highlighted by highlight.js's common languages, block by block and lazily,
    // mermaid blocks with their diagram; the Markdown form is unchanged.
    DiagramCodeBlock.configure({ lowlight: (lowlight ??= createLowlight(common)), defaultLanguage: null }),
    TaskList,
    TaskItem.configure({ nested: true }),
    TableKit.configure({ table: { resizable: false } }),
    // Uploaded pictures are read through the note's files (web/src/attachments).
    AttachmentImage.configure({ inline: false, files: options.files ?? null }),
    Mathematics,
    WikiLink,
  ];
}
