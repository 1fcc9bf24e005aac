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

// The one form of a backup date, as the kit's review.py accepts it: an extended calendar date
// and time with minutes, optional seconds and a fraction of up to nine digits, and a time zone
// (Z or an offset of hours and minutes).
const BACKUP_DATE =
  /^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\.([0-9]{1,9}))?)?(?:(Z)|([+-])([0-9]{2}):([0-9]{2}))$/;

function days_in_month(year, month) {
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

// The instant a backup date names, or null when the text is not in the one accepted form or
// names no real date and time.
export function parse_backup_date(text) {
  if (typeof text !== 'string') return null;
  const match = BACKUP_DATE.exec(text);
  if (!match) return null;
  const [year, month, day, hour, minute] = match.slice(1, 6).map(Number);
  const second = Number(match[6] ?? 0);
  const millis = Number((match[7] ?? '0').padEnd(9, '0').slice(0, 3));
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  let offset = 0;
  if (!match[8]) {
    const hours = Number(match[10]);
    const minutes = Number(match[11]);
    if (hours > 23 || minutes > 59) return null;
    offset = (match[9] === '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  // setUTCFullYear, unlike Date.UTC, keeps the years 1 to 99 as they are.
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(hour, minute - offset, second, millis);
  return date;
}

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
  if (parse_backup_date(created) === null) return false;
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
