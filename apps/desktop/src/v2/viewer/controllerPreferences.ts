// The controller's viewing preferences, one local-storage entry each. An entry that is
// missing, too long, not JSON or not a valid value reads as the default; a value that
// cannot be stored is kept for the rest of the page's life instead.
import { pageStorage, readPref, type PrefStorage } from '../settings/storedPrefs';
import { isMonitorLayout, type MonitorLayout } from './monitorTiles';
import { DEFAULT_STREAM_PROFILE, isStreamProfile, type StreamProfile } from './streamProfiles';

export const CONTROLLER_PREFERENCE_PREFIX = 'velto.controller.preferences.v1.';
/** Longer stored texts are not read at all. */
export const CONTROLLER_PREFERENCE_MAX_CHARS = 32;

export const VIEW_SCALES = Object.freeze(['fit', '50', '75', '100', '125', '150'] as const);
export type ViewScale = (typeof VIEW_SCALES)[number];

export interface ControllerPreferences {
  panelOpen: boolean;
  profile: StreamProfile;
  scale: ViewScale;
  monitorLayout: MonitorLayout;
  cursorVisible: boolean;
  monitorFollow: boolean;
  clipboardText: boolean;
  clipboardImage: boolean;
  fileTransfer: boolean;
}

export type ControllerPreferenceName = keyof ControllerPreferences;

const isBoolean = (v: unknown): v is boolean => typeof v === 'boolean';

const PREFERENCES: { [K in ControllerPreferenceName]: { fallback: ControllerPreferences[K]; valid: (v: unknown) => boolean } } = {
  panelOpen: { fallback: false, valid: isBoolean },
  profile: { fallback: DEFAULT_STREAM_PROFILE, valid: isStreamProfile },
  scale: { fallback: 'fit', valid: (v) => typeof v === 'string' && (VIEW_SCALES as readonly string[]).includes(v) },
  monitorLayout: { fallback: 'native', valid: isMonitorLayout },
  cursorVisible: { fallback: true, valid: isBoolean },
  monitorFollow: { fallback: false, valid: isBoolean },
  clipboardText: { fallback: true, valid: isBoolean },
  clipboardImage: { fallback: true, valid: isBoolean },
  fileTransfer: { fallback: true, valid: isBoolean },
};

export function isControllerPreferenceName(name: unknown): name is ControllerPreferenceName {
  return typeof name === 'string' && Object.hasOwn(PREFERENCES, name);
}

// Values whose last save did not reach the storage.
const unsaved = new Map<ControllerPreferenceName, unknown>();

export function readControllerPreference<K extends ControllerPreferenceName>(
  name: K,
  storage: PrefStorage | null = pageStorage(),
): ControllerPreferences[K] {
  const entry = PREFERENCES[name];
  if (unsaved.has(name)) return unsaved.get(name) as ControllerPreferences[K];
  const text = readPref(storage, CONTROLLER_PREFERENCE_PREFIX + name);
  if (text === null || text.length > CONTROLLER_PREFERENCE_MAX_CHARS) return entry.fallback;
  try {
    const value: unknown = JSON.parse(text);
    return entry.valid(value) ? (value as ControllerPreferences[K]) : entry.fallback;
  } catch {
    return entry.fallback;
  }
}

/** Stores a valid value; an invalid one is ignored, a refused write is kept in memory. */
export function saveControllerPreference<K extends ControllerPreferenceName>(
  name: K,
  value: ControllerPreferences[K],
  storage: PrefStorage | null = pageStorage(),
): void {
  if (!isControllerPreferenceName(name) || !PREFERENCES[name].valid(value)) return;
  try {
    if (!storage) throw new Error('storage_unavailable');
    storage.setItem(CONTROLLER_PREFERENCE_PREFIX + name, JSON.stringify(value));
    unsaved.delete(name);
  } catch {
    unsaved.set(name, value);
  }
}
