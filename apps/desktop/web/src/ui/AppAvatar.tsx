// A process's initial on a coloured disc; the same name always gets the same colours.
// The letter avatar of a process: the first letter and one of six colour pairs, by name.
export function avatarFor(name: string): { letter: string; pair: number } {
  const trimmed = name.trim();
  let hash = 0;
  for (let i = 0; i < trimmed.length; i++) hash = (Math.imul(hash, 31) + trimmed.charCodeAt(i)) >>> 0;
  const first = trimmed.length > 0 ? String.fromCodePoint(trimmed.codePointAt(0)!).toUpperCase() : '?';
  return { letter: first, pair: hash % 6 };
}

export function AppAvatar({ name, size }: { name: string; size: number }) {
  const { letter, pair } = avatarFor(name);
  return (
    <span
      class={`kv-avatar kv-avatar--${pair}`}
      aria-hidden="true"
      style={{ width: `${size}px`, height: `${size}px`, fontSize: `calc(${size}px * var(--kv-avatar-scale))` }}
    >
      {letter}
    </span>
  );
}
