// The recorder: starts, pauses and stops the host's meeting recording, keeps the running
// transcript, writes it into a note while the meeting goes on (through an open editor of the note,
// else at the end through the service), manages the note's public link, and saves and discards
// the host's meeting folder at the end. It owns no view: the recorder component renders its fields
// and calls its methods. Everything runs on the page's one thread; `changed` tells the view.
import { t, translate } from '../i18n';
import { APIError, ConnectionError } from '../net/errors';
import { canExtend, confirmLink, createLink, endLink, extendLink, linkStatus, publicAddress, type PublicLink } from './link';
import { footer, meetingStopEvent, spoken, Transcript, type RecorderStore, type Speaker } from './meeting';
import { healthTexts, meetingErrorText, recorderText } from './messages';
import { appendToNote, createRecordingNote, makeCollaborative, type Announce, type RecordingNote, type Request } from './note';

export type RecorderState = 'idle' | 'starting' | 'recording' | 'saving';

/** The host bindings the recorder calls; `PauseMeeting` may be missing in an older host. */
export interface RecorderHost {
  StartMeeting(language: string): Promise<string>;
  StopMeeting(): Promise<void>;
  PauseMeeting?(paused: boolean): Promise<void>;
  DiscardMeeting(): Promise<void>;
  RevealRecording(path: string): Promise<void>;
  SetRecording(active: boolean): Promise<void>;
  ShowMeetingBar(pauseTitle: string, resumeTitle: string, stopTitle: string, status: string): Promise<void>;
  ShowMeetingPrompt(kind: string, message: string, accept: string, dismiss: string, off: string): Promise<void>;
  CloseMeetingPrompt(): Promise<void>;
}

export interface RecorderDeps {
  host: RecorderHost;
  /** Subscribes to a host event; returns the unsubscribe function. */
  onHost(name: string, handler: (value: unknown) => void): () => void;
  win: Pick<EventTarget, 'addEventListener' | 'removeEventListener' | 'dispatchEvent'>;
  request: Request;
  /** The signed-in user's id. */
  user(): string | null;
  now(): number;
  /** A repeating timer; returns its cancel function. */
  every(ms: number, run: () => void): () => void;
  /** The full locale of the interface language ("en-US"). */
  locale(): string;
  online(): boolean;
  copy(text: string): Promise<void>;
  /** Shows a note in the app. */
  openNote(workspace: string, id: string): void;
  serviceOrigin: string;
  /** A moment in the interface language's short time style. */
  timeText(ms: number): string;
  store: RecorderStore;
  changed(): void;
  /** Moves the focus to a button of the public link section, when the focus was on the page or in the panel. */
  focus?(target: 'copy' | 'create'): void;
}

export const transcriptEvent = 'pindral-transcript';
export const transcriptSaveEvent = 'pindral-transcript-save';
export const transcriptWantedEvent = 'pindral-transcript-wanted';
export const meetingStartEvent = 'pindral-meeting-start';
export const meetingContinueEvent = 'pindral-meeting-continue';
export const watchChangedEvent = 'pindral-watch-changed';

/** Detail of "pindral-transcript": an open, writable editor of the note sets `taken`. */
export interface TranscriptOffer {
  id: string;
  text: string;
  taken: boolean;
}

/** Detail of "pindral-transcript-save": the editor sets `saved`, and `revision` when asked to confirm. */
export interface TranscriptSave {
  id: string;
  confirm: boolean;
  saved?: Promise<boolean>;
  revision?: number;
}

const hostEvents = [
  'meeting-mic', 'meeting-prompt', 'meeting-started', 'meeting-text', 'meeting-paused',
  'meeting-interrupted', 'meeting-bar', 'meeting-error', 'meeting-finished', 'meeting-health',
] as const;

const linkTimerMs = 15_000;
const clockTimerMs = 1_000;
const expiringMs = 30_000;

const messageOf = (error: unknown) => (error instanceof Error && error.message ? error.message : t('Request failed. Please try again.'));

