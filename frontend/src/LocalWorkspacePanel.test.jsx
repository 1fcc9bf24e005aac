import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { LocalWorkspacePanel } from './LocalWorkspacePanel.jsx';
import { WelcomeScreen } from './WelcomeScreen.jsx';
import { deferred, install_bridge, listing, remove_bridge, settle } from './testing/fake_bridge.js';

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame'],
  });
});

afterEach(() => {
  cleanup();
  remove_bridge();
  vi.useRealTimers();
});

const STOPPING_DETAIL =
  'Close any open file picker. Desktop will finish the current operation and release the workspace.';

// A runtime whose last record the test sets; the start and the cancel answer as told.
function runtime({ prepare = () => null, cancel = () => null } = {}) {
  const state = { record: null };
  const bridge = install_bridge({
    prepare_local_workspace: (args) => prepare(args),
    cancel_local_workspace: () => cancel(),
    local_workspace_progress: () => {
      if (state.record instanceof Error) throw state.record.message;
      return state.record;
    },
  });
  return { state, bridge };
}

async function open_panel(mode = 'open') {
  const onClose = vi.fn();
  render(<LocalWorkspacePanel mode={mode} onClose={onClose} />);
  await settle();
  return onClose;
}

async function start() {
  fireEvent.click(primary());
  await settle();
}

const primary = () => document.querySelector('.qx-primary');
const heading = () => screen.getByRole('heading', { level: 1 }).textContent;
const intro = () => document.querySelector('.qx-intro').textContent;
const status_line = () => screen.queryByRole('status');
const alert_text = () => screen.queryByRole('alert')?.textContent ?? null;
const dots = () => document.querySelector('.qx-activity-dots');
const blocks = () => [...document.querySelectorAll('.qx-setup-progress')];
const bar = (name) => screen.queryByRole('progressbar', { name });
const cancel_link = () => screen.queryByRole('button', { name: 'Cancel preparation' });
const back_link = () => screen.queryByRole('button', { name: 'Back to sign-in' });

// What the panel shows, in the words a user reads.
function shown() {
  const steps = bar('Database setup');
  const download = bar('Download progress');
  return {
    status: status_line()?.textContent ?? null,
    steps: steps
      ? [blocks()[0].firstChild.textContent, steps.value, steps.max, blocks()[0].lastChild.textContent]
      : null,
    download: download
      ? [
          download.parentElement.firstChild.textContent,
          download.value,
          download.max,
          download.parentElement.querySelector('small')?.textContent ?? '',
        ]
      : null,
    small: blocks().map((b) => b.querySelector('small')?.textContent ?? ''),
    alert: alert_text(),
    dots: dots() !== null,
  };
}

