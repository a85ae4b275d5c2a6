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
  exportToCanvas,
  exportToSvg,
  getCommonBounds,
  hashElementsVersion,
  restore,
  restoreElements,
  serializeAsJSON,
} from '@excalidraw/excalidraw';
import type { AppState, BinaryFileData, ExcalidrawImperativeAPI } from '@excalidraw/excalidraw/types';
import '@excalidraw/excalidraw/index.css';
import { readDataUrl } from './export';
import { PngEncoder } from './png-encoder';
import { addedOnTop, drawnLayers, type Bounds, type DrawnLayers, type SceneElement } from './preview-layers';
import type { Scene } from './scene';
import { SceneWriter, type EditorElement } from './scene-writer';

// One encoder for every editor of the page: its worker is started with the first preview.
const previews = new PngEncoder({
  onPage: (canvas) =>
    new Promise<Blob>((resolve, reject) => canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('no image'))), 'image/png')).then(
      readDataUrl,
    ),
});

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
  /**
   * The scene as `getScene` gives it, with its compact JSON text, for a save: only the elements
   * changed since the last read are written out again (see scene-writer.ts).
   */
  readScene(): { scene: Scene; text: string };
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
  /**
   * The scene as a PNG data URL whose longer side is at most `maxSize` pixels: drawn on the page
   * (only the elements added on top since the last preview, when nothing else changed),
   * compressed in a worker where the web view can.
   */
  previewPng(maxSize: number): Promise<string>;
  exportSvg(): Promise<Blob>;
  /** Excalidraw's own API, for tests and views that need more than the handle. */
  readonly api: ExcalidrawImperativeAPI;
  destroy(): void;
}

// Excalidraw keeps these parts of the app state in its files; the rest is per-session state.
function toScene(api: ExcalidrawImperativeAPI): Scene {
  return JSON.parse(serializeAsJSON(api.getSceneElements(), api.getAppState(), api.getFiles(), 'local')) as Scene;
}

// The same scene, written by the editor's writer of kept element texts. The editor's own
// serialisation of a drawing without elements or files gives the scene's frame: its type, version,
// source and the parts of the app state it keeps.
function writeScene(api: ExcalidrawImperativeAPI, writer: SceneWriter): { scene: Scene; text: string } {
  const frame = JSON.parse(serializeAsJSON([], api.getAppState(), {}, 'local')) as Record<string, unknown>;
  return writer.write(api.getSceneElements() as unknown as readonly EditorElement[], frame, api.getFiles());
}

// The parts of the editor's state that change how an export looks.
function exportLook(appState: AppState): string {
  return JSON.stringify([appState.viewBackgroundColor, appState.exportWithDarkMode, appState.exportScale, appState.frameRendering]);
}

/**
 * The editor's previews, drawn on a canvas that is kept: a preview whose drawing only gained
 * elements on top since the last one draws those alone, at the same place and scale, and lays
 * them over the kept picture (see preview-layers.ts); any other change draws the whole picture
 * again. Both go through the editor's own export, so the picture is the one it draws.
 */
class PreviewCanvas {
  private kept: { canvas: HTMLCanvasElement; maxSize: number; width: number; height: number; scale: number; layers: DrawnLayers } | null = null;

  constructor(private readonly api: ExcalidrawImperativeAPI) {}

  async draw(maxSize: number): Promise<HTMLCanvasElement> {
    const elements = this.api.getSceneElements();
    const appState = { ...this.api.getAppState(), exportBackground: true };
    const files = this.api.getFiles();
    const look = exportLook(appState);
    const bounds = getCommonBounds(elements) as unknown as Bounds;
    const kept = this.kept;
    // Forgotten until this drawing is done: a preview that fails is drawn whole next time.
    this.kept = null;
    const added = kept && kept.maxSize === maxSize ? addedOnTop(kept.layers, elements as unknown as SceneElement[], bounds, look) : null;
    if (kept && added) {
      // Tests and the benchmarks read this mark: the preview was drawn over the kept one.
      performance.mark('pindral-drawing-preview-layer');
      if (added.length > 0) {
        // A transparent element at the drawing's top left corner gives the layer the whole
        // picture's origin; with the kept scale, every new element lands where a whole drawing
        // would put it.
        const anchor = {
          id: `preview-anchor-${kept.layers.drawn.length}`,
          type: 'rectangle',
          x: bounds[0],
          y: bounds[1],
          width: 1,
          height: 1,
          opacity: 0,
          roughness: 0,
          strokeColor: 'transparent',
          backgroundColor: 'transparent',
          version: 1,
          versionNonce: 0,
          seed: 1,
        };
        const layer = await exportToCanvas({
          elements: [anchor as never, ...(added as never[])],
          appState: { ...appState, exportBackground: false },
          files,
          getDimensions: () => ({ width: kept.width, height: kept.height, scale: kept.scale }),
        });
        const context = kept.canvas.getContext('2d');
        if (!context) throw new Error('no canvas');
        // The export leaves its scale (and may leave other state) on the kept canvas's context:
        // the layer is laid pixel for pixel.
        context.save();
        context.setTransform(1, 0, 0, 1, 0, 0);
        context.globalAlpha = 1;
        context.globalCompositeOperation = 'source-over';
        context.filter = 'none';
        context.drawImage(layer, 0, 0);
        context.restore();
      }
      this.kept = { ...kept, layers: drawnLayers(elements as unknown as SceneElement[], bounds, look) };
      return kept.canvas;
    }
    let size = { width: 0, height: 0, scale: 1 };
    const canvas = await exportToCanvas({
      elements,
      appState,
      files,
      // The size the export's own `maxWidthOrHeight` gives, kept for the layers drawn later.
      getDimensions: (width: number, height: number) => {
        const max = Math.max(width, height);
        const scale = maxSize < max ? maxSize / max : (appState.exportScale ?? 1);
        size = { width: width * scale, height: height * scale, scale };
        return size;
      },
    });
    this.kept = { canvas, maxSize, width: canvas.width, height: canvas.height, scale: size.scale, layers: drawnLayers(elements as unknown as SceneElement[], bounds, look) };
    return canvas;
  }
}

