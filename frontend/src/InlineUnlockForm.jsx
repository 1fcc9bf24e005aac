// The unlock form under an expanded account row. Its fields are left to the browser (no
// React state), so the secrets can be emptied from the form itself before they are sent.
import { offline_unlock_offered } from './account_offers.js';

function SecretField({ label, ...input }) {
  return (
    <label>
      {label}
      <input type="password" required {...input} />
    </label>
  );
}

export function InlineUnlockForm({ row, phase, online, pinSetup, ...actions }) {
  const idle = phase === 'signed-out';
  const offered = offline_unlock_offered(row);
  let submitLabel = 'Continue';
  if (row.signedOut) submitLabel = 'Sign in again';
  else if (offered) submitLabel = 'Unlock workspace';
  const pinRules = {
    inputMode: 'numeric',
    pattern: '[0-9]{6}',
    maxLength: 6,
    autoComplete: 'new-password',
  };

  function submit(event) {
    event.preventDefault();
    actions.onContinue(row, event.currentTarget);
  }

  const browserLink = (
    <button
      type="button"
      className="qx-link"
      disabled={!online || !idle}
      onClick={() => actions.onSignIn(row.key)}
    >
      Sign in with your browser
    </button>
  );

  return (
    <form className="qx-inline-unlock" onSubmit={submit}>
      {offered && (
        <>
          <SecretField
            label={pinSetup ? 'Current PIN or passphrase' : 'App PIN or passphrase'}
            name="credential"
            autoFocus
            autoComplete="off"
            minLength={6}
            maxLength={256}
          />
          {pinSetup && (
            <>
              <SecretField label="New app PIN · 6 digits" name="newPin" {...pinRules} />
              <SecretField label="Confirm app PIN" name="confirmPin" {...pinRules} />
            </>
          )}
          <button
            type="button"
            className="qx-link"
            disabled={!idle}
            onClick={actions.onTogglePinSetup}
          >
            {pinSetup ? 'Cancel PIN setup' : 'Set an app PIN'}
          </button>
        </>
      )}
      <button type="submit" className="qx-primary" disabled={!idle || (!online && !row.unlock)}>
        {submitLabel}
      </button>
      {!row.signedOut && row.synced > 0 && (
        <details>
          <summary>Forgot PIN or passphrase?</summary>
          <p>
            Sign in through your browser as {row.display} at {row.school} to access synced
            records. Pending changes stay protected on this computer.
          </p>
          <p>
            If you have a verified backup, open Backup and recovery in Desktop settings from an
            authorised workspace for this account. Use the backup passphrase to restore changes
            for review. Keep the original workspace until recovery is complete.
          </p>
          {browserLink}
          {!online && <span>Reconnect to sign in.</span>}
        </details>
      )}
      {!row.signedOut && !(row.synced > 0) && online && browserLink}
    </form>
  );
}
