// Voice typing: a session chains recogniser runs into one continuous dictation, and a placer
// writes the session's text at the caret, replacing what it wrote a moment before. The desktop
// host recognises through "StartDictation" and its "dictation" events; a plain browser uses its
// own speech recognition where it has one.
import type { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';
import { hasHost, host, onHostEvent, type HostGlobals } from '../host/host';

/** One recogniser run: whole text so far on every report, then exactly one end reason. */
export interface DictationEngine {
  start(locale: string, onText: (text: string) => void, onEnd: (reason: string) => void): void;
  stop(): void;
}

export function hostEngine(scope?: HostGlobals): DictationEngine {
  let stop = () => {};
  return {
    start(locale, onText, onEnd) {
      stop();
      const offText = onHostEvent('dictation', (value) => onText(typeof value === 'string' ? value : ''), scope);
      const offEnd = onHostEvent('dictation-end', (value) => {
        stop();
        onEnd(typeof value === 'string' ? value : 'failed');
      }, scope);
      stop = () => {
        offText();
        offEnd();
        stop = () => {};
      };
      host(scope).StartDictation(locale).catch(() => {
        stop();
        onEnd('failed');
      });
    },
    stop() {
      stop();
      void host(scope).StopDictation().catch(() => {});
    },
  };
}

interface BrowserRecognition {
  lang: string;
  continuous: boolean;
  interimResults: boolean;
  onresult: ((event: { results: ArrayLike<ArrayLike<{ transcript: string }>> }) => void) | null;
  onerror: ((event: { error: string }) => void) | null;
  onend: (() => void) | null;
  start(): void;
  abort(): void;
}
type RecognitionClass = new () => BrowserRecognition;

export function browserEngine(Recognition: RecognitionClass): DictationEngine {
  let current: BrowserRecognition | null = null;
  return {
    start(locale, onText, onEnd) {
      const recognition = new Recognition();
      current = recognition;
      let reason = '';
      recognition.lang = locale;
      recognition.continuous = true;
      recognition.interimResults = true;
      recognition.onresult = (event) => {
        const parts: string[] = [];
        for (let i = 0; i < event.results.length; i++) parts.push(event.results[i][0]?.transcript ?? '');
        onText(parts.join('').trim());
      };
      recognition.onerror = (event) => {
        reason = event.error === 'no-speech' ? 'silence' : event.error === 'aborted' ? '' : event.error;
      };
      recognition.onend = () => {
        if (current === recognition) current = null;
        onEnd(reason);
      };
      try {
        recognition.start();
      } catch {
        recognition.onend = null;
        current = null;
        onEnd('failed');
      }
    },
    stop() {
      const recognition = current;
      current = null;
      if (!recognition) return;
      recognition.onresult = recognition.onerror = recognition.onend = null;
      recognition.abort();
    },
  };
}

/** The host's engine inside the desktop app, the browser's where it has one, else none. */
export function chooseEngine(scope: HostGlobals & { SpeechRecognition?: unknown; webkitSpeechRecognition?: unknown } = globalThis as never): DictationEngine | null {
  if (hasHost(scope) && typeof scope.runtime?.EventsOn === 'function') return hostEngine(scope);
  const Recognition = (scope.SpeechRecognition ?? scope.webkitSpeechRecognition) as RecognitionClass | undefined;
  return typeof Recognition === 'function' ? browserEngine(Recognition) : null;
}

/** Whether voice typing is offered here at all. */
export const dictationAvailable = (): boolean => chooseEngine() !== null;

/** Window event that presses the voice typing button of the open editor (the note's action menu). */
export const voiceTypingEvent = 'pindral-voice-typing';

const messages: Array<[string[], string]> = [
  [['microphone-denied', 'not-allowed', 'service-not-allowed'], 'Microphone access is blocked. Allow it for Pindral in your browser or system settings.'],
  [['speech-denied'], 'Speech recognition is blocked. Allow it for Pindral in System Settings → Privacy & Security.'],
  [['no-microphone', 'audio-capture'], 'No microphone was found.'],
  [['unavailable', 'language-not-supported'], 'Voice typing is not available for this language on this device.'],
  [['network'], 'This browser could not reach its speech service. Try Chrome, Edge, or Safari.'],
];

/** The message that finishes a session for an end reason; empty for a quiet end. */
export function endMessage(reason: string): string {
  if (reason === '' || reason === 'silence') return '';
  return messages.find(([reasons]) => reasons.includes(reason))?.[1] ?? 'Voice typing stopped unexpectedly.';
}

const shortRunMs = 1_000;

/** One press of the voice typing button: engine runs chained until an end that is not a pause. */
export class VoiceTypingSession {
  private committed = '';
  private current = '';
  private runStart = 0;
  private run = 0;
  private running = false;

  constructor(
    private readonly engine: DictationEngine | null,
    private readonly locale: string,
    private readonly hooks: { onText(shown: string): void; onEnd(message: string): void },
    private readonly now: () => number = () => Date.now(),
  ) {}

  get active(): boolean {
    return this.running;
  }

  start(): void {
    if (this.running) return;
    if (!this.engine) return this.hooks.onEnd('Voice typing is not available for this language on this device.');
    this.running = true;
    this.next();
  }

  /** Stops quietly: the button pressed again, the editor closed or disabled. */
  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.run += 1;
    this.engine?.stop();
    this.hooks.onEnd('');
  }

  private shown(): string {
    const glue = /^(ja|zh)/i.test(this.locale) ? '' : ' ';
    return [this.committed, this.current].filter((s) => s !== '').join(glue);
  }

  private next(): void {
    const run = ++this.run;
    this.current = '';
    this.runStart = this.now();
    (this.engine as DictationEngine).start(
      this.locale,
      (text) => {
        if (run !== this.run) return;
        this.current = text;
        this.hooks.onText(this.shown());
      },
      (reason) => {
        if (run !== this.run) return;
        if (reason === '' && (this.current !== '' || this.now() - this.runStart > shortRunMs)) {
          this.committed = this.shown();
          this.current = '';
          this.next();
          return;
        }
        this.running = false;
        this.run += 1;
        this.hooks.onEnd(endMessage(reason));
      },
    );
  }
}