export class MeetingRecorder {
  state: RecorderState = 'idle';
  startTime = 0;
  paused = false;
  pauseStart = 0;
  pausedTotal = 0;
  interrupted = false;
  elapsed = 0;
  micApp = '';
  mic = '';
  promptOffered = false;
  promptOpen = false;
  noteId = '';
  noteWorkspace = '';
  pending: string[] = [];
  headingWritten = false;
  handedOver = false;
  live = false;
  target: { id: string; workspace: string } | null = null;
  transcript = new Transcript();
  notice = '';
  noticeDetail = '';
  folder = '';
  silent: Record<Speaker, boolean> = { me: false, them: false };

  // Public link state.
  link: PublicLink | null = null;
  createdLink = '';
  linkUnknown = false;
  linkError = '';
  linkRetry = false;
  linkNotice = '';
  creating = false;
  ending = false;
  extending = false;
  checking = false;
  confirmation: { workspace: string; id: string; link: string; revision: number } | null = null;
  confirmError = '';
  confirming = false;

  private notePromise: Promise<RecordingNote | null> | null = null;
  private userAtStart: string | null = null;
  private operation = 0;
  private lastLinkWork: Promise<void> = Promise.resolve();
  private stopTimers: Array<() => void> = [];
  private finishing = false;
  private barShown = false;
  // The status the bar was last shown with; null until it is shown for this recording.
  private barStatus: string | null = null;
  private unsubscribe: Array<() => void> = [];

  constructor(private readonly deps: RecorderDeps) {}

  get linkBusy(): boolean {
    return this.creating || this.ending || this.extending || this.checking;
  }

  mount(): () => void {
    const { win, onHost } = this.deps;
    const on = (name: string, run: (detail: Record<string, unknown>) => void) => {
      const listener = (event: Event) => run(((event as CustomEvent).detail ?? {}) as Record<string, unknown>);
      win.addEventListener(name, listener);
      this.unsubscribe.push(() => win.removeEventListener(name, listener));
    };
    on(meetingStartEvent, (d) => void this.start({ live: d.live === true }));
    on(meetingContinueEvent, (d) => {
      if (typeof d.id === 'string' && typeof d.workspace === 'string') void this.start({ live: false, target: { id: d.id, workspace: d.workspace } });
    });
    on(transcriptWantedEvent, () => this.offer());
    on(meetingStopEvent, () => this.stop());
    for (const name of hostEvents) {
      this.unsubscribe.push(onHost(name, (value) => this.hostEvent(name, typeof value === 'string' ? value : '')));
    }
    this.deps.store.set('idle');
    return () => this.unmount();
  }

  private unmount(): void {
    for (const stop of this.unsubscribe.splice(0)) stop();
    this.ignore(this.deps.host.SetRecording(false));
    this.deps.store.set('none');
    this.stopAllTimers();
    this.operation += 1;
    if (this.state !== 'idle') this.ignore(this.deps.host.StopMeeting());
  }

  private hostEvent(name: (typeof hostEvents)[number], value: string): void {
    switch (name) {
      case 'meeting-mic': return this.microphone(value);
      case 'meeting-prompt': return this.answer(value);
      case 'meeting-started': return this.started(value);
      case 'meeting-text': return this.text(value);
      case 'meeting-paused': return this.pausedChanged(value === '1');
      case 'meeting-interrupted':
        if (this.state === 'recording') this.interrupted = true;
        return this.deps.changed();
      case 'meeting-bar': return value === 'stop' ? this.stop() : undefined;
      case 'meeting-error': return this.error(value);
      case 'meeting-finished': return void this.finished(value);
      case 'meeting-health': return this.health(value);
    }
  }

  // ---- prompts -------------------------------------------------------------------------------