describe('a running preparation shows its last record', () => {
  const cases = [
    {
      name: 'a download with speed and time left',
      record: {
        stage: 'Downloading required components',
        component: 'postgres',
        bytes: 5242880,
        total: 10485760,
        speed: 1048576.0,
        remaining: 5242880,
        eta: 5,
      },
      status: 'Downloading required components · Local data storage',
      download: ['5.0 MiB of 10.0 MiB50%', 5242880, 10485760, '1.0 MiB/s · about 5 seconds remaining'],
      database: false,
    },
    {
      name: 'no speed, time left only',
      record: { stage: 'Downloading required components', component: 'backend', bytes: 0, total: 3, eta: 12 },
      status: 'Downloading required components · School services',
      download: ['0.0 MiB of 0.0 MiB0%', 0, 3, ' · about 12 seconds remaining'],
      database: false,
    },
    {
      name: 'speed, no time left',
      record: { stage: 'Retrying download', component: 'portal', bytes: 1048576, total: 4194304, speed: 1048576, eta: null },
      status: 'Retrying download · School portal',
      download: ['1.0 MiB of 4.0 MiB25%', 1048576, 4194304, '1.0 MiB/s'],
      database: false,
    },
    {
      name: 'a line that counts nothing',
      record: { stage: 'Verifying components', component: 'postgres', bytes: 0, total: 0, speed: 0, remaining: 0, eta: null },
      status: 'Verifying components · Local data storage',
      database: false,
    },
    {
      name: 'an unknown component outside the database phase',
      record: { stage: 'Verifying components', component: 'extras' },
      status: 'Verifying components',
      database: false,
    },
    {
      name: 'a component named like a property of every object',
      record: { stage: 'Verifying components', component: 'constructor' },
      status: 'Verifying components',
      database: false,
    },
    {
      name: 'database step 1 of 3 with a raw component',
      record: { stage: 'Preparing private database', component: 'Creating the database cluster', completedSteps: 1, totalSteps: 3 },
      status: 'Preparing private database · Creating the database cluster',
      steps: ['Database setup33%', 1, 3, '1 of 3 steps complete'],
      database: true,
    },
    {
      name: 'database step 2 of 3',
      record: { stage: 'Preparing private database', component: 'postgres', completedSteps: 2, totalSteps: 3 },
      status: 'Preparing private database · Local data storage',
      steps: ['Database setup66%', 2, 3, '2 of 3 steps complete'],
      database: true,
    },
    {
      name: 'a database with nothing to do',
      record: { stage: 'Preparing private database', component: '', completedSteps: 0, totalSteps: 0 },
      status: 'Preparing private database',
      small: ['Database is up to date.'],
      database: true,
    },
    {
      name: 'a migration step',
      record: { stage: 'Configuring school', completedSteps: 7, totalSteps: 9 },
      status: 'Configuring school',
      steps: ['Database setup77%', 7, 9, '7 of 9 steps complete'],
      database: true,
    },
    {
      name: 'the stopping status, whose detail is an alert',
      record: { stage: 'Stopping safely', stopping: true, detail: STOPPING_DETAIL },
      status: 'Stopping safely',
      alert: STOPPING_DETAIL,
      database: false,
    },
  ];

  it.each(cases)('$name', async (c) => {
    const { state } = runtime();
    await open_panel();
    await start();
    state.record = c.record;
    await settle(400);
    const view = shown();
    expect(view.status).toBe(c.status);
    expect(view.steps).toEqual(c.steps ?? null);
    expect(view.download).toEqual(c.download ?? null);
    if (c.small) expect(view.small).toEqual(c.small);
    expect(view.alert).toBe(c.alert ?? null);
    expect(view.dots).toBe(true);
    expect(dots().getAttribute('aria-hidden')).toBe('true');
    expect(heading()).toBe('Preparing your workspace');
    expect(intro()).toBe(
      c.database
        ? 'Setting up this school on your computer. This step works offline.'
        : 'You can resume an interrupted download from this screen.',
    );
    expect(cancel_link().disabled).toBe(false);
    expect(back_link()).toBe(null);
    expect(primary()).toBe(null);
  });
});

describe('the end of a preparation', () => {
  const cases = [
    { name: 'stopped', record: { stage: 'Stopped' }, button: 'Resume preparation', alert: null },
    {
      name: 'cancelled during a download, which stays shown',
      record: { stage: 'Preparation cancelled', component: '', bytes: 3145728, total: 10485760, speed: 0, eta: null },
      button: 'Resume preparation',
      alert: null,
      download: ['3.0 MiB of 10.0 MiB30%', 3145728, 10485760, ''],
    },
    {
      name: 'a failure of the helper',
      record: { stage: 'Attention required', detail: 'Download interrupted.' },
      button: 'Retry preparation',
      alert: 'Download interrupted.',
    },
    {
      name: 'a database failure: steps are no longer shown once it has ended',
      record: { stage: 'Attention required', detail: 'The private database could not start.', completedSteps: 1, totalSteps: 3 },
      button: 'Retry preparation',
      alert: 'The private database could not start.',
    },
  ];

  it.each(cases)('$name', async (c) => {
    const { state, bridge } = runtime();
    await open_panel();
    await start();
    state.record = c.record;
    await settle(400);
    const view = shown();
    expect(view.status).toBe(c.record.stage);
    expect(view.dots).toBe(false);
    expect(view.steps).toBe(null);
    expect(view.download).toEqual(c.download ?? null);
    expect(view.alert).toBe(c.alert);
    expect(primary().textContent).toBe(c.button);
    expect(heading()).toBe('Local school workspace');
    expect(cancel_link()).toBe(null);
    expect(back_link()).not.toBe(null);
    // The poll has ended.
    const polls = bridge.count('local_workspace_progress');
    await settle(2000);
    expect(bridge.count('local_workspace_progress')).toBe(polls);
  });

  it('"Ready" stops the activity dots while the poll goes on until the window moves', async () => {
    const { state, bridge } = runtime();
    await open_panel();
    await start();
    state.record = { stage: 'Ready', url: 'http://qx-0.localhost:1/_desktop/0', postgresPort: 1, backendPid: 2 };
    await settle(400);
    expect(status_line().textContent).toBe('Ready');
    expect(dots()).toBe(null);
    expect(cancel_link()).not.toBe(null);
    await settle(800);
    expect(bridge.count('local_workspace_progress')).toBe(3);
  });
});