/** What the placer needs of the editor. Positions are the editor's own. */
export interface TextSurface {
  /** Deletes any selection and returns the caret position. */
  caret(): number;
  /** The character just before a position in the same paragraph, or "" at its start. */
  before(position: number): string;
  /** The text between two positions, or null when they are not both inside the document. */
  textAt(from: number, to: number): string | null;
  /** Replaces a range, marking the note changed, and puts the caret after the new text. */
  replace(from: number, to: number, text: string): void;
}

/** Writes a session's shown text at the caret; false once the user has edited that spot. */
export class DictationPlacer {
  private readonly at: number;
  private readonly prefix: string;
  private inserted = '';

  constructor(private readonly surface: TextSurface) {
    this.at = surface.caret();
    const before = this.at > 0 ? surface.before(this.at) : '';
    this.prefix = before !== '' && !/\s/.test(before) ? ' ' : '';
  }

  show(text: string): boolean {
    const next = text === '' ? '' : this.prefix + text;
    if (next === this.inserted) return true;
    if (this.surface.textAt(this.at, this.at + this.inserted.length) !== this.inserted) return false;
    this.surface.replace(this.at, this.at + this.inserted.length, next);
    this.inserted = next;
    return true;
  }
}

/** The editor as a text surface. */
export function editorSurface(editor: Editor): TextSurface {
  return {
    caret() {
      if (!editor.state.selection.empty) editor.commands.deleteSelection();
      return editor.state.selection.from;
    },
    before(position) {
      const $pos = editor.state.doc.resolve(position);
      return $pos.parentOffset > 0 ? editor.state.doc.textBetween(position - 1, position, '\n', '\ufffc') : '';
    },
    textAt(from, to) {
      const size = editor.state.doc.content.size;
      if (from < 0 || to > size || from > to) return null;
      return editor.state.doc.textBetween(from, to, '\n', '\ufffc');
    },
    replace(from, to, text) {
      const { state, view } = editor;
      const tr = text === '' ? state.tr.delete(from, to) : state.tr.insertText(text, from, to);
      tr.setSelection(TextSelection.create(tr.doc, from + text.length));
      view.dispatch(tr.scrollIntoView());
    },
  };
}
