export function ProgressBar({ percent, indeterminate, thin }: { percent: number; indeterminate?: boolean; thin?: boolean }) {
  return (
    <div class={`progress${thin ? ' is-thin' : ''}${indeterminate ? ' is-indeterminate' : ''}`}>
      <div class="progress-fill" style={indeterminate ? undefined : { width: `${percent}%` }} />
    </div>
  );
}
