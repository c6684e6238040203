// The product's own pages: connecting Claude from a terminal, about, and
// install guidance. Their texts are fixed English.
import { useCore } from "../../core/state";
import { openExternal } from "./links";
import { CLI_COMMAND, CLI_PACKAGE_NAME, ISSUES_URL, REPO_SLUG, REPO_URL, UPSTREAM_REPO_URL } from "./product";
import { Group, Row } from "./rows";
import "./settings.css";

export function ConnectClaude() {
  return (
    <div className="grouped-list info-screen" data-testid="connect-claude">
      <h1 className="info-heading">Connect Claude</h1>
      <p className="info-text">Run the following command in your terminal:</p>
      <div className="terminal-box mono" data-testid="connect-command">
        <span className="terminal-prompt">$ </span>
        <span className="terminal-command">{CLI_COMMAND} connect claude</span>
      </div>
    </div>
  );
}

export function AboutScreen() {
  const { client } = useCore();
  const open = (url: string) => () => openExternal(client, url);
  return (
    <div className="grouped-list info-screen" data-testid="about">
      <h1 className="info-heading">Quorvel</h1>
      <p className="info-text">Quorvel is a branded fork of Zelto, adapted for your own private infrastructure, release flow, and product identity.</p>
      <Group title="Credits">
        <Row title="Zelto upstream project" subtitle="Original project and source code lineage" icon="branch" iconColor="#FF9500" onPress={open(UPSTREAM_REPO_URL)} />
        <Row title="Thank you to all Zelto contributors" subtitle="This Quorvel fork keeps explicit acknowledgement of the original maintainers and contributors." icon="heart" iconColor="#FF3B30" />
      </Group>
      <Group title="Project Links">
        <Row title="Quorvel repository" subtitle={REPO_SLUG} onPress={open(REPO_URL)} />
        <Row title="Report an issue" subtitle="Bug reports, requests, and operational problems" onPress={open(ISSUES_URL)} />
      </Group>
      <Group title="Notes">
        <Row title="Fork policy" subtitle="User-facing branding is Quorvel. Source attribution to Zelto stays visible in About and maintenance docs." />
        <Row title="Compatibility" subtitle="Quorvel currently keeps protocol compatibility with the underlying Zelto session and daemon model." />
      </Group>
    </div>
  );
}

export function InstallScreen() {
  const { client } = useCore();
  return (
    <div className="grouped-list info-screen" data-testid="install">
      <h1 className="info-heading">Install Quorvel</h1>
      <p className="info-text">This page is the user-facing install and update guide for the Quorvel CLI, iPhone app, and macOS desktop app.</p>
      <Group title="CLI">
        <Row title="Package name" subtitle={CLI_PACKAGE_NAME} />
        <Row title="Command" subtitle={CLI_COMMAND} />
        <Row title="Install" subtitle={`npm install -g ${CLI_PACKAGE_NAME}`} />
        <Row title="Update" subtitle={`npm install -g ${CLI_PACKAGE_NAME}@latest`} />
      </Group>
      <Group title="Desktop">
        <Row title="macOS app" subtitle="Distribute signed Quorvel desktop builds from your own release page." />
        <Row title="Recommended release channel" subtitle="GitHub Releases or your own download page for .dmg builds." />
      </Group>
      <Group title="iPhone">
        <Row title="Recommended distribution" subtitle="App Store, TestFlight, or private internal distribution depending on your account setup." />
      </Group>
      <Group title="Release Page">
        <Row title="Project repository" subtitle="Use this repository as the canonical release and install source." onPress={() => openExternal(client, REPO_URL)} />
      </Group>
    </div>
  );
}
