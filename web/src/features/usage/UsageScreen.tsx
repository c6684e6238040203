import { UsagePanel } from "./UsagePanel";

export function UsageScreen() {
  return (
    <div className="grouped-list usage-screen" data-testid="usage-screen">
      <UsagePanel />
    </div>
  );
}
