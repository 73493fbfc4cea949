// The footer's engine label: display name and the version found in the binary's version text.

export function extractVersion(text: string | null | undefined): string {
  const value = text ?? '';
  const tagged = /v\d+\.\d+\.\d+/.exec(value);
  if (tagged) return tagged[0];
  const marker = value.indexOf('version ');
  if (marker >= 0) {
    const word = value.slice(marker + 'version '.length).trim().split(/\s+/)[0] ?? '';
    return word || value;
  }
  return value.trim().split(/\s+/)[0] ?? '';
}

export function engineDisplayName(engine: unknown): string {
  return engine === 'singbox' ? 'sing-box' : 'mihomo';
}

export function engineLabel(engine: unknown, versionText: string | null | undefined): string {
  const version = extractVersion(versionText);
  return version ? `${engineDisplayName(engine)} ${version}` : engineDisplayName(engine);
}
