import { describe, expect, it } from 'vitest';
import { APIError, ConnectionError } from '../net/errors';
import { recorder as store } from './meeting';
import { MeetingRecorder, type RecorderHost, type TranscriptOffer, type TranscriptSave } from './recorder';

const WS = 'us-west-2:u1';

interface Stored {
  id: string;
  workspace_id: string;
  title: string;
  body: string;
  revision: number;
  parent_id: string | null;
  kind: string;
  deleted_at: string | null;
}

// A small in-memory service with the routes the recorder uses. `fail` makes a route fail.
function fakeService() {
  const notes = new Map<string, Stored>();
  const calls: string[] = [];
  let next = 1;
  const fail: Record<string, unknown> = {};
  let link: { id: string; expires_at: string; extended_minutes?: number } | null = null;
  const request = async <T,>(path: string, method = 'GET', body?: unknown): Promise<T> => {
    calls.push(`${method} ${path}`);
    const key = `${method} ${path.replace(/\?.*$/, '').replace(/[0-9a-z]+-[0-9a-z-]+$|n\d+/g, ':id')}`;
    for (const [pattern, error] of Object.entries(fail)) if (key.includes(pattern)) throw error;
    const b = (body ?? {}) as Record<string, unknown>;
    const make = (over: Partial<Stored>): Stored => {
      const note = { id: `n${next++}`, workspace_id: WS, title: '', body: '', revision: 1, parent_id: null, kind: 'markdown', deleted_at: null, ...over };
      notes.set(note.id, note);
      return note;
    };
    let m: RegExpExecArray | null;
    if (path === '/workspace') return { id: WS, pages_ready: true } as T;
    if (method === 'GET' && path.includes('/pages?')) return { items: [...notes.values()].filter((n) => n.parent_id === null), cursor: null } as T;
    if (method === 'POST' && path.endsWith('/pages')) return make({ title: String(b.title), parent_id: (b.parent_id as string) ?? null }) as T;
    if ((m = /\/notes\/([^/]+)\/collaboration$/.exec(path))) return { note: { ...notes.get(m[1]) } } as T;
    if ((m = /\/notes\/([^/?]+)\/watch/.exec(path))) {
      if (method === 'POST') {
        link = { id: 'L1', expires_at: new Date(Date.UTC(2030, 0, 1, 12, 30)).toISOString() };
        return { link, created: true } as T;
      }
      if (method === 'PATCH' && b.keep) return { note: notes.get(m[1]), ended: false } as T;
      if (method === 'DELETE') {
        link = null;
        return { link, ended: true } as T;
      }
      return { link } as T;
    }
    if ((m = /\/notes\/([^/]+)\/content$/.exec(path))) {
      const note = notes.get(m[1]) as Stored;
      if (b.revision !== note.revision) throw new APIError('conflict', 409);
      Object.assign(note, { body: b.body, revision: note.revision + 1 });
      return { ...note } as T;
    }
    if ((m = /\/notes\/([^/]+)$/.exec(path))) return { ...notes.get(m[1]) } as T;
    throw new APIError(`no route ${method} ${path}`, 404);
  };
  return { notes, calls, request, fail, link: () => link };
}

function harness(over: { host?: Partial<RecorderHost> } = {}) {
  const service = fakeService();
  const hostCalls: unknown[][] = [];
  const record = (name: string) => async (...args: unknown[]) => {
    hostCalls.push([name, ...args]);
    return name === 'StartMeeting' ? '/rec/2030-01-01 12-00-00' : undefined;
  };
  const host = Object.fromEntries(
    ['StartMeeting', 'StopMeeting', 'PauseMeeting', 'DiscardMeeting', 'RevealRecording', 'SetRecording', 'ShowMeetingBar', 'ShowMeetingPrompt', 'CloseMeetingPrompt'].map((n) => [n, record(n)]),
  ) as unknown as RecorderHost;
  Object.assign(host, over.host);
  const handlers = new Map<string, (value: unknown) => void>();
  const win = new EventTarget();
  const timers = new Set<{ ms: number; run: () => void }>();
  const opened: string[] = [];
  let now = Date.UTC(2030, 0, 1, 12, 0, 0);
  let user = 'u1';
  const recorder = new MeetingRecorder({
    host,
    onHost: (name, handler) => (handlers.set(name, handler), () => handlers.delete(name)),
    win,
    request: service.request,
    user: () => user,
    now: () => now,
    every: (ms, run) => {
      const timer = { ms, run };
      timers.add(timer);
      return () => timers.delete(timer);
    },
    locale: () => 'en-US',
    online: () => true,
    copy: async () => {},
    openNote: (_w, id) => opened.push(id),
    serviceOrigin: 'https://pindral.test',
    timeText: (ms) => new Date(ms).toISOString().slice(11, 16),
    store,
    changed: () => {},
  });
  const unmount = recorder.mount();
  const emit = async (name: string, value = '') => {
    handlers.get(name)?.(value);
    await settle();
  };
  const settle = async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  };
  const calls = (name: string) => hostCalls.filter((c) => c[0] === name).map((c) => c.slice(1));
  return {
    service, host, hostCalls, calls, win, emit, settle, recorder, opened, timers, unmount,
    advance: (ms: number) => (now += ms),
    setUser: (id: string) => (user = id),
    menuStart: async (live = false) => {
      win.dispatchEvent(new CustomEvent('pindral-meeting-start', { detail: { live } }));
      await settle();
    },
  };
}

