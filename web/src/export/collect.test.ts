import { inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import {
  addAttachments,
  addDrawings,
  buildExportSet,
  exportLimits,
  orderFolders,
  placeholderPreview,
  type BuildInput,
  type ExportFolder,
  type ExportNote,
  inOrder,
} from './collect';
import { exportMessages } from './messages';
import { exportName, relativePath } from './names';
import { utf8Length } from '../secure/records';

const W = 'us-west-2:w';
let serial = 0;
const note = (title: string | null, extra: Partial<ExportNote> = {}): ExportNote => ({
  id: extra.id ?? `n${String(++serial).padStart(4, '0')}`,
  workspace_id: W,
  title,
  body: '',
  kind: 'markdown',
  collection_id: null,
  revision: 1,
  created_at: '2026-01-01T00:00:00.000Z',
  updated_at: '2026-01-02T00:00:00.000Z',
  ...extra,
});
const folder = (id: string, name: string, parent: string | null = null): ExportFolder => ({ id, workspace_id: W, name, parent_id: parent });
const build = (notes: ExportNote[], folders: ExportFolder[] = [], more: Partial<BuildInput> = {}) =>
  buildExportSet({ workspace: W, notes, folders, keepStructure: true, startedAt: new Date('2026-03-04T05:06:07.089Z'), ...more });
const paths = (set: ReturnType<typeof build>) => set.entries.map((e) => e.path);
const contentsOf = (set: ReturnType<typeof build>, path: string) => set.entries.find((e) => e.path === path)?.contents;
const manifestOf = (set: ReturnType<typeof build>) => JSON.parse(set.entries[set.manifestIndex].contents);

describe('export names', () => {
  it.each([
    ['Plan', 'Plan'],
    ['CON', '_CON'],
    ['con.md', '_con.md'],
    ['console', 'console'],
    ['Lpt3', '_Lpt3'],
    ['...', 'Untitled'],
    ['  .hidden. . ', 'hidden'],
    ['a/b\\c:d*e?f"g<h>i|j', 'a_b_c_d_e_f_g_h_i_j'],
    ['tab\there\u007f', 'tab_here_'],
    ['Cafe\u0301', 'Café'],
    ['', 'Untitled'],
    ['é'.repeat(50), 'é'.repeat(40)],
    ['a' + '€'.repeat(30), 'a' + '€'.repeat(26)],
    ['x'.repeat(79) + ' yz', 'x'.repeat(79)],
    ['😀'.repeat(21), '😀'.repeat(20)],
  ])('%j becomes %j', (name, expected) => {
    const out = exportName(name, 'Untitled');
    expect(out).toBe(expected);
    expect(utf8Length(out)).toBeLessThanOrEqual(80);
  });

  it.each([
    ['A', 'B/Other note.md', '../B/Other%20note.md'],
    ['', 'B/C/x y.md', 'B/C/x%20y.md'],
    ['A/B', 'A/C.md', '../C.md'],
    ['A/B', 'A/B/C/d.md', 'C/d.md'],
    ['A', '_drawings/id.png', '../_drawings/id.png'],
    ['', 'Plan #1?.md', 'Plan%20%231%3F.md'],
  ])('from %j, %j is %j', (from, target, expected) => {
    expect(relativePath(from, target)).toBe(expected);
  });
});

describe('building the export set', () => {
  it('numbers a repeated title in identifier order and counts it as adjusted', () => {
    const set = build([note('Plan', { id: 'b' }), note('Plan', { id: 'a' }), note('plan', { id: 'c' })]);
    expect(paths(set)).toEqual(['Plan.md', 'Plan (2).md', 'plan (3).md', '_pindral-export.json']);
    expect(manifestOf(set).notes.map((n: { id: string; path: string }) => [n.id, n.path])).toEqual([
      ['a', 'Plan.md'],
      ['b', 'Plan (2).md'],
      ['c', 'plan (3).md'],
    ]);
    expect(set.adjusted).toBe(2);
    expect(set.noteCount).toBe(3);
  });

  it('adjusts reserved, empty and overlong titles, and keeps the reserved root names free', () => {
    const long = 'ü'.repeat(60);
    const set = build([
      note('CON'),
      note('...'),
      note(null),
      note(long),
      note('_pindral-export.json', { kind: 'drawing' }),
      note('_drawings'),
      note('Board.EXCALIDRAW', { kind: 'drawing' }),
    ]);
    expect(paths(set)).toEqual([
      '_CON.md',
      'Untitled.md',
      'Untitled (2).md',
      'ü'.repeat(40) + '.md',
      '_pindral-export.json.excalidraw',
      '_drawings.md',
      'Board.excalidraw',
      '_pindral-export.json',
    ]);
    // CON, "...", the cut title and the second Untitled differ from title plus extension.
    expect(set.adjusted).toBe(4);
    expect(manifestOf(set).notes[2]).not.toHaveProperty('title');
  });

  it('writes the manifest with its keys in order, two-space indentation and a final newline', () => {
    const set = build([note('One', { id: 'n1', collection_id: 'f1' })], [folder('f1', 'Work')]);
    const text = set.entries[set.manifestIndex].contents;
    expect(text.endsWith('}\n')).toBe(true);
    expect(text).toContain('\n  "format": 1,\n');
    const manifest = JSON.parse(text);
    expect(Object.keys(manifest)).toEqual(['format', 'exported_at', 'folders', 'notes']);
    expect(manifest.exported_at).toBe('2026-03-04T05:06:07.089Z');
    expect(manifest.folders).toEqual([{ id: 'f1', name: 'Work', parent_id: null, path: 'Work' }]);
    expect(Object.keys(manifest.notes[0])).toEqual(['id', 'title', 'path', 'collection_id', 'revision', 'created_at', 'updated_at']);
    expect(manifest.notes[0].path).toBe('Work/One.md');
  });

  it('nests folders in tree order and places notes inside them; with the structure off everything is at the root', () => {
    const folders = [folder('f3', 'B'), folder('f1', 'A'), folder('f2', 'Sub', 'f1'), folder('f4', 'A')];
    const notes = [note('X', { collection_id: 'f2' }), note('X', { collection_id: 'f3' }), note('Y')];
    const kept = build(notes, folders);
    expect(paths(kept)).toEqual(['A', 'A/Sub', 'A (2)', 'B', 'A/Sub/X.md', 'B/X.md', 'Y.md', '_pindral-export.json']);
    expect(kept.folderCount).toBe(4);
    expect(kept.adjusted).toBe(1);

    const flat = build(notes, folders, { keepStructure: false });
    expect(paths(flat)).toEqual(['X.md', 'X (2).md', 'Y.md', '_pindral-export.json']);
    expect(flat.folderCount).toBe(0);
    expect(manifestOf(flat).folders.map((f: { path: string }) => f.path)).toEqual(['', '', '', '']);
    expect(manifestOf(flat).folders.map((f: { id: string }) => f.id)).toEqual(['f1', 'f2', 'f4', 'f3']);
  });

  it.each([
    ['a missing parent', [folder('a', 'A', 'gone')], exportMessages.parentMissing],
    ['a cycle', [folder('a', 'A', 'b'), folder('b', 'B', 'a')], exportMessages.cycleOrDuplicate],
    ['a folder reached twice', [folder('a', 'A'), folder('a', 'A again')], exportMessages.cycle],
    ['64 levels', Array.from({ length: 65 }, (_, i) => folder(`f${i}`, `L${i}`, i === 0 ? null : `f${i - 1}`)), exportMessages.tooDeep],
  ])('refuses a folder tree with %s', (_what, folders, message) => {
    expect(() => orderFolders(folders)).toThrow(message);
  });

  it('accepts a folder 63 levels below the top', () => {
    const folders = Array.from({ length: 64 }, (_, i) => folder(`f${i}`, `L${i}`, i === 0 ? null : `f${i - 1}`));
    expect(orderFolders(folders).at(-1)?.depth).toBe(63);
  });

  it.each([
    ['a note of another workspace', [note('A', { workspace_id: 'other' })], [], exportMessages.otherWorkspace],
    ['a folder of another workspace', [], [{ ...folder('f', 'F'), workspace_id: 'other' }], exportMessages.otherWorkspace],
    ['a repeated note', [note('A', { id: 'same' }), note('B', { id: 'same' })], [], exportMessages.duplicateNote],
    ['a note in a missing folder', [note('A', { collection_id: 'gone' })], [], exportMessages.noteFolderMissing],
  ])('refuses %s', (_what, notes, folders, message) => {
    expect(() => build(notes as ExportNote[], folders as ExportFolder[])).toThrow(message);
  });

  it('leaves notes in the Trash out and replaces embedded Drive files', () => {
    const set = build([note('Gone', { deleted_at: '2026-01-01T00:00:00Z' }), note('Kept', { body: 'a ![x](pindral-drive:abc) b' })]);
    expect(paths(set)).toEqual(['Kept.md', '_pindral-export.json']);
    expect(contentsOf(set, 'Kept.md')).toBe('a [Google Drive file] b');
  });

  it('turns wiki links to exported notes into relative Markdown links and leaves the rest', () => {
    const set = build(
      [
        note('One', { collection_id: 'a', body: 'See [[Other note|see here]], [[ OTHER NOTE ]], [[Missing]] and [[a]b]].\n[[Top|x[1\\y]]' }),
        note('Other note', { collection_id: 'b' }),
        note('Top'),
      ],
      [folder('a', 'A'), folder('b', 'B')],
    );
    expect(contentsOf(set, 'A/One.md')).toBe(
      'See [see here](../B/Other%20note.md), [ OTHER NOTE ](../B/Other%20note.md), [[Missing]] and [[a]b]].\n[x\\[1\\\\y](../Top.md)',
    );
  });

  it('refuses a set past the entry limit before the manifest', () => {
    const saved = exportLimits.entriesBeforeManifest;
    exportLimits.entriesBeforeManifest = 2;
    try {
      expect(() => build([note('A'), note('B')])).not.toThrow();
      expect(() => build([note('A'), note('B'), note('C')])).toThrow(exportMessages.tooLargeForSet);
    } finally {
      exportLimits.entriesBeforeManifest = saved;
    }
  });
});

describe('drawings and attachments', () => {
  const png = 'data:image/png;base64,iVBORw0KGgo=';

  it('adds scenes, stored previews and the placeholder, and points embeds at the previews', async () => {
    const set = build(
      [
        note('Board', { id: 'd1', kind: 'drawing', collection_id: 'f' }),
        note('Sketch.excalidraw', { id: 'd2', kind: 'drawing' }),
        note('Page', { id: 'p1', collection_id: 'f', body: '![b](pindral-drawing:D1 "Board") ![s](pindral-drawing:d2) ![x](pindral-drawing:zz)' }),
      ],
      [folder('f', 'F')],
    );
    await addDrawings(set, async (id) => ({ scene: { type: 'excalidraw', elements: [{ id }] }, preview: id === 'd1' ? png : null }));
    expect(paths(set)).toEqual(['F', 'F/Board.excalidraw', 'Sketch.excalidraw', 'F/Page.md', '_pindral-export.json', '_drawings/d1.png', '_drawings/d2.png']);
    expect(contentsOf(set, 'F/Board.excalidraw')).toBe(JSON.stringify({ type: 'excalidraw', elements: [{ id: 'd1' }] }, null, 2));
    expect(set.entries[5].base64).toBe('iVBORw0KGgo=');
    expect(set.entries[6].base64).toBe(placeholderPreview);
    expect(contentsOf(set, 'F/Page.md')).toBe('![b](../_drawings/d1.png "Board") ![s](../_drawings/d2.png) ![x](pindral-drawing:zz)');
    const record = manifestOf(set).notes.find((n: { id: string }) => n.id === 'd2');
    expect(record).toMatchObject({ kind: 'drawing', scene_path: 'Sketch.excalidraw', preview_path: '_drawings/d2.png' });
    expect(set.adjusted).toBe(0);
  });

  it('carries a real 1×1 PNG as the placeholder', () => {
    const bytes = Buffer.from(placeholderPreview, 'base64');
    expect(bytes.toString('base64')).toBe(placeholderPreview);
    expect(bytes.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    expect([bytes.readUInt32BE(16), bytes.readUInt32BE(20)]).toEqual([1, 1]);
    const idatLength = bytes.readUInt32BE(33);
    expect(bytes.subarray(37, 41).toString()).toBe('IDAT');
    expect(inflateSync(bytes.subarray(41, 41 + idatLength))).toHaveLength(5);
  });

  it('refuses drawings past the size limit', async () => {
    const saved = exportLimits.totalBytes;
    exportLimits.totalBytes = 1000;
    try {
      const set = build([note('Board', { kind: 'drawing' })]);
      await expect(addDrawings(set, async () => ({ scene: { elements: ['x'.repeat(1000)] }, preview: null }))).rejects.toThrow(
        exportMessages.tooLargeWithDrawings,
      );
    } finally {
      exportLimits.totalBytes = saved;
    }
  });

  it('writes listed files in their folders, referenced unlisted files under _attachments, and rewrites the references', async () => {
    const set = build(
      [
        note('Plan', { collection_id: 'f', body: '![p](pindral-file:AAA) [doc](pindral-file:bbb) ![gone](pindral-file:ccc)' }),
        note('photo'),
      ],
      [folder('f', 'F')],
    );
    const files = [
      { id: 'aaa', name: 'photo.png', type: 'image/png', size: 3, status: 'ready', collection_id: 'f' },
      { id: 'bbb', name: 'Plan.md', type: 'text/markdown', size: 2, status: 'ready', collection_id: 'f' },
      { id: 'ddd', name: 'CON.txt', type: 'text/plain', size: 1, status: 'ready', collection_id: null },
      { id: 'eee', name: 'upload.bin', type: 'text/plain', size: 1, status: 'uploading', collection_id: null },
    ];
    const fetched: string[] = [];
    await addAttachments(set, files, async (id) => {
      fetched.push(id);
      return { base64: 'AAAA', size: 3, type: id === 'ccc' ? 'image/jpeg' : 'application/octet-stream' };
    });
    expect(fetched).toEqual(['aaa', 'bbb', 'ddd', 'ccc']);
    expect(paths(set).slice(4)).toEqual(['F/photo.png', 'F/Plan (2).md', '_CON.txt', '_attachments/ccc.jpg']);
    expect(contentsOf(set, 'F/Plan.md')).toBe('![p](photo.png) [doc](Plan%20(2).md) ![gone](../_attachments/ccc.jpg)');
    const manifest = manifestOf(set);
    expect(Object.keys(manifest)).toEqual(['format', 'exported_at', 'folders', 'notes', 'files']);
    expect(manifest.files).toEqual([
      { id: 'aaa', path: 'F/photo.png', name: 'photo.png', type: 'image/png', size: 3 },
      { id: 'bbb', path: 'F/Plan (2).md', name: 'Plan.md', type: 'text/markdown', size: 3 },
      { id: 'ddd', path: '_CON.txt', name: 'CON.txt', type: 'text/plain', size: 3 },
      { id: 'ccc', path: '_attachments/ccc.jpg', name: null, type: 'image/jpeg', size: 3 },
    ]);
  });

  it('refuses a file whose folder is not exported', async () => {
    const set = build([note('A')]);
    const files = [{ id: 'x', name: 'a.png', type: 'image/png', size: 1, status: 'ready', collection_id: 'gone' }];
    await expect(addAttachments(set, files, async () => ({ base64: 'AA==', size: 1, type: 'image/png' }))).rejects.toThrow(
      exportMessages.fileFolderMissing,
    );
  });
});

describe('inOrder', () => {
  it('answers in the items’ order with at most the given number of requests in flight, and fails at the failed item’s turn', async () => {
    const started: number[] = [];
    const settle = new Map<number, { resolve: (v: string) => void; reject: (e: Error) => void }>();
    const load = (n: number) =>
      new Promise<string>((resolve, reject) => {
        started.push(n);
        settle.set(n, { resolve, reject });
      });
    const answers = inOrder([0, 1, 2, 3, 4], load, 2);
    const first = answers.next();
    await Promise.resolve();
    expect(started).toEqual([0, 1]);
    settle.get(1)!.resolve('one'); // the second answer arrives first
    settle.get(0)!.resolve('zero');
    expect((await first).value).toBe('zero');
    expect(started).toEqual([0, 1, 2]);
    expect((await answers.next()).value).toBe('one');
    settle.get(3)!.resolve('three'); // fetched ahead of the failure before it
    settle.get(2)!.reject(new Error('gone'));
    await expect(answers.next()).rejects.toThrow('gone');
    expect(started).toEqual([0, 1, 2, 3]);
  });
});
