import { describe, expect, it } from 'vitest';
import { keptJson } from '../sync/json-texts';
import type { Note } from '../workspace/types';
import { sceneMessages, type Scene } from './scene';
import { DrawingSession, drawingSaveDelay } from './session';

// Timers run only when the test says so.
function manualTimers() {
  const pending = new Map<number, { run: () => void; ms: number }>();
  let next = 0;
  return {
    timers: {
      set: (run: () => void, ms: number) => (pending.set(++next, { run, ms }), next),
      clear: (h: unknown) => void pending.delete(h as number),
    },
    pending,
    fire() {
      const all = [...pending.values()];
      pending.clear();
      for (const t of all) t.run();
    },
  };
}

const drawing: Note = {
  id: 'd1', workspace_id: 'w', title: 'Plan', body: '', collection_id: null, parent_id: null, kind: 'drawing',
  pinned: false, deleted_at: null, created_at: '2026-01-01T00:00:00Z', revision: 3,
};

const sceneWith = (...texts: string[]): Scene => ({
  type: 'excalidraw', version: 2, appState: {}, files: {},
  elements: texts.map((text, i) => ({ id: `t${i}`, type: 'text', text })),
});

function setup() {
  const calls: { kind: string; data: Record<string, unknown>; before: Note }[] = [];
  let refuse: Error | null = null;
  const queue = {
    change: async (_w: string, kind: string, id: string, data: Record<string, unknown>, before?: unknown) => {
      if (refuse) throw refuse;
      calls.push({ kind, data, before: before as Note });
      const prior = before as Note;
      return { ...prior, id, title: (data.title as string) ?? prior.title, revision: prior.revision + 1 } as Note;
    },
  };
  const events: string[] = [];
  const clock = manualTimers();
  let scene = sceneWith('one');
  let previews = 0;
  const session = new DrawingSession(drawing, queue, {
    onDraft: (h) => events.push(`draft:${h}`),
    onSaved: (n) => events.push(`saved:${n.revision}`),
    onError: (m) => events.push(`error:${m}`),
  }, clock.timers);
  session.attach({ getScene: () => ({ scene }), preview: async () => `data:image/png;base64,P${++previews}` });
  return {
    session, calls, events, clock,
    setScene: (next: Scene) => (scene = next),
    refuse: (error: Error | null) => (refuse = error),
  };
}

describe('saving a drawing', () => {
  it('turns a burst of edits into one save-drawing with scene, preview and title, each save based on the last', async () => {
    const s = setup();
    s.session.sceneChanged();
    s.setScene(sceneWith('one', 'two'));
    s.session.sceneChanged();
    expect([...s.clock.pending.values()].map((t) => t.ms)).toEqual([drawingSaveDelay]);
    expect(s.calls).toEqual([]);
    s.clock.fire();
    await s.session.flush();
    expect(s.calls).toEqual([{ kind: 'save-drawing', data: { scene: sceneWith('one', 'two'), preview: 'data:image/png;base64,P1', title: 'Plan' }, before: drawing }]);

    s.session.titleChanged('Floor plan');
    await s.session.flush();
    expect(s.calls[1]).toEqual({ kind: 'save-drawing', data: { title: 'Floor plan' }, before: { ...drawing, revision: 4 } });
    expect(s.events).toEqual(['draft:true', 'saved:4', 'draft:false', 'draft:true', 'saved:5', 'draft:false']);
  });

  it('refuses an oversized scene with a message, queues nothing and keeps it unsaved until a good one saves', async () => {
    const s = setup();
    // The same when the editor hands over the scene's text: the text is measured.
    const told = setup();
    const huge = sceneWith('x'.repeat(8 * 1024 * 1024));
    told.session.attach({ getScene: () => ({ scene: huge, text: JSON.stringify(huge) }), preview: async () => null });
    told.session.sceneChanged();
    await told.session.flush();
    expect([told.calls, told.events]).toEqual([[], ['draft:true', `error:${sceneMessages.tooLarge}`]]);
    // A scene within the limit goes to the queue with its text kept for it, so the queue does
    // not write the scene out again.
    const small = sceneWith('fits');
    const smallText = JSON.stringify(small);
    told.session.attach({ getScene: () => ({ scene: small, text: smallText }), preview: async () => null });
    await told.session.flush();
    expect(told.calls.map((c) => c.data.scene)).toEqual([small]);
    expect(keptJson(told.calls[0].data.scene)).toBe(smallText);
    s.setScene(sceneWith('x'.repeat(8 * 1024 * 1024)));
    s.session.sceneChanged();
    await s.session.flush();
    expect(s.calls).toEqual([]);
    expect(s.events).toEqual(['draft:true', `error:${sceneMessages.tooLarge}`]);

    s.setScene(sceneWith('small'));
    await s.session.flush();
    expect(s.calls.map((c) => c.data.scene)).toEqual([sceneWith('small')]);
    expect(s.events.at(-1)).toBe('draft:false');
  });

  it('keeps a change the queue refused and sends it with the next flush', async () => {
    const s = setup();
    s.refuse(new Error('Pending changes have reached this device’s limit. Download them or sync before adding more.'));
    s.session.sceneChanged();
    s.session.titleChanged('Renamed');
    await s.session.flush();
    expect(s.events.at(-1)).toMatch(/^error:Pending changes/);
    s.refuse(null);
    await s.session.flush();
    expect(s.calls).toHaveLength(1);
    expect(s.calls[0].data).toMatchObject({ title: 'Renamed', scene: sceneWith('one') });
  });

  it('leaves the previous scene and preview out of what the queue keeps as the drawing before the change', async () => {
    const s = setup();
    // As the drawing is known after a save was synchronised: with the scene and preview it sent.
    const opened = { ...drawing, local_scene: sceneWith('old'), preview: 'data:image/png;base64,OLD' } as Note;
    const session = new DrawingSession(opened, { change: async (_w, _k, _id, data, before) => (s.calls.push({ kind: 'save-drawing', data, before: before as Note }), { ...drawing, revision: 4 }) }, { onDraft: () => {}, onSaved: () => {}, onError: () => {} }, s.clock.timers);
    session.attach({ getScene: () => ({ scene: sceneWith('new') }), preview: async () => null });
    session.sceneChanged();
    await session.flush();
    expect(s.calls[0].before).toEqual(drawing);
    expect(s.calls[0].data.scene).toEqual(sceneWith('new'));
  });

  it('takes the service revision once the saves were sent, keeping a title still being typed', async () => {
    const s = setup();
    s.session.titleChanged('Typing');
    s.session.adopt({ ...drawing, revision: 9, title: 'Plan' });
    await s.session.flush();
    expect(s.calls[0].before.revision).toBe(9);
    expect(s.calls[0].data).toEqual({ title: 'Typing' });
  });
});