const noteBody = (h: ReturnType<typeof harness>) => [...h.service.notes.values()].find((n) => n.title.startsWith('2030'))?.body;

describe('a recording from start to saved note', () => {
  it('creates the note under Transcribe, writes the lines in time order of their end, saves, and discards the folder', async () => {
    const h = harness();
    expect(store.get()).toBe('idle');
    await h.menuStart();
    expect(h.calls('StartMeeting')).toEqual([['en-US']]);
    expect(h.recorder.state).toBe('starting');
    expect(store.get()).toBe('busy');
    await h.emit('meeting-started', 'all');
    expect(h.recorder.state).toBe('recording');
    expect(h.calls('ShowMeetingBar')).toEqual([['Pause recording', 'Resume recording', 'Stop recording', '']]);
    const titles = [...h.service.notes.values()].map((n) => n.title);
    expect(titles).toEqual(['Transcribe', expect.stringMatching(/^2030-01-01 \d\d-00-00$/)]);
    expect([...h.service.notes.values()][1].parent_id).toBe([...h.service.notes.values()][0].id);
    expect(h.opened).toHaveLength(1);

    h.advance(2_000);
    await h.emit('meeting-text', 'them\t0\tso the');
    h.advance(3_000);
    await h.emit('meeting-text', 'me\t1\thello #1');
    await h.emit('meeting-text', 'them\t1\tso the *plan*');
    expect(h.recorder.transcript.lines.map((l) => l.who)).toEqual(['them', 'me']);
    await h.emit('meeting-text', 'me\t0\tstill talk');
    h.advance(35_000);
    await h.emit('meeting-bar', 'stop');
    expect(h.recorder.state).toBe('saving');
    expect(h.calls('StopMeeting')).toHaveLength(1);
    expect(h.timers.size).toBe(0);
    await h.emit('meeting-finished', '/rec/2030-01-01 12-00-00');

    expect(noteBody(h)).toBe(
      [
        '## Transcript',
        '**00:00:05 Me:** hello \\#1',
        '**00:00:02 Others:** so the \\*plan\\*',
        '**00:00:05 Me:** still talk',
        '_Recorded 12:00–12:00 (1 min)_',
      ].join('\n\n') + '\n',
    );
    expect(h.calls('DiscardMeeting')).toHaveLength(1);
    expect(h.recorder.state).toBe('idle');
    expect(h.recorder.notice).toBe('Transcript saved.');
    expect(h.recorder.folder).toBe('');
    expect(h.calls('SetRecording')).toEqual([[true], [true], [true], [false]]);
    h.unmount();
    expect(store.get()).toBe('none');
  });

  it('keeps the folder and offers it when the service fails, and writes "No speech" without lines', async () => {
    const h = harness();
    await h.menuStart();
    await h.emit('meeting-started', 'microphone');
    expect(h.recorder.notice).toMatch(/^Only your microphone is being recorded/);
    h.service.fail['/content'] = new ConnectionError(true);
    h.recorder.stop();
    await h.emit('meeting-finished', '/rec/x');
    expect(h.calls('DiscardMeeting')).toEqual([]);
    expect(h.recorder.folder).toBe('/rec/x');
    expect(h.recorder.notice).toBe(new ConnectionError(true).message);
    expect(h.recorder.pending).toContain('No speech was transcribed.');
    h.recorder.reveal();
    expect(h.calls('RevealRecording')).toEqual([['/rec/x']]);
    h.recorder.dismissNotice();
    expect([h.recorder.notice, h.recorder.folder]).toEqual(['', '']);
    h.unmount();
  });

  it('without a note at all says the transcript is kept on this computer', async () => {
    const h = harness();
    h.service.fail['/workspace'] = new ConnectionError(false);
    await h.menuStart();
    await h.emit('meeting-started', 'all');
    await h.emit('meeting-text', 'me\t1\tkept words');
    h.recorder.stop();
    await h.emit('meeting-finished', '/rec/y');
    expect(h.recorder.notice).toBe('The transcript could not be saved to Pindral. Its text is kept on this computer.');
    expect(h.recorder.folder).toBe('/rec/y');
    expect(h.calls('DiscardMeeting')).toEqual([]);
    h.unmount();
  });

  it('a stop while starting returns to idle at "finished" without saving anything', async () => {
    const h = harness();
    await h.menuStart();
    h.recorder.stop();
    expect(h.recorder.state).toBe('saving');
    await h.emit('meeting-text', 'me\t1\tlate');
    await h.emit('meeting-finished', '/rec/z');
    expect(h.recorder.state).toBe('idle');
    expect(h.service.calls).toEqual([]);
    expect(h.calls('DiscardMeeting')).toEqual([]);
    h.unmount();
  });

  it('a signed-in account that changed during the recording gets nothing written', async () => {
    const h = harness();
    await h.menuStart();
    await h.emit('meeting-started', 'all');
    h.setUser('u2');
    h.recorder.stop();
    await h.emit('meeting-finished', '/rec/u');
    expect(h.recorder.notice).toBe('Your signed-in account changed. Try again.');
    expect(h.service.calls.filter((c) => c.includes('/content'))).toEqual([]);
    h.unmount();
  });

  it('pauses are left out of the minutes; errors are shown, and end a start unless speech is only unavailable', async () => {
    const h = harness();
    await h.menuStart();
    await h.emit('meeting-error', 'speech-unavailable');
    expect(h.recorder.state).toBe('starting');
    expect(h.recorder.notice).toBe('Speech recognition is unavailable. Check Dictation in System Settings → Keyboard.');
    await h.emit('meeting-started', 'all');
    h.advance(60_000);
    await h.emit('meeting-paused', '1');
    h.advance(600_000);
    expect(h.recorder.elapsedSeconds()).toBe(60);
    await h.emit('meeting-paused', '0');
    h.advance(29_000);
    await h.emit('meeting-interrupted');
    expect(h.recorder.interrupted).toBe(true);
    await h.emit('meeting-error', 'weird');
    expect(h.recorder.notice).toBe('The recording ran into a problem. What was heard so far is kept.');
    h.recorder.stop();
    await h.emit('meeting-finished', '/rec/p');
    expect(noteBody(h)).toContain('(1 min)_');

    await h.menuStart();
    await h.emit('meeting-error', 'no-microphone');
    expect([h.recorder.state, h.recorder.notice]).toEqual(['idle', 'No microphone was found.']);
    h.unmount();
  });

  it('a failing StartMeeting returns to idle with its message', async () => {
    const h = harness({ host: { StartMeeting: async () => Promise.reject(new Error('disk full')) } });
    await h.menuStart();
    expect([h.recorder.state, h.recorder.notice]).toEqual(['idle', 'disk full']);
    h.unmount();
  });
});

