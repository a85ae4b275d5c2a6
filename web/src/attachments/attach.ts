// Attaching files to the open note: each file is checked and uploaded, then placed at the drop
// point or the caret as a picture (images) or a link (everything else).
import type { Editor } from '@tiptap/core';
import { t, translate } from '../i18n';
import type { NoteFiles } from './files';
import { attachmentContent } from './reference';

export async function attachFiles(
  editor: Editor,
  files: NoteFiles,
  list: readonly File[],
  onError: (message: string) => void,
  at?: number,
): Promise<void> {
  let position = at;
  for (const file of list) {
    try {
      const stored = await files.upload(file);
      if (editor.isDestroyed) return;
      const content = attachmentContent(stored);
      // Links sit in a paragraph of their own; pictures are blocks already.
      const block = content.type === 'image' ? content : { type: 'paragraph', content: [content] };
      const chain = editor.chain();
      if (position === undefined) chain.focus().insertContent(block);
      else chain.insertContentAt(position, block);
      chain.run();
      position = undefined;
    } catch (error) {
      onError(t('“{name}” could not be attached: {reason}', { name: file.name, reason: translate(error instanceof Error ? error.message : String(error)) }));
    }
  }
}
