// Desktop settings: what a user may need before any account is open — the recovery page, the
// update centre, the storage on this computer and its clean-up, the restore of a local trial
// backup and the review of an earlier installation. It draws; the storage rows, the error and
// every action that leaves the view belong to WelcomeScreen.
import ArrowLeft from 'lucide-react/dist/esm/icons/arrow-left.js';
import { LegacyMigrationPanel } from './LegacyMigrationPanel.jsx';

const MIB = 1048576;

export function storage_line(row) {
  return `${row.name} · ${(row.bytes / MIB).toFixed(1)} MiB`;
}

function StorageSection({ rows, loading, onRefresh }) {
  const canRemove = !loading && Array.isArray(rows) && rows.length > 0;
  return (
    <details
      onToggle={(event) => {
        if (event.currentTarget.open) onRefresh(false);
      }}
    >
      <summary>Storage and offline data</summary>
      {loading && <p role="status">Checking local storage…</p>}
      {Array.isArray(rows) &&
        rows.map((row, index) => <p key={`row-${index}`}>{storage_line(row)}</p>)}
      {!loading && Array.isArray(rows) && rows.length === 0 && (
        <p>No private runtime or school data found.</p>
      )}
      <p>Open a school to manage its records and backups.</p>
      <details>
        <summary>Remove unused files</summary>
        <p>
          Desktop checks for retained schools and recovery files before removing unused
          components.
        </p>
        <button
          type="button"
          className="qx-link qx-danger"
          disabled={!canRemove}
          onClick={() => onRefresh(true)}
        >
          Remove unused runtime components
        </button>
      </details>
    </details>
  );
}

export function SettingsView({
  onClose,
  onOpenPanel,
  onOpenLink,
  onOpenUpdates,
  onReopenRegistered,
  retryOffered = false,
  onUseAnotherAccount,
  legacy = false,
  storage = null,
  storageLoading = false,
  onRefreshStorage,
  canSignIn = false,
  onSignIn,
}) {
  return (
    <div className="qx-content">
      <button type="button" className="qx-link qx-back" onClick={onClose}>
        <ArrowLeft size={16} aria-hidden="true" />
        Back to sign-in
      </button>
      <h1>Desktop settings</h1>
      <section className="qx-settings-group">
        <h2>Account and connection</h2>
        <button type="button" className="qx-link" onClick={() => onOpenLink('recovery')}>
          Reset school account password
        </button>
        {retryOffered && (
          <button type="button" className="qx-link" onClick={onUseAnotherAccount}>
            Use another account
          </button>
        )}
        {legacy && (
          <button type="button" className="qx-link" onClick={onReopenRegistered}>
            Open registered offline workspace
          </button>
        )}
      </section>
      <section className="qx-settings-group">
        <h2>Updates and repair</h2>
        <button type="button" className="qx-link" onClick={onOpenUpdates}>
          Component versions, updates and repair
        </button>
      </section>
      <section className="qx-settings-group">
        <h2>Storage, backup and recovery</h2>
        <button type="button" className="qx-link" onClick={() => onOpenPanel('restore')}>
          Restore a local trial backup
        </button>
        <StorageSection rows={storage} loading={storageLoading} onRefresh={onRefreshStorage} />
        <LegacyMigrationPanel canConnect={canSignIn} connect={onSignIn} />
      </section>
      <section className="qx-settings-group">
        <h2>Appearance and support</h2>
        <p>
          Desktop follows your Windows light, dark and reduced-motion preferences. School portal
          appearance is managed in your school account.
        </p>
      </section>
    </div>
  );
}
