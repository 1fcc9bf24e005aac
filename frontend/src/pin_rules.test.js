import { describe, expect, it } from 'vitest';
import { is_weak_pin } from './pin_rules.js';

describe('app PIN rules', () => {
  it.each([
    ['one digit six times', '777777'],
    ['a two-digit block three times', '121212'],
    ['a three-digit block twice', '384384'],
    ['counting up', '234567'],
    ['counting up across 9 to 0', '789012'],
    ['counting down', '654321'],
    ['counting down across 0 to 9', '210987'],
    ['zero to five', '012345'],
  ])('refuses %s (%s)', (_, pin) => {
    expect(is_weak_pin(pin)).toBe(true);
  });

  it.each([
    ['three pairs of equal digits', '112233'],
    ['steps of two', '135791'],
    ['a block repeated only in part', '123129'],
    ['a mixed PIN', '480215'],
    ['a four-digit block and a half', '123412'],
  ])('accepts %s (%s)', (_, pin) => {
    expect(is_weak_pin(pin)).toBe(false);
  });
});
