// Full-text search over the notes the offline library holds, so the search box answers at once and
// without a connection. The index lives in memory only: it is built from the library's (decrypted)
// records when the account's library is first searched and then kept in step with every write,
// removal and clearing of the library, so nothing readable is ever written to the disk for it.
import MiniSearch from 'minisearch';
import { isNote, isTrashed, summaryOf, type Json } from './paths';

interface Entry {
  id: string;
  title: string;
  body: string;
}

const pagePath = /^\/workspaces\/([^/?]+)\/pages\/([0-9A-Za-z-]{36})$/;

/** The note a stored page record holds, or null for any other record. */
export function indexedNote(path: string, value: unknown): Json | null {
  return pagePath.test(path) && isNote(value) ? value : null;
}

export const searchLimit = 50;
const queryLimit = 200;

export class LocalSearch {
  private index = LocalSearch.emptyIndex();
  private readonly summaries = new Map<string, Json>();
  private actor: string | null = null;

  private static emptyIndex(): MiniSearch<Entry> {
    return new MiniSearch<Entry>({
      fields: ['title', 'body'],
      storeFields: [],
      searchOptions: { prefix: true, fuzzy: 0.15, maxFuzzy: 3, boost: { title: 3 }, combineWith: 'AND' },
    });
  }

  private static keyOf(workspace: string, id: string): string {
    return `${workspace}\n${id}`;
  }

  /** The actor whose notes the index holds (null before the first load). */
  holds(): string | null {
    return this.actor;
  }

  /** Replaces the whole index with the given notes of the actor. */
  load(actor: string, notes: Json[]): void {
    this.index = LocalSearch.emptyIndex();
    this.summaries.clear();
    this.actor = actor;
    for (const note of notes) this.put(actor, note);
  }

  /** Adds or replaces one note; trashed notes leave the index. */
  put(actor: string, note: Json): void {
    if (actor !== this.actor) return;
    const key = LocalSearch.keyOf(String(note.workspace_id), String(note.id));
    // An older copy arriving late never replaces a newer one (as in the library itself).
    const held = this.summaries.get(key)?.revision;
    if (Number.isSafeInteger(held) && Number.isSafeInteger(note.revision) && (note.revision as number) < (held as number)) return;
    if (this.index.has(key)) this.index.discard(key);
    this.summaries.delete(key);
    if (isTrashed(note) || note.purged === true) return;
    this.index.add({ id: key, title: typeof note.title === 'string' ? note.title : '', body: String(note.body) });
    this.summaries.set(key, summaryOf(note));
  }

  /** Forgets every note of a workspace of the actor, or all of the actor's notes. */
  remove(actor: string, workspace?: string): void {
    if (actor !== this.actor) return;
    if (workspace === undefined) {
      this.index = LocalSearch.emptyIndex();
      this.summaries.clear();
      this.actor = null;
      return;
    }
    for (const key of [...this.summaries.keys()]) {
      if (!key.startsWith(workspace + '\n')) continue;
      this.index.discard(key);
      this.summaries.delete(key);
    }
  }

  /** The summaries of the workspace's notes that match every word of the query, best first. */
  search(actor: string, workspace: string, query: string, limit = searchLimit): Json[] {
    // Fuzzy matching costs the square of a word's length: queries are cut as the search box cuts them.
    const text = query.slice(0, queryLimit).trim();
    if (actor !== this.actor || text === '') return [];
    const prefix = workspace + '\n';
    const found: Json[] = [];
    for (const hit of this.index.search(text, { filter: (result) => String(result.id).startsWith(prefix) })) {
      const summary = this.summaries.get(String(hit.id));
      if (summary) found.push(structuredClone(summary));
      if (found.length >= limit) break;
    }
    return found;
  }

  get size(): number {
    return this.summaries.size;
  }
}