describe('an open editor of the note', () => {
  function editor(h: ReturnType<typeof harness>, answer: (detail: TranscriptSave) => void) {
    const taken: string[] = [];
    h.win.addEventListener('pindral-transcript', (e) => {
      const d = (e as CustomEvent<TranscriptOffer>).detail;
      d.taken = true;
      taken.push(d.text);
    });
    h.win.addEventListener('pindral-transcript-save', (e) => answer((e as CustomEvent<TranscriptSave>).detail));
    return taken;
  }

  it('takes the chunks live and stores them itself; the service is not written', async () => {
    const h = harness();
    const taken = editor(h, (d) => (d.saved = Promise.resolve(true)));
    await h.menuStart();
    await h.emit('meeting-started', 'all');
    await h.emit('meeting-text', 'me\t1\tfirst');
    expect(taken).toEqual(['## Transcript\n\n**00:00:00 Me:** first']);
    h.recorder.stop();
    await h.emit('meeting-finished', '/rec/e');
    expect(taken.at(-1)).toMatch(/^_Recorded .* \(1 min\)_$/);
    expect(h.service.calls.filter((c) => c.includes('/content'))).toEqual([]);
    expect(h.calls('DiscardMeeting')).toHaveLength(1);
    h.unmount();
  });

  it('an editor that could not store keeps the folder', async () => {
    const h = harness();
    editor(h, (d) => (d.saved = Promise.resolve(false)));
    await h.menuStart();
    await h.emit('meeting-started', 'all');
    await h.emit('meeting-text', 'me\t1\tfirst');
    h.recorder.stop();
    await h.emit('meeting-finished', '/rec/f');
    expect(h.recorder.folder).toBe('/rec/f');
    expect(h.calls('DiscardMeeting')).toEqual([]);
    h.unmount();
  });

  it('continuing a note starts with a thematic break and no heading', async () => {
    const h = harness();
    await h.menuStart();
    await h.emit('meeting-started', 'all');
    h.recorder.stop();
    await h.emit('meeting-finished', '/rec/1');
    const id = [...h.service.notes.values()].find((n) => n.title.startsWith('2030'))!.id;
    h.win.dispatchEvent(new CustomEvent('pindral-meeting-continue', { detail: { id, workspace: WS } }));
    await h.settle();
    await h.emit('meeting-started', 'all');
    await h.emit('meeting-text', 'them\t1\tmore');
    h.recorder.stop();
    await h.emit('meeting-finished', '/rec/2');
    expect(h.service.notes.get(id)!.body).toMatch(/\(1 min\)_\n\n---\n\n\*\*00:00:00 Others:\*\* more\n\n_Recorded/);
    h.unmount();
  });
});

