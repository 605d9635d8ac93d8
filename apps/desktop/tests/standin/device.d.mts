export interface Challenge {
  id: string;
  text: string;
}
export interface DeviceProof {
  challengeId: string;
  deviceName: string;
  publicKey: string;
  signature: string;
}
export interface TestDevice {
  name: string;
  /** Standard base64 of the SPKI DER public key. */
  publicKey: string;
  /** Lower-case hex SHA-256 of the SPKI DER public key. */
  deviceId: string;
  sign(text: string, dsaEncoding?: 'ieee-p1363' | 'der'): string;
  proof(challenge: Challenge, options?: { deviceName?: string; dsaEncoding?: 'ieee-p1363' | 'der' }): DeviceProof;
}
export declare function testDevice(name?: string): TestDevice;
