// Directory failures read "{status} {path}: {message}"; people only need the message.
export function cleanErrorText(text: string): string {
  return text.replace(/^\d{3} \S+: /, '');
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return String(err);
}

// A reason shown on its own, as a toast, reads as a sentence; native and directory texts start
// lower-case ("already invited").
export function asSentence(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function reasonText(err: unknown): string {
  return asSentence(errorText(err));
}
