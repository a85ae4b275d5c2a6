import { describe, expect, it } from 'vitest';
import { belongs, desktopCacheable, foldIntoList, listInfo, normalPath } from './paths';

const user = '00000000-0000-4000-8000-00000000000a';
const own = `us-west-2:${user}`;
const other = 'us-west-2:00000000-0000-4000-8000-00000000000b';
const id = '11111111-1111-4111-8111-111111111111';

describe('which reads the library keeps', () => {
  it.each([
    ['/workspace', true],
    [`/workspaces/${own}/notes`, true],
    [`/workspaces/${own}/pages?parent=&view=`, true],
    [`/workspaces/${encodeURIComponent(own)}/documents?cursor=x`, true],
    [`/workspaces/${own}/catalog`, true],
    [`/workspaces/${own}/notes/${id}`, true],
    [`/workspaces/${own}/pages/${id}/ancestors`, true],
    [`/workspaces/${own}/notes/${id}/drawing`, true],
    [`/workspaces/${own}/notes/${id}/drawing/preview`, false],
    [`/workspaces/${own}/notes/${id}/backlinks`, false],
    [`/workspaces/${own}/notes/short-id`, false],
    [`/workspaces/${own}/members`, false],
    // Another account's workspace, a team workspace and lookalikes are never kept.
    [`/workspaces/${other}/notes/${id}`, false],
    [`/workspaces/team-${user}/notes`, false],
    [`/workspaces/us-west-2:${user}x/notes`, false],
    ['/teams/abc', false],
    ['/account', false],
  ])('%s → %s', (path, kept) => {
    expect(desktopCacheable(path, user)).toBe(kept);
  });

  it('keeps nothing of a workspace without a signed-in user, and stores a note under its page path', () => {
    expect(desktopCacheable(`/workspaces/${own}/notes`, '')).toBe(false);
    expect(normalPath(`/workspaces/${own}/notes/${id}`)).toBe(`/workspaces/${own}/pages/${id}`);
    expect(normalPath(`/workspaces/${own}/notes/${id}/drawing`)).toBe(`/workspaces/${own}/notes/${id}/drawing`);
    // Views name the workspace percent-encoded; the walk and synchronised results do not.
    expect(normalPath(`/workspaces/${encodeURIComponent(own)}/notes/${id}`)).toBe(`/workspaces/${own}/pages/${id}`);
    expect(normalPath(`/workspaces/${encodeURIComponent(own)}/pages?parent=&view=`)).toBe(`/workspaces/${own}/pages?parent=&view=`);
    expect(normalPath('/workspaces/a%2Fb/notes')).toBe('/workspaces/a%2Fb/notes');
  });
});

describe('list membership', () => {
  const note = { id, workspace_id: own, body: 'x', parent_id: 'p', collection_id: null, pinned: false, deleted_at: null, public_id: null };
  const trashed = { ...note, deleted_at: '2030-01-01T00:00:00Z' };
  const home = { ...note, system_role: 'workspace-root' };
  const starred = { ...note, pinned: true, public_id: 'pub' };
  it.each([
    ['notes', note, true],
    ['notes', trashed, true],
    ['documents', note, true],
    ['documents', trashed, false],
    ['documents', home, false],
    ['pages?view=trash', trashed, true],
    ['pages?view=trash', note, false],
    ['pages?view=all', note, true],
    ['pages?view=all', trashed, false],
    ['pages?view=starred', note, false],
    ['pages?view=starred', starred, true],
    ['pages?view=public', starred, true],
    ['pages?view=public', note, false],
    ['pages?parent=p&view=', note, true],
    ['pages?parent=q&view=', note, false],
    ['pages?parent=&view=', { ...note, parent_id: null }, true],
    ['pages?parent=p&view=', trashed, false],
  ])('%s holds %o: %s', (list, item, expected) => {
    expect(belongs(item, listInfo(`/workspaces/${own}/${list}`)!)).toBe(expected);
  });

  it('adds a note only to the first page of a paged list, but updates it on any page that holds it', () => {
    const a = { id: 'a', position: 'a', body: 'x' };
    const later = `/workspaces/${own}/pages?view=all&cursor=abc`;
    expect(foldIntoList({ items: [] }, later, { ...note, position: 'b' })).toBeNull();
    const held = foldIntoList({ items: [a, { id, position: 'z' }] }, later, { ...note, position: 'b', title: 'T' })!;
    expect((held.items as { id: string }[]).map((i) => i.id)).toEqual(['a', id]);
    const first = foldIntoList({ items: [a] }, `/workspaces/${own}/pages?view=all`, { ...note, position: '0' })!;
    expect((first.items as { id: string }[]).map((i) => i.id)).toEqual([id, 'a']);
  });
});
