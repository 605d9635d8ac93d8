// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { machineHostControlsDesktop, type MachineHostStatus } from '../../../src/v2/online/client';
import { NativeTable } from '../../support/nativeTable';

const base: MachineHostStatus = { installed: false, running: false, enabled: false, serviceName: '' };

describe('machineHostControlsDesktop', () => {
  it.each<[string, MachineHostStatus | null, boolean | undefined, boolean]>([
    ['an unknown status blocks hosting', null, undefined, true],
    ['running', { ...base, running: true }, undefined, true],
    ['installed and enabled', { ...base, installed: true, enabled: true }, undefined, true],
    ['installed, not enabled', { ...base, installed: true }, undefined, false],
    ['awaiting re-authorisation while running, not installed', { ...base, running: true, reauthRequired: true }, undefined, false],
    ['awaiting re-authorisation, installed and enabled', { ...base, reauthRequired: true, installed: true, enabled: true }, undefined, true],
    ['not a host helper, unknown status', null, false, false],
    ['not a host helper, running', { ...base, running: true }, false, false],
  ])('%s', (_name, status, hostHelper, expected) => {
    expect(hostHelper === undefined ? machineHostControlsDesktop(status) : machineHostControlsDesktop(status, hostHelper)).toBe(expected);
  });

  it('the record this platform answers leaves the desktop to the application', async () => {
    const status = (await new NativeTable().invoke('machine_host_status', null, 'main')) as MachineHostStatus;
    expect(status).toEqual(base);
    expect(machineHostControlsDesktop(status)).toBe(false);
    expect(machineHostControlsDesktop(status, false)).toBe(false);
  });
});
