import { describe, expect, it } from 'vitest';
import { SceneWriter, type EditorElement } from './scene-writer';

type Mutable = EditorElement & Record<string, unknown>;

const frame = () => ({ type: 'excalidraw', version: 2, source: 'pindral-test', elements: [], appState: { viewBackgroundColor: '#ffffff', gridSize: 20 }, files: {} });

function element(id: string, type: string, extra: Record<string, unknown> = {}): Mutable {
  return { id, type, x: 1, y: 2, width: 30, height: 40, version: 1, versionNonce: 11, updated: 100, isDeleted: false, groupIds: [], ...extra };
}

// The scene as the editor's own serialisation gives it (".excalidraw" JSON, parsed): deleted
// elements left out, lines and arrows without the point they were last drawing to, and only the
// images that a remaining element shows.
function editorSerialised(elements: Mutable[], files: Record<string, unknown>) {
  const live = elements.filter((e) => !e.isDeleted);
  const shown: Record<string, unknown> = {};
  for (const e of live) if (typeof e.fileId === 'string' && files[e.fileId]) shown[e.fileId] = files[e.fileId];
  const data = {
    ...frame(),
    elements: live.map((e) => (e.type === 'arrow' || e.type === 'line' ? { ...e, lastCommittedPoint: null } : e)),
    files: shown,
  };
  return JSON.parse(JSON.stringify(data, null, 2));
}

describe('writing the editor scene for a save', () => {
  it('gives the serialised scene and its compact text, whatever the elements hold', () => {
    const files = {
      img: { id: 'img', mimeType: 'image/png', dataURL: 'data:image/png;base64,AAAA', created: 5 },
      unused: { id: 'unused', mimeType: 'image/png', dataURL: 'data:image/png;base64,BBBB', created: 6 },
      gone: { id: 'gone', mimeType: 'image/png', dataURL: 'data:image/png;base64,CCCC', created: 7 },
    };
    const elements = [
      element('r', 'rectangle', { backgroundColor: 'transparent', boundElements: [{ id: 't', type: 'text' }], link: null, missing: undefined }),
      element('t', 'text', { text: 'Grüße "quoted"\n\u2028 ✓ 日本', containerId: 'r', fontSize: 20 }),
      element('a', 'arrow', { points: [[0, 0], [10.5, -3e-7]], lastCommittedPoint: [10, 10], startBinding: null }),
      element('l', 'line', { points: [[0, 0], [1, 1]] }),
      element('i', 'image', { fileId: 'img', scale: [1, 1] }),
      element('i2', 'image', { fileId: 'img' }),
      element('d', 'image', { fileId: 'gone', isDeleted: true }),
      element('n', 'image', { fileId: 'not-loaded' }),
      element('proto', 'image', { fileId: '__proto__' }),
    ];
    const { scene, text } = new SceneWriter().write(elements, frame(), files);
    const expected = editorSerialised(elements, files);
    expect(scene).toEqual(expected);
    expect(Object.keys(scene)).toEqual(Object.keys(expected));
    expect(Object.keys(scene.elements[2])).toEqual(Object.keys(expected.elements[2]));
    expect(text).toBe(JSON.stringify(expected));
    expect(JSON.parse(text)).toEqual(expected);
  });

  it('writes out again only the elements whose version changed, and never hands out the editor objects', () => {
    const writer = new SceneWriter();
    const elements = [element('a', 'rectangle'), element('b', 'ellipse'), element('c', 'text', { text: 'old' })];
    const first = writer.write(elements, frame(), {});
    expect(first.scene.elements.some((e, i) => e === elements[i])).toBe(false);

    // The editor changes elements in place and renews their version, nonce or update time.
    Object.assign(elements[0], { x: 99, version: 2, versionNonce: 12 });
    Object.assign(elements[2], { text: 'new', versionNonce: 13 });
    Object.assign(elements[1], { isDeleted: true, version: 2 });
    const added = element('d', 'diamond');
    const second = writer.write([...elements, added], frame(), {});
    expect(second.scene.elements).toEqual(editorSerialised([...elements, added], {}).elements);
    expect(second.text).toBe(JSON.stringify(second.scene));
    // The first save's scene is what was saved then, untouched by the later edits.
    expect(first.scene.elements.map((e) => [e.x, e.text ?? null])).toEqual([[1, null], [1, null], [1, 'old']]);

    // Unchanged elements are the very copies of the last write; an element brought back with its
    // old version after it was gone is written anew.
    const third = writer.write([elements[0], elements[2], added], frame(), {});
    expect(third.scene.elements.map((e, i) => e === second.scene.elements[i])).toEqual([true, true, true]);
    Object.assign(elements[1], { isDeleted: false, version: 1 });
    const fourth = writer.write(elements, frame(), {});
    expect(fourth.scene.elements[1]).toEqual({ ...elements[1] });
    expect(fourth.text).toBe(JSON.stringify(editorSerialised(elements, {})));
  });

  it('takes a replaced image anew and the app state of each write', () => {
    const writer = new SceneWriter();
    const elements = [element('i', 'image', { fileId: 'f' })];
    writer.write(elements, frame(), { f: { id: 'f', dataURL: 'data:image/png;base64,OLD' } });
    const { scene, text } = writer.write(elements, { ...frame(), appState: { viewBackgroundColor: '#000000' } }, { f: { id: 'f', dataURL: 'data:image/png;base64,NEW' } });
    expect(scene.files).toEqual({ f: { id: 'f', dataURL: 'data:image/png;base64,NEW' } });
    expect(scene.appState).toEqual({ viewBackgroundColor: '#000000' });
    expect(text).toBe(JSON.stringify(scene));
  });
});
