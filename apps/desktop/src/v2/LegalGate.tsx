import type { ReactNode } from 'react';

// Wraps every routed view. Until the legal screen and its native status exist, the
// native command gate is what keeps commands closed before acceptance.
export function LegalGate({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}
