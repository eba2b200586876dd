// A file's name on one line. Cut short, the end of its stem gives way and the extension stays in
// view: "Quarterly report for the b….pdf", not a name that no longer says what the file is.

// The extension with its dot, or "" where the name has none: no dot, a leading or trailing one,
// or a last part too long or spaced to be one ("v1.2 final").
export function splitExtension(name: string): [stem: string, ext: string] {
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return [name, ''];
  const ext = name.slice(dot);
  if (ext.length > 11 || /\s/.test(ext)) return [name, ''];
  return [name.slice(0, dot), ext];
}

export function FileName({ name, prefix = '', class: cls }: { name: string; prefix?: string; class?: string }) {
  const [stem, ext] = splitExtension(name);
  return (
    <span class={['file-name', cls].filter(Boolean).join(' ')} title={name}>
      <span class="file-stem">
        {prefix}
        {stem}
      </span>
      {ext && <span class="file-ext">{ext}</span>}
    </span>
  );
}
