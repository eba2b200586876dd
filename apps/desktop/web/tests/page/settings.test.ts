import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { callsNamed, openPage, shoot, startSession, type Session } from './browser';

let s: Session;
beforeAll(async () => {
  s = await startSession();
});
afterAll(async () => {
  await s?.close();
});

const size = { width: 460, height: 640 };
const labels = (page: import('playwright-core').Page) => page.locator('.section-label').allTextContents();

describe('settings view', () => {
  it.each([
    ['windows', false],
    ['windows', true],
    ['macos', false],
  ])('shows its four sections on %s (dark %s)', async (platform, dark) => {
    const { page, errors } = await openPage(s, `?window=settings&platform=${platform}`, { ...size, dark });
    expect(await labels(page)).toEqual(['Account', 'This device', 'Relay usage · 2025-06', 'About']);
    expect(await page.getByRole('button', { name: 'Close' }).count()).toBe(platform === 'macos' ? 0 : 1);
    await page.getByText(platform === 'macos' ? 'Stays in the menu bar' : 'Stays in the system tray', { exact: false }).waitFor();
    await page.getByText('12.4 GB of 50 GB').waitFor();
    await page.getByText('Up to 5 devices · 4 concurrent transfers · no size limit').waitFor();
    await page.getByText('Engine running · 1 relay · tarvo.example').waitFor();
    await page.getByText('Updates install automatically').waitFor();
    expect(await page.locator('.device-id').textContent()).toBe('a1'.repeat(10) + '…');
    await page.getByText('Admin dashboard').waitFor();
    await shoot(page, `settings-${platform}-${dark ? 'dark' : 'light'}`);
    await page.locator('.settings').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await shoot(page, `settings-${platform}-bottom-${dark ? 'dark' : 'light'}`);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('renames the device with the trimmed name', async () => {
    const { page, calls } = await openPage(s, '?window=settings', size);
    const save = page.getByRole('button', { name: 'Save' });
    const name = page.getByLabel('Device name', { exact: true });
    expect(await save.isDisabled()).toBe(true);
    await name.fill("  Noor's MacBook Air ");
    expect(await save.isDisabled()).toBe(true);
    await name.fill('  Studio Mac  ');
    await save.click();
    await page.getByText('Device renamed').waitFor();
    expect(callsNamed(calls, 'set_device_name')[0].args).toEqual({ name: 'Studio Mac' });
    // The field shows the name as saved, and there is nothing left to save.
    expect(await name.inputValue()).toBe('Studio Mac');
    expect(await save.isDisabled()).toBe(true);
    await page.close();
  });

  it('switches start at login and notifications, and changes the folder', async () => {
    const { page, calls } = await openPage(s, '?window=settings', size);
    const autostart = page.getByRole('switch', { name: 'Start at login' });
    const notes = page.getByRole('switch', { name: 'Notifications' });
    await autostart.click();
    await expect.poll(() => autostart.getAttribute('aria-checked')).toBe('false');
    await notes.click();
    await expect.poll(() => notes.getAttribute('aria-checked')).toBe('false');
    expect(callsNamed(calls, 'set_autostart')[0].args).toEqual({ enabled: false });
    expect(callsNamed(calls, 'set_notifications')[0].args).toEqual({ enabled: false });

    await page.getByRole('button', { name: 'Change' }).click();
    await page.getByText('Received files now go to Atlas').waitFor();
    await page.getByText('/Users/noor/Projects/Atlas').waitFor();
    expect(callsNamed(calls, 'pick_files')[0].args).toEqual({
      multiple: false,
      directory: true,
      title: 'Where should received files go?',
    });
    await page.close();
  });

  it('checks for updates and offers a downloaded one', async () => {
    let p = await openPage(s, '?window=settings', size);
    await p.page.getByRole('button', { name: 'Check for updates' }).click();
    await p.page.getByText("You're on the latest version").waitFor();
    await p.page.close();

    p = await openPage(s, '?window=settings&update=1', size);
    await p.page.getByText('Tarvo 0.2.7 is downloaded — restart to update').waitFor();
    await p.page.getByRole('button', { name: 'Restart to update' }).click();
    await expect.poll(() => callsNamed(p.calls, 'restart_to_update').length).toBe(1);
    await p.page.close();
  });

  it('opens the service pages and signs out', async () => {
    const { page, calls } = await openPage(s, '?window=settings', size);
    await page.getByText('Devices & invites').click();
    await page.getByText('Get Tarvo for another device').click();
    expect(callsNamed(calls, 'open_url').map((c) => c.args.url)).toEqual([
      'https://tarvo.example/account',
      'https://tarvo.example/download',
    ]);
    await page.getByRole('button', { name: 'Sign out' }).click();
    // Signed out: no account, nothing to sign out of, no relay usage of an account.
    await page.getByText('Not signed in').waitFor();
    expect(await page.getByRole('button', { name: 'Sign out' }).count()).toBe(0);
    expect(await page.locator('.account-row .avatar').count()).toBe(0);
    expect(await labels(page)).toEqual(['Account', 'This device', 'About']);
    expect(await page.getByText('Admin dashboard').count()).toBe(0);
    await shoot(page, 'settings-signed-out');
    await page.keyboard.press('Escape');
    await expect.poll(() => callsNamed(calls, 'close_window').length).toBe(1);
    await page.close();
  });
});
