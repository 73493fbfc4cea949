import { afterEach, describe, expect, it } from 'vitest';
import { resetLanguageForTests, setUiLanguage } from '../src/i18n/i18n';
import { delayTone, formatBytes, formatDate, formatDateTime, formatDuration, formatTime } from '../src/ui/format';

describe('byte sizes', () => {
  it.each([
    [undefined, '—'],
    [null, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [-1, '—'],
    [0, '0 B'],
    [0.5, '0.5 B'],
    [512, '512.0 B'],
    [1023, '1023.0 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1024 ** 3, '1.0 GB'],
    [1024 ** 4, '1.0 TB'],
    [1024 ** 5, '1024.0 TB'],
  ])('%s bytes read %s', (value, text) => {
    expect(formatBytes(value as number | null | undefined)).toBe(text);
  });
});

describe('durations', () => {
  it.each([
    [undefined, '—'],
    [-5, '—'],
    [Number.NaN, '—'],
    [0, '0ms'],
    [999, '999ms'],
    [999.9, '999ms'],
    [1000, '1s'],
    [59_999, '59s'],
    [60_000, '1m00s'],
    [61_000, '1m01s'],
    [3_599_000, '59m59s'],
    [3_600_000, '1h 0m'],
    [86_399_000, '23h 59m'],
    [86_400_000 + 3_600_000 + 60_000, '1d 1h'],
    [3 * 86_400_000, '3d 0h'],
  ])('%s ms reads %s', (value, text) => {
    expect(formatDuration(value as number | undefined)).toBe(text);
  });
});

describe('delay colour', () => {
  it.each([
    [undefined, 'faint'],
    [null, 'faint'],
    [0, 'bad'],
    [1, 'ok'],
    [200, 'ok'],
    [201, 'warn'],
    [500, 'warn'],
    [501, 'bad'],
  ])('%s ms is %s', (delay, tone) => {
    expect(delayTone(delay as number | null | undefined)).toBe(tone);
  });
});

describe('dates and times', () => {
  afterEach(() => resetLanguageForTests());

  // 17 December 2026, 23:31:56 in the test's time zone.
  const at = new Date(2026, 11, 17, 23, 31, 56).getTime();

  it('are written in the UI language', () => {
    setUiLanguage('zh');
    expect(formatDateTime(at)).toBe('2026/12/17 23:31:56');
    expect(formatDate(at)).toBe('2026/12/17');
    expect(formatTime(at)).toBe('23:31:56');
    setUiLanguage('en');
    expect(formatDateTime(at)).toBe('12/17/2026, 11:31:56 PM');
    expect(formatTime(at)).toBe('11:31:56 PM');
  });

  it.each([
    [undefined],
    [{ hour12: false }],
    [{ year: 'numeric', month: 'short', day: 'numeric' }],
    [{ dateStyle: 'medium', timeStyle: 'short' }],
  ] as [Intl.DateTimeFormatOptions | undefined][])('with options %o read as toLocaleString writes them', (options) => {
    for (const [lang, locale] of [['en', 'en-US'], ['zh', 'zh-CN']] as const) {
      setUiLanguage(lang);
      expect(formatDateTime(at, options)).toBe(new Date(at).toLocaleString(locale, options));
    }
  });
});
