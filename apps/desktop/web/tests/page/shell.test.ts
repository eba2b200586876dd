import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { JONAS_MAC, JONAS_PHONE, readFlags, sampleState } from '../../src/api/mock/sample';
import type { AppState } from '../../src/api/types';
import { openPage, shoot, startSession, type Session } from './browser';
import { fail, ok, setReply, shellCalls, shellEmit, shellSetLook } from './fakeShell';

// Through the real page bridge, with a fake shell that can refuse.
let s: Session;
beforeAll(async () => {
  s = await startSession();
});
afterAll(async () => {
  await s?.close();
});

const state = (query = '', change: (st: AppState) => void = () => undefined) => {
  const st = sampleState(readFlags(query));
  change(st);
  return st;
};
const base = (st: AppState) => ({ get_state: ok(st), list_transfers: ok(st.transfers) });

describe('inside the shell', () => {
  it('marks the page as in the shell and shows engine failures', async () => {
    const { page } = await openPage(s, '?window=popover', { shell: base(state()) });
    expect(await page.evaluate(() => document.body.dataset.shell)).toBe('1');
    await shellEmit(page, 'tarvo://fatal', 'address in use');
    await page.getByText('Engine error: address in use').waitFor();
    await page.close();
  });

  it('keeps waiting after a rejected first state and shows it once a state arrives', async () => {
    const { page } = await openPage(s, '', { shell: { get_state: fail('engine not managed') }, waitForState: false });
    await expect.poll(async () => (await shellCalls(page, 'get_state')).length).toBe(1);
    await page.waitForTimeout(50);
    expect(await page.getByText('Starting Tarvo…').count()).toBe(1);
    expect(await page.locator('.toast').count()).toBe(0);
    await shellEmit(page, 'tarvo://state', state());
    await page.getByText('Engine not managed', { exact: true }).waitFor();
    await page.close();
  });

  it('popover: cleans directory errors and resets on every show', async () => {
    const { page } = await openPage(s, '', {
      shell: { ...base(state()), contact_request: fail('409 /api/contacts/request: already invited') },
    });
    const search = page.getByLabel('Search people or enter an email');
    await search.fill('someone@new.example');
    await search.press('Enter');
    await page.getByText('Already invited', { exact: true }).waitFor();
    expect(await search.inputValue()).toBe('someone@new.example');

    await search.fill('jonas');
    await page.getByText('Jonas Berg', { exact: true }).click({ button: 'right' });
    await page.getByRole('menu').waitFor();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await shellEmit(page, 'tarvo://popover-shown', null);
    await page.getByRole('menu').waitFor({ state: 'detached' });
    expect(await search.inputValue()).toBe('');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe(
      'Search people or enter an email',
    );
    await page.close();
  });

  it('sign-in: reports an unreachable service and a denial', async () => {
    const signedOut = state('?screen=login', (st) => {
      st.api_base = 'https://dir.example.net/';
    });
    const { page } = await openPage(s, '', { shell: { ...base(signedOut), login_start: fail('calling /api/auth/device/start') } });
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText("Can't reach dir.example.net — check your connection and try again.").waitFor();

    await setReply(page, 'login_start', ok({
      device_code: 'dc',
      user_code: 'AAAA-BBBB',
      verification_url: 'https://dir.example.net/device',
      interval_secs: 1,
      expires_in: 60,
    }));
    await setReply(page, 'login_poll', fail('400 /api/auth/device/poll: access denied'));
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('AAAA-BBBB').waitFor();
    await page.getByText('Sign-in was denied in the browser.').waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    expect(await shellCalls(page, 'login_poll')).toEqual([{ name: 'login_poll', args: { deviceCode: 'dc' } }]);
    await page.close();
  });

  it('sign-in: "Starting…" while the node is not ready', async () => {
    const { page } = await openPage(s, '', { shell: base(state('?screen=login', (st) => (st.node_ready = false))) });
    const button = page.getByRole('button', { name: 'Starting…' });
    expect(await button.isDisabled()).toBe(true);
    await page.close();
  });

  it('drop: reports a refused send, sends dropped paths, sizes the window', async () => {
    const st = state('?approval=1');
    const { page } = await openPage(s, '?window=drop&target=contact%3Au-jonas', {
      height: 640,
      shell: { ...base(st), send_files: fail('engine not ready') },
    });
    // The view listens for drags once it has rendered its target.
    await page.getByText('Drop files or folders here').waitFor();
    await shellEmit(page, 'shell://drag-drop', { type: 'enter', x: 10, y: 10, paths: [] });
    await page.getByText('Drop to send').waitFor();
    await shellEmit(page, 'shell://drag-drop', { type: 'drop', x: 10, y: 10, paths: ['/tmp/a.txt', '/tmp/b'] });
    await page.getByText('Could not start: engine not ready').waitFor();
    await page.getByText('Drop files or folders here').waitFor();
    expect((await shellCalls(page, 'send_files')).map((c) => c.args)).toEqual([
      { paths: ['/tmp/a.txt', '/tmp/b'], deviceId: JONAS_MAC },
    ]);
    expect((await shellCalls(page, 'set_window_size')).at(-1)?.args).toEqual({ width: 300, height: 640 });

    // Fewer transfers with the target shrink the window.
    await shellEmit(page, 'tarvo://transfers', st.transfers.filter((t) => t.status.state !== 'completed'));
    await expect.poll(async () => (await shellCalls(page, 'set_window_size')).at(-1)?.args).toEqual({
      width: 300,
      height: 562,
    });
    await page.close();
  });

  it('drop: a single picked path and a cancelled dialog', async () => {
    const { page } = await openPage(s, '?window=drop&target=contact%3Au-jonas', {
      shell: { ...base(state()), pick_files: ok('/Users/noor/Projects/Atlas') },
    });
    await page.getByRole('button', { name: /^Online/ }).click();
    await page.getByRole('option', { name: /Pixel 8/ }).click();
    await page.getByText('or send a folder…').click();
    await expect.poll(async () => (await shellCalls(page, 'send_files')).map((c) => c.args)).toEqual([
      { paths: ['/Users/noor/Projects/Atlas'], deviceId: JONAS_PHONE },
    ]);
    expect((await shellCalls(page, 'pick_files'))[0].args).toEqual({
      multiple: false,
      directory: true,
      title: 'Choose a folder to send to Jonas Berg',
    });
    await setReply(page, 'pick_files', ok(null));
    await page.getByText('Send Files…').click();
    await expect.poll(async () => (await shellCalls(page, 'pick_files')).length).toBe(2);
    await page.waitForTimeout(50);
    expect(await shellCalls(page, 'send_files')).toHaveLength(1);
    expect(await page.locator('.toast').count()).toBe(0);
    await page.close();
  });

  it('settings: shows rename, start-at-login and update failures', async () => {
    const { page } = await openPage(s, '?window=settings', {
      width: 460,
      height: 640,
      shell: {
        ...base(state()),
        set_device_name: fail('name required'),
        set_autostart: fail('autostart entry not writable'),
        check_for_updates: fail('feed signature invalid'),
      },
    });
    const name = page.getByLabel('Device name', { exact: true });
    await name.fill('   ');
    expect(await page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await name.press('Enter');
    await page.getByText('Name required', { exact: true }).waitFor();
    expect((await shellCalls(page, 'set_device_name'))[0].args).toEqual({ name: '' });

    await page.getByRole('switch', { name: 'Start at login' }).click();
    await page.getByText('Autostart entry not writable', { exact: true }).waitFor();
    expect(await page.getByRole('switch', { name: 'Start at login' }).getAttribute('aria-checked')).toBe('true');

    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByText('Update check failed: feed signature invalid').waitFor();
    await page.close();
  });
});

// What the shell says of each window: its frame, and for the popover the desktop behind it and the
// side its nub points from.
describe('the window look', () => {
  const popoverLook = (seeThrough: boolean, nub: string, offset: number) => ({
    frame: 'none',
    see_through: seeThrough,
    nub,
    nub_offset: offset,
  });
  const box = (page: import('playwright-core').Page, sel: string) =>
    page.locator(sel).evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });

  it('leaves the title bar to a window that the window manager frames', async () => {
    const { page } = await openPage(s, '?window=settings', {
      width: 460,
      height: 640,
      shell: base(state()),
      look: { frame: 'system', see_through: false, nub: 'top', nub_offset: 0 },
    });
    await page.getByText('This device').waitFor();
    expect(await page.locator('.title-bar').isVisible()).toBe(false);
    expect(await page.getByRole('button', { name: 'Close' }).count()).toBe(0);
    await page.close();
  });

  it('draws the popover opaque without a compositor and points its nub at the icon', async () => {
    const { page } = await openPage(s, '', { shell: base(state()), look: popoverLook(false, 'top', 150) });
    await page.getByText('Jonas Berg', { exact: true }).waitFor();
    // Nothing transparent: the panel fills the window and no nub stands out of it.
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(255, 255, 255)');
    expect(await page.locator('.popover-nub').isVisible()).toBe(false);
    expect(await box(page, '.popover-panel')).toMatchObject({ top: 0, left: 0, right: 300, bottom: 500 });
    await shoot(page, 'popover-opaque');

    // A compositor came; the tray is at the bottom, its icon near the right edge.
    await shellSetLook(page, popoverLook(true, 'bottom', 230));
    await expect.poll(() => page.locator('.popover-nub').isVisible()).toBe(true);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgba(0, 0, 0, 0)');
    const panel = await box(page, '.popover-panel');
    let nub = await box(page, '.popover-nub');
    expect(nub.y).toBeGreaterThan(panel.bottom - 2);
    expect(nub.x).toBeCloseTo(230, 0);
    await shoot(page, 'popover-nub-bottom');

    // An icon in the very corner: the nub goes as far as the panel's rounded corner allows.
    await shellSetLook(page, popoverLook(true, 'bottom', 292));
    await expect.poll(async () => (await box(page, '.popover-nub')).x).toBeGreaterThan(260);
    nub = await box(page, '.popover-nub');
    expect(nub.right).toBeLessThan(panel.right - 8);

    // A panel on the left: the nub on the left, level with the icon.
    await shellSetLook(page, popoverLook(true, 'left', 120));
    await expect.poll(async () => Math.round((await box(page, '.popover-nub')).y)).toBe(120);
    expect((await box(page, '.popover-nub')).x).toBeLessThan((await box(page, '.popover-panel')).left + 2);
    await page.close();
  });
});

