import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { PHONE } from '../../src/api/mock/sample';
import { callsNamed, openPage, shoot, startSession, type Session } from './browser';

let s: Session;
beforeAll(async () => {
  s = await startSession();
});
afterAll(async () => {
  await s?.close();
});

describe('popover', () => {
  it.each([false, true])('renders the signed-in panel (dark %s)', async (dark) => {
    const { page, errors } = await openPage(s, '?approval=1&update=1&knock=1', { dark });
    await page.getByText('is sending you').waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe(
      'Search people or enter an email',
    );
    expect(await page.getByTitle('Connected').count()).toBe(1);
    await page.getByText('Tarvo 0.2.7').waitFor();
    // The current device is not listed.
    expect(await page.locator('.row-title', { hasText: "Noor's MacBook Air" }).count()).toBe(0);
    expect(await page.getByText('Your PC · last seen 2 h ago').count()).toBe(1);
    await shoot(page, `popover-${dark ? 'dark' : 'light'}`);
    await page.getByLabel('Search people or enter an email').fill('x');
    await shoot(page, `popover-search-${dark ? 'dark' : 'light'}`);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('filters by name or email and tells when no one matches', async () => {
    const { page } = await openPage(s, '');
    const search = page.getByLabel('Search people or enter an email');
    await search.fill('  PRIYA@ ');
    expect(await page.locator('.row-title').allTextContents()).toEqual(['Priya Raman']);
    await search.fill('zz');
    await page.getByText('No one matches “zz”').waitFor();
    await page.getByLabel('Clear').click();
    expect(await search.inputValue()).toBe('');
    expect(await page.locator('.row-title').count()).toBeGreaterThan(4);
    await page.close();
  });

  it('invites a new address in lower case and notes it until typing resumes', async () => {
    const { page, calls } = await openPage(s, '');
    const search = page.getByLabel('Search people or enter an email');
    for (const known of ['spam@bad.example', 'NOOR@example.com']) {
      await search.fill(known);
      await page.getByText('Already in your list').waitFor();
    }
    await search.fill('New.Person@Example.COM');
    await page.getByText('Invite new.person@example.com').waitFor();
    await search.press('Enter');
    await page.getByText('Request sent to new.person@example.com', { exact: true }).waitFor();
    expect(callsNamed(calls, 'contact_request')).toEqual([
      { name: 'contact_request', args: { email: 'new.person@example.com', note: null } },
    ]);
    expect(await search.inputValue()).toBe('');
    await page.getByText("Request sent to new.person@example.com. They'll appear here once they accept.").waitFor();
    await page.locator('.row', { hasText: 'new.person@example.com' }).getByText('Invited · waiting for them').waitFor();
    await search.fill('n');
    expect(await page.getByText("They'll appear here").count()).toBe(0);
    await page.close();
  });

  it('opens contacts and devices, by click and by Enter', async () => {
    const { page, calls } = await openPage(s, '');
    await page.getByText('Jonas Berg').click();
    await page.getByText("Noor's iPhone").click();
    const search = page.getByLabel('Search people or enter an email');
    await search.fill('studio');
    await search.press('Enter');
    expect(callsNamed(calls, 'open_target').map((c) => c.args)).toEqual([
      { key: 'contact:u-jonas', title: 'Jonas Berg' },
      { key: `device:${PHONE}`, title: "Noor's iPhone" },
      { key: expect.stringMatching(/^device:/), title: 'Studio Desktop' },
    ]);
    await page.close();
  });

  it('answers approvals and contact requests', async () => {
    const { page, calls } = await openPage(s, '?approval=1');
    await page.getByText('wants to send Holiday photos · 420 MB').waitFor();
    await page.getByLabel('Accept Holiday photos').click();
    await page.getByText('wants to send Holiday photos').waitFor({ state: 'detached' });
    expect(callsNamed(calls, 'approve_transfer')[0].args).toEqual({ id: 'f'.repeat(31) + '0', accept: true });

    await page.getByText('“From the Lisbon office”').waitFor();
    await page.getByLabel('Accept Tomás Ortega').click();
    await page.getByText('Tomás Ortega added').waitFor();
    expect(callsNamed(calls, 'contact_action')[0].args).toEqual({ userId: 'u-tomas', action: 'accept' });
    await page.close();
  });

  it('labels contact requests and gives every row text a tooltip', async () => {
    const { page } = await openPage(s, '?approval=1');
    await page.getByText('Contact requests', { exact: true }).waitFor();
    const request = page.getByRole('group', { name: 'Contact request from Tomás Ortega' });
    for (const label of ['Accept Tomás Ortega', 'Decline Tomás Ortega']) {
      expect(await request.getByRole('button', { name: label }).getAttribute('title')).toBe(label);
    }
    await page.getByLabel('Search people or enter an email').fill('someone.new@example.com');
    expect(await page.locator('.invite-row .row-title').getAttribute('title')).toBe('Invite someone.new@example.com');
    await page.getByLabel('Clear').click();
    for (const row of await page.locator('.row-text').all()) {
      const title = row.locator('.row-title');
      expect(await title.getAttribute('title')).toBe(await title.textContent());
      expect(await row.locator('.row-sub').getAttribute('title')).toBeTruthy();
    }
    await shoot(page, 'popover-requests');
    await page.close();
  });

  it('offers the contact menu with keyboard moves and acts on its items', async () => {
    const { page, calls } = await openPage(s, '');
    await page.getByText('Priya Raman').click({ button: 'right' });
    const menu = page.getByRole('menu');
    expect(await menu.getByRole('menuitem').allTextContents()).toEqual([
      'Send files…',
      'Save their files to…',
      'Use the default folder',
      'Ask before receiving',
      'Remove…',
      'Block…',
    ]);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Send files…');
    await page.keyboard.press('ArrowUp');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Block…');
    await page.keyboard.press('ArrowDown');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Send files…');
    await menu.getByText('Ask before receiving').click();
    await page.getByText("You'll be asked before Priya Raman's files start").waitFor();
    expect(callsNamed(calls, 'set_auto_accept')[0].args).toEqual({ userId: 'u-priya', enabled: false });

    await page.getByText('Jonas Berg', { exact: true }).click({ button: 'right' });
    expect(await page.getByText('Use the default folder').count()).toBe(0);
    await page.getByText('Save their files to…').click();
    await page.getByText("Jonas Berg's files now go to Atlas").waitFor();
    expect(callsNamed(calls, 'pick_files')[0].args).toEqual({
      multiple: false,
      directory: true,
      title: "Where should Jonas Berg's files go?",
    });

    await page.getByText('Jonas Berg', { exact: true }).click({ button: 'right' });
    await page.getByText('Block…').click();
    await page.getByText('Jonas Berg blocked').waitFor();
    expect(await page.locator('.row-title', { hasText: 'Jonas Berg' }).count()).toBe(0);
    await page.close();
  });

  it('removes a device from its menu and cancels an invitation', async () => {
    const { page, calls } = await openPage(s, '');
    await page.getByText("Noor's iPhone").click({ button: 'right' });
    await page.getByText('Remove from my account…').click();
    await page.getByText("Noor's iPhone removed").waitFor();
    expect(callsNamed(calls, 'remove_device')[0].args).toEqual({ deviceId: PHONE });

    await page.getByText('Invited · waiting for them').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Cancel invitation' }).click();
    await page.getByText('Invited · waiting for them').waitFor({ state: 'detached' });
    expect(callsNamed(calls, 'contact_action')[0].args).toEqual({ userId: 'u-sam', action: 'remove' });
    await page.close();
  });

  it('shows two live transfers and opens their drop windows', async () => {
    const { page, calls } = await openPage(s, '');
    const items = page.locator('.strip-item');
    expect(await items.count()).toBe(2);
    await page.getByText('+1 more in progress').waitFor();
    expect(await items.nth(0).locator('.strip-speed').textContent()).toBe('6 MB/s');
    await items.nth(0).click();
    await items.nth(1).click();
    expect(callsNamed(calls, 'open_target').map((c) => c.args)).toEqual([
      { key: 'contact:u-jonas', title: 'Jonas Berg' },
      { key: `device:${PHONE}`, title: "Noor's iPhone" },
    ]);
    await page.close();
  });

  it('shows the footer for lost directory and relay quota', async () => {
    let p = await openPage(s, '?offline=1&relayblocked=1');
    await p.page.getByText('Reconnecting to Tarvo…').waitFor();
    expect(await p.page.getByTitle('Reconnecting…').count()).toBe(1);
    await p.page.close();
    p = await openPage(s, '?relayblocked=1&empty=1');
    await p.page.getByText('Relay quota reached — direct transfers only').waitFor();
    await p.page.getByText('No one here yet.').waitFor();
    await p.page.close();
  });

  it('closes a menu on a press outside it', async () => {
    const { page } = await openPage(s, '');
    await page.getByText('Jonas Berg', { exact: true }).click({ button: 'right' });
    await page.getByRole('menu').waitFor();
    expect(await page.locator('.row.is-menu-open').count()).toBe(1);
    await page.mouse.click(150, 20);
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await page.close();
  });
});

describe('sign-in panel', () => {
  it.each([false, true])('starts a sign-in and polls (dark %s)', async (dark) => {
    const { page, calls } = await openPage(s, '?screen=login', { dark });
    await page.getByTitle('Signed out').waitFor();
    await shoot(page, `signin-${dark ? 'dark' : 'light'}`);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('WDJB-MJHT').waitFor();
    expect(callsNamed(calls, 'open_url')[0].args).toEqual({ url: 'https://tarvo.example/device' });
    await shoot(page, `signin-code-${dark ? 'dark' : 'light'}`);
    await expect.poll(() => callsNamed(calls, 'login_poll').length, { timeout: 5000 }).toBe(1);
    expect(callsNamed(calls, 'login_poll')[0].args).toEqual({ deviceCode: 'mock-device-code' });
    await page.getByRole('button', { name: 'Open the browser again' }).click();
    expect(callsNamed(calls, 'open_url')).toHaveLength(2);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    await page.close();
  });

  it('starts at once with screen=code', async () => {
    const { page, calls } = await openPage(s, '?screen=code');
    await page.getByText('Approve this device in your browser. Make sure it shows this code:').waitFor();
    expect(callsNamed(calls, 'login_start')).toHaveLength(1);
    await page.close();
  });
});
