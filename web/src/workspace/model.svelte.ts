// The state behind the workspace views: which workspaces the account has, the folders and the
// current list of the chosen workspace, with the change queue's pending items laid over them.
// Components read it and call its methods; it owns the reading and refreshing.
import type { Changes, PendingState } from './changes';
import { libraryBackgroundFree, prepareLocalSearch, readAheadDesktop, searchLocalLibrary, searchLocalLibraryNow } from '../library';
import { APIError } from '../net/errors';
import { overlayFolders, overlayNotes, trashedFolders as overlayTrashed } from './overlay';
import { notePath, pageSize, readFolders, readList, readTrashedFolders, readNote, readWorkspaces, searchNotes, type Request } from './reads';
import type { Folder, ListSource, ListedNote, Note, NoteSummary, WorkspaceInfo } from './types';

export interface ModelDeps {
  request: Request;
  changes: Changes;
}

function sameSource(a: ListSource | null, b: ListSource): boolean {
  if (!a) return false;
  return 'folder' in a ? 'folder' in b && a.folder === b.folder : 'view' in b && a.view === b.view;
}

/** How long a first load waits for its first page to be drawn before it reads on regardless. */
const firstPaintWaitMs = 250;

// Runs `work` in a task of its own after the next frame is drawn.
function afterPaint(work: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(work, 0));
  else setTimeout(work, 0);
}

/** The notes whose title holds every word of the query (case aside). */
function titleMatches(notes: readonly NoteSummary[], query: string): NoteSummary[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return [];
  return notes.filter((n) => {
    const title = (n.title ?? '').toLowerCase();
    return words.every((w) => title.includes(w));
  });
}

export class WorkspaceModel {
  workspaces: WorkspaceInfo[] = $state([]);
  workspace = $state('');
  source: ListSource = $state({ view: 'all' });
  home: NoteSummary | null = $state(null);
  loading = $state(false);
  error = $state('');
  searchQuery = $state('');
  searchResults: NoteSummary[] | null = $state.raw(null);
  searchError = $state('');
  private listed: NoteSummary[] = $state.raw([]);
  private folderItems: Folder[] = $state.raw([]);
  /** The service's trashed folders, read for the Trash view. */
  private trashedItems: Folder[] = $state.raw([]);
  pending: PendingState = $state.raw({ actor: null, items: [], offline: false });

  // A folder's newest copy (a synced change) comes last and wins.
  private readonly everyFolder: Folder[] = $derived([...this.trashedItems, ...this.folderItems]);
  readonly notes: ListedNote[] = $derived(overlayNotes(this.listed, this.pending.items, this.workspace, this.source, this.everyFolder));
  readonly folders: Folder[] = $derived(overlayFolders(this.folderItems, this.pending.items, this.workspace));
  readonly trashedFolders: Folder[] = $derived(overlayTrashed(this.everyFolder, this.pending.items, this.workspace));
  readonly role: string = $derived(this.workspaces.find((w) => w.id === this.workspace)?.role ?? 'owner');
  readonly canEdit: boolean = $derived(this.role !== 'viewer');

  private generation = 0;
  private refreshing: Promise<void> | null = null;
  private refreshAgain = false;

  constructor(private readonly deps: ModelDeps) {
    this.pending = deps.changes.state();
  }

  /** Follows the changes queue's published state; returns the function that stops it. */
  follow(): () => void {
    return this.deps.changes.subscribe((state) => (this.pending = state));
  }

  async loadWorkspaces(): Promise<void> {
    try {
      this.workspaces = await readWorkspaces(this.deps.request);
    } catch {
      // The switcher then offers only the workspace in view; the list shows its own error.
    }
  }