describe('start, poll and cancel', () => {
  it.each([
    ['open', false, { assisted: false, restore: false }, 'Open local school', 'Preparing your workspace'],
    ['restore', true, { assisted: true, restore: true }, 'Choose backup', 'Restoring your school'],
  ])('in mode %s (assisted %s) it starts with %j', async (mode, tick, args, label, runningHeading) => {
    const started = deferred();
    const { bridge, state } = runtime({ prepare: () => started.promise });
    await open_panel(mode);
    expect(heading()).toBe(mode === 'restore' ? 'Restore a school' : 'Local school workspace');
    expect(intro()).toBe(
      mode === 'restore'
        ? 'Choose an encrypted Quillmar School backup and have its recovery passphrase ready.'
        : 'Create a school on this computer or reopen your local school. First-time preparation downloads the files it needs.',
    );
    expect(primary().textContent).toBe(label);
    expect(status_line()).toBe(null);
    const options = screen.getByText('Installation options').closest('details');
    expect(options.open).toBe(false);
    const box = screen.getByRole('checkbox');
    expect(box.closest('label').textContent).toBe(' Use a bundle from your school technician');
    expect(screen.queryByText('Have the supplied folder available to select when prompted.')).toBe(null);
    if (tick) {
      fireEvent.click(box);
      expect(screen.getByText('Have the supplied folder available to select when prompted.')).toBeTruthy();
    }

    await start();
    expect(bridge.args('prepare_local_workspace')).toEqual([args]);
    expect(status_line().textContent).toBe('Checking requirements');
    expect(heading()).toBe(runningHeading);
    // The option cannot change while running: it is not offered.
    expect(screen.queryByRole('checkbox')).toBe(null);

    // The first poll comes 400 ms after the start, while the start is still answering.
    state.record = { stage: 'Verifying components', component: 'portal' };
    await settle(399);
    expect(bridge.count('local_workspace_progress')).toBe(0);
    await settle(1);
    expect(bridge.count('local_workspace_progress')).toBe(1);
    expect(status_line().textContent).toBe('Verifying components · School portal');
    started.resolve(null);
    await settle(400);
    expect(bridge.count('local_workspace_progress')).toBe(2);
  });

  it.each([
    [null],
    [{}],
    [{ stage: '' }],
    [{ stage: 5 }],
  ])('a result without a stage (%j) is ignored', async (record) => {
    const { state } = runtime();
    await open_panel();
    await start();
    state.record = { stage: 'Preparing workspace' };
    await settle(400);
    state.record = record;
    await settle(400);
    expect(status_line().textContent).toBe('Preparing workspace');
    expect(cancel_link()).not.toBe(null);
  });

  it.each([
    ['a refused start', 'A workspace is already active.', 'A workspace is already active.'],
    ['outside the desktop', null, 'Error: This action is available in the installed desktop application.'],
  ])('%s shows "Attention required" with the failure and offers a retry', async (_, sentence, shownText) => {
    let bridge = null;
    if (sentence !== null) {
      bridge = runtime({
        prepare: () => {
          throw sentence;
        },
      }).bridge;
    }
    await open_panel();
    await start();
    expect(status_line().textContent).toBe('Attention required');
    expect(alert_text()).toBe(shownText);
    expect(primary().textContent).toBe('Retry preparation');
    expect(heading()).toBe('Local school workspace');
    await settle(2000);
    if (bridge) expect(bridge.count('local_workspace_progress')).toBe(0);
  });

  it('a failed poll ends the preparation with its sentence', async () => {
    const { state, bridge } = runtime();
    await open_panel();
    await start();
    state.record = new Error('Workspace is busy.');
    await settle(400);
    expect(status_line().textContent).toBe('Attention required');
    expect(alert_text()).toBe('Workspace is busy.');
    expect(primary().textContent).toBe('Retry preparation');
    await settle(2000);
    expect(bridge.count('local_workspace_progress')).toBe(1);
  });

  it('a poll that answers after the preparation ended is dropped', async () => {
    const started = deferred();
    const late = deferred();
    install_bridge({
      prepare_local_workspace: () => started.promise,
      local_workspace_progress: () => late.promise,
    });
    await open_panel();
    await start();
    await settle(400);
    started.reject('Desktop is closing. Wait for it to finish.');
    await settle();
    late.resolve({ stage: 'Verifying components', component: 'postgres' });
    await settle();
    expect(status_line().textContent).toBe('Attention required');
    expect(alert_text()).toBe('Desktop is closing. Wait for it to finish.');
  });

  it("an earlier run's final record does not end a start that has not been answered yet", async () => {
    const started = deferred();
    const { state } = runtime({ prepare: () => started.promise });
    await open_panel();
    await start();
    // Before this start is recorded, the runtime still holds the last run's end.
    state.record = { stage: 'Attention required', detail: 'The local runtime stopped. Reopen the workspace to recover.' };
    await settle(400);
    expect(status_line().textContent).toBe('Checking requirements');
    expect(cancel_link()).not.toBe(null);
    state.record = { stage: 'Checking requirements' };
    started.resolve(null);
    await settle(400);
    // Once answered, a final record is this run's own.
    state.record = { stage: 'Attention required', detail: 'Download interrupted.' };
    await settle(400);
    expect(alert_text()).toBe('Download interrupted.');
    expect(primary().textContent).toBe('Retry preparation');
  });

  it('cancel: stopping until the end arrives, then a resume is offered', async () => {
    const { state, bridge } = runtime();
    await open_panel();
    await start();
    state.record = { stage: 'Downloading required components', component: 'postgres', bytes: 1, total: 2 };
    await settle(400);
    fireEvent.click(cancel_link());
    await settle();
    expect(bridge.count('cancel_local_workspace')).toBe(1);
    expect(heading()).toBe('Stopping preparation…');
    expect(cancel_link().disabled).toBe(true);
    state.record = { stage: 'Stopping safely', stopping: true, detail: STOPPING_DETAIL };
    await settle(400);
    expect(heading()).toBe('Stopping preparation…');
    expect(alert_text()).toBe(STOPPING_DETAIL);
    state.record = { stage: 'Preparation cancelled', component: '', bytes: 0, total: 0, speed: 0, eta: null };
    await settle(400);
    expect(heading()).toBe('Local school workspace');
    expect(alert_text()).toBe(null);
    expect(primary().textContent).toBe('Resume preparation');

    // The next start clears the stopping mark.
    await start();
    expect(heading()).toBe('Preparing your workspace');
    expect(cancel_link().disabled).toBe(false);
  });

  it('a refused cancel shows "Could not cancel" and the preparation goes on', async () => {
    const { state, bridge } = runtime({
      cancel: () => {
        throw 'Workspace is busy.';
      },
    });
    await open_panel();
    await start();
    fireEvent.click(cancel_link());
    await settle();
    expect(status_line().textContent).toBe('Could not cancel');
    expect(alert_text()).toBe('Workspace is busy.');
    expect(heading()).toBe('Preparing your workspace');
    expect(cancel_link().disabled).toBe(false);
    state.record = { stage: 'Preparing workspace' };
    await settle(400);
    expect(status_line().textContent).toBe('Preparing workspace');
    expect(bridge.count('local_workspace_progress')).toBe(1);
  });
});

describe('in the welcome screen', () => {
  it('"Create a local trial school" opens the panel; closing it discards its state', async () => {
    const { bridge } = install_bridge_with_listing();
    render(<WelcomeScreen LocalWorkspacePanel={LocalWorkspacePanel} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Create a local trial school' }));
    expect(heading()).toBe('Local school workspace');
    await start();
    expect(alert_text()).toBe('A workspace is already active.');
    fireEvent.click(back_link());
    await settle(20);
    expect(heading()).toBe('Welcome to Quillmar School');
    expect(document.activeElement).toBe(primary());

    fireEvent.click(screen.getByRole('button', { name: 'Restore a local trial backup' }));
    expect(heading()).toBe('Restore a school');
    expect(primary().textContent).toBe('Choose backup');
    expect(status_line()).toBe(null);
    expect(bridge.count('prepare_local_workspace')).toBe(1);
  });

  function install_bridge_with_listing() {
    return {
      bridge: install_bridge({
        saved_school_accounts: () => listing(),
        prepare_local_workspace: () => {
          throw 'A workspace is already active.';
        },
      }),
    };
  }
});
