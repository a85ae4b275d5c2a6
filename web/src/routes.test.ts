import { describe, expect, it } from 'vitest';
import { buildPath, readRoute, type Route, type SettingsRoute, type WorkspaceRoute } from './routes';

const invite = '0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b';

describe('readRoute', () => {
  const table: Array<[string, Route]> = [
    // public pages and support
    ['/public/abc', { kind: 'public', page: 'abc' }],
    ['/public', { kind: 'unknown' }],
    ['/public/a/b', { kind: 'unknown' }],
    ['/support', { kind: 'support' }],
    ['/support/', { kind: 'support' }],
    ['/support/T-12', { kind: 'support', ticket: 'T-12' }],
    ['/support/T-12/more', { kind: 'unknown' }],
    // admin
    ['/admin', { kind: 'admin' }],
    ['/admin/users/acc1', { kind: 'admin', section: 'users', account: 'acc1' }],
    ['/admin/users', { kind: 'unknown' }],
    ['/admin/users/acc1/x', { kind: 'unknown' }],
    ['/admin/dashboard', { kind: 'admin', section: 'dashboard' }],
    ['/admin/accounts', { kind: 'admin', section: 'accounts' }],
    ['/admin/workspace-requests', { kind: 'admin', section: 'workspace-requests' }],
    ['/admin/audit', { kind: 'admin', section: 'audit' }],
    ['/admin/security', { kind: 'admin', section: 'security' }],
    ['/admin/support', { kind: 'admin', section: 'support' }],
    ['/admin/support/T-9', { kind: 'admin', section: 'support', ticket: 'T-9' }],
    ['/admin/audit/T-9', { kind: 'unknown' }],
    ['/admin/billing', { kind: 'unknown' }],
    // device, oauth, browser links
    ['/app/device', { kind: 'device' }],
    ['/app/oauth', { kind: 'oauth' }],
    ['/app/oauth/extra', { kind: 'unknown' }],
    ['/app/browser/workspaces/w1/notes/n1', { kind: 'workspace', workspace: 'w1', note: 'n1' }],
    ['/app/browser/workspaces/w1/folders/f1', { kind: 'unknown' }],
    // workspace, own and named
    ['/app', { kind: 'workspace' }],
    ['/app/', { kind: 'workspace' }],
    ['/app/workspaces/w1', { kind: 'workspace', workspace: 'w1' }],
    ['/app/workspaces', { kind: 'unknown' }],
    ['/app/live', { kind: 'workspace', view: 'live' }],
    ['/app/pages', { kind: 'workspace', view: 'all' }],
    ['/app/starred', { kind: 'workspace', view: 'starred' }],
    ['/app/workspaces/w1/trash', { kind: 'workspace', workspace: 'w1', view: 'trash' }],
    ['/app/files', { kind: 'workspace', view: 'files' }],
    ['/app/graph', { kind: 'workspace', view: 'graph' }],
    ['/app/shared', { kind: 'workspace', view: 'shared' }],
    ['/app/published', { kind: 'workspace', view: 'public' }],
    ['/app/all', { kind: 'unknown' }],
    ['/app/constructor', { kind: 'unknown' }],
    ['/app/folders/f1', { kind: 'workspace', folder: 'f1' }],
    ['/app/folders', { kind: 'unknown' }],
    ['/app/notes/n1', { kind: 'workspace', note: 'n1' }],
    ['/app/workspaces/w1/shared/n1', { kind: 'workspace', workspace: 'w1', view: 'shared', note: 'n1' }],
    ['/app/published/n1', { kind: 'workspace', view: 'public', note: 'n1' }],
    ['/app/trash/n1', { kind: 'workspace', view: 'trash', note: 'n1' }],
    ['/app/notes/n1/extra', { kind: 'unknown' }],
    ['/app/starred/n1', { kind: 'unknown' }],
    // invitations need a workspace and a 36-character identifier
    [`/app/workspaces/w1/invitations/${invite}`, { kind: 'invitation', workspace: 'w1', invitation: invite }],
    [`/app/invitations/${invite}`, { kind: 'unknown' }],
    ['/app/workspaces/w1/invitations/not-an-id', { kind: 'unknown' }],
    [`/app/workspaces/w1/invitations/${invite.replace('f', 'g')}`, { kind: 'unknown' }],
    // settings and integrations
    ['/app/settings', { kind: 'settings', section: 'workspace' }],
    ['/app/workspaces/w1/settings/members', { kind: 'settings', workspace: 'w1', section: 'members' }],
    ['/app/settings/google-drive', { kind: 'settings', section: 'google-drive' }],
    ['/app/settings/sync', { kind: 'settings', section: 'sync' }],
    ['/app/settings/support', { kind: 'settings', section: 'support' }],
    ['/app/settings/support/T-3', { kind: 'settings', section: 'support', ticket: 'T-3' }],
    ['/app/settings/members/T-3', { kind: 'unknown' }],
    ['/app/settings/workspace', { kind: 'unknown' }],
    ['/app/settings/billing', { kind: 'unknown' }],
    ['/app/integrations', { kind: 'settings', section: 'api-tokens' }],
    ['/app/workspaces/w1/integrations', { kind: 'settings', workspace: 'w1', section: 'api-tokens' }],
    ['/app/integrations/x', { kind: 'unknown' }],
    // anything else
    ['/', { kind: 'unknown' }],
    ['', { kind: 'unknown' }],
    ['/apple', { kind: 'unknown' }],
    ['/diagram', { kind: 'unknown' }],
  ];

  it.each(table)('%s', (path, route) => {
    expect(readRoute(path)).toEqual(route);
  });

  it('decodes segments and drops empty ones', () => {
    expect(readRoute('//app//workspaces/my%20space///notes/caf%C3%A9')).toEqual({
      kind: 'workspace',
      workspace: 'my space',
      note: 'café',
    });
  });

  it.each([
    ['a segment holding an encoded slash', '/app/notes/a%2Fb'],
    ['an undecodable segment', '/app/notes/%E0%A4%A'],
    ['a segment over 256 characters', '/app/notes/' + 'n'.repeat(257)],
    ['an encoded segment decoding to over 256 characters', '/public/' + '%41'.repeat(257)],
  ])('reads %s as unknown', (_name, path) => {
    expect(readRoute(path).kind).toBe('unknown');
  });

  it('accepts a segment of exactly 256 characters', () => {
    expect(readRoute('/app/notes/' + 'n'.repeat(256))).toEqual({ kind: 'workspace', note: 'n'.repeat(256) });
  });

  it('takes the fragment as the anchor and ignores the query', () => {
    expect(readRoute('/app/notes/n1?tab=2#full')).toEqual({ kind: 'workspace', note: 'n1', anchor: 'full' });
    expect(readRoute('/public/p1#section%20two')).toEqual({ kind: 'public', page: 'p1', anchor: 'section two' });
    expect(readRoute('/nowhere#x')).toEqual({ kind: 'unknown', anchor: 'x' });
    expect(readRoute('/app#')).toEqual({ kind: 'workspace' });
  });
});

