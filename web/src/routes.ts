// Reading addresses into routes and building app paths back from them. The host and the
// desktop-links module decide what to do with an address by its route kind, so the reader is
// strict: anything it does not recognise exactly is "unknown".

export type WorkspaceView = 'live' | 'all' | 'starred' | 'trash' | 'files' | 'graph' | 'shared' | 'public';

export const settingsSections = [
  'workspace',
  'appearance',
  'members',
  'analytics',
  'storage',
  'google-drive',
  'local-storage',
  'region',
  'api-tokens',
  'trash',
  'public-notes',
  'export',
  'support',
  'sync',
] as const;
export type SettingsSection = (typeof settingsSections)[number];

export const adminSections = ['dashboard', 'accounts', 'workspace-requests', 'audit', 'support', 'security'] as const;
export type AdminSection = (typeof adminSections)[number] | 'users';

export interface WorkspaceRoute {
  kind: 'workspace';
  /** Absent for the user's own workspace. */
  workspace?: string;
  view?: WorkspaceView;
  folder?: string;
  note?: string;
  anchor?: string;
}

export interface SettingsRoute {
  kind: 'settings';
  workspace?: string;
  section: SettingsSection;
  /** Only with the "support" section. */
  ticket?: string;
  anchor?: string;
}

export type Route =
  | WorkspaceRoute
  | SettingsRoute
  | { kind: 'public'; page: string; anchor?: string }
  | { kind: 'support'; ticket?: string; anchor?: string }
  | { kind: 'admin'; section?: AdminSection; account?: string; ticket?: string; anchor?: string }
  | { kind: 'device'; anchor?: string }
  | { kind: 'oauth'; anchor?: string }
  | { kind: 'invitation'; workspace: string; invitation: string; anchor?: string }
  | { kind: 'unknown'; anchor?: string };

export type RouteKind = Route['kind'];

const maxSegmentLength = 256;
const invitationId = /^[0-9a-fA-F-]{36}$/;

// Path words of the workspace views, and the view each one opens.
const viewBySegment: Record<string, WorkspaceView> = {
  live: 'live',
  pages: 'all',
  starred: 'starred',
  trash: 'trash',
  files: 'files',
  graph: 'graph',
  shared: 'shared',
  published: 'public',
};
const segmentByView: Record<WorkspaceView, string> = {
  live: 'live',
  all: 'pages',
  starred: 'starred',
  trash: 'trash',
  files: 'files',
  graph: 'graph',
  shared: 'shared',
  public: 'published',
};
// The first segment of a note's path, and the view it carries ("notes" carries none).
const noteViewBySegment: Record<string, WorkspaceView | undefined> = {
  notes: undefined,
  shared: 'shared',
  published: 'public',
  trash: 'trash',
};

const isOneOf = <T extends string>(list: readonly T[], word: string): word is T =>
  (list as readonly string[]).includes(word);

function decodePart(text: string): string | undefined {
  try {
    return decodeURIComponent(text);
  } catch {
    return undefined;
  }
}

// Splits a path into decoded segments, dropping empty ones. Undefined when a segment cannot be
// decoded, decodes to something holding "/", or is too long: such a path names nothing.
export function pathSegments(path: string): string[] | undefined {
  const segments: string[] = [];
  for (const raw of path.split('/')) {
    if (raw === '') continue;
    const segment = decodePart(raw);
    if (segment === undefined || segment.includes('/') || segment.length > maxSegmentLength) {
      return undefined;
    }
    segments.push(segment);
  }
  return segments;
}

// Reads an address (a path, optionally with a query and a fragment) into a route.
export function readRoute(address: string): Route {
  const hashAt = address.indexOf('#');
  const fragment = hashAt >= 0 ? address.slice(hashAt + 1) : '';
  let path = hashAt >= 0 ? address.slice(0, hashAt) : address;
  const queryAt = path.indexOf('?');
  if (queryAt >= 0) path = path.slice(0, queryAt);

  const route = routeOfSegments(pathSegments(path));
  if (fragment !== '') route.anchor = decodePart(fragment) ?? fragment;
  return route;
}

