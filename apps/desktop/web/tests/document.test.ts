import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { inlineScripts, policyHash, STYLE_NONCE_PLACEHOLDER } from '../build/asset-manifest';

const html = readFileSync(resolve(__dirname, '../index.html'), 'utf8');
const [themeScript, controllerScript] = inlineScripts(html);

function runThemeScript(search: string, stored: string | null) {
  window.history.replaceState(null, '', `/index.html${search}`);
  if (stored === null) localStorage.removeItem('kv-theme');
  else localStorage.setItem('kv-theme', stored);
  new Function(themeScript!)();
}

afterEach(() => {
  document.documentElement.className = '';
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

  it('gives the boot skeleton 35 pulsing blocks', () => {
    expect(html.match(/class="kb [^"]*\bd\d+"/g)).toHaveLength(35);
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
