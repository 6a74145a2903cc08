import { describe, expect, it } from 'vitest';
import { format_discount } from './format';

describe('discount', () => {
  it.each<[unknown, string]>([
    [0.85, '8.5 折'],
    [85, '8.5 折'],
    [0.9, '9 折'],
    [0.95, '9.5 折'],
    [95, '9.5 折'],
    [0.7, '7 折'],
    [0.888, '8.9 折'],
    [1, ''],
    [100, ''],
    [0.999, ''],
    [0, ''],
    [-0.5, ''],
    [150, ''],
    [Number.NaN, ''],
    [undefined, ''],
    [null, ''],
    ['0.85', ''],
  ])('%s reads "%s"', (discount, text) => expect(format_discount(discount)).toBe(text));
});