  private microphone(names: string): void {
    this.mic = names;
    if (names !== '') {
      if (this.state !== 'idle' || this.promptOffered || this.linkBusy) return;
      this.promptOffered = true;
      this.promptOpen = true;
      const message = `${t('{app} is using the microphone. Let the other participants know before recording. With a public link, anyone can read the whole note as the transcript appears, without signing in.', { app: names })} ${t('After recording, the link stays public until you unpublish the note.')}`;
      this.ignore(this.deps.host.ShowMeetingPrompt('start', message, t('Record'), t('Not now'), t('Record with link')));
      return;
    }
    this.promptOffered = false;
    if (this.promptOpen && this.state === 'idle') this.closePrompt();
    else if (this.state === 'recording' && this.micApp !== '') {
      this.promptOpen = true;
      this.ignore(this.deps.host.ShowMeetingPrompt('stop', t('The call seems to have ended. Stop recording?'), t('Stop recording'), t('Keep recording'), ''));
    }
  }

  private answer(choice: string): void {
    if (!this.promptOpen) return;
    this.promptOpen = false;
    if (choice === 'start:accept' || choice === 'start:off') void this.start({ live: choice === 'start:off', fromPrompt: true });
    else if (choice === 'stop:accept') this.stop();
  }

  private closePrompt(): void {
    this.promptOpen = false;
    this.ignore(this.deps.host.CloseMeetingPrompt());
  }

  // ---- start, pause, stop --------------------------------------------------------------------

  async start(options: { live: boolean; target?: { id: string; workspace: string }; fromPrompt?: boolean }): Promise<void> {
    const { host } = this.deps;
    if (typeof host.StartMeeting !== 'function' || this.state !== 'idle' || this.linkBusy || this.confirming) return;
    if (this.promptOpen) this.closePrompt();
    this.target = options.target ?? null;
    this.live = options.live;
    this.userAtStart = this.deps.user();
    this.micApp = options.fromPrompt ? this.mic : '';
    this.operation += 1;
    this.notice = '';
    this.noticeDetail = '';
    this.folder = '';
    this.resetLink();
    this.transcript = new Transcript();
    this.pending = [];
    this.noteId = '';
    this.noteWorkspace = '';
    this.notePromise = null;
    this.headingWritten = false;
    this.handedOver = false;
    this.startTime = 0;
    this.paused = false;
    this.pauseStart = 0;
    this.pausedTotal = 0;
    this.interrupted = false;
    this.elapsed = 0;
    this.silent = { me: false, them: false };
    this.barShown = false;
    this.barStatus = null;
    this.stopAllTimers();
    if (this.target) {
      this.headingWritten = true;
      this.pending = ['---'];
    }
    this.setState('starting');
    try {
      await host.StartMeeting(this.deps.locale());
    } catch (error) {
      // A stop or an error event may have ended the start meanwhile.
      if ((this.state as RecorderState) !== 'starting') return;
      this.notice = messageOf(error);
      this.setState('idle');
    }
  }

  private started(value: string): void {
    if (this.state !== 'starting') return;
    this.startTime = this.deps.now();
    this.elapsed = 0;
    this.setState('recording');
    const target = this.target;
    this.notePromise = target ? this.continueNote(target) : this.createNote();
    this.barShown = true;
    this.showBar();
    if (this.live) void this.createPublicLink();
    else if (target) void this.checkLink();
    this.stopTimers.push(
      this.deps.every(linkTimerMs, () => this.linkTick()),
      this.deps.every(clockTimerMs, () => {
        this.elapsed = this.elapsedSeconds();
        this.deps.changed();
      }),
    );
    if (value !== 'all' && this.notice === '') this.notice = translate(recorderText.onlyMicrophone);
    this.deps.changed();
  }

  togglePause(): void {
    const pause = this.deps.host.PauseMeeting;
    if (this.state !== 'recording' || typeof pause !== 'function') return;
    pause.call(this.deps.host, !this.paused).catch((error: unknown) => {
      this.notice = messageOf(error);
      this.deps.changed();
    });
  }

