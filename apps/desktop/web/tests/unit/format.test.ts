import { describe, expect, it } from 'vitest';
import { formatEta, formatRelative, formatSize, hostText, lastPathPart, serviceUrl } from '../../src/lib/format';

const KB = 1024;
const MB = KB * KB;

describe('formatSize', () => {
  it.each([
    [-1, '–'],
    [Number.NaN, '–'],
    [Number.POSITIVE_INFINITY, '–'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1.5 * MB, '1.5 MB'],
    [2 * MB, '2 MB'],
    [99.94 * MB, '99.9 MB'],
    [100 * MB, '100 MB'],
    [150 * MB, '150 MB'],
    [KB ** 4, '1 TB'],
    [2 ** 60, '1048576 TB'],
  ])('%s bytes → %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('formatRelative', () => {
  const now = 1_700_000_000_000;
  const at = (secondsAgo: number) => now / 1000 - secondsAgo;
  it.each([
    [null, ''],
    [0, ''],
    [at(89), 'just now'],
    [at(90), '2 min ago'],
    [at(-500), 'just now'],
    [at(3599), '60 min ago'],
    [at(3600), '1 h ago'],
    [at(86399), '24 h ago'],
    [at(86400 * 3), '3 d ago'],
  ])('%s → %s', (t, text) => {
    expect(formatRelative(t as number | null, now)).toBe(text);
  });
});

describe('formatEta', () => {
  it.each([
    [Number.NaN, ''],
    [-1, ''],
    [0, '1 s left'],
    [0.2, '1 s left'],
    [59.4, '59 s left'],
    [90, '2 min left'],
    [5400, '1.5 h left'],
  ])('%s s → %s', (s, text) => {
    expect(formatEta(s)).toBe(text);
  });
});

describe('lastPathPart', () => {
  it.each([
    ['/Users/noor/Downloads', 'Downloads'],
    ['C:\\Users\\noor\\Pictures\\', 'Pictures'],
    ['mixed/back\\slash', 'slash'],
    ['plain', 'plain'],
    ['///', '///'],
    ['', ''],
  ])('%s → %s', (path, part) => {
    expect(lastPathPart(path)).toBe(part);
  });
});

describe('service addresses', () => {
  it.each([
    ['https://tarvo.example', 'tarvo.example', 'https://tarvo.example/account'],
    ['http://127.0.0.1:8080/', '127.0.0.1:8080', 'http://127.0.0.1:8080/account'],
    ['ftp://odd.example', 'ftp://odd.example', 'ftp://odd.example/account'],
  ])('%s', (base, host, url) => {
    expect(hostText(base)).toBe(host);
    expect(serviceUrl(base, '/account')).toBe(url);
  });
});
