// The migration review panel of Desktop settings: checks the computer for an earlier
// installation, shows what was found, saves the administrator's review tools and reads the
// backup report they produce, for this installation only. It changes nothing by itself.
import { useRef, useState } from 'react';
import { invoke_command } from './bridge.js';
import {
  OTHER_OUTSTANDING,
  legacy_record_labels,
  needs_reconciliation,
  parse_backup_date,
  read_report_file,
  unresolved_event_labels,
} from './legacy_report.js';

const CHECKING = 'Checking Windows registration, Zuvi services and backup locations…';
const FOUND = 'An earlier installation was found.';
const INCOMPLETE = 'Installation review is incomplete.';
const NOT_FOUND = 'No previous installation was found in the standard locations.';
const REVIEW_FAILED =
  'Windows could not complete the review. Ask your school administrator to check the existing installation.';
const TOOLS_SAVED = 'Administrator review tools saved. Follow the enclosed migration guide.';
const TOOLS_FAILED = 'Could not save the administrator review tools.';
const REPORT_OPENED =
  'Backup report opened. Compare this snapshot with current Zuvi activity before changing operations.';
const REPORT_REFUSED = 'Select a complete migration review for this school and Zuvi node.';

const CHOICES = [
  ['keep', 'Keep using the existing offline school'],
  ['edge', 'Keep managed Zuvi for shared school access'],
  ['online', 'Use Desktop 2.0 online'],
  ['personal', 'Request a personal offline workspace'],
];

function folder_state(value) {
  if (value === true) return 'present';
  if (value === false) return 'absent';
  return 'unconfirmed';
}

function config_value(review, key) {
  const value = review.config?.[key];
  return typeof value === 'string' && value !== '' ? value : 'unconfirmed';
}

function InstallationPart({ review }) {
  const versions = review.versions.length ? review.versions.join(', ') : 'version unconfirmed';
  const archives = review.archives === null ? 'Unknown number of' : review.archives;
  return (
    <>
      <p>
        <strong>Move from Desktop 1.x</strong>
      </p>
      <p>
        {`Desktop ${versions} · ${review.matched.length} matching Zuvi service registrations · ${archives} local backups`}
      </p>
      <details>
        <summary>Installation details</summary>
        <p>{`School ${config_value(review, 'EDGE_SCHOOL_ID')} · Zuvi node ${config_value(review, 'EDGE_NODE_ID')}`}</p>
        {[...review.applications, ...review.roots].map((path, index) => (
          <p key={`path-${index}`}>{path}</p>
        ))}
        {review.services.map((name) => (
          <p key={`service-${name}`}>
            {`${name} · ${review.matched.includes(name) ? 'registered path matches' : 'administrator review required'}`}
          </p>
        ))}
        <p>
          {`Configured database ${config_value(review, 'DB_NAME')}. Media directory ${folder_state(review.media)}. Private attachments directory ${folder_state(review.attachments)}.`}
        </p>
      </details>
    </>
  );
}

function ReportPart({ report }) {
  const created = parse_backup_date(report.backupCreated).toLocaleString();
  const campuses =
    Array.isArray(report.campusIds) && report.campusIds.length
      ? report.campusIds.join(', ')
      : 'unconfirmed';
  const outstanding = needs_reconciliation(report);
  return (
    <div className="qx-legacy-report">
      <p>
        {`Backup from ${created}. ${report.mediaFiles} media files · ${report.privateFiles} private files. Campuses ${campuses}.`}
      </p>
      {legacy_record_labels.map(([key, label]) => (
        <p key={key}>{`${label} · ${report.records[key]}`}</p>
      ))}
      {outstanding ? (
        <>
          <p>
            <strong>Administrator reconciliation required</strong>
          </p>
          {Object.entries(report.unresolved)
            .filter(([, count]) => count > 0)
            .map(([key, count]) => (
              <p key={key}>
                {`${Object.hasOwn(unresolved_event_labels, key) ? unresolved_event_labels[key] : OTHER_OUTSTANDING} · ${count}`}
              </p>
            ))}
          <p>
            Continue handling outstanding work in the original Zuvi installation. Keep its backup and
            original transaction IDs.
          </p>
        </>
      ) : (
        <p>
          The backup contains no flagged outstanding transactions. Confirm any changes made since
          the backup with your administrator.
        </p>
      )}
    </div>
  );
}