  private pausedChanged(paused: boolean): void {
    if (this.state !== 'recording' || paused === this.paused) return;
    const now = this.deps.now();
    if (paused) {
      this.pauseStart = now;
      this.paused = true;
    } else {
      this.pausedTotal += now - this.pauseStart;
      this.paused = false;
      this.interrupted = false;
    }
    this.elapsed = this.elapsedSeconds();
    this.deps.changed();
  }

  elapsedSeconds(): number {
    if (this.startTime === 0) return 0;
    return ((this.paused ? this.pauseStart : this.deps.now()) - this.startTime - this.pausedTotal) / 1000;
  }

  stop(): void {
    if (this.state !== 'recording' && this.state !== 'starting') return;
    this.setState('saving');
    this.stopAllTimers();
    this.closePrompt();
    this.ignore(this.deps.host.StopMeeting());
  }

  private error(value: string): void {
    this.notice = meetingErrorText(value);
    if (this.state === 'starting' && value !== 'speech-unavailable') this.setState('idle');
    this.deps.changed();
  }

  private health(value: string): void {
    const [who, status] = value.split(':');
    if ((who !== 'me' && who !== 'them') || (status !== 'silent' && status !== 'ok')) return;
    this.silent = { ...this.silent, [who]: status === 'silent' };
    this.showBar();
    this.deps.changed();
  }

  /** The capture problems now shown, as texts. */
  healthNotes(): string[] {
    return (['me', 'them'] as const).filter((who) => this.silent[who]).map((who) => translate(healthTexts[who]));
  }

  // ---- the transcript and its note -----------------------------------------------------------

  private text(line: string): void {
    const accepting = this.state === 'recording' || (this.state === 'saving' && this.startTime !== 0);
    if (!accepting) return;
    const entry = this.transcript.add(line, this.elapsedSeconds());
    if (entry) this.addChunk(spoken(entry));
    this.deps.changed();
  }

  private addChunk(chunk: string): void {
    if (!this.headingWritten) {
      this.pending.push(`## ${t('Transcript')}`);
      this.headingWritten = true;
    }
    this.pending.push(chunk);
    this.offer();
  }

  /** Hands the pending chunks to an open editor of the note, which appends them. */
  offer(): void {
    if (!this.noteId || this.pending.length === 0) return;
    const detail: TranscriptOffer = { id: this.noteId, text: this.pending.join('\n\n'), taken: false };
    this.deps.win.dispatchEvent(new CustomEvent(transcriptEvent, { detail }));
    if (detail.taken) {
      this.pending = [];
      this.handedOver = true;
    }
  }

  private announce: Announce = (workspace, kind, value) => {
    this.deps.win.dispatchEvent(new CustomEvent('pindral-mutation-synced', { detail: { workspace, kind, value } }));
  };

  private noteReady(note: RecordingNote, workspace: string): RecordingNote {
    this.noteId = note.id;
    this.noteWorkspace = typeof note.workspace_id === 'string' && note.workspace_id ? note.workspace_id : workspace;
    this.offer();
    return note;
  }

  private continueNote(target: { id: string; workspace: string }): Promise<RecordingNote | null> {
    return makeCollaborative(this.deps.request, target.workspace, target.id, null).then(
      (note) => this.noteReady(note, target.workspace),
      () => null,
    );
  }

  private createNote(): Promise<RecordingNote | null> {
    const user = this.userAtStart;
    return createRecordingNote(this.deps.request, new Date(this.startTime), this.announce, () => this.deps.user() === user).then(
      (note) => {
        if (!note) return null;
        this.noteReady(note, note.workspace_id);
        if (this.state === 'recording') {
          try {
            this.deps.openNote(this.noteWorkspace, note.id);
          } catch {
            // Not being able to show the note leaves the recording as it is.
          }
        }
        this.deps.changed();
        return note;
      },
      () => null,
    );
  }

