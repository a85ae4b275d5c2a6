// The deployment settings of the profile this bundle was built for (config/<profile>.json),
// put in place by the build.
import type { DeploymentSettings } from '../build/deployment';

export type { DeploymentSettings };

declare const __PINDRAL_SETTINGS__: DeploymentSettings;

export const settings: Readonly<DeploymentSettings> = Object.freeze(__PINDRAL_SETTINGS__);
