import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { inlineScripts, policyHash, STYLE_NONCE_PLACEHOLDER } from '../build/asset-manifest';
import { moveStylesheetsAfterBoot } from '../build/boot-order';
import { uiTexts } from '../src/i18n/uiTexts';
import { PRIMARY_ITEMS, primaryItemActive } from '../src/shell/layout';
import { PAGE_IDS } from '../src/shell/navigation';

const html = readFileSync(resolve(__dirname, '../index.html'), 'utf8');
const [themeScript, controllerScript] = inlineScripts(html);

function runThemeScript(search: string, stored: string | null) {
  window.history.replaceState(null, '', `/index.html${search}`);
  if (stored === null) localStorage.removeItem('kv-theme');
  else localStorage.setItem('kv-theme', stored);
  new Function(themeScript!)();
}

// The page as the window receives it: head style and skeleton in the document, scripts not run.
function loadDocument() {
  document.documentElement.innerHTML = html.slice(html.indexOf('<head>'), html.lastIndexOf('</html>'));
}

function displayed(node: Node): boolean {
  for (let element = node.parentElement; element; element = element.parentElement) {
    if (getComputedStyle(element).display === 'none') return false;
  }
  return true;
}

// The text a user sees in an element: the text of every part that is displayed.
function shownText(element: Element): string {
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  let text = '';
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (displayed(node)) text += node.textContent;
  }
  return text;
}

afterEach(() => {
  document.documentElement.className = '';
  document.documentElement.lang = 'zh-CN';
  document.head.innerHTML = '';
  document.body.innerHTML = '';
  localStorage.clear();
});

describe('the HTML document', () => {
  it('has the two inline scripts and the style nonce placeholder', () => {
    expect(inlineScripts(html)).toHaveLength(2);
    expect(html).toContain(`<style nonce="${STYLE_NONCE_PLACEHOLDER}">`);
    expect(html).toContain('<html lang="zh-CN">');
    expect(policyHash(themeScript!)).toMatch(/^'sha256-[A-Za-z0-9+/]{43}='$/);
    expect(policyHash(themeScript!)).toHaveLength(53);
  });

  it.each([
    ['en', 'en'],
    ['zh', 'zh'],
    [null, 'zh'],
    ['fr', 'zh'],
  ] as const)('paints the skeleton\'s texts in the stored language %s (%s)', (stored, language) => {
    loadDocument();
    if (stored !== null) localStorage.setItem('kv-lang', stored);
    runThemeScript('', null);
    const texts = uiTexts[language];
    const boot = document.getElementById('kv-boot')!;
    const tabs = [...boot.querySelectorAll('.kb-tab')].map(shownText);
    expect(tabs).toEqual(PRIMARY_ITEMS.map((item) => texts[item.labelKey]));
    expect(shownText(boot.querySelector('.kb-brand')!)).toBe('Korvalen');
    expect(shownText(boot.querySelector('.kb-foot')!)).toBe(`${texts['home.statePending']} · —Korvalen`);
    expect(document.documentElement.lang).toBe(language === 'en' ? 'en' : 'zh-CN');
  });

  it('marks the navigation item of the page the window opens on', () => {
    loadDocument();
    for (const page of [null, 'nowhere', ...PAGE_IDS]) {
      document.documentElement.className = '';
      runThemeScript(page === null ? '' : `?goto=${page}`, null);
      const item = PRIMARY_ITEMS.find((candidate) => primaryItemActive(candidate, PAGE_IDS.includes(page as never) ? (page as never) : 'home'))!;
      const marked = [...document.documentElement.classList].filter((name) => name.startsWith('kv-boot-at-'));
      expect(marked, String(page)).toEqual([`kv-boot-at-${item.id}`]);
      expect(document.querySelectorAll(`#kv-boot .kb-tab-${item.id}`)).toHaveLength(1);
    }
  });

  it('is built with the style sheet after the skeleton, so that the sheet does not hold back its paint', () => {
    const sheet = '<link rel="stylesheet" crossorigin href="/assets/index-abc.css">';
    const built = moveStylesheetsAfterBoot(html.replace('</head>', `  ${sheet}\n  </head>`));
    const head = built.slice(0, built.indexOf('</head>'));
    expect(head).not.toContain('rel="stylesheet"');
    expect(built.indexOf(sheet)).toBeGreaterThan(built.indexOf('id="kv-boot"'));
    expect(built.indexOf(sheet)).toBeLessThan(built.indexOf('<div id="root">'));
    expect(built.match(/rel="stylesheet"/g)).toHaveLength(1);
    expect(inlineScripts(built)).toEqual(inlineScripts(html));
  });

  it('applies the stored theme in the first frame', () => {
    runThemeScript('', 'dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    runThemeScript('', 'light');
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });

  it('hides the skeleton in the notification window and leaves the theme alone', () => {
    runThemeScript('?notifications=1', 'dark');
    expect(document.documentElement.classList.contains('kv-boot-off')).toBe(true);
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });

  it('dismisses the skeleton on kv:boot-ready', () => {
    const boot = document.createElement('div');
    boot.id = 'kv-boot';
    document.body.appendChild(boot);
    new Function(controllerScript!)();
    window.dispatchEvent(new Event('kv:boot-ready'));
    expect(boot.classList.contains('done')).toBe(true);
    boot.dispatchEvent(new Event('transitionend'));
    expect(document.getElementById('kv-boot')).toBeNull();
  });
});
