// What the local workspace panel shows of one progress record (the record that
// `local_workspace_progress` returns, as the runtime helper reported it). Pure, so that every
// rule can be checked against a table of records.

export const TERMINAL_STAGES = ['Stopped', 'Preparation cancelled', 'Attention required'];
const DATABASE_STAGES = ['Preparing private database', 'Configuring school'];

const COMPONENT_LABELS = {
  backend: 'School services',
  postgres: 'Local data storage',
  portal: 'School portal',
};

const MIB = 1048576;

export function format_mib(bytes) {
  return `${(bytes / MIB).toFixed(1)} MiB`;
}

function number_or(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function text_or_empty(value) {
  return typeof value === 'string' ? value : '';
}

export function is_terminal(record) {
  return TERMINAL_STAGES.includes(record?.stage);
}

export function has_stage(record) {
  return typeof record?.stage === 'string' && record.stage !== '';
}

export function has_detail(record) {
  return typeof record?.detail === 'string' && record.detail !== '';
}

// Everything the panel draws from `record` while `running` is (or is not) set.
export function describe_progress(record, running) {
  const stage = text_or_empty(record?.stage);
  const databasePhase = running && DATABASE_STAGES.includes(stage);
  const completed = number_or(record?.completedSteps, null);
  const steps = number_or(record?.totalSteps, null);
  const stepsShown = databasePhase && completed !== null && steps !== null && steps > 0;
  const total = number_or(record?.total, 0);
  const bytes = number_or(record?.bytes, 0);
  const speed = number_or(record?.speed, 0);
  const eta = number_or(record?.eta, 0);
  const component = text_or_empty(record?.component);

  let componentText = Object.hasOwn(COMPONENT_LABELS, component) ? COMPONENT_LABELS[component] : '';
  if (componentText === '' && databasePhase) componentText = component;

  let downloadNote = '';
  if (speed !== 0) downloadNote += `${format_mib(speed)}/s`;
  if (eta !== 0) downloadNote += ` · about ${eta} seconds remaining`;

  return {
    stage,
    databasePhase,
    componentText,
    activity: running && stage !== 'Ready',
    steps: stepsShown
      ? { completed, total: steps, percent: Math.floor((100 * completed) / steps) }
      : null,
    upToDate: databasePhase && steps === 0,
    download:
      total > 0
        ? {
            bytes,
            total,
            line: `${format_mib(bytes)} of ${format_mib(total)}`,
            percent: Math.floor((100 * bytes) / total),
            note: downloadNote,
          }
        : null,
    detail: has_detail(record) ? record.detail : '',
  };
}