  /** Shows `source` of `workspace`, reading it afresh when either changed. */
  show(workspace: string, source: ListSource): Promise<void> {
    const changedWorkspace = workspace !== this.workspace;
    if (!changedWorkspace && sameSource(this.source, source)) return Promise.resolve();
    this.workspace = workspace;
    this.source = source;
    this.searchQuery = '';
    this.searchResults = null;
    if (changedWorkspace) {
      this.folderItems = [];
      this.trashedItems = [];
      this.home = null;
    }
    this.listed = [];
    return this.load(true);
  }

  /** Reads the list again (an event said something changed); several calls share one read. */
  refresh(): Promise<void> {
    if (this.refreshing) {
      this.refreshAgain = true;
      return this.refreshing;
    }
    this.refreshing = (async () => {
      do {
        this.refreshAgain = false;
        await this.load(false);
      } while (this.refreshAgain);
    })().finally(() => (this.refreshing = null));
    return this.refreshing;
  }

  /** A sent change came back from the service: lay it over the list at once. */
  synced(detail: { workspace?: string; kind?: string; value?: Record<string, unknown> } | null): void {
    const value = detail?.value;
    if (!value || detail.workspace !== this.workspace || typeof value.id !== 'string') return;
    if (detail.kind?.includes('folder')) {
      this.folderItems = [...this.folderItems.filter((f) => f.id !== value.id), value as Folder];
      this.trashedItems = this.trashedItems.filter((f) => f.id !== value.id);
    } else {
      this.listed = [...this.listed.filter((n) => n.id !== value.id), value as NoteSummary];
    }
  }

  private async load(initial: boolean): Promise<void> {
    const generation = ++this.generation;
    const { workspace, source } = this;
    const request = this.deps.request;
    if (initial) this.loading = true;
    this.error = '';
    try {
      const inTrash = 'view' in source && source.view === 'trash';
      // A first load shows its first page before reading the next: stored pages come in at once,
      // and reading and laying out the rest would otherwise hold the first screen's paint. A
      // window that draws no frames (hidden) goes on after a moment all the same.
      // Each further page also waits while a note is being opened (the library holds its
      // background back until the note is drawn), which would otherwise wait behind it.
      let shownFirst = !initial;
      const beforeNext = async () => {
        if (!shownFirst) {
          shownFirst = true;
          await new Promise<void>((resolve) => {
            afterPaint(resolve);
            setTimeout(resolve, firstPaintWaitMs);
          });
        }
        await libraryBackgroundFree();
      };
      const [folders, home, , trashed] = await Promise.all([
        readFolders(request, workspace),
        request<NoteSummary>(`/workspaces/${encodeURIComponent(workspace)}/home`).catch(() => null),
        readList(request, workspace, source, (items, done) => {
          if (generation !== this.generation) return;
          // The first load shows each page as it arrives; a refresh swaps the list once complete.
          if (initial || done) {
            // The speed figures time the first screen from here to the list's next paint.
            if (initial && items.length <= pageSize) {
              performance.mark('pindral-list-data');
              // Once the first screen is drawn, the library's search index is built behind it.
              afterPaint(prepareLocalSearch);
            }
            this.listed = items.slice();
          }
          if (done) this.loading = false;
        }, undefined, beforeNext),
        // The Trash also lists folders; without them it still shows its notes.
        inTrash ? readTrashedFolders(request, workspace).catch(() => null) : Promise.resolve(null),
      ]);
      if (generation !== this.generation) return;
      this.folderItems = folders;
      if (trashed) this.trashedItems = trashed;
      this.home = home;
    } catch (error) {
      if (generation !== this.generation) return;
      this.error = error instanceof Error ? error.message : String(error);
      // The service refused the workspace (access revoked, or it is gone): what was shown of it
      // goes, and the service's message stands alone.
      if (error instanceof APIError && (error.status === 403 || error.status === 404)) {
        this.listed = [];
        this.folderItems = [];
        this.home = null;
      }
    } finally {
      if (generation === this.generation) this.loading = false;
    }
  }

