// A large account for the list benchmark: 1,000 sessions on 50 machines, a
// fifth of them live in 40 projects, the rest ended over the last 30 days.
export function bigStore(now: number) {
  const machines: Record<string, unknown> = {};
  for (let m = 0; m < 50; m++)
    machines[`m${m}`] = {
      id: `m${m}`, seq: 1, createdAt: 1, updatedAt: 1, active: true, activeAt: now, metadataVersion: 1, daemonState: null, daemonStateVersion: 1,
      metadata: { host: `host-${m}`, homeDir: "/home/dev" },
    };
  const sessions: Record<string, Record<string, unknown>> = {};
  const active: string[] = [];
  const ended: { id: string; updatedAt: number }[] = [];
  for (let i = 0; i < 1000; i++) {
    const live = i < 200;
    const id = `s${String(i).padStart(4, "0")}`;
    const updatedAt = live ? now - i * 1000 : now - (i - 200) * 3_240_000;
    sessions[id] = {
      id, seq: 1, createdAt: updatedAt - 60_000, updatedAt, active: live, activeAt: updatedAt, metadataVersion: 1, agentStateVersion: 1,
      dataEncryptionKey: null, thinking: live && i % 7 === 0, thinkingAt: updatedAt, presence: live ? "online" : updatedAt, draft: i % 13 === 0 ? "draft" : null,
      permissionMode: "default", agentState: live && i % 11 === 0 ? { requests: { r: {} } } : null,
      todos: i % 5 === 0 ? [{ status: "completed" }, { status: "pending" }] : undefined,
      metadata: { path: `/home/dev/project-${i % 40}`, homeDir: "/home/dev", machineId: `m${i % 50}`, flavor: ["claude", "codex", "gemini"][i % 3], summary: { text: `Session number ${i} doing some work` } },
    };
    if (live) active.push(id);
    else ended.push({ id, updatedAt });
  }
  const view: unknown[] = [{ type: "active-sessions", sessionIds: active }];
  let lastDay = -1;
  for (const s of ended) {
    const day = Math.floor((now - s.updatedAt) / 86_400_000);
    if (day !== lastDay) view.push({ type: "header", title: day === 0 ? "Today" : day === 1 ? "Yesterday" : `${day} days ago` });
    lastDay = day;
    view.push({ type: "session", sessionId: s.id });
  }
  return { sessions, machines, sessionsData: null, sessionListViewData: view, isDataReady: true };
}
