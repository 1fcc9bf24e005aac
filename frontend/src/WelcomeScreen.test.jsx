import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { WelcomeScreen } from './WelcomeScreen.jsx';
import {
  account,
  deferred,
  install_bridge,
  listing,
  remove_bridge,
  settle,
} from './testing/fake_bridge.js';

const OUTSIDE = 'This action is available in the installed desktop application.';

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame'],
  });
  window.history.replaceState(null, '', '/');
});

afterEach(() => {
  cleanup();
  remove_bridge();
  vi.useRealTimers();
});

async function open_page(handlers, { url = '/', strict = false } = {}) {
  window.history.replaceState(null, '', url);
  const bridge = handlers === null ? null : install_bridge(handlers);
  const view = render(strict ? <StrictMode><WelcomeScreen /></StrictMode> : <WelcomeScreen />);
  await settle();
  return { bridge, view };
}

const status = () => screen.getByRole('status').textContent;
const alert_text = () => screen.queryByRole('alert')?.textContent ?? null;
const main_button = () => screen.getAllByRole('button').find((b) => b.classList.contains('qx-primary'));
const fire = (name, detail) =>
  window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));

describe('start and listing load', () => {
  it('stays in restoring until the listing answers, then offers the browser sign-in', async () => {
    const answer = deferred();
    await open_page({ saved_school_accounts: () => answer.promise });
    expect(status()).toBe('Restoring your session…');
    expect(main_button().textContent).toBe('Restoring your session…');
    expect(main_button().disabled).toBe(true);

    answer.resolve(listing());
    await settle();
    expect(main_button().textContent).toBe('Continue with browser');
    expect(main_button().disabled).toBe(false);
    expect(status()).toBe('');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Welcome to Quillmar School');
    expect(screen.getByText('More options').closest('details').open).toBe(true);
    expect(screen.getByRole('main').className).toBe('qx-welcome');
  });

  it.each([
    ['a refused listing shows its sentence', null, 'The account index requires recovery.'],
    ['outside the desktop the page still renders', 'outside', `Error: ${OUTSIDE}`],
  ])('%s', async (_, mode, expected) => {
    await open_page(
      mode === 'outside'
        ? null
        : {
            saved_school_accounts: () => {
              throw 'The account index requires recovery.';
            },
          },
    );
    expect(alert_text()).toBe(expected);
    expect(screen.getByRole('button', { name: 'Continue with browser' })).toBeTruthy();
    // Signed out, but without a listing the main button stays off.
    expect(main_button().disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Settings' }).disabled).toBe(false);
  });
});

describe('browser sign-in', () => {
  it('polls the stage every 220 ms while authenticating and opens on success', async () => {
    const signIn = deferred();
    let stage = 'launching';
    const { bridge } = await open_page({
      saved_school_accounts: () => listing(),
      standard_sign_in: () => signIn.promise,
      desktop_sign_in_stage: () => {
        if (stage === 'fail') throw 'Cannot identify the welcome window.';
        return stage;
      },
    });
    fireEvent.click(main_button());
    await settle();
    expect(bridge.args('standard_sign_in')).toEqual([{ school: null, account: null }]);
    expect(main_button().textContent).toBe('Opening your browser…');
    expect(status()).toBe('Opening your browser…');
    expect(screen.getByRole('button', { name: 'Cancel sign-in' })).toBeTruthy();

    stage = 'waiting';
    await settle(219);
    expect(bridge.count('desktop_sign_in_stage')).toBe(0);
    await settle(1);
    expect(status()).toBe('Approve the connection in your browser.');
    expect(main_button().textContent).toBe('Waiting for your browser…');

    stage = 'connecting';
    await settle(220);
    expect(status()).toBe('Connecting to your school…');
    stage = 'fail';
    await settle(220);
    stage = '';
    await settle(220);
    expect(status()).toBe('Connecting to your school…');
    expect(alert_text()).toBe(null);

    signIn.resolve(null);
    await settle();
    expect(status()).toBe('Opening your protected workspace…');
    expect(screen.getByRole('progressbar', { name: 'Opening workspace' })).toBeTruthy();
    const polls = bridge.count('desktop_sign_in_stage');
    await settle(2000);
    expect(bridge.count('desktop_sign_in_stage')).toBe(polls);
  });

  it('sends the school field trimmed', async () => {
    const { bridge } = await open_page({
      saved_school_accounts: () => listing(),
      standard_sign_in: () => null,
    });
    const field = screen.getByLabelText(/School code, published name or verified portal address/);
    expect(field.maxLength).toBe(253);
    fireEvent.change(field, { target: { value: '  hill-side  ' } });
    fireEvent.click(main_button());
    await settle();
    expect(bridge.args('standard_sign_in')).toEqual([{ school: 'hill-side', account: null }]);
  });

  it.each([
    [
      'a failure is the error',
      'Browser sign-in timed out. Choose Sign in again.',
      'Browser sign-in timed out. Choose Sign in again.',
      '',
    ],
    [
      'a cancel is a notice, not an error',
      'Browser sign-in cancelled.',
      null,
      'Sign-in cancelled. You can try again whenever you’re ready.',
    ],
  ])('%s, back to signed-out with the focus on the main button', async (_, sentence, error, notice) => {
    const signIn = deferred();
    const { bridge } = await open_page({
      saved_school_accounts: () => listing(),
      standard_sign_in: () => signIn.promise,
      cancel_browser_sign_in: () => null,
    });
    fireEvent.click(main_button());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel sign-in' }));
    await settle();
    expect(bridge.count('cancel_browser_sign_in')).toBe(1);
    signIn.reject(sentence);
    await settle();
    expect(alert_text()).toBe(error);
    expect(status()).toBe(notice);
    expect(main_button().textContent).toBe('Continue with browser');
    expect(document.activeElement).not.toBe(main_button());
    await settle(20);
    expect(document.activeElement).toBe(main_button());
  });

  it('a refused cancel shows its sentence and keeps the sign-in running', async () => {
    await open_page({
      saved_school_accounts: () => listing(),
      standard_sign_in: () => deferred().promise,
      cancel_browser_sign_in: () => {
        throw 'Open this action from the desktop welcome screen.';
      },
    });
    fireEvent.click(main_button());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel sign-in' }));
    await settle();
    expect(alert_text()).toBe('Open this action from the desktop welcome screen.');
    expect(main_button().textContent).toBe('Opening your browser…');
  });

  it('only one sign-in runs at a time', async () => {
    const { bridge } = await open_page({
      saved_school_accounts: () => listing({ accounts: [account({ signedOut: true })] }),
      standard_sign_in: () => deferred().promise,
    });
    fireEvent.click(screen.getByRole('button', { name: /Ada Mensah/ }));
    const again = screen.getByRole('button', { name: 'Sign in again' });
    fireEvent.click(main_button());
    fireEvent.click(again);
    await settle();
    expect(bridge.count('standard_sign_in')).toBe(1);
  });
});

describe('the activated-school address', () => {
  it('starts exactly one sign-in for that school once the listing has loaded, and drops the query', async () => {
    // Strict mode mounts twice, so the listing is asked for twice; both wait for the gate.
    const gate = deferred();
    const { bridge } = await open_page(
      {
        saved_school_accounts: () => gate.promise.then(() => listing()),
        standard_sign_in: () => {
          throw 'No verified school portal was found for this address.';
        },
      },
      { url: '/?activated-school=hill-side#top', strict: true },
    );
    expect(bridge.count('standard_sign_in')).toBe(0);
    gate.resolve();
    await settle();
    expect(bridge.args('standard_sign_in')).toEqual([{ school: 'hill-side', account: null }]);
    expect(window.location.pathname + window.location.search + window.location.hash).toBe('/');
    expect(screen.getByLabelText(/School code/).value).toBe('hill-side');
    expect(alert_text()).toBe('No verified school portal was found for this address.');

    fire('desktop-accounts-ready');
    await settle();
    expect(bridge.count('standard_sign_in')).toBe(1);
  });

  it.each(['/?accounts', '/?school=hill-side', '/?activated-school='])(
    '%s loads the listing and starts nothing',
    async (url) => {
      const { bridge } = await open_page({ saved_school_accounts: () => listing() }, { url });
      expect(bridge.count('saved_school_accounts')).toBe(1);
      expect(bridge.count('standard_sign_in')).toBe(0);
      expect(screen.getByLabelText(/School code/).value).toBe('');
    },
  );
});

describe('native events', () => {
  it('workspace progress shows only while opening and is cleared when leaving it', async () => {
    const opening = deferred();
    const { bridge } = await open_page({
      saved_school_accounts: () => listing({ accounts: [account({ unlock: true, synced: 5 })] }),
      continue_school_account: () => opening.promise,
    });
    fire('personal-workspace-progress', { stage: 'Starting school', component: 'backend' });
    await settle();
    expect(status()).toBe('');

    fireEvent.click(screen.getByRole('button', { name: /Ada Mensah/ }));
    fireEvent.change(screen.getByLabelText('App PIN or passphrase'), { target: { value: '480215' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock workspace' }));
    await settle();
    expect(status()).toBe('Opening your protected workspace…');
    fire('personal-workspace-progress', { stage: 'Starting school', component: 'backend' });
    await settle();
    expect(status()).toBe('Starting school · backend');
    fire('personal-workspace-progress', { stage: 'Checking components', component: '' });
    await settle();
    expect(status()).toBe('Checking components');
    fire('personal-workspace-progress', { detail: 'no stage' });
    await settle();
    expect(status()).toBe('Checking components');

    opening.reject('Workspace is busy.');
    await settle();
    expect(bridge.count('saved_school_accounts')).toBe(2);
    expect(alert_text()).toBe('Workspace is busy.');
    expect(status()).toBe('');
  });

  it.each([
    ['without a detail', undefined, 'The offline workspace could not be opened. Please try again.'],
    ['with an empty detail', '', 'The offline workspace could not be opened. Please try again.'],
    ['with a sentence', 'Local data storage could not start.', 'Local data storage could not start.'],
  ])('a workspace error %s ends the opening and reloads the listing', async (_, detail, shown) => {
    const { bridge } = await open_page({
      saved_school_accounts: () => listing({ accounts: [account({ unlock: true, synced: 5 })] }),
      continue_school_account: () => deferred().promise,
    });
    fireEvent.click(screen.getByRole('button', { name: /Ada Mensah/ }));
    fireEvent.change(screen.getByLabelText('App PIN or passphrase'), { target: { value: '480215' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock workspace' }));
    await settle();
    fire('personal-workspace-error', detail);
    await settle();
    expect(alert_text()).toBe(shown);
    expect(bridge.count('saved_school_accounts')).toBe(2);
    // The running mark was released: the row can be unlocked again.
    fireEvent.change(screen.getByLabelText('App PIN or passphrase'), { target: { value: '480215' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock workspace' }));
    await settle();
    expect(bridge.count('continue_school_account')).toBe(2);
  });

  it('desktop-accounts-ready brings back the accounts hidden while busy', async () => {
    let current = listing({ busy: true, accounts: [account()] });
    await open_page({ saved_school_accounts: () => current });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Locking your workspace…');
    expect(screen.getByText('Desktop is finishing the previous operation.')).toBeTruthy();
    expect(screen.queryByRole('region', { name: 'Saved school accounts' })).toBe(null);
    expect(main_button().disabled).toBe(true);

    current = listing({ accounts: [account()] });
    fire('desktop-accounts-ready');
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Welcome back');
    expect(screen.getByRole('region', { name: 'Saved school accounts' })).toBeTruthy();
    expect(main_button().disabled).toBe(false);
  });

  it('going offline and online flips the flag without reloading anything', async () => {
    const { bridge } = await open_page({
      saved_school_accounts: () =>
        listing({ accounts: [account({ key: 'a', unlock: true, synced: 5 }), account({ key: 'b', display: 'Kofi' })] }),
    });
    fire('offline');
    await settle();
    expect(status()).toBe('You’re offline. Reconnect to sign in.');
    expect(main_button().disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: /Ada Mensah/ }));
    expect(screen.getByRole('button', { name: 'Unlock workspace' }).disabled).toBe(false);
    expect(screen.getByRole('button', { name: 'Sign in with your browser' }).disabled).toBe(true);
    expect(screen.getByText('Reconnect to sign in.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Kofi/ }));
    expect(screen.getByRole('button', { name: 'Continue' }).disabled).toBe(true);

    fire('online');
    await settle();
    expect(status()).toBe('');
    expect(screen.getByRole('button', { name: 'Continue' }).disabled).toBe(false);
    expect(bridge.count('saved_school_accounts')).toBe(1);
  });

  it('after unmounting, events and late results change nothing', async () => {
    const signIn = deferred();
    const { bridge, view } = await open_page({
      saved_school_accounts: () => listing(),
      standard_sign_in: () => signIn.promise,
    });
    fireEvent.click(main_button());
    await settle();
    view.unmount();
    fire('desktop-accounts-ready');
    fire('personal-workspace-error', 'late');
    signIn.reject('Browser sign-in timed out. Choose Sign in again.');
    await settle(1000);
    expect(bridge.count('saved_school_accounts')).toBe(1);
    expect(bridge.count('desktop_sign_in_stage')).toBe(0);
  });
});

describe('account chooser', () => {
  const rows = [
    account({ key: 'k.2', display: 'Ama Owusu', school: 'Riverside', role: 'admin', logo: '' }),
    account({ key: 'k.1', display: 'Ada Mensah', school: '', role: 'teacher' }),
    account({ key: 'k.3', display: 'Kofi Boateng', logo: 'data:image/png;base64,AAAA', role: 'hod' }),
  ];

  it('draws one block per account in the listing order, with logo or monogram', async () => {
    await open_page({ saved_school_accounts: () => listing({ accounts: rows }) });
    expect(screen.getByRole('main').className).toBe('qx-welcome qx-chooser');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Welcome back');
    expect(screen.getByText('Select a school account to continue.')).toBeTruthy();
    expect(screen.getByRole('img', { name: 'Quillmar School' }).className).toBe('qx-chooser-mark');
    expect(main_button().textContent).toBe('Use another account');
    expect(screen.getByText('More options').closest('details').open).toBe(false);

    const buttons = within(screen.getByRole('region', { name: 'Saved school accounts' })).getAllByRole('button');
    expect(buttons.map((b) => b.textContent)).toEqual([
      'RAma OwusuRiverside · admin',
      'Ada Mensah · teacher',
      'Kofi BoatengHillside Academy · hod',
    ]);
    expect(buttons[2].querySelector('.qx-monogram img').getAttribute('src')).toBe(rows[2].logo);
  });

  it('expands one row at a time; a click collapses it, hides the PIN set-up and clears the error', async () => {
    await open_page({
      saved_school_accounts: () => listing({ accounts: rows.map((r) => ({ ...r, unlock: true, synced: 3 })) }),
      continue_school_account: () => {
        throw 'Account unavailable.';
      },
    });
    const row = (name) => screen.getByRole('button', { name: new RegExp(name) });
    fireEvent.click(row('Ama Owusu'));
    expect(row('Ama Owusu').getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Set an app PIN' }));
    expect(screen.getByLabelText('Current PIN or passphrase')).toBeTruthy();
    expect(screen.getByLabelText('New app PIN · 6 digits').pattern).toBe('[0-9]{6}');

    fireEvent.click(row('Kofi Boateng'));
    expect(row('Ama Owusu').getAttribute('aria-expanded')).toBe('false');
    expect(screen.getByLabelText('App PIN or passphrase')).toBeTruthy();
    expect(screen.queryByLabelText('New app PIN · 6 digits')).toBe(null);

    fireEvent.change(screen.getByLabelText('App PIN or passphrase'), { target: { value: '480215' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock workspace' }));
    await settle();
    expect(alert_text()).toBe('Account unavailable.');
    fireEvent.click(row('Kofi Boateng'));
    expect(alert_text()).toBe(null);
    expect(screen.queryByRole('button', { name: 'Unlock workspace' })).toBe(null);
  });

  it.each([
    ['signed out', { signedOut: true, unlock: true, synced: 9 }, 'Sign in again', false, false, false],
    ['ready offline', { unlock: true, synced: 9 }, 'Unlock workspace', true, true, true],
    ['renewable', { canRenew: true, synced: 9 }, 'Unlock workspace', true, true, true],
    ['never synced', { unlock: true }, 'Continue', false, false, true],
    ['online only', {}, 'Continue', false, false, true],
    ['locked online after a sync', { onlineLocked: true, synced: 9 }, 'Continue', false, true, true],
  ])('a row %s offers %j', async (_, flags, submit, secret, forgot, browserLink) => {
    await open_page({ saved_school_accounts: () => listing({ accounts: [account(flags)] }) });
    fireEvent.click(screen.getByRole('button', { name: /Ada Mensah/ }));
    const form = document.querySelector('.qx-inline-unlock');
    expect(within(form).getAllByRole('button').find((b) => b.type === 'submit').textContent).toBe(submit);
    expect(form.querySelector('input[name="credential"]') !== null).toBe(secret);
    expect(within(form).queryByRole('button', { name: 'Set an app PIN' }) !== null).toBe(secret);
    expect(within(form).queryByText('Forgot PIN or passphrase?') !== null).toBe(forgot);
    expect(within(form).queryByRole('button', { name: 'Sign in with your browser' }) !== null).toBe(browserLink);
    if (forgot) {
      expect(form.textContent).toContain(
        'Sign in through your browser as Ada Mensah at Hillside Academy to access synced records. Pending changes stay protected on this computer.',
      );
    }
  });

  it.each([
    ['signed out', { signedOut: true }, 'Sign in again', 'standard_sign_in', { school: null, account: 'prod.hillside.ada' }],
    ['locked online', { onlineLocked: true }, 'Continue', 'standard_sign_in', { school: null, account: 'prod.hillside.ada' }],
    ['browser required', { browserRequired: true }, 'Continue', 'standard_sign_in', { school: null, account: 'prod.hillside.ada' }],
    ['online', {}, 'Continue', 'continue_school_account', { key: 'prod.hillside.ada', credential: null, newPin: null }],
  ])('submitting a %s row calls %s', async (_, flags, submit, command, args) => {
    const { bridge } = await open_page({
      saved_school_accounts: () => listing({ accounts: [account(flags)] }),
      standard_sign_in: () => deferred().promise,
      continue_school_account: () => deferred().promise,
    });
    fireEvent.click(screen.getByRole('button', { name: /Ada Mensah/ }));
    fireEvent.click(screen.getByRole('button', { name: submit }));
    await settle();
    expect(bridge.calls.filter((c) => c.cmd !== 'saved_school_accounts')).toEqual([{ cmd: command, args }]);
  });

  it('"Sign in with your browser" signs in for that account', async () => {
    const { bridge } = await open_page({
      saved_school_accounts: () => listing({ accounts: [account({ unlock: true, synced: 9 })] }),
      standard_sign_in: () => deferred().promise,
    });
    fireEvent.click(screen.getByRole('button', { name: /Ada Mensah/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Sign in with your browser' }));
    await settle();
    expect(bridge.args('standard_sign_in')).toEqual([{ school: null, account: 'prod.hillside.ada' }]);
  });
});

describe('unlock form', () => {
  async function open_unlock(continue_handler) {
    const page = await open_page({
      saved_school_accounts: () => listing({ accounts: [account({ unlock: true, synced: 9 })] }),
      continue_school_account: continue_handler,
    });
    fireEvent.click(screen.getByRole('button', { name: /Ada Mensah/ }));
    return page;
  }
  const fill = (label, value) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
  const submit = () => fireEvent.click(screen.getByRole('button', { name: 'Unlock workspace' }));

  it.each([
    ['a confirmation that differs', '480215', '480216', 'Enter the same PIN in both fields.'],
    ['one digit six times', '999999', '999999', 'Choose a PIN without repeated blocks or a counting sequence.'],
    ['a counting run', '890123', '890123', 'Choose a PIN without repeated blocks or a counting sequence.'],
  ])('refuses %s before sending anything', async (_, newPin, confirmPin, error) => {
    const { bridge } = await open_unlock(() => null);
    fireEvent.click(screen.getByRole('button', { name: 'Set an app PIN' }));
    fill('Current PIN or passphrase', 'correct horse battery');
    fill('New app PIN · 6 digits', newPin);
    fill('Confirm app PIN', confirmPin);
    submit();
    await settle();
    expect(alert_text()).toBe(error);
    expect(bridge.count('continue_school_account')).toBe(0);
    if (newPin !== confirmPin) expect(document.activeElement.name).toBe('confirmPin');
    // Nothing was emptied: the user corrects the fields.
    expect(screen.getByLabelText('Current PIN or passphrase').value).toBe('correct horse battery');
  });

  it('empties the secrets before the call, never sends the confirmation, and opens', async () => {
    let fieldsAtCall = null;
    const { bridge } = await open_unlock(() => {
      fieldsAtCall = [...document.querySelectorAll('.qx-inline-unlock input')].map((i) => i.value);
      return deferred().promise;
    });
    fireEvent.click(screen.getByRole('button', { name: 'Set an app PIN' }));
    fill('Current PIN or passphrase', 'correct horse battery');
    fill('New app PIN · 6 digits', '135792');
    fill('Confirm app PIN', '135792');
    submit();
    await settle();
    expect(fieldsAtCall).toEqual(['', '', '']);
    expect(bridge.args('continue_school_account')).toEqual([
      { key: 'prod.hillside.ada', credential: 'correct horse battery', newPin: '135792' },
    ]);
    expect(status()).toBe('Opening your protected workspace…');
    expect(screen.getByRole('button', { name: 'Unlock workspace' }).disabled).toBe(true);
    expect(screen.getByRole('button', { name: /Ada Mensah/ }).disabled).toBe(true);
  });

  it('a refused unlock shows the sentence, reloads the listing and is idle again', async () => {
    const { bridge } = await open_unlock(() => {
      throw 'Enter the app PIN or passphrase you set for this account.';
    });
    fill('App PIN or passphrase', '1234567');
    submit();
    await settle();
    expect(bridge.args('continue_school_account')).toEqual([
      { key: 'prod.hillside.ada', credential: '1234567', newPin: null },
    ]);
    expect(alert_text()).toBe('Enter the app PIN or passphrase you set for this account.');
    expect(bridge.count('saved_school_accounts')).toBe(2);
    expect(screen.getByRole('button', { name: 'Unlock workspace' }).disabled).toBe(false);
    // The row stays expanded across the reload.
    expect(screen.getByRole('button', { name: /Ada Mensah/ }).getAttribute('aria-expanded')).toBe('true');
  });

  it('when the reload after a refused unlock fails too, its failure replaces the error', async () => {
    const { bridge } = await open_unlock(() => {
      throw 'Your school is temporarily unavailable.';
    });
    bridge.handlers.saved_school_accounts = () => {
      throw 'Account storage unavailable.';
    };
    fill('App PIN or passphrase', '480215');
    submit();
    await settle();
    expect(alert_text()).toBe('Account storage unavailable.');
    expect(screen.getByRole('button', { name: 'Unlock workspace' }).disabled).toBe(false);
  });
});

describe('saved session of the previous version', () => {
  it.each([
    ['a personal workspace reopens and the page waits', { legacyPersonal: true }, 'reopen_registered_workspace', () => null, 'Restoring your session…', null],
    ['a restored online session waits for the window to move', {}, 'restore_online_session', () => true, 'Restoring your session…', null],
    ['nothing to restore gives a notice', {}, 'restore_online_session', () => false, 'No active saved session. Sign in with your browser.', null],
  ])('%s', async (_, flags, command, answer, shown, error) => {
    const { bridge } = await open_page({
      saved_school_accounts: () => listing({ legacy: true, ...flags }),
      [command]: answer,
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue with saved school' }));
    await settle();
    expect(bridge.count(command)).toBe(1);
    expect(status()).toBe(shown);
    expect(alert_text()).toBe(error);
  });

  // A previous-version session whose first restore is refused; `restore.next` answers later.
  async function open_with_refused_restore() {
    const restore = { next: 'refuse' };
    const page = await open_page({
      saved_school_accounts: () => listing({ legacy: true }),
      restore_online_session: () => {
        if (restore.next === 'refuse') throw 'Cannot verify saved session.';
        return restore.next;
      },
      standard_sign_in: () => deferred().promise,
    });
    const offer_retry = async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Continue with saved school' }));
      await settle();
    };
    await offer_retry();
    return { ...page, restore, offer_retry };
  }

  it('a failed restore offers the retry, which restores before signing in', async () => {
    const { bridge, restore } = await open_with_refused_restore();
    expect(alert_text()).toBe('Cannot verify saved session.');
    expect(main_button().textContent).toBe('Retry saved workspace');

    restore.next = false;
    fireEvent.click(main_button());
    await settle();
    expect(bridge.count('restore_online_session')).toBe(2);
    expect(bridge.count('standard_sign_in')).toBe(1);
    expect(alert_text()).toBe(null);
    expect(screen.queryByRole('button', { name: 'Use another account' })).toBe(null);
  });

  it('a retry that restores opens without a browser sign-in; "Use another account" withdraws it', async () => {
    const { bridge, restore, offer_retry } = await open_with_refused_restore();
    fireEvent.click(screen.getByRole('button', { name: 'Use another account' }));
    expect(alert_text()).toBe(null);
    expect(main_button().textContent).toBe('Continue with browser');

    await offer_retry();
    restore.next = true;
    fireEvent.click(main_button());
    await settle();
    expect(status()).toBe('Opening your protected workspace…');
    expect(bridge.count('standard_sign_in')).toBe(0);
  });
});

describe('more options and links', () => {
  it.each([
    [false, 'Create a local trial school'],
    [true, 'Open existing local trial'],
  ])('with trial %s the first trial button reads %j', async (trial, label) => {
    const answer = deferred();
    await open_page({ saved_school_accounts: () => answer.promise });
    const buttons = () => [
      screen.getByRole('button', { name: /local trial school|existing local trial/ }),
      screen.getByRole('button', { name: 'Restore a local trial backup' }),
    ];
    expect(buttons().every((b) => b.disabled)).toBe(true);
    answer.resolve(listing({ trial }));
    await settle();
    expect(buttons()[0].textContent).toBe(label);
    expect(buttons().every((b) => !b.disabled)).toBe(true);
  });

  it.each([
    ['Support', 'support'],
    ['Privacy', 'privacy'],
    ['Register your school', 'register'],
  ])('%s opens the %s page', async (name, destination) => {
    const { bridge } = await open_page({
      saved_school_accounts: () => listing(),
      open_school_link: () => null,
    });
    fireEvent.click(screen.getByRole('button', { name }));
    await settle();
    expect(bridge.args('open_school_link')).toEqual([{ destination }]);
    expect(status()).toBe(
      destination === 'register' ? 'Finish registration in your browser, then return here to sign in.' : '',
    );
  });

  it('a notice replaces the registration hint; a refused link shows its sentence', async () => {
    let opened = true;
    await open_page({
      saved_school_accounts: () => listing({ legacy: true }),
      restore_online_session: () => false,
      open_school_link: () => {
        if (!opened) throw 'Windows could not open your default browser.';
        return null;
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Register your school' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Continue with saved school' }));
    await settle();
    expect(status()).toBe('No active saved session. Sign in with your browser.');
    opened = false;
    fireEvent.click(screen.getByRole('button', { name: 'Support' }));
    await settle();
    expect(alert_text()).toBe('Windows could not open your default browser.');
  });
});

describe('views that replace the welcome content', () => {
  function Panel({ mode, onClose }) {
    return (
      <button type="button" onClick={onClose}>
        close {mode}
      </button>
    );
  }
  function Settings({ onClose, onOpenPanel }) {
    return (
      <>
        <button type="button" onClick={onClose}>close settings</button>
        <button type="button" onClick={() => onOpenPanel('restore')}>restore from settings</button>
      </>
    );
  }

  it('a local trial button opens its panel in place of the chooser; closing it refocuses the main button', async () => {
    install_bridge({ saved_school_accounts: () => listing({ accounts: [account()] }) });
    render(<WelcomeScreen LocalWorkspacePanel={Panel} SettingsView={Settings} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Restore a local trial backup' }));
    expect(screen.getByRole('main').className).toBe('qx-welcome');
    expect(screen.queryByRole('heading', { level: 1 })).toBe(null);
    expect(screen.getByRole('button', { name: 'Settings' }).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'close restore' }));
    await settle(20);
    expect(document.activeElement).toBe(main_button());
    expect(screen.getByRole('main').className).toBe('qx-welcome qx-chooser');
  });

  it('Settings clears the error; a panel opened from it closes both; closing settings focuses its link', async () => {
    install_bridge({
      saved_school_accounts: () => listing(),
      open_school_link: () => {
        throw 'Windows could not open your default browser.';
      },
    });
    render(<WelcomeScreen LocalWorkspacePanel={Panel} SettingsView={Settings} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Support' }));
    await settle();
    expect(alert_text()).toBe('Windows could not open your default browser.');
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(alert_text()).toBe(null);
    fireEvent.click(screen.getByRole('button', { name: 'restore from settings' }));
    fireEvent.click(screen.getByRole('button', { name: 'close restore' }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Welcome to Quillmar School');

    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    fireEvent.click(screen.getByRole('button', { name: 'close settings' }));
    await settle(20);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Settings' }));
  });
});
