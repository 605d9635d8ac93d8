// The stream profiles a controller chooses from. The host passes a profile's three
// values unchanged to its capture command; a `maxWidth` of 0 keeps the captured width.

export interface StreamProfileValues {
  readonly maxWidth: number;
  readonly quality: number;
  readonly fps: number;
}

export const STREAM_PROFILES = Object.freeze({
  speed: Object.freeze({ maxWidth: 0, quality: 60, fps: 25 }),
  balanced: Object.freeze({ maxWidth: 0, quality: 70, fps: 25 }),
  good: Object.freeze({ maxWidth: 0, quality: 85, fps: 25 }),
  quality: Object.freeze({ maxWidth: 0, quality: 100, fps: 20 }),
} satisfies Record<string, StreamProfileValues>);

export type StreamProfile = keyof typeof STREAM_PROFILES;

export const STREAM_PROFILE_NAMES: readonly StreamProfile[] = Object.freeze(['speed', 'balanced', 'good', 'quality']);

export const DEFAULT_STREAM_PROFILE: StreamProfile = 'balanced';

export function isStreamProfile(value: unknown): value is StreamProfile {
  return typeof value === 'string' && (STREAM_PROFILE_NAMES as readonly string[]).includes(value);
}

export function streamProfileValues(profile: StreamProfile): StreamProfileValues {
  return STREAM_PROFILES[profile];
}
