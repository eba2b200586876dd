import type { ComponentChildren, JSX } from 'preact';
import { Spinner } from './Spinner';

type Props = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'size' | 'loading'> & {
  variant?: 'default' | 'primary';
  size?: 'small' | 'large';
  block?: boolean;
  loading?: boolean;
  disabled?: boolean;
  children?: ComponentChildren;
};

export function Button({ variant = 'default', size, block, loading, onClick, class: cls, children, ...rest }: Props) {
  const classes = ['btn', `btn-${variant}`, size && `btn-${size}`, block && 'btn-block', loading && 'is-loading', cls]
    .filter(Boolean)
    .join(' ');
  return (
    <button
      type="button"
      {...rest}
      class={classes}
      aria-busy={loading ? 'true' : undefined}
      onClick={(e) => {
        if (loading) return;
        onClick?.(e);
      }}
    >
      <span class="btn-label">{children}</span>
      {loading && <Spinner />}
    </button>
  );
}
