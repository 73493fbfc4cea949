// Snapshots and configuration packages as the backend reports them.
import { errorText } from '../../notifications/notifier';
import { translate } from '../../i18n/i18n';

export interface ConfigSnapshot {
  id: string;
  at: number;
  profiles: number;
  overrides: number;
  active: string | null;
}

export interface PackageReport {
  added_profiles?: number;
  replaced_profiles?: number;
  added_overrides?: number;
  replaced_overrides?: number;
  added_process_rules?: number;
  replaced_process_rules?: number;
  added_rule_sets?: number;
  replaced_rule_sets?: number;
  same_name_items?: number;
  unverified_targets?: number;
  policy_conflicts?: number;
  selects_profile?: boolean;
}

export interface PackagePreview {
  id: string;
  report: PackageReport;
}

export type PackageOperation = 'export' | 'preview' | 'import';

// A package command fails with a key of the package error family, shown translated; any other
// failure reads as the general import failure.
export function packageErrorText(error: unknown): string {
  const text = errorText(error);
  return text.startsWith('pkg.error') ? translate(text) : translate('pkg.errorCommit');
}

export const count = (value: number | undefined) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function reportLines(report: PackageReport): { key: string; params: Record<string, number>; alert?: boolean }[] {
  const lines: { key: string; params: Record<string, number>; alert?: boolean }[] = [
    {
      key: 'pkg.report',
      params: {
        added: count(report.added_profiles),
        replaced: count(report.replaced_profiles),
        addedOv: count(report.added_overrides),
        replacedOv: count(report.replaced_overrides),
      },
    },
    {
      key: 'pkg.policiesReport',
      params: {
        process: count(report.added_process_rules),
        replacedProcess: count(report.replaced_process_rules),
        sets: count(report.added_rule_sets),
        replacedSets: count(report.replaced_rule_sets),
      },
    },
  ];
  if (count(report.same_name_items) > 0) lines.push({ key: 'pkg.sameNames', params: { n: count(report.same_name_items) } });
  if (count(report.unverified_targets) > 0) lines.push({ key: 'pkg.targetsPending', params: { n: count(report.unverified_targets) } });
  if (count(report.policy_conflicts) > 0) lines.push({ key: 'pkg.conflicts', params: { n: count(report.policy_conflicts) }, alert: true });
  return lines;
}
