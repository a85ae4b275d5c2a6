// Drawing scenes as this client stores them: the JSON the service keeps, the text a scene shows
// (what search and lists read), and the checks run before a scene is saved or opened.
import { t } from '../i18n';

export interface Scene {
  type: 'excalidraw';
  version: number;
  source?: string;
  elements: Record<string, unknown>[];
  appState: Record<string, unknown>;
  files: Record<string, unknown>;
}

/** The largest scene the service keeps, as JSON text. */
export const maxSceneCharacters = 8 * 1024 * 1024;

export const sceneMessages = {
  tooLarge: 'This drawing is larger than 8 MB and cannot be saved. Remove some images or elements; the last saved version is kept.',
  unreadable: 'This drawing could not be read. It is not a valid drawing file.',
} as const;

export function emptyScene(): Scene {
  return { type: 'excalidraw', version: 2, elements: [], appState: {}, files: {} };
}

/**
 * Reads a stored or imported scene. Anything that is not an object with a list of elements is
 * refused with a message, so a broken copy never replaces what the editor shows.
 */
export function readScene(value: unknown): Scene {
  let parsed = value;
  if (typeof value === 'string') {
    try {
      parsed = JSON.parse(value);
    } catch {
      throw new Error(t(sceneMessages.unreadable));
    }
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error(t(sceneMessages.unreadable));
  const scene = parsed as Partial<Scene>;
  if (!Array.isArray(scene.elements)) throw new Error(t(sceneMessages.unreadable));
  return {
    type: 'excalidraw',
    version: typeof scene.version === 'number' ? scene.version : 2,
    ...(typeof scene.source === 'string' ? { source: scene.source } : {}),
    elements: scene.elements,
    appState: scene.appState && typeof scene.appState === 'object' ? scene.appState : {},
    files: scene.files && typeof scene.files === 'object' ? scene.files : {},
  };
}

/** The scene's JSON text, or an error when it is larger than the service keeps. */
export function sceneText(scene: Scene, text = JSON.stringify(scene)): string {
  if (text.length > maxSceneCharacters) throw new Error(t(sceneMessages.tooLarge));
  return text;
}
