import type { ComponentChildren, JSX } from 'preact';

type Props = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'label'> & {
  label: string;
  children: ComponentChildren;
};

export function IconButton({ label, children, class: cls, ...rest }: Props) {
  return (
    <button type="button" {...rest} class={['icon-btn', cls].filter(Boolean).join(' ')} aria-label={label} title={label}>
      {children}
    </button>
  );
}
