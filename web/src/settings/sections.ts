import { settingsSections, type SettingsSection } from '../routes';

// Sections the route table names that are not offered: the service backs no analytics, storage
// quotas, Drive link, region choice or public pages, and members are a team's, which this client
// has no screen for yet.
const notOffered: ReadonlySet<SettingsSection> = new Set(['members', 'analytics', 'storage', 'google-drive', 'region', 'public-notes']);

export const offeredSections: readonly SettingsSection[] = settingsSections.filter((s) => !notOffered.has(s));
