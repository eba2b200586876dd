// Directory failures read "{status} {path}: {message}"; people only need the message.
export function cleanErrorText(text: string): string {
  return text.replace(/^\d{3} \S+: /, '');
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return String(err);
}
