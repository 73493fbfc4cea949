// The custom group editor's data and the summaries of its list.

import { plainNodeName } from '../../ui/nodeName';

export interface CustomGroup {
  id: string;
  profile_id: string;
  name: string;
  kind: 'select' | 'url-test';
  membership: 'explicit' | 'filter';
  members: string[];
  filter: string;
  url: string;
  interval: number;
  tolerance: number;
}

export interface Resolution {
  members: string[];
  missing: string[];
  error: string | null;
}

export interface EditorData {
  groups: CustomGroup[];
  profile_id: string | null;
  profile_name: string | null;
  candidates: string[];
  context: string;
  error: string | null;
  sources: [string, string][];
  resolutions: [string, Resolution][];
}

// A public connectivity-check endpoint that answers every request with 204 and no body.
export const DEFAULT_TEST_URL = 'https://www.gstatic.com/generate_204';

export function newGroup(profileId: string): CustomGroup {
  return {
    id: crypto.randomUUID(),
    profile_id: profileId,
    name: '',
    kind: 'select',
    membership: 'explicit',
    members: [],
    filter: '',
    url: DEFAULT_TEST_URL,
    interval: 300,
    tolerance: 50,
  };
}

export function membersSummary(resolution: Resolution | undefined): string {
  if (!resolution) return '—';
  if (resolution.error) return resolution.error;
  const shown = resolution.members.slice(0, 6).map(plainNodeName).join(' · ');
  return resolution.members.length > 6 ? `${shown} +${resolution.members.length - 6}` : shown;
}

export function missingSummary(names: string[]): string {
  const shown = names.slice(0, 3).map(plainNodeName).join(' · ');
  return names.length > 3 ? `${shown} +${names.length - 3}` : shown;
}

// The options of the node selector: candidates, then members that are not candidates.
export function memberOptions(
  candidates: string[],
  members: string[],
  ofCurrentSource: boolean,
  missingTag: string,
): { value: string; label: string }[] {
  const seen = new Set<string>();
  const options: { value: string; label: string }[] = [];
  for (const name of candidates) {
    if (seen.has(name)) continue;
    seen.add(name);
    options.push({ value: name, label: name });
  }
  for (const name of members) {
    if (seen.has(name)) continue;
    seen.add(name);
    options.push({ value: name, label: ofCurrentSource ? `${name} (${missingTag})` : name });
  }
  return options;
}

// The list to save: the expected list with the draft in place of its namesake, or appended.
export function listWith(expected: CustomGroup[], draft: CustomGroup): CustomGroup[] {
  return expected.some((g) => g.id === draft.id)
    ? expected.map((g) => (g.id === draft.id ? draft : g))
    : [...expected, draft];
}
