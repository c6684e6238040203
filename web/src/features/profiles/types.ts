// The backend profile record as the editor reads and writes it (the core checks it on save).
import type { EnvVar } from "./envVars";

export interface ProfileRecord {
  id: string;
  name: string;
  isBuiltIn?: boolean;
  anthropicConfig?: { baseUrl?: string; authToken?: string; model?: string };
  openaiConfig?: { model?: string };
  azureOpenAIConfig?: Record<string, string>;
  tmuxConfig?: { sessionName?: string; tmpDir?: string; updateEnvironment?: boolean };
  startupBashScript?: string;
  environmentVariables?: EnvVar[];
  defaultSessionType?: "simple" | "worktree";
  defaultPermissionMode?: string;
  updatedAt?: number;
  [field: string]: unknown;
}
