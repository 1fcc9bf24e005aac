// The local workspace panel: starts the local trial school (or its restore from a backup),
// follows the preparation by polling the last progress record, and offers a cancel. When the
// workspace is ready the native side moves the window to it and the panel is gone.
import { useEffect, useRef, useState } from 'react';
import ArrowLeft from 'lucide-react/dist/esm/icons/arrow-left.js';
import { failure_text, invoke_command } from './bridge.js';
import { describe_progress, has_detail, has_stage, is_terminal } from './workspace_progress.js';

export const POLL_MS = 400;
const IDLE_RECORD = { stage: '' };

function heading(running, stopping, mode) {
  if (running) {
    if (stopping) return 'Stopping preparation…';
    return mode === 'restore' ? 'Restoring your school' : 'Preparing your workspace';
  }
  return mode === 'restore' ? 'Restore a school' : 'Local school workspace';
}

function introduction(running, databasePhase, mode) {
  if (running) {
    return databasePhase
      ? 'Setting up this school on your computer. This step works offline.'
      : 'You can resume an interrupted download from this screen.';
  }
  return mode === 'restore'
    ? 'Choose an encrypted Quillmar School backup and have its recovery passphrase ready.'
    : 'Create a school on this computer or reopen your local school. First-time preparation downloads the files it needs.';
}

function primary_label(progress, mode) {
  if (has_detail(progress)) return 'Retry preparation';
  if (has_stage(progress)) return 'Resume preparation';
  return mode === 'restore' ? 'Choose backup' : 'Open local school';
}

function ProgressPanel({ view }) {
  return (
    <div className="qx-progress-panel">
      <div role="status" aria-live="polite">
        <strong>{view.stage}</strong>
        {view.componentText !== '' && ` · ${view.componentText}`}
        {view.activity && (
          <span className="qx-activity-dots" aria-hidden="true">
            <span />
            <span />
            <span />
          </span>
        )}
      </div>
      {view.steps && (
        <div className="qx-setup-progress">
          <div>
            <span>Database setup</span>
            <strong>{view.steps.percent}%</strong>
          </div>
          <progress aria-label="Database setup" value={view.steps.completed} max={view.steps.total} />
          <small>
            {view.steps.completed} of {view.steps.total} steps complete
          </small>
        </div>
      )}
      {view.upToDate && (
        <div className="qx-setup-progress">
          <small>Database is up to date.</small>
        </div>
      )}
      {view.download && (
        <div className="qx-setup-progress">
          <div>
            <span>{view.download.line}</span>
            <strong>{view.download.percent}%</strong>
          </div>
          <progress
            aria-label="Download progress"
            value={view.download.bytes}
            max={view.download.total}
          />
          {view.download.note !== '' && <small>{view.download.note}</small>}
        </div>
      )}
      {view.detail !== '' && (
        <p className="qx-error" role="alert">
          {view.detail}
        </p>
      )}
    </div>
  );
}

export function LocalWorkspacePanel({ mode, onClose }) {
  const [running, setRunning] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [assisted, setAssisted] = useState(false);
  const [progress, setProgress] = useState(IDLE_RECORD);

  const alive = useRef(false);
  // Whether the current start has been answered. Until it has, the runtime may still hold the
  // final record of an earlier run, so a terminal record from a poll sent before then cannot
  // end this one.
  const startAnswered = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!running) return undefined;
    let polling = true;
    const timer = window.setInterval(() => {
      const afterStart = startAnswered.current;
      invoke_command('local_workspace_progress').then(
        (record) => {
          if (!polling || !has_stage(record)) return;
          if (is_terminal(record) && !afterStart) return;
          setProgress(record);
          if (is_terminal(record)) setRunning(false);
        },
        (failure) => {
          if (!polling) return;
          setProgress({ stage: 'Attention required', detail: failure_text(failure) });
          setRunning(false);
        },
      );
    }, POLL_MS);
    return () => {
      polling = false;
      window.clearInterval(timer);
    };
  }, [running]);

  async function start() {
    setRunning(true);
    setStopping(false);
    setProgress({ stage: 'Checking requirements' });
    startAnswered.current = false;
    try {
      await invoke_command('prepare_local_workspace', { assisted, restore: mode === 'restore' });
    } catch (failure) {
      if (!alive.current) return;
      setProgress({ stage: 'Attention required', detail: failure_text(failure) });
      setRunning(false);
    } finally {
      startAnswered.current = true;
    }
  }

  async function cancel() {
    setStopping(true);
    try {
      await invoke_command('cancel_local_workspace');
    } catch (failure) {
      if (!alive.current) return;
      setStopping(false);
      setProgress({ stage: 'Could not cancel', detail: failure_text(failure) });
    }
  }

  const view = describe_progress(progress, running);

  return (
    <div className="qx-content">
      {!running && (
        <button type="button" className="qx-link qx-back" onClick={onClose}>
          <ArrowLeft size={16} aria-hidden="true" />
          Back to sign-in
        </button>
      )}
      <h1>{heading(running, stopping, mode)}</h1>
      <p className="qx-intro">{introduction(running, view.databasePhase, mode)}</p>
      {view.stage !== '' && <ProgressPanel view={view} />}
      {running && (
        <button type="button" className="qx-link" disabled={stopping} onClick={cancel}>
          Cancel preparation
        </button>
      )}
      {!running && (
        <>
          <button type="button" className="qx-primary" onClick={start}>
            {primary_label(progress, mode)}
          </button>
          <details>
            <summary>Installation options</summary>
            <label className="qx-check">
              <input
                type="checkbox"
                checked={assisted}
                onChange={(event) => setAssisted(event.target.checked)}
              />{' '}
              Use a bundle from your school technician
            </label>
            {assisted && <p>Have the supplied folder available to select when prompted.</p>}
          </details>
        </>
      )}
    </div>
  );
}