describe('buildPath', () => {
  const table: Array<[WorkspaceRoute | SettingsRoute, string]> = [
    [{ kind: 'workspace' }, '/app'],
    [{ kind: 'workspace', workspace: 'w1' }, '/app/workspaces/w1'],
    [{ kind: 'workspace', note: 'n1' }, '/app/notes/n1'],
    [{ kind: 'workspace', workspace: 'w1', view: 'shared', note: 'n1' }, '/app/workspaces/w1/shared/n1'],
    [{ kind: 'workspace', view: 'public', note: 'n1' }, '/app/published/n1'],
    [{ kind: 'workspace', view: 'trash', note: 'n1' }, '/app/trash/n1'],
    [{ kind: 'workspace', view: 'starred', note: 'n1' }, '/app/notes/n1'],
    [{ kind: 'workspace', folder: 'f 1' }, '/app/folders/f%201'],
    [{ kind: 'workspace', view: 'all' }, '/app/pages'],
    [{ kind: 'workspace', view: 'public' }, '/app/published'],
    [{ kind: 'workspace', view: 'live' }, '/app/live'],
    [{ kind: 'settings', section: 'workspace' }, '/app/settings'],
    [{ kind: 'settings', workspace: 'w/1', section: 'api-tokens' }, '/app/workspaces/w%2F1/settings/api-tokens'],
    [{ kind: 'settings', section: 'support', ticket: 'T 3' }, '/app/settings/support/T%203'],
    [{ kind: 'workspace', note: 'n1', anchor: 'full' }, '/app/notes/n1#full'],
  ];

  it.each(table)('%o → %s', (route, path) => {
    expect(buildPath(route)).toBe(path);
  });

  // Every route the builder can make must read back as itself, including awkward names.
  const awkward = ['w1', 'my space', 'café', '100%', 'a?b#c', 'x'.repeat(256)];
  const roundTrips: Array<WorkspaceRoute | SettingsRoute> = awkward.flatMap((name) => [
    { kind: 'workspace', workspace: name },
    { kind: 'workspace', workspace: name, view: 'graph' },
    { kind: 'workspace', workspace: name, folder: name },
    { kind: 'workspace', note: name },
    { kind: 'workspace', workspace: name, view: 'shared', note: name },
    { kind: 'workspace', view: 'public', note: name, anchor: name },
    { kind: 'settings', workspace: name, section: 'workspace' },
    { kind: 'settings', section: 'public-notes' },
    { kind: 'settings', workspace: name, section: 'support', ticket: name },
  ]);

  it.each(roundTrips)('reads back %o', (route) => {
    expect(readRoute(buildPath(route))).toEqual(route);
  });
});
