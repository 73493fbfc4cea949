import { render } from 'preact';
import { afterEach, describe, expect, it } from 'vitest';
import { flagImage, regionFlags } from '../src/ui/flags';
import { NodeName } from '../src/ui/NodeName';
import { plainNodeName, splitRegionFlags } from '../src/ui/nodeName';

const HK = '\u{1F1ED}\u{1F1F0}';
const US = '\u{1F1FA}\u{1F1F8}';
// A valid pair of regional indicators that names no region in the table.
const QQ = '\u{1F1F6}\u{1F1F6}';

describe('region flags in node names', () => {
  it('turns a flag pair and its separators into a region code', () => {
    expect(splitRegionFlags(`${HK} | Hong Kong 01`)).toEqual([
      { kind: 'region', code: 'HK' },
      { kind: 'text', text: 'Hong Kong 01' },
    ]);
    expect(plainNodeName(`${HK} | Hong Kong 01`)).toBe('[HK] Hong Kong 01');
  });

  it('drops the variation selector and full-width bars after a pair, keeps text between pairs', () => {
    expect(plainNodeName(`${US}\u{FE0F}｜LA ${HK} relay`)).toBe('[US] LA [HK] relay');
  });

  it('trims the blank a trailing flag leaves', () => {
    expect(plainNodeName(`Relay ${HK}`)).toBe('Relay [HK]');
  });

  it('keeps names without flags unchanged', () => {
    expect(plainNodeName('DIRECT')).toBe('DIRECT');
    expect(splitRegionFlags('')).toEqual([]);
  });

  it('has 257 region images', () => {
    expect(regionFlags.size).toBe(257);
    expect(flagImage('HK')).toBeTruthy();
    expect(flagImage('qq')).toBeUndefined();
  });
});

describe('NodeName', () => {
  const host = document.createElement('div');
  afterEach(() => render(null, host));

  it('draws the hk flag and the text', () => {
    render(<NodeName name={`${HK} | Hong Kong 01`} />, host);
    const image = host.querySelector('img.kv-flag')!;
    expect(image.getAttribute('alt')).toBe('HK');
    expect(image.getAttribute('draggable')).toBe('false');
    expect(host.textContent).toBe('Hong Kong 01');
  });

  it('shows a pair without an image as its two letters', () => {
    render(<NodeName name={`${QQ} Somewhere`} />, host);
    expect(host.querySelector('img')).toBeNull();
    expect(host.querySelector('.kv-flag-code')!.textContent).toBe('QQ');
  });

  it('replaces a leading recycling mark by the automatic icon', () => {
    render(<NodeName name={'\u{267B}\u{FE0F} Auto'} />, host);
    expect(host.querySelector('.kv-node-name__auto')).not.toBeNull();
    expect(host.textContent).toBe('Auto');
  });
});