function routeOfSegments(segments: string[] | undefined): Route {
  if (segments === undefined || segments.length === 0) return { kind: 'unknown' };
  const [first, ...after] = segments;
  switch (first) {
    case 'public':
      return after.length === 1 ? { kind: 'public', page: after[0] } : { kind: 'unknown' };
    case 'support':
      if (after.length === 0) return { kind: 'support' };
      return after.length === 1 ? { kind: 'support', ticket: after[0] } : { kind: 'unknown' };
    case 'admin':
      return adminRoute(after);
    case 'app':
      return appRoute(after);
    default:
      return { kind: 'unknown' };
  }
}

function adminRoute(rest: string[]): Route {
  if (rest.length === 0) return { kind: 'admin' };
  const [section, extra, ...more] = rest;
  if (more.length > 0) return { kind: 'unknown' };
  if (section === 'users') {
    return extra !== undefined ? { kind: 'admin', section, account: extra } : { kind: 'unknown' };
  }
  if (!isOneOf(adminSections, section)) return { kind: 'unknown' };
  if (extra === undefined) return { kind: 'admin', section };
  return section === 'support' ? { kind: 'admin', section, ticket: extra } : { kind: 'unknown' };
}

function appRoute(rest: string[]): Route {
  if (rest.length === 1 && rest[0] === 'device') return { kind: 'device' };
  if (rest.length === 1 && rest[0] === 'oauth') return { kind: 'oauth' };
  // Links written for the browser open the same note in the app.
  if (rest.length === 5 && rest[0] === 'browser' && rest[1] === 'workspaces' && rest[3] === 'notes') {
    return { kind: 'workspace', workspace: rest[2], note: rest[4] };
  }
  let workspace: string | undefined;
  if (rest[0] === 'workspaces' && rest.length >= 2) {
    workspace = rest[1];
    rest = rest.slice(2);
  }
  return workspaceRest(workspace, rest);
}

function workspaceRest(workspace: string | undefined, rest: string[]): Route {
  const at = <R extends Route>(route: R): R => (workspace === undefined ? route : { ...route, workspace });
  const [first, second, third, ...more] = rest;
  if (first === undefined) return at({ kind: 'workspace' });
  if (more.length > 0) return { kind: 'unknown' };

  if (first === 'settings') {
    if (second === undefined) return at({ kind: 'settings', section: 'workspace' });
    if (!isOneOf(settingsSections, second) || second === 'workspace') return { kind: 'unknown' };
    if (third === undefined) return at({ kind: 'settings', section: second });
    return second === 'support' ? at({ kind: 'settings', section: second, ticket: third }) : { kind: 'unknown' };
  }
  if (third !== undefined) return { kind: 'unknown' };
  if (first === 'invitations') {
    if (workspace === undefined || second === undefined || !invitationId.test(second)) return { kind: 'unknown' };
    return { kind: 'invitation', workspace, invitation: second };
  }
  if (first === 'integrations') {
    return second === undefined ? at({ kind: 'settings', section: 'api-tokens' }) : { kind: 'unknown' };
  }
  if (second === undefined) {
    return Object.hasOwn(viewBySegment, first) ? at({ kind: 'workspace', view: viewBySegment[first] }) : { kind: 'unknown' };
  }
  if (first === 'folders') return at({ kind: 'workspace', folder: second });
  if (Object.hasOwn(noteViewBySegment, first)) {
    const view = noteViewBySegment[first];
    return at(view === undefined ? { kind: 'workspace', note: second } : { kind: 'workspace', view, note: second });
  }
  return { kind: 'unknown' };
}

// Builds the app path of a workspace or settings route; reading the result gives the route back.
export function buildPath(route: WorkspaceRoute | SettingsRoute): string {
  let path = '/app';
  if (route.workspace !== undefined) path += '/workspaces/' + encodeURIComponent(route.workspace);
  if (route.kind === 'settings') {
    path += '/settings';
    if (route.section !== 'workspace') path += '/' + route.section;
    if (route.section === 'support' && route.ticket !== undefined) path += '/' + encodeURIComponent(route.ticket);
  } else if (route.note !== undefined) {
    const list = route.view === 'shared' || route.view === 'trash' ? route.view : route.view === 'public' ? 'published' : 'notes';
    path += '/' + list + '/' + encodeURIComponent(route.note);
  } else if (route.folder !== undefined) {
    path += '/folders/' + encodeURIComponent(route.folder);
  } else if (route.view !== undefined) {
    path += '/' + segmentByView[route.view];
  }
  if (route.anchor !== undefined && route.anchor !== '') path += '#' + encodeURIComponent(route.anchor);
  return path;
}
