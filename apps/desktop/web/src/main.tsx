import { render } from 'preact';
import { createApi, type Api } from './api/facade';
import { createBridgeTransport, inShell } from './api/bridge';
import { AppRoot } from './app/AppRoot';
import './styles/index.css';

async function loadApi(shell: boolean): Promise<Api> {
  if (shell) return createApi(createBridgeTransport());
  const { createMockApi } = await import('./api/mock/mockApi');
  return createMockApi(location.search);
}

async function start() {
  const shell = inShell();
  const api = await loadApi(shell);
  const root = document.getElementById('root');
  if (root) render(<AppRoot api={api} search={location.search} inShell={shell} />, root);
}

void start();
