// Command palette: the commands, how a query filters and groups them, and how
// the selection moves. Kept free of React so it can be tested directly.
export interface Command {
  id: string;
  title: string;
  subtitle?: string;
  icon: string;
  category?: string;
  shortcut?: string;
  action: () => void;
}

export interface CommandGroup {
  category: string;
  commands: Command[];
}

export interface PaletteSession {
  id: string;
  updatedAt: number;
  metadata?: { name?: string; path?: string } | null;
}

export interface CommandDeps {
  navigate: (path: string) => void;
  navigateToSession: (id: string) => void;
  logout: () => void;
  sessions: PaletteSession[];
}

/** The five sessions updated last, newest first. */
export function recentSessions(sessions: PaletteSession[]): PaletteSession[] {
  return [...sessions].sort((a, b) => b.updatedAt - a.updatedAt).slice(0, 5);
}

export function buildCommands({ navigate, navigateToSession, logout, sessions }: CommandDeps): Command[] {
  const commands: Command[] = [
    { id: "new-session", title: "New Session", subtitle: "Start a new chat session", icon: "add-circle", category: "Sessions", shortcut: "⌘N", action: () => navigate("/new") },
    { id: "sessions", title: "View All Sessions", subtitle: "Browse your chat history", icon: "chatbubbles", category: "Sessions", action: () => navigate("/") },
    { id: "settings", title: "Settings", subtitle: "Configure your preferences", icon: "settings", category: "Navigation", shortcut: "⌘,", action: () => navigate("/settings") },
    { id: "account", title: "Account", subtitle: "Manage your account", icon: "person-circle", category: "Navigation", action: () => navigate("/settings/account") },
    { id: "connect", title: "Connect Device", subtitle: "Connect a new device via web", icon: "link", category: "Navigation", action: () => navigate("/terminal/connect") },
  ];
  for (const session of recentSessions(sessions)) {
    commands.push({
      id: `session-${session.id}`,
      title: session.metadata?.name || `Session ${session.id.slice(0, 6)}`,
      subtitle: session.metadata?.path || "Switch to session",
      icon: "time",
      category: "Recent Sessions",
      action: () => navigateToSession(session.id),
    });
  }
  commands.push({ id: "sign-out", title: "Sign Out", subtitle: "Sign out of your account", icon: "log-out", category: "System", action: logout });
  return commands;
}

/** Groups by category in order of first appearance; a query keeps title or subtitle matches. */
export function filterCommands(commands: Command[], query: string): CommandGroup[] {
  const q = query.trim().toLowerCase();
  const shown = q
    ? commands.filter((c) => c.title.toLowerCase().includes(q) || (c.subtitle ?? "").toLowerCase().includes(q))
    : commands;
  const fallback = q ? "Results" : "General";
  const groups: CommandGroup[] = [];
  for (const command of shown) {
    const category = command.category ?? fallback;
    let group = groups.find((g) => g.category === category);
    if (!group) groups.push((group = { category, commands: [] }));
    group.commands.push(command);
  }
  return groups;
}

export function flatten(groups: CommandGroup[]): Command[] {
  return groups.flatMap((g) => g.commands);
}

/** Arrow keys move within the shown commands without wrapping. */
export function moveSelection(index: number, delta: number, count: number): number {
  if (count === 0) return 0;
  return Math.min(count - 1, Math.max(0, index + delta));
}

/** Cmd+K or Ctrl+K opens the palette. */
export function isPaletteShortcut(e: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey">): boolean {
  return (e.metaKey || e.ctrlKey) && !e.altKey && e.key.toLowerCase() === "k";
}