  private async finished(folder: string): Promise<void> {
    if (this.state === 'recording') this.stop();
    if (this.state !== 'saving' || this.finishing) return;
    if (this.startTime === 0) {
      this.setState('idle');
      return;
    }
    this.finishing = true;
    try {
      await this.lastLinkWork;
      const revision = await this.save(folder);
      await this.settleLink(revision);
    } finally {
      this.finishing = false;
      this.resetLink();
      this.setState('idle');
    }
  }

  private async save(folder: string): Promise<number | undefined> {
    for (const entry of this.transcript.finish()) this.addChunk(spoken(entry));
    if (this.transcript.lines.length === 0) this.addChunk(t('No speech was transcribed.'));
    const end = this.deps.now();
    this.addChunk(footer(this.deps.timeText(this.startTime), this.deps.timeText(end), this.elapsedSeconds()));
    this.deps.changed();
    try {
      if (this.deps.user() !== this.userAtStart) throw new Error(t('Your signed-in account changed. Try again.'));
      let note = this.notePromise ? await this.notePromise : null;
      if (!note) {
        this.notePromise = this.target ? this.continueNote(this.target) : this.createNote();
        note = await this.notePromise;
      }
      if (!note) throw new Error(translate(recorderText.keptHere));
      this.offer();
      let revision: number | undefined;
      if (this.pending.length > 0) {
        const stored = await appendToNote(this.deps.request, this.noteWorkspace, this.noteId, this.pending);
        this.pending = [];
        revision = stored.revision;
        this.announce(this.noteWorkspace, 'update', stored);
      }
      if (this.handedOver) {
        const detail: TranscriptSave = { id: this.noteId, confirm: this.createdLink !== '' };
        this.deps.win.dispatchEvent(new CustomEvent(transcriptSaveEvent, { detail }));
        const saved = detail.saved ? await detail.saved.catch(() => false) : false;
        if (saved !== true) {
          this.folder = folder;
          this.notice = translate(recorderText.keptHere);
          return undefined;
        }
        if (detail.confirm && typeof detail.revision !== 'number') throw new Error(t('Could not confirm publication of the final transcript.'));
        if (typeof detail.revision === 'number') revision = detail.revision;
      }
      await this.deps.host.DiscardMeeting().catch(() => {});
      this.notice = this.transcript.lines.length > 0 ? t('Transcript saved.') : this.notice || t('No speech was transcribed.');
      try {
        this.deps.openNote(this.noteWorkspace, this.noteId);
      } catch {
        // The note is saved; not showing it changes nothing.
      }
      return revision;
    } catch (error) {
      this.folder = folder;
      this.notice = messageOf(error);
      return undefined;
    }
  }

  /** After saving: what the note's public link now is, said in the notice's detail. */
  private async settleLink(revision: number | undefined): Promise<void> {
    if (this.deps.user() !== this.userAtStart || !this.noteId) return;
    const workspace = this.noteWorkspace;
    const id = this.noteId;
    if (this.createdLink && revision !== undefined) {
      this.confirmation = { workspace, id, link: this.createdLink, revision };
      await this.confirmPublication();
    } else if (this.createdLink) {
      this.noticeDetail = t('Could not confirm publication of the final transcript.');
    } else if (this.linkUnknown) {
      try {
        const link = await linkStatus(this.deps.request, workspace, id);
        this.noticeDetail = link ? t('Existing public link is still on.') : '';
      } catch {
        this.noticeDetail = t('Public link status unknown');
      }
    } else if (this.link) {
      this.noticeDetail = t('Existing public link is still on.');
    }
  }

  async confirmPublication(): Promise<void> {
    const pending = this.confirmation;
    if (!pending || this.confirming) return;
    this.confirming = true;
    this.confirmError = '';
    this.deps.changed();
    try {
      await confirmLink(this.deps.request, pending.workspace, pending.id, pending.link, pending.revision);
      this.noticeDetail = t('The transcript is published at the same link.');
      this.confirmation = null;
    } catch (error) {
      this.noticeDetail = t('Could not confirm publication of the final transcript.');
      this.confirmError = messageOf(error);
    } finally {
      this.confirming = false;
      this.deps.changed();
    }
  }

