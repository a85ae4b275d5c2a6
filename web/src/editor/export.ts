// "Export .md": the file name and content of a note's Markdown copy, handed to the host's save
// dialog in the desktop app and offered as a download in a browser.

const unsafeInName = /[\\/:*?"<>|]/g;
// An embedded Drive file: an image whose target is the pindral-drive: scheme with an identifier,
// optionally followed by a title.
const driveImage = /!\[[^\]\n]*\]\(\s*pindral-drive:[A-Za-z0-9_-]+(?:\s+(?:"[^"\n]*"|'[^'\n]*'|\([^)\n]*\)))?\s*\)/gi;

export function exportFileName(title: string): string {
  const base = title.replace(unsafeInName, '_');
  return `${base === '' ? 'Untitled' : base}.md`;
}

export function exportContent(markdown: string): string {
  return markdown.replace(driveImage, '[Google Drive file]');
}

export interface ExportTarget {
  /** The host's SaveMarkdown, when the page runs in the desktop app. */
  saveMarkdown?: (name: string, markdown: string) => Promise<void>;
  /** Offers a file for download (a browser). */
  download: (name: string, type: string, text: string) => void;
}

export async function exportNote(title: string, markdown: string, target: ExportTarget): Promise<void> {
  const name = exportFileName(title);
  const content = exportContent(markdown);
  if (target.saveMarkdown) await target.saveMarkdown(name, content);
  else target.download(name, 'text/markdown;charset=utf-8', content);
}

export function browserDownload(name: string, type: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 30_000);
}
