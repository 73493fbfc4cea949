import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  fillPlaceholders,
  initUiLanguage,
  noticeHint,
  noticeRef,
  noticeText,
  resetLanguageForTests,
  setUiLanguage,
  shownText,
  textRef,
  translate,
  uiLanguage,
  useTranslate,
} from '../src/i18n/i18n';
import { noticeTexts } from '../src/i18n/noticeTexts';
import { uiTexts } from '../src/i18n/uiTexts';
import { flush, installBridge } from './fakeBridge';

beforeEach(() => resetLanguageForTests());

describe('the catalogues', () => {
  it('hold the same keys and placeholders in both languages', () => {
    expect(Object.keys(uiTexts.en).sort()).toEqual(Object.keys(uiTexts.zh).sort());
    const placeholders = (text: string) => (text.match(/\{[A-Za-z0-9]+\}/g) ?? []).sort();
    for (const key of Object.keys(uiTexts.zh)) {
      expect(placeholders(uiTexts.en[key]!), key).toEqual(placeholders(uiTexts.zh[key]!));
    }
  });

  it('has the 80 notice entries, the two of a proxy left off after a crash, the lost window and the failed start', () => {
    expect(Object.keys(noticeTexts)).toHaveLength(84);
    expect(noticeTexts['core.startFailed']).toEqual(['内核启动失败', 'Core failed to start']);
    expect(noticeTexts.cleared).toEqual(['已清除 {n} 条已完成记录', 'Cleared {n} completed records']);
  });

  it('keeps the quoted examples exactly', () => {
    setUiLanguage('en');
    expect(translate('mode.rule')).toBe('Rule');
    expect(translate('settings.lang')).toBe('语言 / Language');
    expect(translate('studio.connect')).toBe('Overview');
    setUiLanguage('zh');
    expect(translate('theme.system')).toBe('跟随系统');
    expect(translate('nav.diagnostics')).toBe('诊断');
  });
});

describe('counted texts', () => {
  it.each([
    ['importCaps.compatible', { count: 1 }, 'Current configuration preflight passed · 1 node. Connectivity has not been tested.'],
    ['importCaps.compatible', { count: 2 }, 'Current configuration preflight passed · 2 nodes. Connectivity has not been tested.'],
    ['importCaps.compatible', { count: 0 }, 'Current configuration preflight passed · 0 nodes. Connectivity has not been tested.'],
    ['rs.count', { n: 1 }, '1 rule'],
    ['rs.count', { n: 11 }, '11 rules'],
    ['diag.resultIssues', { n: 1 }, '1 issue found'],
    ['proxies.nodeCount', { n: 1 }, 'node'],
  ])('read %s with %j in English as %j', (key, params, text) => {
    setUiLanguage('en');
    expect(translate(key, params)).toBe(text);
  });

  it('keep the Chinese text for one', () => {
    expect(translate('rs.count', { n: 1 })).toBe('1 条规则');
  });
});

describe('texts shown later', () => {
  it('are looked up in the language of the moment they are shown', () => {
    const made = [textRef('proxies.testIncomplete', { n: 1 }), noticeRef('import.done')];
    expect(made.map(shownText)).toEqual(['节点测试未完成（1）', '订阅导入成功']);
    setUiLanguage('en');
    expect(made.map(shownText)).toEqual(['Node tests incomplete (1)', 'Subscription imported']);
  });

  it.each([
    ['plain text', 'proxy refused'],
    ['a mark without JSON', '\u2063kv-text:{'],
    ['a mark with another shape', '\u2063kv-text:{"key":"x"}'],
    ['an unknown catalogue', '\u2063kv-text:["other","x"]'],
  ])('leave %s as it is', (_name, text) => expect(shownText(text)).toBe(text));
});

describe('translate', () => {
  it('starts in Chinese', () => {
    expect(uiLanguage()).toBe('zh');
    expect(translate('mode.direct')).toBe('直连');
  });

  it('starts the next page in the language the store last answered', async () => {
    setUiLanguage('en');
    vi.resetModules();
    const reloaded = await import('../src/i18n/i18n');
    expect(reloaded.uiLanguage()).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    reloaded.resetLanguageForTests();
  });

  it('fills placeholders without grouping numbers', () => {
    setUiLanguage('en');
    expect(translate('conn.rowCountTruncated', { n: 1200, shown: 500 })).toBe('1200 connections (showing 500)');
    setUiLanguage('zh');
    expect(translate('rs.hours', { n: 6 })).toBe('每 6 小时');
  });

  it('ignores a parameter without placeholder and leaves a placeholder without parameter', () => {
    setUiLanguage('en');
    expect(translate('rs.hours', { x: 1 })).toBe('Every {n} hours');
    expect(translate('conn.rowCountTruncated', { n: 3 })).toBe('3 connections (showing {shown})');
  });

  it('applies parameters one after another to the growing text', () => {
    expect(fillPlaceholders('{a} and {b}', { a: '{b}!', b: 'B' })).toBe('B! and {b}');
    expect(fillPlaceholders('{a}', { a: '$& $1' })).toBe('$& $1');
  });

  it('shows a key that names no entry', () => {
    expect(translate('proxies.region.zz')).toBe('proxies.region.zz');
  });

  it('reads Chinese for a language other than en', () => {
    setUiLanguage('fr');
    expect(translate('mode.global')).toBe('全局');
    expect(noticeText('undo')).toBe('撤销');
  });
});

describe('notice texts', () => {
  it('follow the language and fall back to the code', () => {
    setUiLanguage('en');
    expect(noticeText('core.restarting')).toBe('Restarting core…');
    expect(noticeText('cleared', { n: 4 })).toBe('Cleared 4 completed records');
    expect(noticeText('no.such.code')).toBe('no.such.code');
  });

  it('give hints only where an entry exists', () => {
    expect(noticeHint('core.mode')).toBe('');
    setUiLanguage('en');
    expect(noticeHint('tun.disabled')).toBe(
      'Core stayed unresponsive and automatic recovery failed. TUN was turned off to restore direct access.',
    );
  });
});

describe('language changes', () => {
  const host = document.createElement('div');
  afterEach(() => render(null, host));

  function Label({ onRender }: { onRender: () => void }) {
    const t = useTranslate();
    onRender();
    return <span>{t('mode.rule')}</span>;
  }

  it('re-render mounted views once, and not for the same language', async () => {
    let renders = 0;
    act(() => render(<Label onRender={() => renders++} />, host));
    expect(host.textContent).toBe('规则');
    const before = renders;
    act(() => setUiLanguage('en'));
    expect(host.textContent).toBe('Rule');
    expect(renders).toBe(before + 1);
    act(() => setUiLanguage('en'));
    expect(renders).toBe(before + 1);
  });

  it('initialise from the settings and follow ui://lang, once per window', async () => {
    const bridge = installBridge().answer('get_ui_settings', { lang: 'en', theme: 'system' });
    initUiLanguage();
    initUiLanguage();
    await flush();
    expect(uiLanguage()).toBe('en');
    expect(bridge.callsOf('get_ui_settings')).toHaveLength(1);
    bridge.emit('ui://lang', '');
    expect(uiLanguage()).toBe('zh');
    bridge.emit('ui://lang', 'en');
    expect(uiLanguage()).toBe('en');
  });

  it('keep the language when the settings read fails', async () => {
    installBridge().fail('get_ui_settings', 'store unavailable');
    initUiLanguage();
    await flush();
    expect(uiLanguage()).toBe('zh');
  });
});
