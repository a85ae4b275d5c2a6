// The drawing editor host: mounts Excalidraw (a React component) into an element owned by a
// Svelte view and gives the view a small, framework-free handle. This module and everything it
// imports form their own chunk, loaded with a dynamic import when a drawing opens, so the app's
// start-up never pays for React or the editor. Shared boards mount the same editor through it.
import './asset-path';
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
import {
  Excalidraw,
  exportToBlob,
  exportToSvg,
  hashElementsVersion,
  restore,
  serializeAsJSON,
} from '@excalidraw/excalidraw';
import type { ExcalidrawImperativeAPI } from '@excalidraw/excalidraw/types';
import '@excalidraw/excalidraw/index.css';
import type { Scene } from './scene';

export interface MountOptions {
  initialScene: Scene;
  /** Called after the elements (or their images) changed; not for selection, scrolling or zoom. */
  onChange?: () => void;
  readOnly?: boolean;
  /** The editor's colours follow the app's theme. */
  theme?: 'light' | 'dark';
}

export interface DrawingHandle {
  /** The current scene, as saved and exported (".excalidraw" JSON). */
  getScene(): Scene;
  /** Replaces what the editor shows, e.g. with a newer copy from the service or another person. */
  updateScene(scene: Scene): void;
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
