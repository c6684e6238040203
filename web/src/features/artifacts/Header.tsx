import type { ReactNode } from "react";
import { useNavigation } from "../../nav/router";
import { AppHeader } from "../../ui/AppHeader";
import "../../ui/controls.css";

/** The artifact screens' own header: a way back (or "Cancel") and the screen's actions. */
export function ArtifactHeader({ title, backTitle, right }: { title: ReactNode; backTitle: string; right?: ReactNode }) {
  const nav = useNavigation();
  return <AppHeader title={title} onBack={nav.stack.length > 1 ? nav.back : undefined} backTitle={backTitle} right={right} />;
}

export function Spinner({ label }: { label?: string }) {
  return <span className="spinner small art-spinner" role="progressbar" aria-label={label} />;
}