describe('notes and rows', () => {
  it('wraps a long sub-line onto a second line instead of cutting it', async () => {
    const st = state('?approval=1', (x) => {
      x.approvals[0].root_name = 'Project notes 2025';
    });
    const { page } = await openPage(s, '', { shell: base(st) });
    const sub = page.getByText('wants to send Project notes 2025 · 420 MB');
    await sub.waitFor();
    const fits = await sub.evaluate((el) => ({
      whole: el.scrollHeight <= el.clientHeight + 1 && el.scrollWidth <= el.clientWidth,
      lines: Math.round(el.clientHeight / parseFloat(getComputedStyle(el).lineHeight)),
    }));
    expect(fits).toEqual({ whole: true, lines: 2 });
    expect(await sub.getAttribute('title')).toBe('Project notes 2025');
    await page.close();
  });

  it('drops the invitation note once the invited person has accepted', async () => {
    const st = state();
    const { page } = await openPage(s, '', { shell: base(st) });
    const search = page.getByLabel('Search people or enter an email');
    await search.fill('ada@example.com');
    await search.press('Enter');
    const note = page.getByText("Request sent to ada@example.com. They'll appear here once they accept.");
    await note.waitFor();
    const ada = { ...st.contacts[0], user: { id: 'u-ada', name: 'Ada Lovelace', email: 'Ada@Example.com', is_admin: false } };
    await shellEmit(page, 'tarvo://state', { ...st, contacts: [...st.contacts, ada] });
    await page.getByText('Ada Lovelace', { exact: true }).waitFor();
    expect(await note.count()).toBe(0);
    await page.close();
  });
});
