export function Waiting() {
  return (
    <div class="waiting">
      <p>Starting Tarvo…</p>
      <div class="waiting-bar">
        <span />
      </div>
    </div>
  );
}