/**
 * Other people's pointers over the editor: an arrow and a name label in each person's colour,
 * placed from drawing coordinates by the editor's scroll and zoom. (The editor's own remote
 * cursors pick their colours themselves.)
 */
class CursorLayer {
  private readonly layer: HTMLDivElement;
  private cursors: ReadonlyMap<string, PeerCursor> = new Map();
  private shown = new Map<string, HTMLDivElement>();

  constructor(container: HTMLElement) {
    this.layer = document.createElement('div');
    this.layer.className = 'board-cursors';
    this.layer.setAttribute('aria-hidden', 'true');
    Object.assign(this.layer.style, { position: 'absolute', inset: '0', pointerEvents: 'none', overflow: 'hidden', zIndex: '4' });
    if (getComputedStyle(container).position === 'static') container.style.position = 'relative';
    container.append(this.layer);
  }

  show(cursors: ReadonlyMap<string, PeerCursor>, view: AppState): void {
    this.cursors = cursors;
    for (const [from, element] of this.shown) {
      if (!cursors.has(from)) {
        element.remove();
        this.shown.delete(from);
      }
    }
    for (const [from, c] of cursors) {
      let element = this.shown.get(from);
      if (!element) {
        element = document.createElement('div');
        element.dataset.testid = 'board-cursor';
        Object.assign(element.style, { position: 'absolute', left: '0', top: '0' });
        const arrow = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
        arrow.setAttribute('width', '14');
        arrow.setAttribute('height', '20');
        arrow.setAttribute('viewBox', '0 0 14 20');
        const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
        path.setAttribute('d', 'M1 1 L1 16 L5 12.5 L8 19 L10.5 18 L7.5 11.5 L12.5 11.5 Z');
        path.setAttribute('stroke', '#fff');
        arrow.append(path);
        arrow.style.display = 'block';
        const label = document.createElement('span');
        Object.assign(label.style, { marginLeft: '10px', padding: '1px 6px', borderRadius: '4px', color: '#fff', font: '600 11px system-ui, sans-serif', whiteSpace: 'nowrap' });
        element.append(arrow, label);
        this.layer.append(element);
        this.shown.set(from, element);
      }
      const [arrow, label] = element.children as unknown as [SVGElement, HTMLElement];
      arrow.firstElementChild?.setAttribute('fill', c.color);
      label.style.background = c.color;
      label.textContent = c.name;
    }
    this.place(view);
  }

  place(view: Pick<AppState, 'scrollX' | 'scrollY' | 'zoom'>): void {
    if (this.shown.size === 0) return;
    const zoom = view.zoom.value;
    for (const [from, element] of this.shown) {
      const c = this.cursors.get(from);
      if (!c) continue;
      element.style.transform = `translate(${(c.x + view.scrollX) * zoom}px, ${(c.y + view.scrollY) * zoom}px)`;
    }
  }

  remove(): void {
    this.layer.remove();
  }
}

/** Mounts the editor; resolves once it accepts input (its API is ready). */
export function mount(container: HTMLElement, options: MountOptions): Promise<DrawingHandle> {
  // The editor gets an element of its own, so that the cursor layer beside it is not React's.
  const host = document.createElement('div');
  Object.assign(host.style, { width: '100%', height: '100%' });
  container.append(host);
  const root = createRoot(host);
  let readOnly = Boolean(options.readOnly);
  let api: ExcalidrawImperativeAPI | null = null;
  let seenVersion = 0;
  let seenFiles = 0;
  let destroyed = false;
  const cursors = new CursorLayer(container);

  const initial = restore(options.initialScene as never, null, null);
  seenVersion = hashElementsVersion(initial.elements);
  seenFiles = Object.keys(initial.files ?? {}).length;

  const render = (ready?: (api: ExcalidrawImperativeAPI) => void) =>
    root.render(
      createElement(Excalidraw, {
        initialData: { elements: initial.elements, appState: { ...initial.appState, collaborators: new Map() }, files: initial.files },
        viewModeEnabled: readOnly,
        onPointerUpdate: options.onPointer ? ({ pointer }) => options.onPointer?.({ x: pointer.x, y: pointer.y }) : undefined,
        theme: options.theme ?? 'light',
        excalidrawAPI: ready,
        UIOptions: { canvasActions: { loadScene: false, saveToActiveFile: false, export: false, saveAsImage: false } },
        onChange: (elements, appState, files) => {
          cursors.place(appState);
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
      const preview = new PreviewCanvas(live);
      const writer = new SceneWriter();
      resolve({
        getScene: () => toScene(live),
        readScene: () => writeScene(live, writer),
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
        showCursors: (next) => cursors.show(next, live.getAppState()),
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
        previewPng: async (maxSize) => previews.encode(await preview.draw(maxSize)),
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
          cursors.remove();
          root.unmount();
          host.remove();
        },
      });
    });
  });
}
