// Region flag images, keyed by lowercase two-letter region code. The build keeps images of
// 4 KiB and more as separate files and inlines the smaller ones as data addresses.
const files = import.meta.glob<string>('../../node_modules/flag-icons/flags/4x3/??.svg', {
  eager: true,
  query: '?url',
  import: 'default',
});

export const regionFlags: ReadonlyMap<string, string> = new Map(
  Object.entries(files)
    .map(([path, url]) => [/\/([a-z]{2})\.svg$/.exec(path)?.[1], url] as const)
    .filter((entry): entry is readonly [string, string] => entry[0] !== undefined),
);

export function flagImage(code: string): string | undefined {
  return regionFlags.get(code.toLowerCase());
}
