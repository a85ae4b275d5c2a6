// The drawing editor host: mounts Excalidraw (a React component) into an element owned by a
// Svelte view and gives the view a small, framework-free handle. This module and everything it
// imports form their own chunk, loaded with a dynamic import when a drawing opens, so the app's
// start-up never pays for React or the editor. Shared boards mount the same editor through it.
import './asset-path';
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
import {
  CaptureUpdateAction,
  Excalidraw,
  exportToBlob,
  exportToSvg,
  hashElementsVersion,
  restore,
  restoreElements,
  serializeAsJSON,
} from '@excalidraw/excalidraw';
import type { BinaryFileData, Collaborator, ExcalidrawImperativeAPI, SocketId } from '@excalidraw/excalidraw/types';
import '@excalidraw/excalidraw/index.css';
import type { Scene } from './scene';

export interface MountOptions {
  initialScene: Scene;
  /** Called after the elements (or their images) changed; not for selection, scrolling or zoom. */
  onChange?: () => void;
  readOnly?: boolean;
  /** The editor's colours follow the app's theme. */
  theme?: 'light' | 'dark';
  /** Shared boards: the pointer's position on the drawing as it moves. */
  onPointer?: (point: { x: number; y: number }) => void;
}

/** Another person's pointer on a shared board. */
export interface PeerCursor {
  name: string;
  color: string;
  x: number;
  y: number;
}

export interface DrawingHandle {
  /** The current scene, as saved and exported (".excalidraw" JSON). */
  getScene(): Scene;
  /** Replaces what the editor shows, e.g. with a newer copy from the service or another person. */
  updateScene(scene: Scene): void;
  /** The elements shown now (deleted ones included) and the images the editor holds. */
  current(): { elements: readonly Record<string, unknown>[]; files: Readonly<Record<string, unknown>> };
  /**
   * Shows elements that came from another person (and adds their images), outside the undo
   * history and without reporting them as an edit of this editor.
   */
  applyElements(elements: readonly Record<string, unknown>[], files?: Readonly<Record<string, unknown>>): void;
  /** Draws other people's pointers with their names and colours. */
  showCursors(cursors: ReadonlyMap<string, PeerCursor>): void;
  setReadOnly(readOnly: boolean): void;
  /** The scene as a PNG image; `maxSize` limits its longer side in pixels. */
  exportPng(maxSize?: number): Promise<Blob>;
  exportSvg(): Promise<Blob>;
  /** Excalidraw's own API, for tests and views that need more than the handle. */
  readonly api: ExcalidrawImperativeAPI;
  destroy(): void;
}

// Excalidraw keeps these parts of the app state in its files; the rest is per-session state.
function toScene(api: ExcalidrawImperativeAPI): Scene {
  const json = serializeAsJSON(api.getSceneElements(), api.getAppState(), api.getFiles(), 'local');
  return JSON.parse(json) as Scene;
}

/** Mounts the editor; resolves once it accepts input (its API is ready). */
export function mount(container: HTMLElement, options: MountOptions): Promise<DrawingHandle> {
  const root = createRoot(container);
  let readOnly = Boolean(options.readOnly);
  let api: ExcalidrawImperativeAPI | null = null;
  let seenVersion = 0;
  let seenFiles = 0;
  let destroyed = false;

  const initial = restore(options.initialScene as never, null, null);
  seenVersion = hashElementsVersion(initial.elements);
  seenFiles = Object.keys(initial.files ?? {}).length;

  const render = (ready?: (api: ExcalidrawImperativeAPI) => void) =>
    root.render(
      createElement(Excalidraw, {
        initialData: { elements: initial.elements, appState: { ...initial.appState, collaborators: new Map() }, files: initial.files },
        viewModeEnabled: readOnly,
        isCollaborating: Boolean(options.onPointer),
        onPointerUpdate: options.onPointer ? ({ pointer }) => options.onPointer?.({ x: pointer.x, y: pointer.y }) : undefined,
        theme: options.theme ?? 'light',
        excalidrawAPI: ready,
        UIOptions: { canvasActions: { loadScene: false, saveToActiveFile: false, export: false, saveAsImage: false } },
        onChange: (elements, _appState, files) => {
          // Excalidraw calls this for every pointer move and selection; only report real edits.
          const version = hashElementsVersion(elements);
          const fileCount = Object.keys(files).length;
          if (version === seenVersion && fileCount === seenFiles) return;
          seenVersion = version;
          seenFiles = fileCount;
          options.onChange?.();
        },
      }),
    );

  return new Promise<DrawingHandle>((resolve) => {
    render((ready) => {
      if (api) return;
      api = ready;
      const live = ready;
      resolve({
        getScene: () => toScene(live),
        updateScene: (scene) => {
          const restored = restore(scene as never, live.getAppState(), live.getSceneElements());
          seenVersion = hashElementsVersion(restored.elements);
          const files = Object.values(restored.files ?? {});
          if (files.length > 0) live.addFiles(files);
          seenFiles = Object.keys(live.getFiles()).length;
          live.updateScene({ elements: restored.elements });
        },
        current: () => ({ elements: live.getSceneElementsIncludingDeleted() as unknown as Record<string, unknown>[], files: live.getFiles() }),
        applyElements: (elements, files) => {
          const images = Object.values(files ?? {}) as BinaryFileData[];
          if (images.length > 0) live.addFiles(images);
          // Restoring checks and completes each element as the editor expects it.
          const restored = restoreElements(elements as never, null);
          seenVersion = hashElementsVersion(restored);
          seenFiles = Object.keys(live.getFiles()).length;
          live.updateScene({ elements: restored, captureUpdate: CaptureUpdateAction.NEVER });
        },
        showCursors: (cursors) => {
          const collaborators = new Map<SocketId, Collaborator>();
          for (const [from, c] of cursors) {
            collaborators.set(from as SocketId, {
              id: from,
              socketId: from as SocketId,
              username: c.name,
              color: { background: c.color, stroke: c.color },
              pointer: { x: c.x, y: c.y, tool: 'pointer' },
            });
          }
          live.updateScene({ collaborators });
        },
        setReadOnly: (value) => {
          readOnly = value;
          if (!destroyed) render();
        },
        exportPng: (maxSize) =>
          exportToBlob({
            elements: live.getSceneElements(),
            appState: { ...live.getAppState(), exportBackground: true },
            files: live.getFiles(),
            mimeType: 'image/png',
            ...(maxSize ? { maxWidthOrHeight: maxSize } : {}),
          }),
        exportSvg: async () => {
          const svg = await exportToSvg({
            elements: live.getSceneElements(),
            appState: { ...live.getAppState(), exportBackground: true },
            files: live.getFiles(),
          });
          return new Blob([new XMLSerializer().serializeToString(svg)], { type: 'image/svg+xml' });
        },
        api: live,
        destroy: () => {
          destroyed = true;
          root.unmount();
        },
      });
    });
  });
}
