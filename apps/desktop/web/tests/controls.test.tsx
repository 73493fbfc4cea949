import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Icon } from '../src/ui/Icon';
import { nextEnabled, placeBelow, progressArc, SegmentedControl, Switch } from '../src/ui/controls';

const host = document.createElement('div');
document.body.appendChild(host);
afterEach(() => act(() => render(null, host)));

describe('shared controls', () => {
  it('clamp progress and show an indeterminate arc without a value', () => {
    expect(progressArc(150)).toEqual({ fraction: 1, indeterminate: false });
    expect(progressArc(-5)).toEqual({ fraction: 0, indeterminate: false });
    expect(progressArc(undefined)).toEqual({ fraction: 0.24, indeterminate: true });
    expect(progressArc(Number.NaN).indeterminate).toBe(true);
  });

  it('move through enabled options with wrap-around', () => {
    const options = [{}, { disabled: true }, {}];
    expect(nextEnabled(options, 0, 1)).toBe(2);
    expect(nextEnabled(options, 2, 1)).toBe(0);
    expect(nextEnabled(options, 0, -1)).toBe(2);
    expect(nextEnabled([{ disabled: true }], 0, 1)).toBe(-1);
  });

  it('keep floating panels inside the window', () => {
    const anchor = { left: 900, right: 990, bottom: 40 } as DOMRect;
    expect(placeBelow(anchor, { width: 320, height: 200 }, { width: 1000, height: 800 }, { align: 'end', gap: 8, margin: 12 })).toEqual({
      top: 48,
      left: 668,
    });
    expect(placeBelow(anchor, { width: 320, height: 200 }, { width: 1000, height: 800 }, { align: 'start', gap: 6, margin: 8 })).toEqual({
      top: 46,
      left: 672,
    });
  });

  it('draw nothing for an unknown icon', () => {
    act(() => render(<Icon name="unknown" />, host));
    expect(host.innerHTML).toBe('');
    act(() => render(<Icon name="bell" />, host));
    expect(host.querySelector('svg')?.getAttribute('width')).toBe('15');
  });

  it('segmented control selects with the arrow keys, skipping disabled options', () => {
    const onChange = vi.fn();
    const options = [
      { value: 'direct', label: 'Direct' },
      { value: 'rule', label: 'Rule', disabled: true },
      { value: 'global', label: 'Global' },
    ];
    act(() => render(<SegmentedControl label="Mode" options={options} value="direct" onChange={onChange} />, host));
    const radios = [...host.querySelectorAll<HTMLButtonElement>('[role="radio"]')];
    expect(radios.map((radio) => radio.tabIndex)).toEqual([0, -1, -1]);
    act(() => {
      radios[0]!.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    });
    expect(onChange).toHaveBeenCalledWith('global');
    act(() => {
      radios[0]!.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true }));
    });
    expect(onChange).toHaveBeenLastCalledWith('global');
  });

  it('segmented control flags a value that matches no option', () => {
    act(() => render(<SegmentedControl label="Mode" options={[{ value: 'a', label: 'A' }]} value="zzz" onChange={() => undefined} />, host));
    expect(host.querySelector('[role="radiogroup"]')?.getAttribute('data-unknown')).toBe('true');
    expect(host.querySelector<HTMLButtonElement>('[role="radio"]')!.tabIndex).toBe(0);
  });

  it('switch calls back with the negated value unless the click was cancelled', () => {
    const onChange = vi.fn();
    act(() => render(<Switch checked={false} label="TUN" onChange={onChange} />, host));
    const button = host.querySelector<HTMLButtonElement>('[role="switch"]')!;
    expect(button.getAttribute('aria-checked')).toBe('false');
    act(() => button.click());
    expect(onChange).toHaveBeenCalledWith(true);
    const cancelled = new MouseEvent('click', { bubbles: true, cancelable: true });
    cancelled.preventDefault();
    act(() => {
      button.dispatchEvent(cancelled);
    });
    expect(onChange).toHaveBeenCalledTimes(1);
  });
});
