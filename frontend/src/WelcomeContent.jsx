// The welcome content: heading, saved accounts, the main sign-in button, the status line and
// "More options". It only draws; every action is WelcomeScreen's.
import Earth from 'lucide-react/dist/esm/icons/earth.js';
import ArrowRight from 'lucide-react/dist/esm/icons/arrow-right.js';
import Laptop from 'lucide-react/dist/esm/icons/laptop.js';
import ArchiveRestore from 'lucide-react/dist/esm/icons/archive-restore.js';
import ExternalLink from 'lucide-react/dist/esm/icons/external-link.js';
import WifiOff from 'lucide-react/dist/esm/icons/wifi-off.js';
import { AccountChooser } from './AccountChooser.jsx';

function phase_label(phase, stage, retryOffered) {
  switch (phase) {
    case 'restoring':
      return 'Restoring your session…';
    case 'opening':
      return 'Opening your workspace…';
    case 'authenticating':
      if (stage === 'waiting') return 'Waiting for your browser…';
      if (stage === 'connecting') return 'Connecting to your school…';
      return 'Opening your browser…';
    default:
      return retryOffered ? 'Retry saved workspace' : 'Continue with browser';
  }
}

function StatusLine({ phase, online, stage, label, progress, notice, registrationHint }) {
  let status = null;
  if (phase === 'opening') {
    status = (
      <>
        <span>{progress || 'Opening your protected workspace…'}</span>
        <progress aria-label="Opening workspace" />
      </>
    );
  } else if (!online) {
    status = (
      <>
        <WifiOff size={16} aria-hidden="true" />
        <span>You’re offline. Reconnect to sign in.</span>
      </>
    );
  } else if (phase === 'authenticating') {
    status = stage === 'waiting' ? 'Approve the connection in your browser.' : label;
  } else if (phase === 'restoring') {
    status = label;
  } else if (notice !== '') {
    status = notice;
  } else if (registrationHint) {
    status = 'Finish registration in your browser, then return here to sign in.';
  }
  return (
    <div className="qx-session-message" role="status">
      {status}
    </div>
  );
}

export function WelcomeContent(props) {
  const { phase, online, listing, chooser, stage, retryOffered, mainButton, logo } = props;
  const idle = phase === 'signed-out';
  const busy = listing?.busy === true;
  const accounts = listing?.accounts ?? [];
  const label = phase_label(phase, stage, retryOffered);

  let heading = 'Welcome to Quillmar School';
  if (busy) heading = 'Locking your workspace…';
  else if (chooser) heading = 'Welcome back';
  let intro = 'Sign in to your registered school or start an independent local trial.';
  if (busy) intro = 'Desktop is finishing the previous operation.';
  else if (accounts.length > 0) intro = 'Select a school account to continue.';

  const workspaceActionsEnabled = idle && listing !== null && !busy;

  return (
    <div className="qx-content">
      {chooser && <img className="qx-chooser-mark" src={logo} alt="Quillmar School" />}
      <h1>{heading}</h1>
      <p className="qx-intro">{intro}</p>
      {accounts.length > 0 && !busy && (
        <AccountChooser
          accounts={accounts}
          phase={phase}
          online={online}
          expanded={props.expanded}
          pinSetup={props.pinSetup}
          onToggleRow={props.onToggleRow}
          onTogglePinSetup={props.onTogglePinSetup}
          onContinue={props.onContinue}
          onSignIn={props.onSignIn}
        />
      )}
      <button
        type="button"
        className="qx-primary"
        ref={mainButton}
        disabled={!idle || !online || listing === null || busy}
        onClick={() => props.onSignIn()}
      >
        {!chooser && <Earth size={18} aria-hidden="true" />}
        {chooser && idle ? 'Use another account' : label}
        {!chooser && <ArrowRight size={17} aria-hidden="true" />}
      </button>
      <StatusLine
        phase={phase}
        online={online}
        stage={stage}
        label={label}
        progress={props.progress}
        notice={props.notice}
        registrationHint={props.registrationHint}
      />
      {phase === 'authenticating' && (
        <button type="button" className="qx-link" onClick={props.onCancelSignIn}>
          Cancel sign-in
        </button>
      )}
      {retryOffered && (
        <button type="button" className="qx-link" onClick={props.onWithdrawRetry}>
          Use another account
        </button>
      )}
      {listing?.legacy && (
        <button
          type="button"
          className="qx-link"
          disabled={!idle || busy}
          onClick={props.onContinueSavedSchool}
        >
          Continue with saved school
        </button>
      )}
      <details className="qx-more" open={!chooser}>
        <summary>More options</summary>
        <details>
          <summary>Find your school</summary>
          <label className="qx-address-field">
            School code, published name or verified portal address{' '}
            <input
              type="text"
              maxLength={253}
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              value={props.school}
              onChange={(event) => props.onSchoolChange(event.target.value)}
            />
          </label>
        </details>
        <div className="qx-workspace-actions">
          <button
            type="button"
            disabled={!workspaceActionsEnabled}
            onClick={() => props.onOpenPanel('open')}
          >
            <Laptop size={18} aria-hidden="true" />
            {listing?.trial ? 'Open existing local trial' : 'Create a local trial school'}
            <ArrowRight size={15} aria-hidden="true" />
          </button>
          <button
            type="button"
            disabled={!workspaceActionsEnabled}
            onClick={() => props.onOpenPanel('restore')}
          >
            <ArchiveRestore size={18} aria-hidden="true" />
            Restore a local trial backup
            <ArrowRight size={15} aria-hidden="true" />
          </button>
        </div>
        <button type="button" className="qx-link" onClick={() => props.onOpenLink('register')}>
          Register your school <ExternalLink size={14} aria-hidden="true" />
        </button>
      </details>
    </div>
  );
}
