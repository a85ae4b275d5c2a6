// Small shared pieces of meeting recording: the running transcript, the Markdown form of its
// lines, the recorder store that tells other views whether a recording runs, and the wait for a
// recording to settle before signing out.
import { t } from '../i18n';

export type Speaker = 'me' | 'them';

export interface Spoken {
  /** Elapsed seconds at which the utterance began. */
  at: number;
  who: Speaker;
  text: string;
}

const speakers: readonly Speaker[] = ['me', 'them'];

/** The final lines of a recording in time order, and what each speaker is saying right now. */
export class Transcript {
  lines: Spoken[] = [];
  since: Partial<Record<Speaker, number>> = {};
  partial: Partial<Record<Speaker, string>> = {};

  /**
   * Takes one host line ("speaker\tflag\ttext"). A final line becomes an entry, listed by the
   * moment its utterance began, and is returned; a partial line replaces the speaker's partial.
   */
  add(line: string, now: number): Spoken | undefined {
    const [who, flag, ...rest] = line.split('\t');
    const text = rest.join('\t').trim();
    if ((who !== 'me' && who !== 'them') || text === '') return undefined;
    if (this.since[who] === undefined) this.since[who] = now;
    if (flag !== '1') {
      this.partial[who] = text;
      return undefined;
    }
    const entry: Spoken = { at: this.since[who] as number, who, text };
    this.lines.push(entry);
    this.sort();
    delete this.since[who];
    delete this.partial[who];
    return entry;
  }

  speaking(): Spoken[] {
    return speakers.filter((who) => this.partial[who]).map((who) => ({ at: this.since[who] ?? 0, who, text: this.partial[who] as string }));
  }

  latest(): string {
    return this.partial.them || this.partial.me || this.lines.at(-1)?.text || '';
  }

  /** Turns what is still being said into final entries (the recording ended). */
  finish(): Spoken[] {
    const added = this.speaking();
    this.lines.push(...added);
    this.sort();
    this.partial = {};
    this.since = {};
    return added;
  }

  private sort(): void {
    // Array.prototype.sort is stable, so lines that began together keep their arrival order.
    this.lines.sort((a, b) => a.at - b.at);
  }
}

const two = (n: number) => String(n).padStart(2, '0');

/** Hours (never wrapped), minutes and seconds: 3725 → "01:02:05". */
export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

// Characters that would make a transcript line Markdown rather than plain text.
const markdownSpecial = /[\\`*_[\]<>#|]/g;
const escape = (text: string) => text.replace(markdownSpecial, (c) => `\\${c}`);

export interface SpeakerLabels {
  me: string;
  them: string;
}

export const speakerLabels = (): SpeakerLabels => ({ me: t('Me'), them: t('Others') });

/** One transcript line as a Markdown chunk: **00:01:12 Me:** text */
export function spoken(entry: Spoken, labels: SpeakerLabels = speakerLabels()): string {
  return `**${clock(entry.at)} ${escape(labels[entry.who])}:** ${escape(entry.text)}`;
}

/** True when a note already holds a transcript (a line starting with a bold time stamp). */
export function holdsRecording(text: string): boolean {
  return /^\*\*\d{2}:\d{2}:\d{2}[ *]/m.test(text);
}

/** The local date and time as the host names meeting folders: "2025-03-07 14-05-09". */
export function recordingName(date: Date): string {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}-${two(date.getMinutes())}-${two(date.getSeconds())}`;
}

/** The name of the folder or page that holds recording notes; never translated. */
export const TRANSCRIBE = 'Transcribe';

/** The footer chunk of a finished transcript. */
export function footer(start: string, end: string, seconds: number): string {
  const minutes = Math.max(1, Math.round(seconds / 60));
  return `_${t('Recorded {start}–{end} ({minutes} min)', { start, end, minutes })}_`;
}

/**
 * The body after appending chunks: a body that ends with a blank line takes them as they are, one
 * that ends with a line break gets one more, any other non-empty body two.
 */
export function appendChunks(body: string, chunks: readonly string[]): string {
  const separator = body === '' || body.endsWith('\n\n') ? '' : body.endsWith('\n') ? '\n' : '\n\n';
  return `${body}${separator}${chunks.join('\n\n')}\n`;
}

// The recorder store: "none" without a recorder (or a host that cannot record), "idle", or
// "busy" while a recording starts, runs or is being saved.
export type RecorderStatus = 'none' | 'idle' | 'busy';
type StoreListener = (status: RecorderStatus) => void;

function makeStore() {
  let value: RecorderStatus = 'none';
  const listeners = new Set<StoreListener>();
  return {
    get: () => value,
    set(next: RecorderStatus) {
      if (next === value) return;
      value = next;
      for (const listener of [...listeners]) listener(value);
    },
    subscribe(listener: StoreListener): () => void {
      listeners.add(listener);
      listener(value);
      return () => listeners.delete(listener);
    },
  };
}

export const recorder = makeStore();
export type RecorderStore = ReturnType<typeof makeStore>;

export const meetingStopEvent = 'pindral-meeting-stop';
export const settleLimitMs = 30_000;

/**
 * Before signing out: asks a running recording to stop and waits until it is saved, at most
 * 30 seconds. Returns at once when nothing records.
 */
export function settleRecording(
  win: Pick<EventTarget, 'dispatchEvent'> = window,
  store: RecorderStore = recorder,
  wait: (ms: number, done: () => void) => () => void = (ms, done) => {
    const timer = setTimeout(done, ms);
    return () => clearTimeout(timer);
  },
): Promise<void> {
  if (store.get() !== 'busy') return Promise.resolve();
  return new Promise((resolve) => {
    let stopListening = () => {};
    let cancelTimer = () => {};
    const finish = () => {
      stopListening();
      cancelTimer();
      resolve();
    };
    cancelTimer = wait(settleLimitMs, finish);
    // subscribe() reports the current value at once; the stop request follows it.
    let first = true;
    stopListening = store.subscribe((status) => {
      if (first) return void (first = false);
      if (status !== 'busy') finish();
    });
    win.dispatchEvent(new CustomEvent(meetingStopEvent));
  });
}
