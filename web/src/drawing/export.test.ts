import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { drawingFileName, exportDrawing, sceneFile, unreadablePreview, type DrawingExportTarget } from './export';

// Node has Blob but no FileReader; this one reads a blob as a data URL the way a browser does,
// or fails like a reader whose blob cannot be read.
let readerFails = false;
class NodeFileReader {
  result: string | null = null;
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  readAsDataURL(blob: Blob) {
    blob.arrayBuffer().then((bytes) => {
      if (readerFails) return this.onerror?.();
      this.result = `data:${blob.type || 'application/octet-stream'};base64,${Buffer.from(bytes).toString('base64')}`;
      this.onload?.();
    });
  }
}

beforeEach(() => {
  readerFails = false;
  (globalThis as { FileReader?: unknown }).FileReader = NodeFileReader;
});
afterEach(() => {
  delete (globalThis as { FileReader?: unknown }).FileReader;
});

describe('drawing file names', () => {
  it.each([
    ['Floor plan', 'png', 'Drawing', 'Floor plan.png'],
    ['', 'svg', 'Drawing', 'Drawing.svg'],
    ['', 'excalidraw', 'Board', 'Board.excalidraw'],
    ['Plan.excalidraw', 'png', 'Drawing', 'Plan.png'],
    ['Plan.EXCALIDRAW', 'excalidraw', 'Drawing', 'Plan.excalidraw'],
    ['Plan.excalidraw.excalidraw', 'svg', 'Drawing', 'Plan.excalidraw.svg'],
    ['Q1: plan/notes', 'png', 'Drawing', 'Q1_ plan_notes.png'],
    ['a\\b*c?d"e<f>g|h', 'svg', 'Drawing', 'a_b_c_d_e_f_g_h.svg'],
  ] as const)('%j as .%s (fallback %s) is %j', (title, format, fallback, name) => {
    expect(drawingFileName(title, format, fallback)).toBe(name);
  });
});

describe('exporting a drawing', () => {
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 255, 7]);

  function recorder(host: boolean) {
    const saved: [string, string][] = [];
    const downloads: [string, Blob][] = [];
    const target: DrawingExportTarget = {
      download: (name, blob) => downloads.push([name, blob]),
      ...(host ? { saveDrawing: async (name: string, data: string) => void saved.push([name, data]) } : {}),
    };
    return { saved, downloads, target };
  }

  it('hands the host the bytes in base64 without the data-URL prefix', async () => {
    const { saved, downloads, target } = recorder(true);
    await exportDrawing('Plan', 'png', async () => new Blob([png], { type: 'image/png' }), target);
    expect(downloads).toEqual([]);
    expect(saved).toHaveLength(1);
    expect(saved[0][0]).toBe('Plan.png');
    expect(Buffer.from(saved[0][1], 'base64')).toEqual(Buffer.from(png));
  });

  it('saves the scene as JSON indented by two spaces, and downloads it without a host', async () => {
    const scene = { type: 'excalidraw', version: 2, elements: [{ id: 'a', type: 'text', text: 'Ü' }], appState: {}, files: {} };
    const host = recorder(true);
    await exportDrawing('', 'excalidraw', async () => sceneFile(scene), host.target);
    expect(host.saved[0][0]).toBe('Drawing.excalidraw');
    expect(Buffer.from(host.saved[0][1], 'base64').toString('utf8')).toBe(JSON.stringify(scene, null, 2));

    const browser = recorder(false);
    await exportDrawing('Board', 'excalidraw', async () => sceneFile(scene), browser.target);
    expect(browser.downloads.map(([name]) => name)).toEqual(['Board.excalidraw']);
    expect(await browser.downloads[0][1].text()).toBe(JSON.stringify(scene, null, 2));
  });

  it('reports an image that cannot be made or read as the preview message, and passes host errors on', async () => {
    const { saved, target } = recorder(true);
    await expect(exportDrawing('Plan', 'png', async () => Promise.reject(new Error('canvas too large')), target)).rejects.toThrow(unreadablePreview);
    readerFails = true;
    await expect(exportDrawing('Plan', 'svg', async () => new Blob(['<svg/>']), target)).rejects.toThrow(unreadablePreview);
    expect(saved).toEqual([]);

    readerFails = false;
    const refusing: DrawingExportTarget = { download: () => {}, saveDrawing: async () => Promise.reject(new Error('drawing export exceeds 10 MiB')) };
    await expect(exportDrawing('Plan', 'png', async () => new Blob([png]), refusing)).rejects.toThrow('drawing export exceeds 10 MiB');
  });
});
