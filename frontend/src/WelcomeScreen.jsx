// The welcome page: the frame (brand panel, entry section, error, footer), the sign-in
// phases and every action that talks to the native side. The account rows and the unlock
// form are drawn by AccountChooser and InlineUnlockForm; the look is styles.css.
import { useCallback, useEffect, useRef, useState } from 'react';
import Settings2 from 'lucide-react/dist/esm/icons/settings-2.js';
import { failure_message, failure_text, invoke_command } from './bridge.js';
import { is_weak_pin } from './pin_rules.js';
import { browser_route } from './account_offers.js';
import { WelcomeContent } from './WelcomeContent.jsx';
import logo from './assets/quillmar-school.png';

const WORKSPACE_FAILED = 'The offline workspace could not be opened. Please try again.';
const SIGN_IN_CANCELLED = 'Sign-in cancelled. You can try again whenever you’re ready.';
const NO_SAVED_SESSION = 'No active saved session. Sign in with your browser.';
const PIN_MISMATCH = 'Enter the same PIN in both fields.';
const PIN_WEAK = 'Choose a PIN without repeated blocks or a counting sequence.';
const STAGE_POLL_MS = 220;

function read_activated_school() {
  return new URLSearchParams(window.location.search).get('activated-school') ?? '';
}

function next_frame(action) {
  window.requestAnimationFrame(action);
}

