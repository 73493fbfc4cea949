// The footer's engine label: display name and the version found in the binary's version text;
// and where an engine put by hand is found, for a user who cannot download one.
import { translate, uiLanguage } from '../i18n/i18n';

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

// The folders the program looks in (as get_engine_config names them), then PATH, and for mihomo
// the variable that names an executable anywhere.
export function offlineCoreHint(engine: unknown, folders: readonly string[] | undefined): string {
  const file = engineDisplayName(engine);
  const list = (folders ?? []).join(uiLanguage() === 'en' ? ', ' : '、');
  return file === 'mihomo'
    ? translate('setup.offlineCoreHintVariable', { file, folders: list, variable: 'KORVALEN_MIHOMO_BIN' })
    : translate('setup.offlineCoreHint', { file, folders: list });
}