  /** "Show in Files" after a failed save: the host shows the kept meeting folder. */
  reveal(): void {
    if (this.folder) this.ignore(this.deps.host.RevealRecording(this.folder));
  }

  dismissNotice(): void {
    this.notice = '';
    this.noticeDetail = '';
    this.folder = '';
    this.confirmation = null;
    this.confirmError = '';
    this.deps.changed();
  }

  // ---- public link ---------------------------------------------------------------------------

  private resetLink(): void {
    this.link = null;
    this.createdLink = '';
    this.linkUnknown = false;
    this.linkError = '';
    this.linkRetry = false;
    this.linkNotice = '';
  }

  private setLink(next: PublicLink | null): void {
    const before = this.link;
    if (before && (!next || next.id !== before.id)) {
      this.linkNotice = '';
      const expires = Date.parse(before.expires_at);
      if (!next && Number.isFinite(expires) && expires - this.deps.now() <= expiringMs) {
        this.linkError = t('Public link expired. Recording continues.');
        this.linkRetry = false;
      }
    }
    if (next && this.createdLink && next.id !== this.createdLink) this.createdLink = '';
    this.link = next;
    this.showBar();
  }

  // Runs one piece of link work: only one at a time, only for the account that started, each
  // raising the operation counter so that older answers are recognised and dropped.
  private linkWork(flag: 'creating' | 'ending' | 'extending' | 'checking', run: (operation: number) => Promise<void>): Promise<void> {
    if (this.linkBusy || this.deps.user() !== this.userAtStart) return Promise.resolve();
    const operation = ++this.operation;
    this[flag] = true;
    this.deps.changed();
    const work = run(operation).finally(() => {
      this[flag] = false;
      this.deps.changed();
    });
    this.lastLinkWork = work.catch(() => {});
    return work.catch(() => {});
  }

  private where(): { workspace: string; id: string } | null {
    return this.noteId ? { workspace: this.noteWorkspace, id: this.noteId } : null;
  }

  createPublicLink(): Promise<void> {
    if (this.state !== 'recording') return Promise.resolve();
    if (!this.deps.online()) {
      this.linkError = t('You’re offline. Reconnect to create a public link.');
      this.linkRetry = true;
      this.deps.changed();
      return Promise.resolve();
    }
    return this.linkWork('creating', async (operation) => {
      this.linkError = '';
      try {
        const note = await this.notePromise;
        if (!note || !this.noteId) throw new Error(t('The recording note is not available yet.'));
        const { workspace, id } = this.where() as { workspace: string; id: string };
        const { link, created } = await createLink(this.deps.request, workspace, id);
        if (operation !== this.operation) return;
        this.linkUnknown = false;
        this.setLink(link);
        if (created) this.createdLink = link.id;
        this.deps.win.dispatchEvent(new CustomEvent(watchChangedEvent, { detail: { id } }));
        await this.copyLink();
        this.deps.focus?.('copy');
      } catch (error) {
        if (operation !== this.operation) return;
        if (error instanceof ConnectionError || (error instanceof APIError && (error.status === 502 || error.status === 504))) {
          this.linkUnknown = true;
        } else {
          this.linkError = error instanceof Error && error.message === t('The recording note is not available yet.') ? error.message : t('Couldn’t create the public link. Recording continues.');
          this.linkRetry = true;
        }
      }
    });
  }

  async copyLink(): Promise<void> {
    if (!this.link) return;
    try {
      await this.deps.copy(publicAddress(this.deps.serviceOrigin, this.link));
      this.linkNotice = t('Link copied.');
    } catch {
      this.linkNotice = translate(recorderText.copyByHand);
    }
    this.deps.changed();
  }