describe('prompts from the microphone', () => {
  it('offers once per use of the microphone, starts from the answer and asks to stop when the call ends', async () => {
    const h = harness();
    await h.emit('meeting-mic', 'Zoom');
    await h.emit('meeting-mic', 'Zoom, Firefox');
    const prompts = h.calls('ShowMeetingPrompt');
    expect(prompts).toHaveLength(1);
    expect(prompts[0]).toEqual([
      'start',
      'Zoom is using the microphone. Let the other participants know before recording. With a public link, anyone can read the whole note as the transcript appears, without signing in. After recording, the link stays public until you unpublish the note.',
      'Record', 'Not now', 'Record with link',
    ]);
    await h.emit('meeting-mic', '');
    expect(h.calls('CloseMeetingPrompt')).toHaveLength(1);
    await h.emit('meeting-prompt', 'start:accept'); // the prompt is no longer open: ignored
    expect(h.calls('StartMeeting')).toEqual([]);

    await h.emit('meeting-mic', 'Zoom');
    await h.emit('meeting-prompt', 'start:accept');
    expect(h.calls('StartMeeting')).toHaveLength(1);
    await h.emit('meeting-started', 'all');
    await h.emit('meeting-mic', '');
    expect(h.calls('ShowMeetingPrompt').at(-1)).toEqual(['stop', 'The call seems to have ended. Stop recording?', 'Stop recording', 'Keep recording', '']);
    await h.emit('meeting-prompt', 'stop:accept');
    expect(h.recorder.state).toBe('saving');
    h.unmount();
  });

  it('a recording started from the menu gets no stop prompt; "Not now" only closes', async () => {
    const h = harness();
    await h.emit('meeting-mic', 'Zoom');
    await h.emit('meeting-prompt', 'start:dismiss');
    expect(h.calls('StartMeeting')).toEqual([]);
    await h.menuStart();
    await h.emit('meeting-started', 'all');
    await h.emit('meeting-mic', '');
    expect(h.calls('ShowMeetingPrompt')).toHaveLength(1);
    h.unmount();
  });
});

