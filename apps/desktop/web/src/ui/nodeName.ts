// Node and group names: region-flag emoji pairs become region codes, a leading "♻" marks an
// automatic group.

export type NamePiece = { kind: 'text'; text: string } | { kind: 'region'; code: string };

const REGIONAL_INDICATOR_A = 0x1f1e6;
// A pair of regional indicators, an optional emoji variation selector, then any blanks and bars
// that only separated the flag from the name.
const FLAG_PAIR = /([\u{1F1E6}-\u{1F1FF}])([\u{1F1E6}-\u{1F1FF}])\u{FE0F}?[\s|\u{FF5C}]*/gu;
const AUTOMATIC_MARK = /^\u{267B}\u{FE0F}?\s*/u;

function regionLetter(indicator: string): string {
  return String.fromCharCode((indicator.codePointAt(0) ?? REGIONAL_INDICATOR_A) - REGIONAL_INDICATOR_A + 65);
}

export function splitRegionFlags(text: string): NamePiece[] {
  const pieces: NamePiece[] = [];
  let last = 0;
  for (const match of text.matchAll(FLAG_PAIR)) {
    const at = match.index ?? 0;
    if (at > last) pieces.push({ kind: 'text', text: text.slice(last, at) });
    pieces.push({ kind: 'region', code: regionLetter(match[1]!) + regionLetter(match[2]!) });
    last = at + match[0].length;
  }
  if (last < text.length) pieces.push({ kind: 'text', text: text.slice(last) });
  return pieces;
}

export function splitAutomaticMark(name: string): { automatic: boolean; rest: string } {
  const match = AUTOMATIC_MARK.exec(name);
  return match ? { automatic: true, rest: name.slice(match[0].length) } : { automatic: false, rest: name };
}

export function plainNodeName(name: string): string {
  return splitRegionFlags(name)
    .map((piece) => (piece.kind === 'region' ? `[${piece.code}] ` : piece.text))
    .join('')
    .trimEnd();
}
