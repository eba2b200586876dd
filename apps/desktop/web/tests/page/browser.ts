import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { withFakeShell, type Reply } from './fakeShell';
import { serveDist } from './server';

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const root = fileURLToPath(new URL('../..', import.meta.url));
export const SHOTS = join(root, 'test-results', 'screenshots');

export interface Session {
  origin: string;
  context: BrowserContext;
  close(): Promise<void>;
}

export async function startSession(): Promise<Session> {
  const server = await serveDist(join(root, 'dist'));
  const profile = mkdtempSync(join(tmpdir(), 'tarvo-web-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 300, height: 500 },
  });
  context.setDefaultTimeout(8000);
  mkdirSync(SHOTS, { recursive: true });
  return {
    origin: server.origin,
    context,
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export interface OpenPage {
  page: Page;
  calls: Call[];
  errors: string[];
}

// Opens the page and records each command the development facade receives,
// plus every page error and console error (a policy violation shows there).
export async function openPage(
  s: Session,
  query: string,
  opts: {
    width?: number;
    height?: number;
    dark?: boolean;
    shell?: Record<string, Reply>;
    look?: object;
    waitForState?: boolean;
  } = {},
): Promise<OpenPage> {
  const page = await s.context.newPage();
  await page.setViewportSize({ width: opts.width ?? 300, height: opts.height ?? 500 });
  await page.emulateMedia({ colorScheme: opts.dark ? 'dark' : 'light', reducedMotion: 'reduce' });
  const calls: Call[] = [];
  const errors: string[] = [];
  page.on('console', (msg) => {
    const text = msg.text();
    const m = /^\[mockApi\] (\S+) (.*)$/.exec(text);
    if (m) calls.push({ name: m[1], args: JSON.parse(m[2]) });
    else if (msg.type() === 'error') errors.push(text);
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  if (opts.shell) await withFakeShell(page, opts.shell, opts.look);
  await page.goto(`${s.origin}/index.html${query}`);
  if (opts.waitForState !== false) await page.getByText('Starting Tarvo…').waitFor({ state: 'detached' });
  return { page, calls, errors };
}

export function callsNamed(calls: Call[], name: string): Call[] {
  return calls.filter((c) => c.name === name);
}

export async function shoot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}
