// Builds what the export and integrations panels need from the page's request helper, sign-in
// and host: fresh reads, byte reads, the change queue's wait, and the host's bindings.
import { downloadZip } from '../export/zip';
import type { ExportDeps } from '../export/run';
import { readServiceBytes } from '../export/service';
import { hasHost, host } from '../host/host';
import type { RequestSession, ServiceClient } from '../net/request';
import { settings } from '../settings';
import { waitForSync } from '../sync';
import type { WorkspaceInfo } from '../workspace/types';
import type { IntegrationsDeps } from './integrations';

export type ExportWiring = Omit<ExportDeps, 'workspace' | 'pageMode' | 'keepStructure' | 'status' | 'progress' | 'signal'>;

export function exportWiring(client: ServiceClient, session: RequestSession): ExportWiring {
  return {
    read: (path) => client.request(path, 'GET', undefined, { fresh: true }),
    readBytes: (path) =>
      readServiceBytes({ apiOrigin: settings.apiOrigin, client, session, fetch: window.fetch.bind(window), online: () => navigator.onLine }, path),
    waitForSync: (workspace) => waitForSync(workspace),
    exportWorkspace: hasHost() ? (entries) => host().ExportWorkspace(entries) : null,
    download: downloadZip,
    now: () => new Date(),
  };
}

export function integrationsWiring(client: ServiceClient, workspace: string, personal: boolean, info: WorkspaceInfo | null): IntegrationsDeps {
  return {
    request: (path, method = 'GET', body) => client.request(path, method, body, method === 'GET' ? { fresh: true } : {}),
    host: hasHost() ? host() : null,
    team: personal ? null : workspace,
    workspaceName: info?.name ?? null,
    readOnly: info?.role === 'viewer',
    connectionId: workspace,
    now: () => Date.now(),
  };
}
