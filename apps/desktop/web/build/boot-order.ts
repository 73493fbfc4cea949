// Build step that moves the app's style sheets from the head to the end of the boot skeleton.
// A style sheet in the head holds back every paint until it has loaded; placed after the
// skeleton (whose own style is inline) it holds back only what follows it, so the skeleton paints
// as soon as the page arrives. The module script still waits for the sheet before it runs, so the
// app never renders unstyled.
import type { Plugin } from 'vite';

const STYLESHEET = /[ \t]*<link\b[^>]*\brel="stylesheet"[^>]*>\n?/g;
const ROOT = '<div id="root">';

export function moveStylesheetsAfterBoot(html: string): string {
  const sheets = html.match(STYLESHEET);
  if (!sheets || !html.includes(ROOT)) return html;
  const indent = /([ \t]*)<div id="root">/.exec(html)?.[1] ?? '';
  const moved = sheets.map((sheet) => `${indent}${sheet.trim()}\n`).join('');
  const rest = html.replace(STYLESHEET, '');
  return rest.replace(`${indent}${ROOT}`, `${moved}${indent}${ROOT}`);
}

export function bootOrder(): Plugin {
  return {
    name: 'korvalen-boot-order',
    apply: 'build',
    transformIndexHtml: { order: 'post', handler: moveStylesheetsAfterBoot },
  };
}
