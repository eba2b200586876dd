// @vitest-environment node
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { brotliDecompressSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
// @ts-expect-error plain JavaScript build script
import { embed, mimeType } from '../../scripts/embed.mjs';

describe('embed', () => {
  it('writes every file as path, type and brotli bytes that decompress to the file', () => {
    const dist = mkdtempSync(join(tmpdir(), 'dist-'));
    mkdirSync(join(dist, 'assets'));
    const files: Record<string, Buffer> = {
      '/index.html': Buffer.from('<!doctype html><title>Tarvo</title>'),
      '/assets/index-AbC1.js': Buffer.from('console.log("é\\\\");'.repeat(50)),
      '/assets/font-Xy.woff2': Buffer.from([0, 1, 2, 255, 254, 0, 7]),
    };
    for (const [path, bytes] of Object.entries(files)) writeFileSync(join(dist, path), bytes);
    const out = join(dist, 'out');
    embed(dist, out);

    const cpp = readFileSync(join(out, 'embedded_assets.cpp'), 'utf8');
    expect(readFileSync(join(out, 'embedded_assets.hpp'), 'utf8')).toContain('std::span<const EmbeddedAsset> embedded_assets();');
    const rows = [...cpp.matchAll(/\{"([^"]+)", "([^"]+)", std::span<const std::uint8_t>\(asset_(\d+)\), (\d+)u\}/g)];
    expect(rows.map((r) => r[1])).toEqual(['/assets/font-Xy.woff2', '/assets/index-AbC1.js', '/index.html']);
    for (const [, path, mime, index, size] of rows) {
      const body = new RegExp(`asset_${index}\\[\\] = \\{([^}]*)\\}`).exec(cpp)![1];
      const bytes = Buffer.from(body.split(',').map((b) => b.trim()).filter(Boolean).map(Number));
      expect(brotliDecompressSync(bytes).equals(files[path])).toBe(true);
      expect(Number(size)).toBe(files[path].length);
      expect(mime).toBe(mimeType(path));
    }
  });

  it.each([
    ['/index.html', 'text/html; charset=utf-8'],
    ['/assets/a.js', 'text/javascript; charset=utf-8'],
    ['/assets/a.css', 'text/css; charset=utf-8'],
    ['/assets/f.woff2', 'font/woff2'],
    ['/assets/LICENSE.txt', 'text/plain; charset=utf-8'],
    ['/blob.bin', 'application/octet-stream'],
  ])('serves %s as %s', (path, mime) => {
    expect(mimeType(path)).toBe(mime);
  });
});
