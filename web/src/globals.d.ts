export {};
declare global {
  interface Window {
    __QUORVEL_BOOT__?: { bridgeAtBoot: boolean; at: number };
  }
}
