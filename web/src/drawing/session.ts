// One open drawing. Edits only mark the drawing as changed; after a pause the scene is read once,
// its preview rendered, and both handed to the change queue as one "save-drawing" with the title.
// Saves run one at a time, each based on the newest item the queue returned, so quick edits of a
// drawing that has not reached the service yet stay one entry. A scene too large for the service
// is refused with a message and nothing is queued: the last saved version stays what it was.
import { PacedSaves, realTimers, type SessionTimers } from '../editor/paced-saves';
import { keepJson } from '../sync/json-texts';
import type { Note } from '../workspace/types';
import { sceneText, type Scene } from './scene';

export interface DrawingQueue {
  change(workspace: string, kind: string, id: string, data: Record<string, unknown>, before?: unknown, options?: { handOver?: boolean }): Promise<unknown>;
}

/** What the session reads from the mounted editor when a save runs. */
export interface DrawingSource {
  /**
   * The scene, with its compact JSON text (`JSON.stringify(scene)`) when the source has it at
   * hand: the scene is then measured by it, and the queue takes it instead of writing the scene
   * out again.
   */
  getScene(): { scene: Scene; text?: string };
  /** The preview as a PNG data URL, or null for an empty drawing. */
  preview(scene: Scene): Promise<string | null>;
}

export interface DrawingHooks {
  onDraft(holding: boolean): void;
  onSaved(note: Note): void;
  onError(message: string): void;
}

export const drawingSaveDelay = 800;

export class DrawingSession extends PacedSaves<{ scene: boolean; title: string | null }> {
  private note: Note;
  private source: DrawingSource | null = null;
  private sceneDirty = false;
  private title: string | null = null;

  constructor(
    note: Note,
    private readonly queue: DrawingQueue,
    private readonly hooks: DrawingHooks,
    timers: SessionTimers = realTimers,
  ) {
    super(drawingSaveDelay, (holding) => hooks.onDraft(holding), timers);
    this.note = note;
  }

  get current(): Note {
    return this.note;
  }

  attach(source: DrawingSource): void {
    this.source = source;
  }

  sceneChanged(): void {
    this.sceneDirty = true;
    this.schedule();
  }

  titleChanged(title: string): void {
    this.title = title;
    this.schedule();
  }

  /**
   * The service's copy after every change of this drawing was sent: later saves are based on its
   * revision. A title or scene still waiting here is compared with it and sent as usual.
   */
  adopt(server: Note): void {
    if (server.id !== this.note.id) return;
    this.note = { ...server };
  }

  protected waiting(): boolean {
    return this.sceneDirty || this.title !== null;
  }

  protected take(): { scene: boolean; title: string | null } | null {
    const taken = { scene: this.sceneDirty, title: this.title };
    this.sceneDirty = false;
    this.title = null;
    return taken.scene || taken.title !== null ? taken : null;
  }

  protected async save({ scene: withScene, title }: { scene: boolean; title: string | null }): Promise<boolean> {
    const data: Record<string, unknown> = {};
    try {
      if (withScene && this.source) {
        // The benchmarks read these marks: reading the scene runs on the page's thread in one go.
        performance.mark('pindral-drawing-save');
        const { scene, text } = this.source.getScene();
        const written = sceneText(scene, text);
        if (text !== undefined) keepJson(scene, written);
        performance.mark('pindral-drawing-scene-read');
        data.scene = scene;
        data.preview = await this.source.preview(scene);
        performance.mark('pindral-drawing-preview-made');
      }
      if (title !== null && title !== this.note.title) data.title = title;
      if (Object.keys(data).length > 0) {
        if (!('title' in data)) data.title = this.note.title;
        // The queue keeps `before` beside the new scene and preview; the old scene and preview in
        // it (a synchronised drawing carries both) would only add second copies of the drawing to
        // every entry, written out and sealed with it, and to the item the queue shows.
        const { local_scene: _scene, preview: _preview, ...before } = this.note as Note & { preview?: unknown };
        void [_scene, _preview];
        // The scene was read for this save alone (the editor's text, parsed): the queue keeps it as
        // it is instead of copying it.
        this.note = (await this.queue.change(this.note.workspace_id, 'save-drawing', this.note.id, data, before, { handOver: true })) as Note;
        if ('scene' in data) performance.mark('pindral-drawing-queued');
        this.hooks.onSaved(this.note);
      }
    } catch (error) {
      this.hooks.onError(error instanceof Error ? error.message : String(error));
      // A scene the queue refused stays in the editor, marked unsaved; the next edit tries again.
      if (withScene) this.sceneDirty = true;
      if (title !== null) this.title ??= title;
      return false;
    }
    return true;
  }
}
