import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { LegacyMigrationPanel } from './LegacyMigrationPanel.jsx';
import { deferred, install_bridge, remove_bridge, settle } from './testing/fake_bridge.js';
import { NODE, good_report } from './testing/legacy_fixtures.js';

function review(overrides = {}) {
  return {
    present: true,
    versions: ['1.4.0'],
    applications: ['/opt/Quillmar School'],
    roots: ['/var/lib/Quillmar Bytes/ZOLT Zuvi'],
    config: { EDGE_SCHOOL_ID: '42', EDGE_NODE_ID: NODE, DB_NAME: 'zolt' },
    services: ['ZOLT.Zuvi.Backend', 'ZOLT.Zuvi.Sync'],
    matched: ['ZOLT.Zuvi.Backend'],
    archives: 0,
    media: true,
    attachments: null,
    issues: [],
    ...overrides,
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  cleanup();
  remove_bridge();
  vi.useRealTimers();
});

const status = () => screen.getByRole('status').textContent;
const text = () => document.body.textContent;

async function open_panel(handlers, props = {}) {
  const bridge = install_bridge(handlers);
  const connect = vi.fn();
  render(<LegacyMigrationPanel canConnect={true} connect={connect} {...props} />);
  fireEvent.click(screen.getByText('Check for an earlier installation'));
  await settle();
  return { bridge, connect };
}

function choose(value) {
  fireEvent.change(screen.getByRole('combobox'), { target: { value } });
}

async function open_file(content, size) {
  const file = new File([content], 'report.json', { type: 'application/json' });
  if (size !== undefined) Object.defineProperty(file, 'size', { value: size });
  const input = document.querySelector('input[type=file]');
  fireEvent.change(input, { target: { files: [file] } });
  // Reading the file takes real time in the test document.
  const before = status();
  for (let turn = 0; turn < 50 && status() === before; ++turn)
    await act(async () => {
      await new Promise((done) => setImmediate(done));
    });
  await settle();
}

describe('the installation review', () => {
  it('shows a review in progress, then what was found', async () => {
    const answer = deferred();
    install_bridge({ legacy_review: () => answer.promise });
    render(<LegacyMigrationPanel canConnect={true} connect={() => {}} />);
    expect(screen.getByText('Using an offline workspace?').closest('details').open).toBe(false);
    const button = screen.getByText('Check for an earlier installation');
    expect(button.className).toBe('qx-link');
    fireEvent.click(button);
    await settle();
    expect(status()).toBe('Checking Windows registration, Zuvi services and backup locations…');
    expect(button.disabled).toBe(true);
    answer.resolve(review());
    await settle();
    expect(button.disabled).toBe(false);
    expect(status()).toBe('An earlier installation was found.');
    expect(text()).toContain('Desktop 1.4.0 · 1 matching Zuvi service registrations · 0 local backups');
    expect(text()).toContain(`School 42 · Zuvi node ${NODE}`);
    expect(text()).toContain('ZOLT.Zuvi.Backend · registered path matches');
    expect(text()).toContain('ZOLT.Zuvi.Sync · administrator review required');
    expect(text()).toContain(
      'Configured database zolt. Media directory present. Private attachments directory unconfirmed.',
    );
    expect(text()).toContain('Continue from the existing Quillmar School shortcut.');
  });

  it('shows issues without the installation part when nothing was found', async () => {
    await open_panel({ legacy_review: () => review({ present: false, issues: ['The legacy data location is protected.'] }) });
    expect(status()).toBe('Installation review is incomplete.');
    expect(text()).toContain('The legacy data location is protected.');
    expect(text()).not.toContain('Move from Desktop 1.x');
  });

  it('words unknown versions and backup counts', async () => {
    await open_panel({ legacy_review: () => review({ versions: [], archives: null }) });
    expect(text()).toContain('Desktop version unconfirmed · 1 matching Zuvi service registrations · Unknown number of local backups');
  });

  it('shows its own sentence when the review fails', async () => {
    await open_panel({
      legacy_review: () => {
        throw 'Installation review needs administrator assistance.';
      },
    });
    expect(status()).toBe(
      'Windows could not complete the review. Ask your school administrator to check the existing installation.',
    );
    expect(text()).not.toContain('administrator assistance');
  });

  it('reports no installation in the standard locations', async () => {
    await open_panel({ legacy_review: () => review({ present: false }) });
    expect(status()).toBe('No previous installation was found in the standard locations.');
  });
});

