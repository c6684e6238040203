import { useEffect, useState } from "react";
import { deviceClass, isLandscape, sidebarWidth, type DeviceClass } from "./device";

export interface WindowLayout {
  width: number;
  height: number;
  device: DeviceClass;
  landscape: boolean;
  sidebarWidth: number;
}

function measure(): WindowLayout {
  const width = window.innerWidth;
  const height = window.innerHeight;
  return { width, height, device: deviceClass(width, height), landscape: isLandscape(width, height), sidebarWidth: sidebarWidth(width) };
}

/** The window's size and the layout rules derived from it, recomputed on every resize. */
export function useWindowLayout(): WindowLayout {
  const [layout, setLayout] = useState(measure);
  useEffect(() => {
    const onResize = () => setLayout(measure());
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return layout;
}
