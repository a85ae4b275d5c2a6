import { describe, expect, it } from 'vitest';
import { browserEngine, chooseEngine, DictationPlacer, endMessage, hostEngine, VoiceTypingSession, type DictationEngine, type TextSurface } from './dictation';

// An engine whose runs the test drives by hand.
function scriptedEngine() {
  const runs: Array<{ locale: string; text: (t: string) => void; end: (r: string) => void }> = [];
  let stops = 0;
  const engine: DictationEngine = {
    start: (locale, text, end) => void runs.push({ locale, text, end }),
    stop: () => void (stops += 1),
  };
  return { engine, runs, stops: () => stops };
}

function session(locale = 'en-US', engine: DictationEngine | null = scriptedEngine().engine) {
  let now = 0;
  const shown: string[] = [];
  const ended: string[] = [];
  const s = new VoiceTypingSession(engine, locale, { onText: (t) => shown.push(t), onEnd: (m) => ended.push(m) }, () => now);
  return { s, shown, ended, advance: (ms: number) => (now += ms) };
}

describe('voice typing session', () => {
  it('chains runs across natural pauses, joining with a space (none for Japanese)', () => {
    for (const [locale, joined] of [['en-US', 'hello there my friend'], ['ja-JP', 'こんにちは元気']] as const) {
      const e = scriptedEngine();
      const { s, shown, ended, advance } = session(locale, e.engine);
      s.start();
      const [first, second] = locale === 'en-US' ? ['hello there', 'my friend'] : ['こんにちは', '元気'];
      e.runs[0].text(first.split(' ')[0]);
      e.runs[0].text(first);
      advance(2_000);
      e.runs[0].end('');
      expect(e.runs).toHaveLength(2);
      e.runs[1].text(second);
      e.runs[1].end('silence');
      expect(shown.at(-1)).toBe(joined);
      expect(ended).toEqual(['']);
      expect(s.active).toBe(false);
      // A late report of a finished run changes nothing.
      e.runs[1].text('stale');
      expect(shown.at(-1)).toBe(joined);
    }
  });

  it('a run under a second without text ends quietly; a longer empty run chains', () => {
    const e = scriptedEngine();
    const { s, ended, advance } = session('en-US', e.engine);
    s.start();
    advance(1_500);
    e.runs[0].end('');
    expect(e.runs).toHaveLength(2);
    advance(300);
    e.runs[1].end('');
    expect(e.runs).toHaveLength(2);
    expect(ended).toEqual(['']);
  });

  it('a stop stops the engine and finishes quietly; without an engine it ends at once', () => {
    const e = scriptedEngine();
    const { s, ended } = session('en-US', e.engine);
    s.start();
    s.stop();
    expect(e.stops()).toBe(1);
    expect(ended).toEqual(['']);
    e.runs[0].end('failed');
    expect(ended).toEqual(['']);

    const none = session('en-US', null);
    none.s.start();
    expect(none.ended).toEqual(['Voice typing is not available for this language on this device.']);
  });

  it.each([
    ['', ''],
    ['silence', ''],
    ['microphone-denied', 'Microphone access is blocked. Allow it for Pindral in your browser or system settings.'],
    ['not-allowed', 'Microphone access is blocked. Allow it for Pindral in your browser or system settings.'],
    ['speech-denied', 'Speech recognition is blocked. Allow it for Pindral in System Settings → Privacy & Security.'],
    ['audio-capture', 'No microphone was found.'],
    ['unavailable', 'Voice typing is not available for this language on this device.'],
    ['network', 'This browser could not reach its speech service. Try Chrome, Edge, or Safari.'],
    ['failed', 'Voice typing stopped unexpectedly.'],
    ['toString', 'Voice typing stopped unexpectedly.'],
  ])('end reason %j says %j', (reason, message) => expect(endMessage(reason)).toBe(message));
});

// A plain string standing in for the editor's text.
function stringSurface(text: string, caret: number): TextSurface & { text: string } {
  const surface = {
    text,
    caret: () => caret,
    before: (p: number) => surface.text[p - 1] ?? '',
    textAt: (from: number, to: number) => (to <= surface.text.length ? surface.text.slice(from, to) : null),
    replace: (from: number, to: number, value: string) => void (surface.text = surface.text.slice(0, from) + value + surface.text.slice(to)),
  };
  return surface;
}

describe('placing dictated text', () => {
  it('replaces its own text as it grows, with a space after a word and none after white space', () => {
    const after = stringSurface('Hello.', 6);
    const placer = new DictationPlacer(after);
    expect(placer.show('this')).toBe(true);
    expect(placer.show('this is it')).toBe(true);
    expect(after.text).toBe('Hello. this is it');
    expect(placer.show('')).toBe(true);
    expect(after.text).toBe('Hello.');

    for (const [text, caret] of [['', 0], ['a ', 2]] as const) {
      const s = stringSurface(text, caret);
      new DictationPlacer(s).show('word');
      expect(s.text).toBe(`${text}word`);
    }
  });

  it('stops once the user edited the inserted text, leaving the edit alone', () => {
    const s = stringSurface('x', 1);
    const placer = new DictationPlacer(s);
    placer.show('one');
    s.text = 'x onX';
    expect(placer.show('one two')).toBe(false);
    expect(s.text).toBe('x onX');
  });
});

describe('engines', () => {
  it('the host engine listens before it starts, and a failed start reports "failed"', async () => {
    const calls: string[] = [];
    const handlers = new Map<string, (v: unknown) => void>();
    const scope = {
      go: { main: { App: {
        StartDictation: async (locale: string) => {
          calls.push(`start ${locale} listening=${handlers.size}`);
          if (locale === 'xx') throw new Error('no');
        },
        StopDictation: async () => void calls.push('stop'),
      } } },
      runtime: { EventsOn: (name: string, h: (v: unknown) => void) => (handlers.set(name, h), () => handlers.delete(name)) },
    } as never;
    expect(chooseEngine(scope)).not.toBeNull();
    const engine = hostEngine(scope);
    const seen: string[] = [];
    engine.start('en-US', (t) => seen.push(t), (r) => seen.push(`end:${r}`));
    handlers.get('dictation')?.('hi');
    handlers.get('dictation-end')?.('');
    expect(seen).toEqual(['hi', 'end:']);
    expect(handlers.size).toBe(0);
    engine.start('xx', () => {}, (r) => seen.push(`end:${r}`));
    await Promise.resolve();
    await Promise.resolve();
    expect(seen.at(-1)).toBe('end:failed');
    expect(calls).toEqual(['start en-US listening=2', 'start xx listening=2']);
    expect(handlers.size).toBe(0);
  });

  it('the browser engine maps its errors and joins its results; without one nothing is offered', () => {
    let made: any;
    class Fake {
      lang = '';
      continuous = false;
      interimResults = false;
      onresult: any = null;
      onerror: any = null;
      onend: any = null;
      constructor() {
        made = this;
      }
      start() {}
      abort() {}
    }
    const ends: string[] = [];
    const texts: string[] = [];
    const engine = browserEngine(Fake as never);
    engine.start('fr-FR', (t) => texts.push(t), (r) => ends.push(r));
    expect([made.lang, made.continuous, made.interimResults]).toEqual(['fr-FR', true, true]);
    made.onresult({ results: [[{ transcript: 'bonjour ' }], [{ transcript: 'tout le monde ' }]] });
    made.onerror({ error: 'no-speech' });
    made.onend();
    expect(texts).toEqual(['bonjour tout le monde']);
    expect(ends).toEqual(['silence']);
    expect(chooseEngine({} as never)).toBeNull();
  });
});
