import { lazyScreen, type RouteDef } from "../../nav/routes";

export const galleryRoutes: RouteDef[] = [
  {
    pattern: "dev/gallery",
    header: "default",
    titleKey: "settings.developerTools",
    screen: lazyScreen(() => import("./GalleryScreen").then((m) => ({ default: m.GalleryScreen }))),
  },
];
