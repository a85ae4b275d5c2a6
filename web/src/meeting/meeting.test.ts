import { describe, expect, it } from 'vitest';
import { appendChunks, clock, footer, holdsRecording, recorder, recordingName, settleRecording, spoken, Transcript } from './meeting';

describe('Transcript', () => {
  it('lists a line by the moment its utterance began, and keeps partials per speaker', () => {
    const transcript = new Transcript();
    transcript.add('them\t0\tso the plan', 3);
    transcript.add('me\t0\thello', 5);
    expect(transcript.latest()).toBe('so the plan');
    expect(transcript.add('me\t1\thello there', 7)).toEqual({ at: 5, who: 'me', text: 'hello there' });
    // "them" began at 3 s, before "me": listed first although it became final later.
    expect(transcript.add('them\t1\tso the plan is\tfine ', 9)).toEqual({ at: 3, who: 'them', text: 'so the plan is\tfine' });
    expect(transcript.lines.map((l) => l.who)).toEqual(['them', 'me']);
    expect(transcript.speaking()).toEqual([]);
    expect(transcript.latest()).toBe('hello there');
  });

  it('ignores unknown speakers and empty text; finish turns open partials into lines, me first', () => {
    const transcript = new Transcript();
    for (const line of ['you\t1\thi', 'me\t1\t   ', 'me', '', 'them\t1']) expect(transcript.add(line, 1)).toBeUndefined();
    expect(transcript.lines).toEqual([]);
    transcript.add('them\t0\tlater words', 4);
    transcript.add('me\t0\tearly words', 4);
    expect(transcript.finish()).toEqual([
      { at: 4, who: 'me', text: 'early words' },
      { at: 4, who: 'them', text: 'later words' },
    ]);
    expect(transcript.speaking()).toEqual([]);
    expect(transcript.finish()).toEqual([]);
  });
});

describe('transcript text', () => {
  it.each([
    [0, '00:00:00'],
    [59.9, '00:00:59'],
    [3725, '01:02:05'],
    [90_000, '25:00:00'],
  ])('clock(%s) = %s', (seconds, shown) => expect(clock(seconds)).toBe(shown));

  it('escapes every Markdown character of label and text', () => {
    const line = spoken({ at: 72, who: 'them', text: 'a*b #c _d [e] <f> `g` \\h |i' }, { me: 'Me', them: 'O_thers' });
    expect(line).toBe('**00:01:12 O\\_thers:** a\\*b \\#c \\_d \\[e\\] \\<f\\> \\`g\\` \\\\h \\|i');
    expect(spoken({ at: 1, who: 'me', text: 'hi' })).toBe('**00:00:01 Me:** hi');
  });

  it.each([
    ['**00:01:12 Me:** hello', true],
    ['intro\n**12:00:00** later', true],
    ['**00:01:12Me:** no space', false],
    ['**0:01:12 Me:** short hour', false],
    ['text **00:01:12 Me:** mid-line', false],
  ])('holdsRecording(%j) = %s', (text, holds) => expect(holdsRecording(text)).toBe(holds));

  it('names a recording like the host names its folder', () => {
    expect(recordingName(new Date(2025, 2, 7, 14, 5, 9))).toBe('2025-03-07 14-05-09');
  });

  it.each([
    [40, 1],
    [89, 1],
    [91, 2],
    [0, 1],
  ])('a recording of %s s counts %s min', (seconds, minutes) => {
    expect(footer('10:00', '10:02', seconds)).toBe(`_Recorded 10:00–10:02 (${minutes} min)_`);
  });

  it.each([
    ['', ''],
    ['text', 'text\n\n'],
    ['text\n', 'text\n\n'],
    ['text\n\n', 'text\n\n'],
  ])('appending to %j separates by one blank line', (body, before) => {
    expect(appendChunks(body, ['a', 'b'])).toBe(`${before}a\n\nb\n`);
  });
});

describe('settleRecording', () => {
  it('returns at once unless busy; otherwise asks to stop and waits for the store to leave busy, at most 30 s', async () => {
    const events: string[] = [];
    const win = { dispatchEvent: (e: Event) => (events.push(e.type), true) };
    recorder.set('idle');
    await settleRecording(win);
    expect(events).toEqual([]);

    recorder.set('busy');
    let settled = false;
    let expire = () => {};
    const waiting = settleRecording(win, recorder, (ms, done) => {
      expect(ms).toBe(30_000);
      expire = done;
      return () => {};
    }).then(() => (settled = true));
    expect(events).toEqual(['pindral-meeting-stop']);
    await Promise.resolve();
    expect(settled).toBe(false);
    recorder.set('idle');
    await waiting;

    recorder.set('busy');
    const stuck = settleRecording(win, recorder, (_ms, done) => ((expire = done), () => {}));
    expire();
    await stuck;
    expect(recorder.get()).toBe('busy');
    recorder.set('none');
  });
});
