import { lazyScreen, type RouteDef } from "../../nav/routes";

// The screens draw their own headers: the view's title comes from the record,
// and the editors carry their Save button in it.
export const artifactRoutes: RouteDef[] = [
  {
    pattern: "artifacts/index",
    header: "hidden",
    titleKey: "artifacts.title",
    screen: lazyScreen(() => import("./ArtifactsScreen").then((m) => ({ default: m.ArtifactsScreen }))),
  },
  {
    pattern: "artifacts/new",
    header: "hidden",
    titleKey: "artifacts.new",
    screen: lazyScreen(() => import("./NewArtifactScreen").then((m) => ({ default: m.NewArtifactScreen }))),
  },
  {
    pattern: "artifacts/edit/[id]",
    header: "hidden",
    titleKey: "artifacts.edit",
    screen: lazyScreen(() => import("./EditArtifactScreen").then((m) => ({ default: m.EditArtifactScreen }))),
  },
  {
    pattern: "artifacts/[id]",
    header: "hidden",
    screen: lazyScreen(() => import("./ArtifactScreen").then((m) => ({ default: m.ArtifactScreen }))),
  },
];

export const artifactRoute = (id: string) => `/artifacts/${encodeURIComponent(id)}`;
export const artifactEditRoute = (id: string) => `/artifacts/edit/${encodeURIComponent(id)}`;
