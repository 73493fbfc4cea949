// The DNS settings form: parsing and checking the upstream lists before anything is sent.
import type { Engine } from '../../api/client';

export type DnsMode = 'inherit' | 'custom';

export interface DnsSettings {
  mode: DnsMode;
  proxy_nameservers: string[];
  direct_nameservers: string[];
  bootstrap_nameservers: string[];
}

export type DnsField = 'proxy' | 'direct' | 'bootstrap' | 'form';

export interface DnsFormError {
  field: DnsField;
  key: string;
}

export interface DnsForm {
  mode: DnsMode;
  proxy: string;
  direct: string;
  bootstrap: string;
}

export const MAX_UPSTREAMS = 8;
const MAX_UPSTREAM_LENGTH = 2048;
const SCHEMES = ['https', 'tls', 'udp'];

export function parseUpstreamList(text: string): string[] {
  return text
    .split(/[\r\n,，]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece.length > 0);
}

export function joinUpstreams(list: readonly string[] | null | undefined): string {
  return Array.isArray(list) ? list.join(', ') : '';
}

export function formFromSettings(settings: DnsSettings): DnsForm {
  return {
    mode: settings.mode === 'custom' ? 'custom' : 'inherit',
    proxy: joinUpstreams(settings.proxy_nameservers),
    direct: joinUpstreams(settings.direct_nameservers),
    bootstrap: joinUpstreams(settings.bootstrap_nameservers),
  };
}

export function settingsFromForm(form: DnsForm): DnsSettings {
  return {
    mode: form.mode,
    proxy_nameservers: parseUpstreamList(form.proxy),
    direct_nameservers: parseUpstreamList(form.direct),
    bootstrap_nameservers: parseUpstreamList(form.bootstrap),
  };
}

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((item, index) => item === b[index]);
}

export function dnsDirty(form: DnsForm, baseline: DnsSettings | null): boolean {
  if (!baseline) return false;
  const current = settingsFromForm(form);
  return (
    current.mode !== baseline.mode ||
    !sameList(current.proxy_nameservers, baseline.proxy_nameservers ?? []) ||
    !sameList(current.direct_nameservers, baseline.direct_nameservers ?? []) ||
    !sameList(current.bootstrap_nameservers, baseline.bootstrap_nameservers ?? [])
  );
}

export type UpstreamCheck = { ok: true; scheme: string; server: string } | { ok: false; key: string };

function bracketedIpv6(host: string): boolean {
  if (!host.startsWith('[') || !host.endsWith(']') || host.includes('%')) return false;
  try {
    return new URL(`http://${host}/`).hostname === host.toLowerCase();
  } catch {
    return false;
  }
}

export function validateUpstream(raw: string): UpstreamCheck {
  const text = raw.trim();
  if (text === '') return { ok: false, key: 'dns.err.empty' };
  let scheme = 'udp';
  let address = text;
  const marker = text.indexOf('://');
  if (marker >= 0) {
    scheme = text.slice(0, marker);
    address = text.slice(marker + 3);
    if (!SCHEMES.includes(scheme)) return { ok: false, key: 'dns.err.scheme' };
  }
  if (text.length > MAX_UPSTREAM_LENGTH || /\s/.test(text) || /[#?@]/.test(address)) {
    return { ok: false, key: 'dns.err.chars' };
  }
  // A bracketed literal is checked as written: the URL parser rewrites it and refuses a zone index.
  const authority = address.split('/')[0]!;
  if (authority.startsWith('[')) {
    const end = authority.indexOf(']');
    if (end < 0 || !bracketedIpv6(authority.slice(0, end + 1))) return { ok: false, key: 'dns.err.host' };
  }
  let url: URL;
  try {
    url = new URL(`${scheme}://${address}`);
  } catch {
    return { ok: false, key: 'dns.err.url' };
  }
  const host = url.hostname;
  if (host === '' || (host.includes(':') && !bracketedIpv6(host))) return { ok: false, key: 'dns.err.host' };
  if (url.port !== '') {
    const port = Number(url.port);
    if (!/^\d+$/.test(url.port) || port < 1 || port > 65535) return { ok: false, key: 'dns.err.port' };
  }
  if (scheme !== 'https' && address.includes('/')) return { ok: false, key: 'dns.err.path' };
  return { ok: true, scheme, server: host };
}

export function isPlainIpv4(text: string): boolean {
  const parts = text.split('.');
  return (
    parts.length === 4 &&
    parts.every((part) => /^(0|[1-9]\d{0,2})$/.test(part) && Number(part) <= 255)
  );
}

// The first failure wins; nothing is checked while the profile's own DNS is kept.
export function validateDnsForm(form: DnsForm, engine: Engine | string): DnsFormError | null {
  if (form.mode !== 'custom') return null;
  const lists = {
    proxy: parseUpstreamList(form.proxy),
    direct: parseUpstreamList(form.direct),
    bootstrap: parseUpstreamList(form.bootstrap),
  };
  if (lists.proxy.length === 0 && lists.direct.length === 0) return { field: 'form', key: 'dns.err.needUpstream' };
  for (const field of ['proxy', 'direct', 'bootstrap'] as const) {
    if (lists[field].length > MAX_UPSTREAMS) return { field, key: 'dns.err.tooMany' };
    for (const entry of lists[field]) {
      const check = validateUpstream(entry);
      if (!check.ok) return { field, key: check.key };
    }
  }
  if (engine === 'mihomo' && lists.proxy.length > 0 && lists.direct.length === 0 && lists.bootstrap.length === 0) {
    return { field: 'direct', key: 'dns.err.mihomoNeedDirect' };
  }
  if (engine === 'singbox') {
    if (lists.bootstrap.length > 0) return { field: 'bootstrap', key: 'dns.err.singboxNoBootstrap' };
    if (lists.proxy.length !== 1 || lists.direct.length !== 1) return { field: 'form', key: 'dns.err.singboxCount' };
    const direct = validateUpstream(lists.direct[0]!);
    const server = direct.ok ? direct.server : '';
    if (!isPlainIpv4(server) && !bracketedIpv6(server)) return { field: 'direct', key: 'dns.err.singboxDirectIp' };
  }
  return null;
}

export interface DnsSummary {
  mode: DnsMode;
  count: number;
}

export function dnsSummary(settings: DnsSettings): DnsSummary {
  const count =
    (settings.proxy_nameservers?.length ?? 0) +
    (settings.direct_nameservers?.length ?? 0) +
    (settings.bootstrap_nameservers?.length ?? 0);
  return { mode: settings.mode === 'custom' ? 'custom' : 'inherit', count };
}
