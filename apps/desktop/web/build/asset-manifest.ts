// Build step that writes what the native asset table needs beside the built files:
// the content-security-policy hashes of every script and of each inline script of the HTML
// pages, and the licence text of the flag images.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Plugin } from 'vite';

// The window shell replaces this text with a fresh nonce each time it serves a page; the native
// side defines the same constant.
export const STYLE_NONCE_PLACEHOLDER = '__KORVALEN_STYLE_NONCE__';

// Written into dist/ but not an asset: the native build reads it and leaves it out of the table.
export const MANIFEST_FILE = 'csp-hashes.json';

export function policyHash(text: string): string {
  return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

// Non-empty inline scripts in document order. A script element with a src attribute is external.
export function inlineScripts(html: string): string[] {
  const scripts: string[] = [];
  const pattern = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  for (const match of html.matchAll(pattern)) {
    const attributes = match[1] ?? '';
    const body = match[2] ?? '';
    if (/\bsrc\s*=/i.test(attributes) || body.length === 0) continue;
    scripts.push(body);
  }
  return scripts;
}

export function assetManifest(): Plugin {
  return {
    name: 'korvalen-asset-manifest',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const require = createRequire(import.meta.url);
      const licence = readFileSync(require.resolve('flag-icons/LICENSE'));
      this.emitFile({ type: 'asset', fileName: 'licenses/flag-icons.txt', source: licence });

      const globalScriptHashes: string[] = [];
      const pageScriptHashes: Record<string, string[]> = {};
      for (const item of Object.values(bundle)) {
        if (item.type === 'chunk' && item.fileName.endsWith('.js')) {
          globalScriptHashes.push(policyHash(item.code));
        } else if (item.type === 'asset' && item.fileName.endsWith('.html')) {
          const html = typeof item.source === 'string' ? item.source : new TextDecoder().decode(item.source);
          if (!html.includes(`nonce="${STYLE_NONCE_PLACEHOLDER}"`)) {
            this.error(`${item.fileName}: the boot style element lost its nonce placeholder`);
          }
          pageScriptHashes[`/${item.fileName}`] = inlineScripts(html).map(policyHash);
        }
      }
      const manifest = {
        styleNoncePlaceholder: STYLE_NONCE_PLACEHOLDER,
        globalScriptHashes,
        pageScriptHashes,
      };
      this.emitFile({
        type: 'asset',
        fileName: MANIFEST_FILE,
        source: `${JSON.stringify(manifest, null, 2)}\n`,
      });
    },
  };
}
