export type ViewName = 'popover' | 'drop' | 'settings';

export function selectView(search: string): { view: ViewName; target: string } {
  const q = new URLSearchParams(search);
  const w = q.get('window');
  const view: ViewName = w === 'drop' || w === 'settings' ? w : 'popover';
  return { view, target: q.get('target') ?? '' };
}
