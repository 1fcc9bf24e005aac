// The administrator's migration review report, as the migration review panel accepts it: a
// small JSON file in the format the kit's review.py writes, for exactly this installation's
// school and Zuvi node.

export const REPORT_FORMAT = 'quillmar-school-legacy-review-v1';
export const MAX_REPORT_BYTES = 262144;

// The records shown from a report, in this order.
export const legacy_record_labels = [
  ['finance_invoice', 'Invoices'],
  ['finance_payment', 'Payments'],
  ['exams_result', 'Examination marks'],
  ['attendance_attendance', 'Attendance records'],
  ['edge_sync_syncoutboxevent', 'Outgoing events'],
  ['edge_sync_edgelocalonlychange', 'Local-only changes'],
];

// The labels of outstanding work; other keys are shown as "Other outstanding records".
export const unresolved_event_labels = {
  pending: 'Pending events',
  processing: 'Events in progress',
  failed: 'Failed events',
  conflict: 'Conflicting events',
  rejected: 'Rejected events',
  openConflicts: 'Unresolved conflicts',
  localOnly: 'Local-only records',
  outstandingFiles: 'Pending or failed files',
  unknownStatus: 'Unrecognised events',
};
export const OTHER_OUTSTANDING = 'Other outstanding records';

function is_plain_object(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function is_valid_count(value) {
  return (
    typeof value === 'number' &&
    Number.isInteger(value) &&
    value >= 0 &&
    value <= Number.MAX_SAFE_INTEGER
  );
}

function own(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key) ? object[key] : undefined;
}

export function is_valid_legacy_review_report(report, config) {
  if (!is_plain_object(report) || !is_plain_object(config)) return false;
  const school = own(config, 'EDGE_SCHOOL_ID');
  const node = own(config, 'EDGE_NODE_ID');
  if (typeof school !== 'string' || school === '' || typeof node !== 'string' || node === '')
    return false;
  if (own(report, 'format') !== REPORT_FORMAT) return false;
  if (own(report, 'school') !== school || own(report, 'node') !== node) return false;
  const digest = own(report, 'backupSha256');
  if (typeof digest !== 'string' || !/^[0-9a-fA-F]{64}$/.test(digest)) return false;
  const created = own(report, 'backupCreated');
  if (typeof created !== 'string' || Number.isNaN(Date.parse(created))) return false;
  if (!is_valid_count(own(report, 'mediaFiles')) || !is_valid_count(own(report, 'privateFiles')))
    return false;
  const campuses = own(report, 'campusIds');
  if (campuses !== null) {
    if (!Array.isArray(campuses)) return false;
    if (!campuses.every((id) => typeof id === 'string' && /^[0-9]+$/.test(id))) return false;
  }
  const records = own(report, 'records');
  if (!is_plain_object(records)) return false;
  if (!legacy_record_labels.every(([key]) => is_valid_count(own(records, key)))) return false;
  const unresolved = own(report, 'unresolved');
  if (!is_plain_object(unresolved)) return false;
  return Object.values(unresolved).every(is_valid_count);
}

// The accepted report from a file of `size` bytes whose text `read` gives, or null. A file
// over the limit is refused without being read.
export function read_report_text(size, read, config) {
  if (typeof size !== 'number' || size > MAX_REPORT_BYTES) return null;
  let report;
  try {
    report = JSON.parse(read());
  } catch {
    return null;
  }
  return is_valid_legacy_review_report(report, config) ? report : null;
}

function read_text(file) {
  if (typeof file.text === 'function') return file.text();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsText(file, 'utf-8');
  });
}

// The same for a chosen file of the page.
export async function read_report_file(file, config) {
  if (!file || file.size > MAX_REPORT_BYTES) return null;
  let text;
  try {
    text = await read_text(file);
  } catch {
    return null;
  }
  return read_report_text(file.size, () => text, config);
}

// True when any outstanding count is above zero.
export function needs_reconciliation(report) {
  return Object.values(report.unresolved).some((count) => count > 0);
}