  checkLink(): Promise<void> {
    return this.linkWork('checking', async (operation) => {
      this.linkUnknown = false;
      try {
        const note = await this.notePromise;
        if (!note || !this.noteId) throw new Error('no note');
        const link = await linkStatus(this.deps.request, this.noteWorkspace, this.noteId);
        if (operation === this.operation) this.setLink(link);
      } catch {
        if (operation === this.operation) this.linkUnknown = true;
      }
    });
  }

  extendPublicLink(): Promise<void> {
    const at = this.where();
    if (!at || !this.link || !canExtend(this.link, this.deps.now())) return Promise.resolve();
    return this.linkWork('extending', async (operation) => {
      try {
        const link = await extendLink(this.deps.request, at.workspace, at.id);
        if (operation !== this.operation) return;
        this.linkError = '';
        this.setLink(link);
        this.deps.win.dispatchEvent(new CustomEvent(watchChangedEvent, { detail: { id: at.id } }));
      } catch (error) {
        if (operation === this.operation) {
          this.linkError = messageOf(error);
          this.linkRetry = false;
        }
      }
    });
  }

  endPublicLink(): Promise<void> {
    const at = this.where();
    const current = this.link;
    if (!at || !current) return Promise.resolve();
    return this.linkWork('ending', async (operation) => {
      try {
        const reply = await endLink(this.deps.request, at.workspace, at.id, current.id);
        if (operation !== this.operation) return;
        this.linkError = '';
        // A link the user ended stays ended: saving the transcript must not publish the note at
        // its address again, which confirming a link this recording created would do.
        if (reply.link?.id !== current.id && this.createdLink === current.id) this.createdLink = '';
        this.setLink(reply.link);
        this.deps.win.dispatchEvent(new CustomEvent(watchChangedEvent, { detail: { id: at.id, ended: reply.ended } }));
        if (!reply.link) this.deps.focus?.('create');
      } catch (error) {
        if (operation === this.operation) {
          this.linkError = messageOf(error);
          this.linkRetry = false;
        }
      }
    });
  }

  /** "Retry" beside a link error: creates again, or asks the status when it is unknown. */
  retryLink(): Promise<void> {
    return this.linkUnknown ? this.checkLink() : this.createPublicLink();
  }

  private linkTick(): void {
    this.elapsed = this.elapsedSeconds();
    const link = this.link;
    if (link && Date.parse(link.expires_at) <= this.deps.now()) this.setLink(null);
    const at = this.where();
    if (!this.linkBusy && at && this.deps.user() === this.userAtStart) {
      const operation = this.operation;
      linkStatus(this.deps.request, at.workspace, at.id).then(
        (next) => {
          if (operation === this.operation && this.state === 'recording') {
            this.linkUnknown = false;
            this.setLink(next);
            this.deps.changed();
          }
        },
        () => {},
      );
    }
    this.deps.changed();
  }

  // ---- host mirrors --------------------------------------------------------------------------

  private setState(state: RecorderState): void {
    const was = this.state;
    this.state = state;
    this.deps.store.set(state === 'idle' ? 'idle' : 'busy');
    if (was !== state) this.ignore(this.deps.host.SetRecording(state !== 'idle'));
    if (state !== 'recording') this.barShown = false;
    this.deps.changed();
  }

  /** The bar's status: the public link first, then any capture problem. */
  barText(): string {
    return [this.link ? t('Public link on') : '', ...this.healthNotes()].filter(Boolean).join(' · ');
  }

  private showBar(): void {
    if (!this.barShown || this.state !== 'recording') return;
    const status = this.barText();
    if (status === this.barStatus) return;
    this.barStatus = status;
    this.ignore(this.deps.host.ShowMeetingBar(t('Pause recording'), t('Resume recording'), t('Stop recording'), status));
  }

  private stopAllTimers(): void {
    for (const stop of this.stopTimers.splice(0)) stop();
  }

  private ignore(call: Promise<unknown> | undefined): void {
    call?.catch(() => {});
  }
}