describe('the review tools and the report', () => {
  it('saves the tools, keeps the status on cancel and words a failure', async () => {
    const saved = [true, false];
    await open_panel({
      legacy_review: () => review(),
      save_legacy_review_tools: () => {
        if (!saved.length) throw 'Installation review needs administrator assistance.';
        return saved.shift();
      },
    });
    choose('online');
    fireEvent.click(screen.getByText('Save administrator review tools'));
    await settle();
    expect(status()).toBe('Administrator review tools saved. Follow the enclosed migration guide.');
    fireEvent.click(screen.getByText('Save administrator review tools'));
    await settle();
    expect(status()).toBe('Administrator review tools saved. Follow the enclosed migration guide.');
    fireEvent.click(screen.getByText('Save administrator review tools'));
    await settle();
    expect(status()).toBe('Could not save the administrator review tools.');
  });

  it('accepts a report for this installation and shows its counts and outstanding work', async () => {
    const { connect } = await open_panel({ legacy_review: () => review() });
    choose('personal');
    await open_file(JSON.stringify(good_report({ unresolved: { pending: 2, surprise: 2, localOnly: 0 } })));
    expect(status()).toBe(
      'Backup report opened. Compare this snapshot with current Zuvi activity before changing operations.',
    );
    expect(text()).toContain('2 media files · 1 private files. Campuses 10, 2.');
    expect(text()).toContain('Invoices · 2');
    expect(text()).toContain('Payments · 1');
    expect(text()).not.toContain('schools_school');
    expect(text()).toContain('Administrator reconciliation required');
    expect(text()).toContain('Pending events · 2');
    expect(text()).toContain('Other outstanding records · 2');
    expect(text()).not.toContain('Local-only records');
    expect(text()).toContain('request offline access in the school portal');
    fireEvent.click(screen.getByText('Sign in to Desktop 2.0'));
    expect(connect).toHaveBeenCalledTimes(1);

    // Back to keep hides the report part; the report stays for online.
    choose('keep');
    expect(text()).not.toContain('Invoices · 2');
    choose('online');
    expect(text()).toContain('Invoices · 2');
    expect(text()).toContain('Keep Desktop 1.x available while your administrator reconciles');
  });

  it('shows no reconciliation for zero counts, and unconfirmed campuses', async () => {
    await open_panel({ legacy_review: () => review() });
    choose('online');
    await open_file(JSON.stringify(good_report({ unresolved: { pending: 0 }, campusIds: null })));
    expect(text()).toContain('The backup contains no flagged outstanding transactions.');
    expect(text()).toContain(' private files. Campuses unconfirmed.');
  });

  it.each([
    ['damaged', '{"format": "quillmar-school-legacy-review-v1", "school"', undefined],
    ['oversized', JSON.stringify(good_report()), 262145],
    ['foreign', JSON.stringify(good_report({ school: '43' })), undefined],
  ])('refuses a %s report and drops the accepted one', async (_, content, size) => {
    await open_panel({ legacy_review: () => review() });
    choose('online');
    await open_file(JSON.stringify(good_report()));
    expect(text()).toContain('Invoices · 2');
    await open_file(content, size);
    expect(status()).toBe('Select a complete migration review for this school and Zuvi node.');
    expect(text()).not.toContain('Invoices · 2');
  });

  it('refuses every report when the configuration could not be read', async () => {
    await open_panel({ legacy_review: () => review({ config: {} }) });
    choose('online');
    await open_file(JSON.stringify(good_report({ school: '', node: '' })));
    expect(status()).toBe('Select a complete migration review for this school and Zuvi node.');
  });

  it('keeps the sign-in disabled while it cannot connect', async () => {
    await open_panel({ legacy_review: () => review() }, { canConnect: false });
    choose('online');
    await open_file(JSON.stringify(good_report()));
    expect(screen.getByText('Sign in to Desktop 2.0').disabled).toBe(true);
  });

  it.each([
    ['a newer check', 'check'],
    ['a newer file choice', 'file'],
  ])('drops a report read that ends after %s', async (_, newer) => {
    const reviews = [review(), review({ config: { EDGE_SCHOOL_ID: '43', EDGE_NODE_ID: NODE } })];
    await open_panel({ legacy_review: () => reviews.shift() });
    choose('online');
    const slow = deferred();
    const file = new File(['{}'], 'report.json', { type: 'application/json' });
    Object.defineProperty(file, 'text', { value: () => slow.promise });
    fireEvent.change(document.querySelector('input[type=file]'), { target: { files: [file] } });
    await settle();
    if (newer === 'check') {
      fireEvent.click(screen.getByText('Check for an earlier installation'));
      await settle();
      choose('online');
    } else {
      await open_file(JSON.stringify(good_report({ school: '43' })));
    }
    const before = status();
    slow.resolve(JSON.stringify(good_report()));
    await settle();
    await act(async () => {
      await new Promise((done) => setImmediate(done));
    });
    expect(status()).toBe(before);
    expect(text()).not.toContain('Invoices · 2');
  });

  it('shows the backup date as the instant it names', async () => {
    await open_panel({ legacy_review: () => review() });
    choose('online');
    await open_file(JSON.stringify(good_report({ backupCreated: '2026-12-01T08:30:00.1234567+01:00' })));
    const shown = new Date(Date.UTC(2026, 11, 1, 7, 30, 0, 123)).toLocaleString();
    expect(text()).toContain(`Backup from ${shown}. `);
  });

  it('a new check clears the review, the report and the choice', async () => {
    await open_panel({ legacy_review: () => review() });
    choose('online');
    await open_file(JSON.stringify(good_report()));
    fireEvent.click(screen.getByText('Check for an earlier installation'));
    await settle();
    expect(screen.getByRole('combobox').value).toBe('keep');
    choose('online');
    expect(text()).not.toContain('Invoices · 2');
  });
});
