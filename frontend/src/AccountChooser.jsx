// The saved school accounts: one block per account, its row button and, when expanded, the
// row's unlock form.
import ArrowRight from 'lucide-react/dist/esm/icons/arrow-right.js';
import { monogram } from './account_offers.js';
import { InlineUnlockForm } from './InlineUnlockForm.jsx';

export function AccountChooser({ accounts, phase, online, expanded, pinSetup, ...actions }) {
  return (
    <section className="qx-accounts" aria-label="Saved school accounts">
      {accounts.map((row) => {
        const open = expanded === row.key;
        return (
          <div className="qx-saved" key={row.key}>
            <button
              type="button"
              className="qx-account"
              aria-expanded={open}
              disabled={phase !== 'signed-out'}
              onClick={() => actions.onToggleRow(row.key)}
            >
              <span className="qx-monogram">
                {row.logo ? <img src={row.logo} alt="" /> : monogram(row.school)}
              </span>
              <span className="qx-account-name">
                <strong>{row.display}</strong>
                <span>
                  {row.school} · {row.role}
                </span>
              </span>
              <ArrowRight size={16} aria-hidden="true" />
            </button>
            {open && (
              <InlineUnlockForm
                row={row}
                phase={phase}
                online={online}
                pinSetup={pinSetup}
                onTogglePinSetup={actions.onTogglePinSetup}
                onContinue={actions.onContinue}
                onSignIn={actions.onSignIn}
              />
            )}
          </div>
        );
      })}
    </section>
  );
}
