// Deployment settings shared by the web build and the host build. Both read the same
// config/<profile>.json at the repository root, so the origins and identifiers the page uses
// always match the ones the host puts into its policies.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

export interface DeploymentSettings {
  profile: string;
  serviceOrigin: string;
  apiOrigin: string;
  authOrigin: string;
  contentOrigin: string;
  realtimeOrigin: string;
  identityApiOrigin: string;
  googleApiOrigin: string;
  analyticsScriptOrigin: string;
  analyticsOrigins: string[];
  appIdentifier: string;
  googleAuthHost: string;
  appleAuthHost: string;
  hostedUiSuffix: string;
  userPoolId: string;
  signInClientId: string;
  connectClientId: string;
  identityRegion: string;
  apiTokenPrefix: string;
}

const textFields = [
  'profile',
  'serviceOrigin',
  'apiOrigin',
  'authOrigin',
  'contentOrigin',
  'realtimeOrigin',
  'identityApiOrigin',
  'googleApiOrigin',
  'analyticsScriptOrigin',
  'appIdentifier',
  'googleAuthHost',
  'appleAuthHost',
  'hostedUiSuffix',
  'userPoolId',
  'signInClientId',
  'connectClientId',
  'identityRegion',
  'apiTokenPrefix',
] as const;

// The profile name becomes part of a file path, so it is limited to plain names.
const profileName = /^[a-z0-9][a-z0-9-]*$/;

// Checks a parsed settings document and returns it typed. A missing or mistyped field fails the
// build instead of producing a page with "undefined" in its policy.
export function parseDeploymentSettings(doc: unknown, source: string): DeploymentSettings {
  if (typeof doc !== 'object' || doc === null || Array.isArray(doc)) {
    throw new Error(`${source}: the settings must be a JSON object`);
  }
  const record = doc as Record<string, unknown>;
  for (const field of textFields) {
    if (typeof record[field] !== 'string' || record[field] === '') {
      throw new Error(`${source}: "${field}" must be a non-empty string`);
    }
  }
  const analytics = record.analyticsOrigins;
  if (!Array.isArray(analytics) || !analytics.every((o) => typeof o === 'string' && o !== '')) {
    throw new Error(`${source}: "analyticsOrigins" must be a list of non-empty strings`);
  }
  const settings = {} as Record<string, unknown>;
  for (const field of textFields) settings[field] = record[field];
  settings.analyticsOrigins = [...analytics];
  return settings as unknown as DeploymentSettings;
}

export function loadDeploymentSettings(configDir: string, profile: string): DeploymentSettings {
  if (!profileName.test(profile)) {
    throw new Error(`deployment profile "${profile}" is not a plain name`);
  }
  const file = resolve(configDir, `${profile}.json`);
  const doc: unknown = JSON.parse(readFileSync(file, 'utf8'));
  return parseDeploymentSettings(doc, file);
}
