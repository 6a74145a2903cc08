import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { apply_brand, is_service_visible, normalize_account_type } from './brand';
import HelpDot from './HelpDot';
import { read_tovimo_mode, write_tovimo_mode } from './tovimoMode';

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  vi.restoreAllMocks();
});

describe('brand', () => {
  it.each([
    ['business', 'business'],
    ['home', 'home'],
    ['Business', 'home'],
    [null, 'home'],
    ['', 'home'],
  ])('normalize_account_type(%s) is %s and sets data-brand', (type, brand) => {
    expect(normalize_account_type(type)).toBe(brand);
    apply_brand(type);
    expect(document.documentElement.getAttribute('data-brand')).toBe(brand);
  });

  it.each([
    ['server', 'home', false],
    ['cashier', null, false],
    ['diagnose', 'home', true],
    [undefined, 'home', true],
    ['server', 'business', true],
    ['cashier', 'business', true],
  ])('a %s service for a %s account is visible: %s', (body, type, visible) => {
    expect(is_service_visible({ body }, type)).toBe(visible);
  });
});

describe('assistant mode', () => {
  it('reads "1" as on and everything else, or an unusable storage, as off', () => {
    expect(read_tovimo_mode()).toBe(false);
    write_tovimo_mode(true);
    expect(window.localStorage.getItem('quillfen_tovimo_mode')).toBe('1');
    expect(read_tovimo_mode()).toBe(true);
    write_tovimo_mode(false);
    expect(window.localStorage.getItem('quillfen_tovimo_mode')).toBe('0');
    expect(read_tovimo_mode()).toBe(false);

    window.localStorage.setItem('quillfen_tovimo_mode', '1');
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(read_tovimo_mode()).toBe(false);
  });
});

describe('HelpDot', () => {
  it('opens the assistant with its context without reaching the enclosing element', () => {
    const outer = vi.fn();
    render(
      <a href="#/elsewhere" onClick={outer}>
        <HelpDot ctx="disk" />
      </a>,
    );
    const dot = screen.getByRole('button', { name: '?' });
    expect(dot.getAttribute('title')).toBe('不明白这一步？问问托维莫');
    fireEvent.click(dot);
    expect(outer).not.toHaveBeenCalled();
    expect(window.location.hash).toBe('#/support?ctx=disk');
  });
});
