// A migration review report as review.py writes it, for the panel's tests.
export const NODE = '0f8e6a1c-1d2b-4c3d-9e8f-7a6b5c4d3e2f';

export function good_report(overrides = {}) {
  return {
    format: 'quillmar-school-legacy-review-v1',
    school: '42',
    node: NODE,
    reviewed: '2026-12-17T09:00:00.123456+00:00',
    backupCreated: '2026-12-01T08:30:00Z',
    backupSha256: 'a'.repeat(64),
    mediaFiles: 2,
    privateFiles: 1,
    records: {
      attendance_attendance: 5,
      edge_sync_edgelocalonlychange: 1,
      edge_sync_schooledgenode: 1,
      edge_sync_syncconflict: 2,
      edge_sync_syncfileupload: 2,
      edge_sync_syncoutboxevent: 4,
      exams_result: 2,
      finance_invoice: 2,
      finance_payment: 1,
      schools_school: 1,
    },
    unresolved: { pending: 2 },
    campusIds: ['10', '2'],
    ...overrides,
  };
}

