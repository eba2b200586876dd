import { useEffect, useRef, useState } from 'preact/hooks';
import type { AppState } from '../../api/types';
import { useApi } from '../../app/ApiContext';
import type { Notify } from '../../app/useToasts';
import { Button } from '../../components/Button';
import { ChevronDownIcon } from '../../components/icons';
import { TransferCard } from '../../components/TransferCard';
import { pickDevice } from '../../lib/people';
import { ApprovalCard } from './ApprovalCard';
import { DeviceChooser } from './DeviceChooser';
import { DropRing } from './DropRing';
import { dropWindowHeight, plainSubline, targetStatus } from './dropText';
import { resolveDropTarget } from './resolveDropTarget';
import { useDropSend } from './useDropSend';

const MAX_TRANSFERS = 4;
const CARDS = 2;

export function DropView({ state, targetKey, notify }: { state: AppState; targetKey: string; notify: Notify }) {
  const api = useApi();
  const [over, setOver] = useState(false);
  const [pickedDevice, setPickedDevice] = useState<string | null>(null);
  const [deviceListOpen, setDeviceListOpen] = useState(false);

  const target = resolveDropTarget(state, targetKey);
  const devices = target?.devices ?? [];
  const chosen = devices.find((d) => d.id === pickedDevice) ?? pickDevice(devices);
  const ids = new Set(devices.map((d) => d.id));
  const transfers = target ? state.transfers.filter((t) => ids.has(t.peer)).slice(0, MAX_TRANSFERS) : [];
  const approvals =
    target?.kind === 'contact' ? state.approvals.filter((a) => a.peer_user_id === target.userId) : [];

  const { sendPaths, pickAndSend } = useDropSend(target, chosen, notify);
  const latestSend = useRef(sendPaths);
  latestSend.current = sendPaths;

  useEffect(() => {
    document.title = target?.name ?? 'Tarvo';
  }, [target?.name]);

  useEffect(
    () =>
      api.onDragDrop((e) => {
        if (e.type === 'enter' || e.type === 'over') setOver(true);
        else if (e.type === 'leave') setOver(false);
        else if (e.type === 'drop') {
          setOver(false);
          void latestSend.current(e.paths);
        }
      }),
    [api],
  );

  useEffect(() => {
    api.setWindowSize(300, dropWindowHeight(transfers.length, approvals.length)).catch(() => undefined);
  }, [api, transfers.length, approvals.length]);

  if (!target) {
    return (
      <div class="drop drop-missing">
        <p class="muted">This person is no longer in your list.</p>
        <Button onClick={() => void api.closeWindow().catch(() => undefined)}>Close</Button>
      </div>
    );
  }

  const chooser = target.kind === 'contact' && devices.length > 1;
  const who = target.kind === 'device' ? 'your device' : target.name;
  const answer = (id: string, accept: boolean) => void api.approveTransfer(id, accept).catch(() => undefined);

  return (
    <div class={`drop${over ? ' is-over' : ''}`}>
      <DropRing target={target} chosen={chosen} over={over} />
      <h1 class="drop-name display-title" title={target.name}>
        {target.name}
      </h1>
      {chooser ? (
        <button
          type="button"
          class="drop-sub drop-sub-button"
          aria-expanded={deviceListOpen ? 'true' : 'false'}
          onClick={() => setDeviceListOpen((open) => !open)}
        >
          {targetStatus(target, chosen)} · <b>{chosen?.name}</b>
          <ChevronDownIcon size={13} />
        </button>
      ) : (
        <p class="drop-sub">{plainSubline(target, chosen)}</p>
      )}
      {deviceListOpen && chooser && (
        <DeviceChooser
          devices={devices}
          chosenId={chosen?.id}
          onChoose={(id) => {
            setPickedDevice(id);
            setDeviceListOpen(false);
          }}
        />
      )}
      <p class="drop-hint">{over ? 'Drop to send' : 'Drop files or folders here'}</p>
      {(transfers.length > 0 || approvals.length > 0) && (
        <div class="drop-cards">
          {approvals.map((o) => (
            <ApprovalCard key={o.id} offer={o} onAnswer={(accept) => answer(o.id, accept)} />
          ))}
          {transfers.slice(0, CARDS).map((t) => (
            <TransferCard
              key={t.id}
              transfer={t}
              notify={notify}
              peerOnline={devices.find((d) => d.id === t.peer)?.online ?? true}
              who={who}
            />
          ))}
          {transfers.length > CARDS && <p class="drop-more">+{transfers.length - CARDS} more</p>}
        </div>
      )}
      <div class="drop-actions">
        <div class="drop-buttons">
          <Button onClick={() => void pickAndSend('photos')}>Send Photos…</Button>
          <Button variant="primary" onClick={() => void pickAndSend('files')}>
            Send Files…
          </Button>
        </div>
        <button type="button" class="link-btn" onClick={() => void pickAndSend('folder')}>
          or send a folder…
        </button>
      </div>
    </div>
  );
}
