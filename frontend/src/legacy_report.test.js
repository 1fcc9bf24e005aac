import { describe, expect, it } from 'vitest';
import { good_report } from './testing/legacy_fixtures.js';
import backup_dates from '../../testing/backup_dates.json';
import {
  MAX_REPORT_BYTES,
  is_valid_legacy_review_report,
  parse_backup_date,
  read_report_text,
} from './legacy_report.js';

import { NODE } from './testing/legacy_fixtures.js';
const CONFIG = { EDGE_SCHOOL_ID: '42', EDGE_NODE_ID: NODE };

describe('is_valid_legacy_review_report', () => {
  const records = (changes) => ({ records: { ...good_report().records, ...changes } });
  const without_payment = () => {
    const { finance_payment: _, ...rest } = good_report().records;
    return { records: rest };
  };
  it.each([
    ['a complete report', {}, true],
    ['upper-case digest', { backupSha256: 'A'.repeat(64) }, true],
    ['campusIds null', { campusIds: null }, true],
    ['campusIds empty', { campusIds: [] }, true],
    ['extra record keys', records({ other_table: 'x' }), true],
    ['empty unresolved', { unresolved: {} }, true],
    ['another format', { format: 'quillmar-school-legacy-review-v2' }, false],
    ['another school', { school: '43' }, false],
    ['the node in upper case', { node: NODE.toUpperCase() }, false],
    ['a short digest', { backupSha256: 'a'.repeat(63) }, false],
    ['an unreadable date', { backupCreated: 'yesterday' }, false],
    ['a fractional media count', { mediaFiles: 1.5 }, false],
    ['campusIds missing', { campusIds: undefined }, false],
    ['a campus id with a letter', { campusIds: ['1a'] }, false],
    ['records without finance_payment', without_payment(), false],
    ['finance_payment 1.5', records({ finance_payment: 1.5 }), false],
    ['finance_payment -1', records({ finance_payment: -1 }), false],
    ['a count beyond 2^53 - 1', records({ finance_payment: 2 ** 53 }), false],
    ['unresolved as an array', { unresolved: [] }, false],
    ['an unresolved count as text', { unresolved: { pending: '2' } }, false],
  ])('%s', (_, overrides, expected) => {
    const report = good_report(overrides);
    if ('campusIds' in overrides && overrides.campusIds === undefined) delete report.campusIds;
    expect(is_valid_legacy_review_report(report, CONFIG)).toBe(expected);
  });

  it('refuses everything when the configuration was not read', () => {
    expect(is_valid_legacy_review_report(good_report(), {})).toBe(false);
    expect(is_valid_legacy_review_report(good_report({ school: '', node: '' }), {})).toBe(false);
    expect(
      is_valid_legacy_review_report(good_report({ school: '', node: '' }), {
        EDGE_SCHOOL_ID: '',
        EDGE_NODE_ID: '',
      }),
    ).toBe(false);
  });
});

describe('read_report_text', () => {
  it('reads a file of exactly the limit and refuses one byte more unread', () => {
    const text = JSON.stringify(good_report());
    const padded = text.slice(0, -1) + ' '.repeat(MAX_REPORT_BYTES - text.length) + '}';
    expect(padded.length).toBe(MAX_REPORT_BYTES);
    expect(read_report_text(MAX_REPORT_BYTES, () => padded, CONFIG)).not.toBeNull();
    let read = false;
    const refused = read_report_text(MAX_REPORT_BYTES + 1, () => ((read = true), padded), CONFIG);
    expect(refused).toBeNull();
    expect(read).toBe(false);
  });

  it('refuses text that is not JSON', () => {
    expect(read_report_text(5, () => '{"for', CONFIG)).toBeNull();
  });
});

describe('the backup date', () => {
  // The kit's review.py is tested from the same table: a date it copies into a report is one
  // this check accepts, and no other.
  const { rows } = backup_dates;

  it.each(rows)('%j accepted: %s', (text, accepted) => {
    expect(is_valid_legacy_review_report(good_report({ backupCreated: text }), CONFIG)).toBe(
      accepted,
    );
  });

  it.each([
    ['2026-12-01T08:30:00Z', '2026-12-01T08:30:00.000Z'],
    ['2026-12-01T08:30-05:30', '2026-12-01T14:00:00.000Z'],
    ['2026-12-01T08:30:00.1234567+01:00', '2026-12-01T07:30:00.123Z'],
    ['0001-01-01T00:00:00Z', '0001-01-01T00:00:00.000Z'],
  ])('%s is the instant %s', (text, instant) => {
    expect(parse_backup_date(text).toISOString()).toBe(instant);
  });
});
