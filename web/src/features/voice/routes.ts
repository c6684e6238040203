import { lazyScreen, type RouteDef } from "../../nav/routes";

export const voiceRoutes: RouteDef[] = [
  {
    pattern: "dev/voice",
    header: "default",
    titleKey: "voice.devTitle",
    screen: lazyScreen(() => import("./VoiceDevScreen").then((m) => ({ default: m.VoiceDevScreen }))),
  },
];
