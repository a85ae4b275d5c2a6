import { describe, expect, test } from 'vitest';
import { readList, searchNotes, type Request } from './reads';
import type { NoteSummary } from './types';

const note = (id: string) => ({ id }) as NoteSummary;

function pagedService(pages: Record<string, { items: NoteSummary[]; cursor: string | null }>) {
  const asked: string[] = [];
  const request: Request = async <T>(path: string) => {
    asked.push(path);
    const cursor = new URL(path, 'http://x').searchParams.get('cursor') ?? '';
    return pages[cursor] as T;
  };
  return { request, asked };
}

describe('list reads', () => {
  test('follow the cursor to the end and hand on every page', async () => {
    const { request, asked } = pagedService({
      '': { items: [note('a'), note('b')], cursor: 'c1' },
      c1: { items: [note('c')], cursor: 'c/2+' },
      'c/2+': { items: [note('d')], cursor: null },
    });
    const seen: [number, boolean][] = [];
    const all = await readList(request, 'us-west-2:team/x', { view: 'starred' }, (items, done) => seen.push([items.length, done]));
    expect(all.map((n) => n.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(seen).toEqual([[2, false], [3, false], [4, true]]);
    expect(asked[0]).toBe('/workspaces/us-west-2%3Ateam%2Fx/pages?limit=1000&sort=updated&view=starred');
    expect(asked[2]).toContain('cursor=c%2F2%2B');
  });

  test('a service that answers a cursor it already gave ends the read instead of looping', async () => {
    const { request, asked } = pagedService({
      '': { items: [note('a')], cursor: 'same' },
      same: { items: [note('b')], cursor: 'same' },
    });
    const all = await readList(request, 'w', { folder: 'f1' });
    expect(all.map((n) => n.id)).toEqual(['a', 'b']);
    expect(asked).toHaveLength(2);
    expect(asked[0]).toContain('parent=f1');
  });

  test('a replaced list stops reading', async () => {
    const controller = new AbortController();
    const { request } = pagedService({ '': { items: [note('a')], cursor: 'c1' }, c1: { items: [note('b')], cursor: null } });
    const read = readList(request, 'w', { view: 'all' }, () => controller.abort(), controller.signal);
    await expect(read).rejects.toThrow('The list was replaced.');
  });

  test('search sends the query encoded', async () => {
    const { request, asked } = pagedService({});
    const wrapped: Request = async <T>(path: string) => (await request(path), { items: [] } as T);
    await searchNotes(wrapped, 'w', 'a&b=c #1');
    expect(asked[0]).toBe('/workspaces/w/search?q=a%26b%3Dc%20%231&limit=50');
  });
});