describe('capture health and the public link', () => {
  it('a silent stream is shown on the bar and in the panel until it hears again', async () => {
    const h = harness();
    await h.menuStart();
    await h.emit('meeting-started', 'all');
    await h.emit('meeting-health', 'me:silent');
    await h.emit('meeting-health', 'bogus:silent');
    expect(h.recorder.healthNotes()).toEqual(['Your microphone is silent']);
    await h.emit('meeting-health', 'them:silent');
    await h.emit('meeting-health', 'me:ok');
    expect(h.calls('ShowMeetingBar').map((c) => c[3])).toEqual(['', 'Your microphone is silent', 'Your microphone is silent · Others are not being heard', 'Others are not being heard']);
    h.unmount();
  });

  it('a live start creates and copies the link, and the final transcript confirms it', async () => {
    const h = harness();
    const copied: string[] = [];
    (h.recorder as unknown as { deps: { copy: (t: string) => Promise<void> } }).deps.copy = async (text) => void copied.push(text);
    await h.menuStart(true);
    await h.emit('meeting-started', 'all');
    expect(h.recorder.link?.id).toBe('L1');
    expect(h.recorder.createdLink).toBe('L1');
    expect(copied).toEqual(['https://pindral.test/public/L1']);
    expect(h.recorder.linkNotice).toBe('Link copied.');
    expect(h.calls('ShowMeetingBar').at(-1)?.[3]).toBe('Public link on');
    h.recorder.stop();
    await h.emit('meeting-finished', '/rec/l');
    expect(h.service.calls.some((c) => c.startsWith('PATCH') && c.endsWith('/watch'))).toBe(true);
    expect(h.recorder.noticeDetail).toBe('The transcript is published at the same link.');
    h.unmount();
  });

  it('a link the user ended during the recording is not published again when the transcript is saved', async () => {
    const h = harness();
    await h.menuStart(true);
    await h.emit('meeting-started', 'all');
    await h.recorder.endPublicLink();
    expect(h.recorder.link).toBeNull();
    h.recorder.stop();
    await h.emit('meeting-finished', '/rec/l');
    expect(h.service.calls.filter((c) => c.startsWith('PATCH') && c.endsWith('/watch'))).toEqual([]);
    expect(h.recorder.notice).toBe('No speech was transcribed.');
    expect(h.recorder.noticeDetail).toBe('');
    h.unmount();
  });

  it('a link that cannot be created leaves the recording going, with Retry', async () => {
    const h = harness();
    h.service.fail['GET /workspace'] = new APIError('nope', 500);
    await h.menuStart(true);
    await h.emit('meeting-started', 'all');
    expect(h.recorder.state).toBe('recording');
    expect(h.recorder.linkError).toBe('The recording note is not available yet.');
    expect(h.recorder.linkRetry).toBe(true);
    h.unmount();
  });
});

describe('public link failures', () => {
  it('a gateway failure leaves the status unknown; Retry asks for it; an expired link is dropped with a notice', async () => {
    const h = harness();
    h.service.fail['POST /workspaces/us-west-2%3Au1/notes/:id/watch'] = new APIError('Bad gateway', 502);
    await h.menuStart(true);
    await h.emit('meeting-started', 'all');
    expect([h.recorder.linkUnknown, h.recorder.link]).toEqual([true, null]);
    delete h.service.fail['POST /workspaces/us-west-2%3Au1/notes/:id/watch'];
    await h.recorder.createPublicLink();
    expect(h.recorder.link?.id).toBe('L1');
    h.service.fail['GET /workspaces/us-west-2%3Au1/notes/:id/watch'] = new ConnectionError(true);
    h.advance(31 * 60_000);
    for (const timer of [...h.timers]) timer.run();
    await h.settle();
    expect(h.recorder.link).toBeNull();
    expect(h.recorder.linkError).toBe('Public link expired. Recording continues.');
    expect(h.calls('ShowMeetingBar').map((c) => c[3])).toEqual(['', 'Public link on', '']);
    h.unmount();
  });
});

describe('hostile or stray input', () => {
  it('ignores events for the wrong state, malformed details and unknown answers', async () => {
    const h = harness();
    await h.emit('meeting-started', 'all');
    await h.emit('meeting-finished', '/etc');
    await h.emit('meeting-text', 'me\t1\tnot recording');
    await h.emit('meeting-prompt', 'start:accept');
    h.win.dispatchEvent(new CustomEvent('pindral-meeting-continue', { detail: { id: 7, workspace: null } }));
    h.win.dispatchEvent(new CustomEvent('pindral-meeting-start'));
    await h.settle();
    expect(h.calls('StartMeeting')).toEqual([['en-US']]); // only the detail-less start, as a plain recording
    expect(h.recorder.live).toBe(false);
    expect(h.service.calls).toEqual([]);
    expect(h.recorder.transcript.lines).toEqual([]);
    h.unmount();
    // Unmounting while not idle stops the host's recording.
    expect(h.calls('StopMeeting')).toHaveLength(1);
    expect(h.calls('SetRecording').at(-1)).toEqual([false]);
  });
});
