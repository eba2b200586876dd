const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes: number): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '–';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  let text: string;
  if (unit <= 1 || value >= 100) text = String(Math.round(value));
  else text = value.toFixed(1).replace(/\.0$/, '');
  return `${text} ${SIZE_UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return `${formatSize(bytesPerSecond)}/s`;
}

export function formatRelative(unixSeconds: number | null | undefined, nowMs = Date.now()): string {
  if (!unixSeconds) return '';
  const s = Math.max(0, Math.floor(nowMs / 1000 - unixSeconds));
  if (s < 90) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} d ago`;
}

export function formatEta(seconds: number): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s left`;
  if (seconds < 3600) return `${Math.round(seconds / 60)} min left`;
  return `${(seconds / 3600).toFixed(1)} h left`;
}

export function lastPathPart(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

// The host part of a service address, as shown to people.
export function hostText(apiBase: string): string {
  return apiBase.replace(/^https?:\/\//, '').replace(/\/+$/, '');
}

// A page of the service; the stored base may keep a trailing slash.
export function serviceUrl(apiBase: string, page: string): string {
  return apiBase.replace(/\/+$/, '') + page;
}
