// Writes the editor's scene out for a save: the JSON text stored on the service and the scene object
// the change queue keeps, both the same as Excalidraw's own ".excalidraw" serialisation gives
// (parsed and written compactly), without writing the whole drawing out indented and parsing it
// back at every save.
//
// Each element's text and a parsed copy of it are kept under the element's id, version, version
// nonce and update time: the editor changes an element in place but renews those three with every
// change (collaborators tell changed elements apart by them as well), so an element whose three
// are unchanged is taken as it was written. A save after one edit of a large drawing writes out the
// edited elements alone. The copies are never changed, by this module or by the queue and library
// that keep the scene; the editor's own objects are never handed out.
import type { Scene } from './scene';

/** An element as the editor holds it (only the fields read here are named). */
export interface EditorElement {
  readonly id: string;
  readonly type: string;
  readonly version: number;
  readonly versionNonce: number;
  readonly updated?: number;
  readonly isDeleted?: boolean;
  readonly fileId?: string | null;
}

/**
 * What the editor's serialisation gives for a drawing without elements or files: the scene's
 * frame (`type`, `version`, `source`, the app state kept in files), in its order.
 */
export type SceneFrame = Record<string, unknown>;

interface Written {
  version: number;
  nonce: number;
  updated: number | undefined;
  text: string;
  copy: Record<string, unknown>;
}

interface WrittenFile {
  source: object;
  text: string;
  copy: Record<string, unknown>;
}

// Lines and arrows are written without the point the editor was last drawing to, as the editor's
// serialisation writes them (the spread keeps the fields' order; a missing field goes last).
function linear(type: string): boolean {
  return type === 'arrow' || type === 'line';
}

export class SceneWriter {
  private elements = new Map<string, Written>();
  private files = new Map<string, WrittenFile>();

  /**
   * The scene of these elements (deleted ones are left out), with the frame's app state and the
   * images the remaining elements show, and its JSON text (`JSON.stringify(scene)`).
   */
  write(elements: readonly EditorElement[], frame: SceneFrame, files: Readonly<Record<string, unknown>>): { scene: Scene; text: string } {
    const nextElements = new Map<string, Written>();
    const copies: Record<string, unknown>[] = [];
    const texts: string[] = [];
    const nextFiles = new Map<string, WrittenFile>();
    const fileCopies: Record<string, unknown> = {};
    const fileTexts: string[] = [];
    for (const element of elements) {
      if (element.isDeleted) continue;
      let written = this.elements.get(element.id) ?? nextElements.get(element.id);
      if (!written || written.version !== element.version || written.nonce !== element.versionNonce || written.updated !== element.updated) {
        const text = JSON.stringify(linear(element.type) ? { ...element, lastCommittedPoint: null } : element);
        written = { version: element.version, nonce: element.versionNonce, updated: element.updated, text, copy: JSON.parse(text) };
      }
      nextElements.set(element.id, written);
      copies.push(written.copy);
      texts.push(written.text);
      const fileId = element.fileId;
      if (typeof fileId !== 'string' || !Object.hasOwn(files, fileId) || Object.hasOwn(fileCopies, fileId)) continue;
      const source = files[fileId];
      if (source) {
        let file = this.files.get(fileId);
        // Images are replaced, not changed, when the editor loads them again.
        if (!file || file.source !== source) {
          const text = JSON.stringify(source);
          file = { source: source as object, text, copy: JSON.parse(text) };
        }
        nextFiles.set(fileId, file);
        fileCopies[fileId] = file.copy;
        fileTexts.push(`${JSON.stringify(fileId)}:${file.text}`);
      }
    }
    this.elements = nextElements;
    this.files = nextFiles;

    const scene: Record<string, unknown> = {};
    const members: string[] = [];
    const parts: Record<string, [unknown, string]> = {
      elements: [copies, `[${texts.join(',')}]`],
      files: [fileCopies, `{${fileTexts.join(',')}}`],
    };
    for (const [name, value] of Object.entries({ ...frame, elements: null, files: null })) {
      const [member, text] = parts[name] ?? [value, JSON.stringify(value)];
      if (text === undefined) continue;
      scene[name] = member;
      members.push(`${JSON.stringify(name)}:${text}`);
    }
    return { scene: scene as unknown as Scene, text: `{${members.join(',')}}` };
  }
}
