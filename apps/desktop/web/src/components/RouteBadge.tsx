import { AntennaIcon, LinkIcon, WifiIcon } from './icons';

const ROUTES = {
  lan: { word: 'Local', Icon: WifiIcon, tip: 'Same network: fastest path' },
  direct: { word: 'Direct', Icon: LinkIcon, tip: 'Device-to-device over the internet' },
  relay: {
    word: 'Relay',
    Icon: AntennaIcon,
    tip: 'No direct path found; an encrypted relay is forwarding this transfer',
  },
};

export function RouteBadge({ path }: { path: string }) {
  if (path === 'unknown') return null;
  const kind = path === 'lan' || path === 'direct' ? path : 'relay';
  const { word, Icon, tip } = ROUTES[kind];
  return (
    <span class={`route-badge route-${kind}`} title={tip}>
      <Icon size={11} />
      {word}
    </span>
  );
}
