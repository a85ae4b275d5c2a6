// A public page: the read-only note behind a public address, kept up to date while its editors
// write. It reads the page from the service without an account, joins the note's relay room as
// a watcher and applies every "cast" to its copy of the shared document.
import * as Y from 'yjs';
import type { RelayHost } from '../relay/client';
import type { RelayLike } from '../collab/live-note';
import { fromBase64 } from '../collab/codec';
import { reconcile } from '../collab/open-note';

export type PageState = 'loading' | 'live' | 'waiting' | 'full' | 'ended' | 'missing' | 'failed';

export interface PublicPageAnswer {
  id: string;
  status: 'live' | 'ended';
  title?: string;
  body?: string;
  state?: string | null;
  expires_at?: string | null;
}

interface WatchPresence {
  status: 'live' | 'ended';
  session?: string;
  secret?: string;
  room?: string;
  socket?: string;
}

export interface WatchDeps {
  id: string;
  apiOrigin: string;
  fetch: typeof fetch;
  relay(host: RelayHost): RelayLike;
  onState(state: PageState): void;
  onTitle(title: string): void;
}

export const watcherOrigin = Symbol('cast');

export class PublicWatch {
  readonly doc = new Y.Doc();
  private presence: WatchPresence | null = null;
  private relay: RelayLike | null = null;
  private closed = false;
  private state: PageState = 'loading';

  constructor(private readonly deps: WatchDeps) {}

  /** Reads the page; resolves true when there is a note to show. */
  async load(): Promise<boolean> {
    const page = await this.read();
    if (!page) return false;
    if (page.status !== 'live') {
      this.set('ended');
      return false;
    }
    this.deps.onTitle(page.title ?? '');
    // The shared state is the freshest text; a note never edited live starts from its Markdown.
    if (page.state) Y.applyUpdate(this.doc, fromBase64(page.state), watcherOrigin);
    else reconcile(this.doc, page.body ?? '');
    return true;
  }

  /** Joins the relay as a watcher; the page shows "waiting" until the relay answers. */
  async watch(): Promise<void> {
    this.set('waiting');
    const presence = await this.call<WatchPresence>(`/public/${encodeURIComponent(this.deps.id)}/presence`, 'POST');
    if (this.closed || !presence) return;
    if (presence.status !== 'live') {
      this.end();
      return;
    }
    this.presence = presence;
    this.relay ??= this.deps.relay(this.host());
    this.relay.connect();
  }

  close(): void {
    this.closed = true;
    this.relay?.dispose();
    this.relay = null;
    this.doc.destroy();
  }

  private host(): RelayHost {
    return {
      url: () => this.presence?.socket ?? '',
      hello: () =>
        !this.closed && this.presence?.room && this.presence.session && this.presence.secret
          ? { type: 'hello', room: this.presence.room, session: this.presence.session, secret: this.presence.secret }
          : null,
      quiet: () => true,
      up: () => this.set('live'),
      down: () => this.state === 'live' && this.set('waiting'),
      message: (m) => {
        if (m.type === 'cast' && typeof m.update === 'string') this.applyCast(m.update);
      },
      refused: (reason) => {
        if (reason === 'full') this.set('full');
        else if (reason === 'ended') void this.reloadAfterEnd();
        // The service no longer knows this watcher (it restarted): take a new place.
        else if (reason === 'unauthorized') void this.reloadAfterEnd();
      },
    };
  }

  private applyCast(update: string): void {
    try {
      Y.applyUpdate(this.doc, fromBase64(update), watcherOrigin);
    } catch {
      return;
    }
    // Updates that build on text this copy never received wait for it: read the service's copy.
    if (this.doc.store.pendingStructs) void this.refresh();
  }

  private async refresh(): Promise<void> {
    const page = await this.read();
    if (page?.status === 'live' && page.state) Y.applyUpdate(this.doc, fromBase64(page.state), watcherOrigin);
  }

  /** The relay ended the room: the link may have ended, or the note may have stayed published. */
  private async reloadAfterEnd(): Promise<void> {
    const page = await this.read();
    if (this.closed) return;
    if (!page || page.status !== 'live') {
      this.end();
      return;
    }
    if (page.state) Y.applyUpdate(this.doc, fromBase64(page.state), watcherOrigin);
    this.presence = null;
    await this.watch();
  }

  private end(): void {
    this.relay?.dispose();
    this.relay = null;
    this.set('ended');
  }

  private async read(): Promise<PublicPageAnswer | null> {
    return this.call<PublicPageAnswer>(`/public/${encodeURIComponent(this.deps.id)}`, 'GET');
  }

  private async call<T>(path: string, method: string): Promise<T | null> {
    let response: Response;
    try {
      response = await this.deps.fetch(`${this.deps.apiOrigin}${path}`, { method, headers: { Accept: 'application/json' }, credentials: 'omit' });
    } catch {
      this.set('failed');
      return null;
    }
    if (response.status === 404 || response.status === 400) {
      this.set('missing');
      return null;
    }
    if (!response.ok) {
      this.set('failed');
      return null;
    }
    return (await response.json()) as T;
  }

  private set(state: PageState): void {
    if (this.closed && state !== 'ended') return;
    this.state = state;
    this.deps.onState(state);
  }
}
