// Device class and sidebar width, from the window size in CSS pixels (points).
const POINTS_PER_INCH = 160;

export type DeviceClass = "phone" | "tablet";

/** "tablet" when the window's diagonal is at least 9 inches at 160 points per inch. */
export function deviceClass(width: number, height: number): DeviceClass {
  const diagonal = Math.hypot(width / POINTS_PER_INCH, height / POINTS_PER_INCH);
  return diagonal >= 9 ? "tablet" : "phone";
}

export function isLandscape(width: number, height: number): boolean {
  return width > height;
}

/** The permanent sidebar of the tablet layout: 30% of the window, 250 to 360 points. */
export function sidebarWidth(windowWidth: number): number {
  return Math.min(360, Math.max(250, Math.floor(0.3 * windowWidth)));
}

/** Narrow sidebars and the experiments setting put the title beside the logo. */
export function sidebarTitleBesideLogo(width: number, experiments: boolean): boolean {
  return experiments || width < 340;
}

export const HEADER_HEIGHT = 56;
