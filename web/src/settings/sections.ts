import { settingsSections, type SettingsSection } from '../routes';

// Sections the route table names that are not offered: the service backs no analytics, storage
// quotas, Drive link, region choice or public pages. Members are offered in a team workspace only.
const notOffered: ReadonlySet<SettingsSection> = new Set(['analytics', 'storage', 'google-drive', 'region', 'public-notes']);

export function offeredSections(teamWorkspace: boolean): SettingsSection[] {
  return settingsSections.filter((s) => !notOffered.has(s) && (s !== 'members' || teamWorkspace));
}
