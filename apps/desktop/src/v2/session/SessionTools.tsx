// Small view pieces the session views share: the running duration of a connection and
// the badge of unread chat messages.
import { useEffect, useState } from 'react';

const two = (n: number) => String(n).padStart(2, '0');

/** Days, hours, minutes and seconds of the whole seconds in `ms`, "DD:HH:MM:SS"; a negative or non-finite duration reads as zero. */
export function formatDuration(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const days = Math.floor(total / 86400);
  const hours = Math.floor((total % 86400) / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return [days, hours, minutes, seconds].map(two).join(':');
}

/** The time since `createdAt` (milliseconds since 1970), redrawn every second. */
export function ConnectionDuration({ createdAt, now = Date.now }: { createdAt: number; now?: () => number }) {
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, []);
  return <span className="velto-duration">{formatDuration(now() - createdAt)}</span>;
}

/** Nothing for no unread message; else the count, "99+" past 99, with the full count as its name. */
export function UnreadBadge({ count }: { count: number }) {
  if (!Number.isFinite(count) || count <= 0) return null;
  const whole = Math.floor(count);
  const label = String(whole);
  return (
    <span className="velto-unread-badge" role="status" aria-label={label} title={label}>
      {whole > 99 ? '99+' : label}
    </span>
  );
}
