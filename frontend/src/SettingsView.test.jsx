import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { WelcomeScreen } from './WelcomeScreen.jsx';
import { LocalWorkspacePanel } from './LocalWorkspacePanel.jsx';
import { SettingsView, storage_line } from './SettingsView.jsx';
import { deferred, install_bridge, listing, remove_bridge, settle } from './testing/fake_bridge.js';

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

const RETAINED =
  'Storage retained. A workspace, partial download or unverified component needs review.';

async function open_settings(handlers) {
  const bridge = install_bridge({ saved_school_accounts: () => listing(), ...handlers });
  render(<WelcomeScreen LocalWorkspacePanel={LocalWorkspacePanel} SettingsView={SettingsView} />);
  await settle();
  fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
  return bridge;
}

const alert_text = () => screen.queryByRole('alert')?.textContent ?? null;
const storage_details = () => screen.getByText('Storage and offline data').closest('details');
const remove_button = () => screen.getByRole('button', { name: 'Remove unused runtime components' });
const shown_rows = () =>
  [...storage_details().querySelectorAll(':scope > p')]
    .map((p) => p.textContent)
    .filter((text) => text.includes(' MiB'));

async function set_storage_open(open) {
  const details = storage_details();
  // The element announces the change itself, as a browser does.
  details.open = open;
  await settle();
}

describe('storage rows', () => {
  it.each([
    [{ name: 'Local trial', bytes: 1572864 }, 'Local trial · 1.5 MiB'],
    [{ name: 'postgres', bytes: 0 }, 'postgres · 0.0 MiB'],
    [{ name: 'Protected personal workspace', bytes: 104858 }, 'Protected personal workspace · 0.1 MiB'],
  ])('%j reads %s', (row, text) => {
    expect(storage_line(row)).toBe(text);
  });

  it('each opening of the disclosure reloads the rows in the order received; closing calls nothing', async () => {
    let answer = [
      { name: 'Local trial', bytes: 1048576 },
      { name: 'Local trial', bytes: 3145728 },
      { name: 'postgres', bytes: 0 },
    ];
    const bridge = await open_settings({ desktop_storage: () => answer });
    expect(bridge.count('desktop_storage')).toBe(0);
    await set_storage_open(true);
    expect(shown_rows()).toEqual(['Local trial · 1.0 MiB', 'Local trial · 3.0 MiB', 'postgres · 0.0 MiB']);
    expect(remove_button().disabled).toBe(false);
    await set_storage_open(false);
    expect(bridge.count('desktop_storage')).toBe(1);
    answer = [];
    await set_storage_open(true);
    expect(bridge.count('desktop_storage')).toBe(2);
    expect(shown_rows()).toEqual([]);
    expect(screen.getByText('No private runtime or school data found.')).toBeTruthy();
    expect(screen.getByText('Open a school to manage its records and backups.')).toBeTruthy();
    expect(remove_button().disabled).toBe(true);
    expect(bridge.count('remove_unused_runtime')).toBe(0);
  });

  it('while loading it says so, offers no removal and does not claim that nothing was found', async () => {
    const answer = deferred();
    await open_settings({ desktop_storage: () => answer.promise });
    await set_storage_open(true);
    expect(screen.getByText('Checking local storage…').getAttribute('role')).toBe('status');
    expect(screen.queryByText('No private runtime or school data found.')).toBe(null);
    expect(remove_button().disabled).toBe(true);
    answer.resolve([{ name: 'backend', bytes: 2097152 }]);
    await settle();
    expect(screen.queryByText('Checking local storage…')).toBe(null);
    expect(shown_rows()).toEqual(['backend · 2.0 MiB']);
  });

  it('removal runs the clean-up first, then shows the rows measured after it', async () => {
    const order = [];
    let rows = [{ name: 'postgres', bytes: 5242880 }];
    const bridge = await open_settings({
      desktop_storage: () => {
        order.push('desktop_storage');
        return rows;
      },
      remove_unused_runtime: () => {
        order.push('remove_unused_runtime');
        rows = [];
        return null;
      },
    });
    await set_storage_open(true);
    fireEvent.click(remove_button());
    await settle();
    expect(order).toEqual(['desktop_storage', 'remove_unused_runtime', 'desktop_storage']);
    expect(bridge.args('remove_unused_runtime')).toEqual([{}]);
    expect(shown_rows()).toEqual([]);
    expect(alert_text()).toBe(null);
  });

  it.each([
    ['a refused clean-up', { remove_unused_runtime: () => { throw RETAINED; } }, true, RETAINED],
    [
      'a failed reload',
      { desktop_storage: () => { throw 'Linked storage requires review.'; } },
      false,
      'Linked storage requires review.',
    ],
  ])('%s shows its sentence and keeps the rows shown before', async (_, failing, remove, sentence) => {
    const bridge = await open_settings({
      desktop_storage: () => [{ name: 'Local trial', bytes: 1572864 }],
      remove_unused_runtime: () => null,
    });
    await set_storage_open(true);
    Object.assign(bridge.handlers, failing);
    if (remove) fireEvent.click(remove_button());
    else {
      await set_storage_open(false);
      await set_storage_open(true);
    }
    await settle();
    expect(alert_text()).toBe(sentence);
    expect(shown_rows()).toEqual(['Local trial · 1.5 MiB']);
    expect(bridge.count('desktop_storage')).toBe(remove ? 1 : 2);
    expect(remove_button().disabled).toBe(false);
  });
});

