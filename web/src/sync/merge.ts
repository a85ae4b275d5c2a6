// The three-way merge of a note's body used when a note changed on the service while a local
// change of it waited: each side's change is one block of lines against the common base; blocks
// that do not overlap are both kept, overlapping ones keep the local side.

interface Block {
  start: number;
  end: number;
  lines: string[];
}

// The smallest range of base lines that one side replaced, and the lines it put there.
function changedBlock(base: string[], side: string[]): Block {
  let start = 0;
  while (start < base.length && start < side.length && base[start] === side[start]) start += 1;
  let baseEnd = base.length;
  let sideEnd = side.length;
  while (baseEnd > start && sideEnd > start && base[baseEnd - 1] === side[sideEnd - 1]) {
    baseEnd -= 1;
    sideEnd -= 1;
  }
  return { start, end: baseEnd, lines: side.slice(start, sideEnd) };
}

export function mergeBodies(base: string, mine: string, theirs: string): string {
  if (mine === theirs || theirs === base) return mine;
  if (mine === base) return theirs;
  const baseLines = base.split('\n');
  const blocks = [changedBlock(baseLines, mine.split('\n')), changedBlock(baseLines, theirs.split('\n'))];
  blocks.sort((a, b) => a.start - b.start || a.end - b.end);
  const [first, second] = blocks;
  if (first.end > second.start) return mine;
  return [
    ...baseLines.slice(0, first.start),
    ...first.lines,
    ...baseLines.slice(first.end, second.start),
    ...second.lines,
    ...baseLines.slice(second.end),
  ].join('\n');
}
