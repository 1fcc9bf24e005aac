import { describe, expect, it } from 'vitest';
import { browser_route, monogram, offline_unlock_offered } from './account_offers.js';
import { account } from './testing/fake_bridge.js';

describe('monogram', () => {
  it.each([
    ['Hillside Academy', 'HA'],
    ['Riverside', 'R'],
    ['', ''],
    ['  St.   Mary\tHigh School ', 'SM'],
    ['Ωmega school', 'Ωs'],
  ])('%j gives %j', (school, expected) => {
    expect(monogram(school)).toBe(expected);
  });
});

describe('what a row offers', () => {
  it.each([
    ['ready to unlock', { unlock: true, synced: 10 }, true, false],
    ['renewable only', { canRenew: true, synced: 10 }, true, false],
    ['never synced', { unlock: true, canRenew: true }, false, false],
    ['signed out', { signedOut: true, unlock: true, synced: 10 }, false, true],
    ['locked online, no offline path', { onlineLocked: true, synced: 10 }, false, true],
    ['needs the browser, no offline path', { browserRequired: true }, false, true],
    ['needs the browser but can renew', { browserRequired: true, canRenew: true, synced: 9 }, true, false],
    ['online account', {}, false, false],
  ])('%s', (_, flags, offline, browser) => {
    const row = account(flags);
    expect(Boolean(offline_unlock_offered(row))).toBe(offline);
    expect(Boolean(browser_route(row))).toBe(browser);
  });
});