// The storage commands answer through deferred promises here, so that a test decides the
// order in which answers arrive; `inFlight` counts the commands sent and not yet answered.
function slow_storage() {
  const pending = [];
  let inFlight = 0;
  let most = 0;
  const answer = (cmd) => () => {
    const d = deferred();
    pending.push({ cmd, d });
    most = Math.max(most, ++inFlight);
    return d.promise.finally(() => --inFlight);
  };
  return {
    handlers: {
      desktop_storage: answer('desktop_storage'),
      remove_unused_runtime: answer('remove_unused_runtime'),
    },
    pending: (cmd) => pending.filter((p) => p.cmd === cmd && !p.done),
    // Answers the oldest unanswered call of `cmd` (or the newest with `newest`).
    async resolve(cmd, value, newest = false) {
      const open = pending.filter((p) => p.cmd === cmd && !p.done);
      expect(open.length).toBeGreaterThan(0);
      const call = newest ? open[open.length - 1] : open[0];
      call.done = true;
      call.d.resolve(value);
      await settle();
    },
    most: () => most,
  };
}

const ROW = (name, mib) => ({ name, bytes: mib * 1048576 });

describe('overlapping storage refreshes', () => {
  it('a refresh asked while one runs waits for it, and the rows shown are the newest answer', async () => {
    const storage = slow_storage();
    const bridge = await open_settings(storage.handlers);
    await set_storage_open(true);
    await set_storage_open(false);
    await set_storage_open(true);
    // Whatever is pending, the newest call answers first and the older one after it.
    await storage.resolve('desktop_storage', [ROW('backend', 2)], true);
    while (storage.pending('desktop_storage').length > 0) {
      expect(screen.queryByText('Checking local storage…')).not.toBe(null);
      await storage.resolve('desktop_storage', [ROW('backend', 3)], true);
    }
    expect(screen.queryByText('Checking local storage…')).toBe(null);
    expect(storage.most()).toBe(1);
    expect(bridge.count('desktop_storage')).toBe(2);
    expect(shown_rows()).toEqual(['backend · 3.0 MiB']);
  });

  it('stays disabled while a clean-up runs, whatever refresh is asked meanwhile, and sends one clean-up', async () => {
    const storage = slow_storage();
    const bridge = await open_settings(storage.handlers);
    await set_storage_open(true);
    await storage.resolve('desktop_storage', [ROW('postgres', 5)]);
    expect(remove_button().disabled).toBe(false);
    fireEvent.click(remove_button());
    await settle();
    expect(remove_button().disabled).toBe(true);
    // The disclosure closed and opened again while the helper cleans up.
    await set_storage_open(false);
    await set_storage_open(true);
    for (const call of storage.pending('desktop_storage')) {
      call.done = true;
      call.d.resolve([ROW('postgres', 5)]);
    }
    await settle();
    expect(remove_button().disabled).toBe(true);
    fireEvent.click(remove_button());
    await settle();
    expect(bridge.count('remove_unused_runtime')).toBe(1);
    expect(storage.most()).toBe(1);
    await storage.resolve('remove_unused_runtime', null);
    // The rows measured after the clean-up, once: the refresh asked during it is that one.
    expect(remove_button().disabled).toBe(true);
    await storage.resolve('desktop_storage', []);
    expect(storage.pending('desktop_storage')).toEqual([]);
    expect(bridge.count('desktop_storage')).toBe(2);
    expect(shown_rows()).toEqual([]);
    expect(screen.getByText('No private runtime or school data found.')).toBeTruthy();
  });

  it('leaving the view and coming back while a clean-up runs offers no second one', async () => {
    const storage = slow_storage();
    const bridge = await open_settings(storage.handlers);
    await set_storage_open(true);
    await storage.resolve('desktop_storage', [ROW('portal', 1)]);
    fireEvent.click(remove_button());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Back to sign-in' }));
    await settle(20);
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await set_storage_open(true);
    expect(screen.getByText('Checking local storage…')).toBeTruthy();
    expect(remove_button().disabled).toBe(true);
    expect(bridge.count('desktop_storage')).toBe(1);
    await storage.resolve('remove_unused_runtime', null);
    await storage.resolve('desktop_storage', [ROW('portal', 1)]);
    expect(bridge.count('remove_unused_runtime')).toBe(1);
    expect(bridge.count('desktop_storage')).toBe(2);
    expect(remove_button().disabled).toBe(false);
  });

  it('a double click sends one clean-up', async () => {
    const storage = slow_storage();
    const bridge = await open_settings(storage.handlers);
    await set_storage_open(true);
    await storage.resolve('desktop_storage', [ROW('postgres', 5)]);
    // Both clicks reach the button before the page has drawn the first one's effect.
    act(() => {
      remove_button().click();
      remove_button().click();
    });
    await settle();
    expect(bridge.count('remove_unused_runtime')).toBe(1);
    await storage.resolve('remove_unused_runtime', null);
    await storage.resolve('desktop_storage', []);
    expect(bridge.count('remove_unused_runtime')).toBe(1);
    expect(bridge.count('desktop_storage')).toBe(2);
  });

  it('a clean-up refused while a refresh was asked shows its sentence over the rows shown before', async () => {
    const storage = slow_storage();
    const bridge = await open_settings(storage.handlers);
    await set_storage_open(true);
    await storage.resolve('desktop_storage', [ROW('backend', 2)]);
    fireEvent.click(remove_button());
    await settle();
    await set_storage_open(false);
    await set_storage_open(true);
    const [call] = storage.pending('remove_unused_runtime');
    call.done = true;
    call.d.reject(RETAINED);
    await settle();
    expect(alert_text()).toBe(RETAINED);
    expect(shown_rows()).toEqual(['backend · 2.0 MiB']);
    expect(bridge.count('desktop_storage')).toBe(1);
    expect(remove_button().disabled).toBe(false);
  });
});

