import { unzipSync } from 'fflate';
import { describe, expect, it } from 'vitest';
import type { ExportEntry } from '../host/host';
import { exportMessages } from './messages';
import { runExport, type ExportDeps } from './run';

const W = 'us-west-2:w';
const base = `/workspaces/${encodeURIComponent(W)}`;
const note = (id: string, title: string, extra: Record<string, unknown> = {}) => ({
  id,
  workspace_id: W,
  title,
  body: '',
  kind: 'markdown',
  collection_id: null,
  parent_id: null,
  revision: 1,
  created_at: '2026-01-01T00:00:00.000Z',
  updated_at: '2026-01-01T00:00:00.000Z',
  ...extra,
});

// A service of JSON answers by path; the notes list comes in pages of two.
function fakeService(notes: ReturnType<typeof note>[], files: unknown[] = []) {
  const reads: string[] = [];
  const read = async <T>(path: string): Promise<T> => {
    reads.push(path);
    const url = new URL(path, 'http://x');
    if (url.pathname === `${base}/notes`) {
      const start = Number(url.searchParams.get('cursor') ?? 0);
      const next = start + 2 < notes.length ? String(start + 2) : null;
      return { items: notes.slice(start, start + 2), cursor: next } as T;
    }
    if (url.pathname === `${base}/collections`) return { items: [{ id: 'f', workspace_id: W, name: 'Folder', parent_id: null }] } as T;
    if (url.pathname === `${base}/files`) return { items: files, cursor: null } as T;
    if (url.pathname.endsWith('/drawing')) return { scene: { elements: [] }, preview: null } as T;
    throw new Error(`unexpected read ${path}`);
  };
  return { read, reads };
}

function deps(over: Partial<ExportDeps> & Pick<ExportDeps, 'read'>): { deps: ExportDeps; statuses: string[] } {
  const statuses: string[] = [];
  return {
    statuses,
    deps: {
      workspace: W,
      pageMode: false,
      keepStructure: true,
      readBytes: async () => ({ bytes: new Uint8Array([1, 2, 3]), type: 'image/png' }),
      waitForSync: async () => {},
      exportWorkspace: null,
      download: () => {},
      now: () => new Date('2026-05-06T07:08:09.000Z'),
      status: (text) => statuses.push(text),
      progress: () => {},
      ...over,
    },
  };
}

describe('running an export', () => {
  const notes = [note('a', 'Plan', { collection_id: 'f' }), note('b', 'Plan', { collection_id: 'f' }), note('c', 'Board', { kind: 'drawing' })];

  it('hands the entries to the host and reports the folder and the adjusted names', async () => {
    const service = fakeService(notes, [{ id: 'x', name: 'a.png', type: 'image/png', size: 3, status: 'ready', collection_id: null }]);
    let handed: ExportEntry[] = [];
    const { deps: d, statuses } = deps({
      read: service.read,
      exportWorkspace: async (entries) => {
        handed = entries;
        return '/home/u/Pindral-export-42';
      },
    });
    const status = await runExport(d);
    expect(status).toBe(
      'Exported 3 notes to /home/u/Pindral-export-42 1 filenames adjusted for duplicates or filesystem limits; original names are in _pindral-export.json.',
    );
    expect(handed.map((e) => e.path)).toEqual([
      'Folder',
      'Folder/Plan.md',
      'Folder/Plan (2).md',
      'Board.excalidraw',
      '_pindral-export.json',
      '_drawings/c.png',
      'a.png',
    ]);
    expect(handed[6].base64).toBe('AQID');
    expect(statuses.slice(0, 2)).toEqual([exportMessages.preparing, exportMessages.drawings]);
    // Every note page was read, following the cursor.
    expect(service.reads.filter((p) => p.includes('/notes?')).length).toBe(2);
  });

  it('reports a cancelled folder dialog as cancelled', async () => {
    const { deps: d } = deps({ read: fakeService(notes).read, exportWorkspace: async () => '' });
    expect(await runExport(d)).toBe(exportMessages.cancelled);
  });

  it('downloads a ZIP with everything under Pindral/ in a browser', async () => {
    let zip: { name: string; bytes: Uint8Array } | null = null;
    const { deps: d } = deps({ read: fakeService(notes).read, download: (name, bytes) => (zip = { name, bytes }) });
    expect(await runExport(d)).toBe(`Downloaded 3 notes and 1 folders. 1${exportMessages.adjusted(1).slice(2)}`);
    expect(zip!.name).toBe('Pindral-2026-05-06.zip');
    const files = unzipSync(zip!.bytes);
    expect(Object.keys(files).sort()).toEqual([
      'Pindral/Board.excalidraw',
      'Pindral/Folder/',
      'Pindral/Folder/Plan (2).md',
      'Pindral/Folder/Plan.md',
      'Pindral/_drawings/c.png',
      'Pindral/_pindral-export.json',
    ]);
    expect(JSON.parse(new TextDecoder().decode(files['Pindral/_pindral-export.json'])).notes).toHaveLength(3);
  });

  it('stops before reading anything when the pending changes do not sync', async () => {
    const service = fakeService(notes);
    const { deps: d } = deps({
      read: service.read,
      waitForSync: async () => {
        throw new Error(exportMessages.sync);
      },
    });
    await expect(runExport(d)).rejects.toThrow(exportMessages.sync);
    expect(service.reads).toEqual([]);
  });

  it('hands nothing to the host when the service fails part-way, and ends with its message', async () => {
    const files = [{ id: 'x', name: 'a.png', type: 'image/png', size: 3, status: 'ready', collection_id: null }];
    let handed = false;
    const { deps: d } = deps({
      read: fakeService(notes, files).read,
      readBytes: async () => {
        throw new Error('Pindral is temporarily unavailable. Try again shortly. Your saved drafts are kept.');
      },
      exportWorkspace: async () => {
        handed = true;
        return '/x';
      },
    });
    await expect(runExport(d)).rejects.toThrow('Pindral is temporarily unavailable.');
    expect(handed).toBe(false);
  });

  it('stops when cancelled between steps', async () => {
    const controller = new AbortController();
    const service = fakeService(notes);
    const { deps: d } = deps({
      read: async (path) => {
        if (path.includes('/drawing')) controller.abort();
        return service.read(path);
      },
      exportWorkspace: async () => {
        throw new Error('must not be reached');
      },
      signal: controller.signal,
    });
    await expect(runExport(d)).rejects.toThrow(exportMessages.cancelled);
  });

  it('in a pages workspace makes folders of parent pages and counts pages as they arrive', async () => {
    const pages = [note('p1', 'Parent'), note('p2', 'Child', { parent_id: 'p1' }), note('p3', 'Grandchild', { parent_id: 'p2' })];
    let handed: ExportEntry[] = [];
    const { deps: d, statuses } = deps({
      read: fakeService(pages).read,
      pageMode: true,
      exportWorkspace: async (entries) => {
        handed = entries;
        return '/x';
      },
    });
    await runExport(d);
    expect(statuses.filter((s) => s.endsWith('pages…'))).toEqual(['Preparing 2 pages…', 'Preparing 3 pages…']);
    expect(handed.map((e) => e.path).slice(0, 6)).toEqual([
      'Parent',
      'Parent/Child',
      'Parent/Child/Grandchild',
      'Parent.md',
      'Parent/Child.md',
      'Parent/Child/Grandchild.md',
    ]);
  });
});