// `LocalWorkspacePanel` and `SettingsView` are the views that replace the welcome content;
// each is given by its own module, and without one its state opens nothing.
export function WelcomeScreen({ LocalWorkspacePanel = null, SettingsView = null }) {
  const [phase, setPhase] = useState('restoring');
  const [online, setOnline] = useState(() => window.navigator.onLine);
  const [listing, setListing] = useState(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [expanded, setExpanded] = useState(null);
  const [pinSetup, setPinSetup] = useState(false);
  const [retryOffered, setRetryOffered] = useState(false);
  const [panel, setPanel] = useState(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [storage, setStorage] = useState(null);
  const [storageLoading, setStorageLoading] = useState(false);
  const [progress, setProgress] = useState('');
  const [stage, setStage] = useState('launching');
  const [school, setSchool] = useState(read_activated_school);
  const [registrationHint, setRegistrationHint] = useState(false);
  const [activatedSchool] = useState(read_activated_school);

  const alive = useRef(false);
  const running = useRef(false);
  const storageRun = useRef(false);
  const storageAgain = useRef(false);
  const activatedHandled = useRef(false);
  const mainButton = useRef(null);
  const settingsLink = useRef(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const load_saved_accounts = useCallback(async () => {
    const result = await invoke_command('saved_school_accounts');
    if (alive.current) setListing(result);
    return result;
  }, []);

  // Loads the listing and returns to the idle phase; a failure of the load is the error.
  const reload_and_sign_out = useCallback(async () => {
    try {
      await load_saved_accounts();
    } catch (failure) {
      if (alive.current) setError(failure_text(failure));
    }
    if (alive.current) setPhase('signed-out');
  }, [load_saved_accounts]);

  useEffect(() => {
    reload_and_sign_out();
  }, [reload_and_sign_out]);

  useEffect(() => {
    const on_accounts_ready = () => reload_and_sign_out();
    const on_workspace_error = (event) => {
      const detail = event.detail;
      setError(typeof detail === 'string' && detail !== '' ? detail : WORKSPACE_FAILED);
      running.current = false;
      reload_and_sign_out();
    };
    const on_online = () => setOnline(true);
    const on_offline = () => setOnline(false);
    window.addEventListener('desktop-accounts-ready', on_accounts_ready);
    window.addEventListener('personal-workspace-error', on_workspace_error);
    window.addEventListener('online', on_online);
    window.addEventListener('offline', on_offline);
    return () => {
      window.removeEventListener('desktop-accounts-ready', on_accounts_ready);
      window.removeEventListener('personal-workspace-error', on_workspace_error);
      window.removeEventListener('online', on_online);
      window.removeEventListener('offline', on_offline);
    };
  }, [reload_and_sign_out]);

  useEffect(() => {
    if (phase !== 'opening') return undefined;
    const on_progress = (event) => {
      const detail = event.detail;
      if (!detail || typeof detail.stage !== 'string' || detail.stage === '') return;
      const component = typeof detail.component === 'string' ? detail.component : '';
      setProgress(component ? `${detail.stage} · ${component}` : detail.stage);
    };
    window.addEventListener('personal-workspace-progress', on_progress);
    return () => {
      window.removeEventListener('personal-workspace-progress', on_progress);
      setProgress('');
    };
  }, [phase]);

  useEffect(() => {
    if (phase !== 'authenticating') return undefined;
    let polling = true;
    const timer = window.setInterval(() => {
      invoke_command('desktop_sign_in_stage').then(
        (result) => {
          if (polling && typeof result === 'string' && result !== '') setStage(result);
        },
        () => {},
      );
    }, STAGE_POLL_MS);
    return () => {
      polling = false;
      window.clearInterval(timer);
    };
  }, [phase]);

  // The school named by the address starts one browser sign-in, once per page load, as soon
  // as the page is first idle; the query is dropped so a reload does not repeat it.
  useEffect(() => {
    if (phase !== 'signed-out' || activatedSchool === '' || activatedHandled.current) return;
    activatedHandled.current = true;
    window.history.replaceState(window.history.state, '', window.location.pathname);
    start_sign_in(null);
  });

  const focus_main_button = () => next_frame(() => mainButton.current?.focus());

  async function start_sign_in(accountKey = null) {
    if (running.current) return;
    running.current = true;
    setError('');
    setNotice('');
    setStage('launching');
    try {
      if (accountKey === null && retryOffered && listing?.legacy) {
        setPhase('restoring');
        const restored = await invoke_command('restore_online_session');
        if (!alive.current) return;
        if (restored === true) {
          setPhase('opening');
          return;
        }
        setRetryOffered(false);
      }
      setPhase('authenticating');
      const trimmed = school.trim();
      await invoke_command('standard_sign_in', {
        school: trimmed === '' ? null : trimmed,
        account: accountKey,
      });
      if (alive.current) setPhase('opening');
    } catch (failure) {
      if (!alive.current) return;
      const text = failure_message(failure);
      if (text.includes('Browser sign-in cancelled')) setNotice(SIGN_IN_CANCELLED);
      else setError(text);
      setPhase('signed-out');
      focus_main_button();
    } finally {
      running.current = false;
    }
  }

  // `form` is the row's unlock form element; its secrets are emptied before the call.
  async function continue_account(row, form) {
    if (running.current) return;
    if (browser_route(row)) {
      start_sign_in(row.key);
      return;
    }
    const value = (name) => {
      const field = form.elements.namedItem(name);
      return field && field.value !== '' ? field.value : null;
    };
    const credential = value('credential');
    const newPin = value('newPin');
    if (newPin !== null && newPin !== value('confirmPin')) {
      setError(PIN_MISMATCH);
      form.elements.namedItem('confirmPin')?.focus();
      return;
    }
    if (newPin !== null && is_weak_pin(newPin)) {
      setError(PIN_WEAK);
      return;
    }
    running.current = true;
    setError('');
    setPhase('opening');
    form.reset();
    try {
      await invoke_command('continue_school_account', { key: row.key, credential, newPin });
    } catch (failure) {
      if (!alive.current) return;
      setError(failure_message(failure));
      try {
        await load_saved_accounts();
      } catch (reload_failure) {
        if (alive.current) setError(failure_text(reload_failure));
      }
      if (alive.current) setPhase('signed-out');
    } finally {
      running.current = false;
    }
  }

  async function open_link(destination) {
    setError('');
    try {
      await invoke_command('open_school_link', { destination });
      if (alive.current && destination === 'register') setRegistrationHint(true);
    } catch (failure) {
      if (alive.current) setError(failure_message(failure));
    }
  }

  async function cancel_sign_in() {
    try {
      await invoke_command('cancel_browser_sign_in');
    } catch (failure) {
      if (alive.current) setError(failure_message(failure));
    }
  }

  async function continue_saved_school() {
    setPhase('restoring');
    try {
      let restored;
      if (listing?.legacyPersonal) {
        await invoke_command('reopen_registered_workspace');
        restored = true;
      } else {
        restored = await invoke_command('restore_online_session');
      }
      if (!alive.current || restored === true) return;
      setPhase('signed-out');
      setNotice(NO_SAVED_SESSION);
    } catch (failure) {
      if (!alive.current) return;
      setError(failure_text(failure));
      setPhase('signed-out');
      setRetryOffered(true);
    }
  }

  function toggle_row(key) {
    setExpanded((current) => (current === key ? null : key));
    setPinSetup(false);
    setError('');
  }

  function toggle_pin_setup() {
    setPinSetup((shown) => !shown);
    setError('');
  }

  function withdraw_retry() {
    setRetryOffered(false);
    setError('');
  }

  function open_settings() {
    setError('');
    setSettingsOpen(true);
  }

  // Hooks for the views that replace the welcome content.
  function close_panel() {
    setPanel(null);
    setSettingsOpen(false);
    focus_main_button();
  }

  function close_settings() {
    setSettingsOpen(false);
    next_frame(() => settingsLink.current?.focus());
  }

  function use_another_account() {
    withdraw_retry();
    close_panel();
  }

  function sign_in_from_settings() {
    setSettingsOpen(false);
    start_sign_in(null);
  }

  // Settings actions whose failure is shown as the frame's error while the view stays open.
  async function settings_command(name) {
    try {
      await invoke_command(name);
    } catch (failure) {
      if (alive.current) setError(failure_message(failure));
    }
  }

  // Reloads the storage rows, after having the helper remove unused components when asked; a
  // failure keeps the rows shown before. One run at a time: the rows stay loading (and the
  // removal offered by none) until the run ends. A reload asked during a run is answered by
  // the run's own `desktop_storage` when that is yet to be sent, else by one more reload
  // after it; a removal asked during a run is a stale click and is dropped, so a clean-up is
  // never sent twice.
  async function refresh_storage(removeFirst) {
    if (storageRun.current) {
      if (!removeFirst) storageAgain.current = true;
      return;
    }
    storageRun.current = true;
    setStorageLoading(true);
    try {
      let remove = removeFirst;
      do {
        setError('');
        try {
          if (remove) await invoke_command('remove_unused_runtime');
          remove = false;
          storageAgain.current = false;
          const rows = await invoke_command('desktop_storage');
          if (alive.current) setStorage(Array.isArray(rows) ? rows : []);
        } catch (failure) {
          if (alive.current) setError(failure_text(failure));
          // A refused clean-up removed nothing: the rows shown are kept and not reloaded.
          if (remove) break;
        }
      } while (storageAgain.current && alive.current);
    } finally {
      storageRun.current = false;
      storageAgain.current = false;
      if (alive.current) setStorageLoading(false);
    }
  }

  const panelShown = panel !== null && LocalWorkspacePanel !== null;
  const settingsShown = settingsOpen && SettingsView !== null;
  const chooser = (listing?.accounts?.length ?? 0) > 0 && !panelShown && !settingsShown;
  const idle = phase === 'signed-out';

  let content;
  if (panelShown) {
    content = <LocalWorkspacePanel mode={panel} onClose={close_panel} />;
  } else if (settingsShown) {
    content = (
      <SettingsView
        onClose={close_settings}
        onOpenPanel={setPanel}
        onOpenLink={open_link}
        onOpenUpdates={() => settings_command('open_desktop_updates')}
        onReopenRegistered={() => settings_command('reopen_registered_workspace')}
        retryOffered={retryOffered}
        onUseAnotherAccount={use_another_account}
        legacy={listing?.legacy === true}
        storage={storage}
        storageLoading={storageLoading}
        onRefreshStorage={refresh_storage}
        canSignIn={online && idle}
        onSignIn={sign_in_from_settings}
      />
    );
  } else {
    content = (
      <WelcomeContent
        phase={phase}
        online={online}
        listing={listing}
        chooser={chooser}
        notice={notice}
        progress={progress}
        stage={stage}
        school={school}
        registrationHint={registrationHint}
        retryOffered={retryOffered}
        expanded={expanded}
        pinSetup={pinSetup}
        mainButton={mainButton}
        logo={logo}
        onSchoolChange={setSchool}
        onToggleRow={toggle_row}
        onTogglePinSetup={toggle_pin_setup}
        onContinue={continue_account}
        onSignIn={start_sign_in}
        onCancelSignIn={cancel_sign_in}
        onWithdrawRetry={withdraw_retry}
        onContinueSavedSchool={continue_saved_school}
        onOpenPanel={setPanel}
        onOpenLink={open_link}
      />
    );
  }

  return (
    <main className={chooser ? 'qx-welcome qx-chooser' : 'qx-welcome'}>
      <aside className="qx-brand" aria-label="Quillmar School">
        <div className="qx-wordmark">
          <img src={logo} alt="" />
          Quillmar School
        </div>
      </aside>
      <section className="qx-entry" aria-label="Quillmar School Desktop">
        {content}
        {error !== '' && (
          <p className="qx-error" role="alert">
            {error}
          </p>
        )}
        <footer className="qx-footer">
          <button
            type="button"
            className="qx-link"
            ref={settingsLink}
            disabled={!idle || panelShown || settingsShown}
            onClick={open_settings}
          >
            <Settings2 size={16} aria-hidden="true" />
            Settings
          </button>
          <span className="qx-footer-links">
            <button type="button" className="qx-link" onClick={() => open_link('support')}>
              Support
            </button>
            <button type="button" className="qx-link" onClick={() => open_link('privacy')}>
              Privacy
            </button>
          </span>
        </footer>
      </section>
    </main>
  );
}