describe('the view in its frame', () => {
  it('replaces the welcome content, disables the Settings link, and Back to sign-in refocuses it', async () => {
    await open_settings({});
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Desktop settings');
    expect(screen.getAllByRole('heading', { level: 2 }).map((h) => h.textContent)).toEqual([
      'Account and connection',
      'Updates and repair',
      'Storage, backup and recovery',
      'Appearance and support',
    ]);
    expect(storage_details().open).toBe(false);
    expect(screen.getByText('Using an offline workspace?')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Settings' }).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Back to sign-in' }));
    await settle(20);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Welcome to Quillmar School');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Settings' }));
  });

  it('Restore a local trial backup opens the restore panel; its Back to sign-in returns to the welcome content', async () => {
    await open_settings({});
    fireEvent.click(screen.getByRole('button', { name: 'Restore a local trial backup' }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Restore a school');
    fireEvent.click(screen.getByRole('button', { name: 'Back to sign-in' }));
    await settle(20);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Welcome to Quillmar School');
  });

  it.each([
    ['Component versions, updates and repair', 'open_desktop_updates', 'Desktop Updates is unavailable.'],
    ['Reset school account password', 'open_school_link', 'Windows could not open your default browser.'],
  ])('a refused "%s" shows its sentence and the view stays open', async (label, command, sentence) => {
    const bridge = await open_settings({
      [command]: () => {
        throw sentence;
      },
    });
    fireEvent.click(screen.getByRole('button', { name: label }));
    await settle();
    expect(alert_text()).toBe(sentence);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Desktop settings');
    expect(bridge.count(command)).toBe(1);
    if (command === 'open_school_link') expect(bridge.args(command)).toEqual([{ destination: 'recovery' }]);
  });

  it('the registered workspace link shows only with a legacy listing and reports its failure', async () => {
    const bridge = await open_settings({});
    expect(screen.queryByRole('button', { name: 'Open registered offline workspace' })).toBe(null);
    cleanup();
    remove_bridge();

    const legacy = await open_settings({
      saved_school_accounts: () => listing({ legacy: true }),
      reopen_registered_workspace: () => {
        throw 'Sign in online to verify your saved school.';
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Open registered offline workspace' }));
    await settle();
    expect(legacy.count('reopen_registered_workspace')).toBe(1);
    expect(alert_text()).toBe('Sign in online to verify your saved school.');
    expect(bridge.count('reopen_registered_workspace')).toBe(0);
  });

  it('Use another account shows only while the retry is offered and withdraws it', async () => {
    install_bridge({
      saved_school_accounts: () => listing({ legacy: true }),
      restore_online_session: () => {
        throw 'Cannot verify saved session.';
      },
    });
    render(<WelcomeScreen LocalWorkspacePanel={LocalWorkspacePanel} SettingsView={SettingsView} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Continue with saved school' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Retry saved workspace' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    fireEvent.click(screen.getByRole('button', { name: 'Use another account' }));
    await settle(20);
    expect(alert_text()).toBe(null);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Welcome to Quillmar School');
    const main = screen.getByRole('button', { name: 'Continue with browser' });
    expect(document.activeElement).toBe(main);
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(screen.queryByRole('button', { name: 'Use another account' })).toBe(null);
  });
});