export function LegacyMigrationPanel({ canConnect, connect }) {
  const [review, setReview] = useState(null);
  const [report, setReport] = useState(null);
  const [checking, setChecking] = useState(false);
  const [status, setStatus] = useState('');
  const [choice, setChoice] = useState('keep');
  const generation = useRef(0);
  // Each check and each file choice starts a new report read; only the latest may show.
  const report_read = useRef(0);

  async function check() {
    const mine = ++generation.current;
    ++report_read.current;
    setChecking(true);
    setReview(null);
    setReport(null);
    setChoice('keep');
    setStatus(CHECKING);
    try {
      const result = await invoke_command('legacy_review');
      if (mine !== generation.current) return;
      setReview(result);
      if (result.present) setStatus(FOUND);
      else if (result.issues.length) setStatus(INCOMPLETE);
      else setStatus(NOT_FOUND);
    } catch {
      if (mine === generation.current) setStatus(REVIEW_FAILED);
    } finally {
      if (mine === generation.current) setChecking(false);
    }
  }

  async function save_tools() {
    try {
      if ((await invoke_command('save_legacy_review_tools')) === true) setStatus(TOOLS_SAVED);
    } catch {
      setStatus(TOOLS_FAILED);
    }
  }

  async function open_report(event) {
    const input = event.target;
    const file = input.files?.[0];
    const mine = ++report_read.current;
    setReport(null);
    if (!file || !review) return;
    const accepted = await read_report_file(file, review.config);
    if (mine !== report_read.current) return;
    input.value = '';
    if (accepted) {
      setReport(accepted);
      setStatus(REPORT_OPENED);
    } else {
      setStatus(REPORT_REFUSED);
    }
  }

  const moving = choice === 'online' || choice === 'personal';
  return (
    <details className="qx-legacy">
      <summary>Using an offline workspace?</summary>
      <button type="button" className="qx-link" disabled={checking} onClick={check}>
        Check for an earlier installation
      </button>
      <p role="status">{status}</p>
      {review?.issues.map((issue, index) => (
        <p key={`issue-${index}`}>{issue}</p>
      ))}
      {review?.present && (
        <>
          <InstallationPart review={review} />
          <label>
            How will this school use Desktop 2.0?
            <select value={choice} onChange={(event) => setChoice(event.target.value)}>
              {CHOICES.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          {moving ? (
            <>
              <p>
                Ask your administrator to check backup space, create a current encrypted backup in
                Desktop 1.x under Backup & recovery, and verify it with the migration review tools.
              </p>
              <button type="button" className="qx-link" onClick={save_tools}>
                Save administrator review tools
              </button>
              <label>
                {'Open the administrator’s backup report '}
                <input type="file" accept=".json,application/json" onChange={open_report} />
              </label>
              {report && (
                <>
                  <ReportPart report={report} />
                  <p>
                    {choice === 'personal'
                      ? 'Sign in as the intended school user, then request offline access in the school portal. Administrator approval and current school permissions determine what downloads.'
                      : 'Use your existing school account. Keep Desktop 1.x available while your administrator reconciles the school.'}
                  </p>
                  <button type="button" className="qx-link" disabled={!canConnect} onClick={connect}>
                    Sign in to Desktop 2.0
                  </button>
                </>
              )}
            </>
          ) : (
            <p>
              Continue from the existing Quillmar School shortcut. Keep Zuvi running for shared LAN
              access and synchronisation.
            </p>
          )}
        </>
      )}
    </details>
  );
}