  /** Shows what the device's library finds for the query at once (the desktop app keeps one). */
  async searchLocal(query: string): Promise<NoteSummary[] | null> {
    this.searchQuery = query;
    const text = query.trim();
    if (text === '') {
      this.searchError = '';
      this.searchResults = null;
      return null;
    }
    const found = searchLocalLibraryNow(this.workspace, text.slice(0, 200));
    if (found === null) return null;
    let local = found.items as unknown as NoteSummary[];
    if (found.complete) {
      // The index is still being built: the titles of the list on screen stand in for the notes
      // not indexed yet, and once it is complete the search runs again over every stored note.
      const seen = new Set(local.map((n) => n.id));
      local = [...local, ...titleMatches(this.listed, text).filter((n) => !seen.has(n.id))];
      void found.complete.then(() => this.searchAgain(query)).catch(() => {});
    }
    if (this.searchQuery === query) {
      this.searchError = '';
      this.searchResults = local;
    }
    return local;
  }

  // The complete index's finds first, then what was shown for the query (the service's finds).
  private async searchAgain(query: string): Promise<void> {
    if (this.searchQuery !== query) return;
    const local = (await searchLocalLibrary(this.workspace, query.trim().slice(0, 200)).catch(() => null)) as NoteSummary[] | null;
    if (local === null || this.searchQuery !== query) return;
    const seen = new Set(local.map((n) => n.id));
    this.searchError = '';
    this.searchResults = [...local, ...(this.searchResults ?? []).filter((n) => !seen.has(n.id))];
  }

  /** Searches the library and the service; the library's finds come first. */
  async search(query: string): Promise<void> {
    const local = await this.searchLocal(query);
    if (query.trim() === '' || this.searchQuery !== query) return;
    try {
      const found = await searchNotes(this.deps.request, this.workspace, query.trim().slice(0, 200));
      if (this.searchQuery !== query) return;
      // What the library found is shown already (perhaps more by now than `local`): it stays first.
      const shown = local === null ? [] : (this.searchResults ?? local);
      const seen = new Set(shown.map((n) => n.id));
      this.searchError = '';
      this.searchResults = [...shown, ...found.filter((n) => !seen.has(n.id))];
    } catch (error) {
      // Without the service the library's finds stand on their own.
      if (this.searchQuery === query && local === null) this.searchError = error instanceof Error ? error.message : String(error);
    }
  }

  /** Titles for [[wiki link]] completion: the loaded notes first, then the service's search. */
  async titles(query: string): Promise<string[]> {
    const text = query.trim().toLowerCase();
    const local = this.notes.filter((n) => n.title && n.title.toLowerCase().includes(text)).map((n) => n.title);
    let found: string[] = [];
    if (text !== '' && local.length < 8) {
      found = (await searchNotes(this.deps.request, this.workspace, text).catch(() => [])).map((n) => n.title);
    }
    return [...new Set([...local, ...found].filter((t) => t !== ''))];
  }

  /** Finds a note of this workspace by its exact title (following a wiki link). */
  async findByTitle(title: string): Promise<NoteSummary | null> {
    const want = title.trim().toLowerCase();
    const local = this.notes.find((n) => n.title.trim().toLowerCase() === want);
    if (local) return local;
    const found = await searchNotes(this.deps.request, this.workspace, title.trim()).catch(() => []);
    return found.find((n) => n.title.trim().toLowerCase() === want) ?? null;
  }

  /**
   * The pointer went down on a note's row: the click that opens it follows in some 50–100 ms, so
   * the offline library's stored copy is read meanwhile (a plain read, see `readAheadDesktop`).
   */
  pressNote(id: string): void {
    readAheadDesktop(notePath(this.workspace, id));
  }

  /** The note with its body: the newest pending version when there is one, else the service's. */
  async openNote(id: string): Promise<Note> {
    const local = await this.deps.changes.localNote(this.workspace, id);
    if (local && typeof local.body === 'string') return local;
    return readNote(this.deps.request, this.workspace, id);
  }
}
