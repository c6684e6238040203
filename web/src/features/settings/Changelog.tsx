import { useEffect } from "react";
import { useCore } from "../../core/state";
import { t } from "../../text";
import { markChangelogViewed, useChangelog } from "./changelog";
import "./settings.css";

export function ChangelogScreen() {
  const { client } = useCore();
  const log = useChangelog();
  const latest = log?.latestVersion ?? 0;
  useEffect(() => {
    if (latest > 0) markChangelogViewed((version) => client.call("changelog.markViewed", { version }), latest).catch(() => {});
  }, [client, latest]);

  if (!log) return <div className="settings-loading"><span className="spinner" /></div>;
  if (log.entries.length === 0) {
    return (
      <div className="changelog-empty" data-testid="changelog-empty">
        {t("changelog.noEntriesAvailable")}
      </div>
    );
  }
  return (
    <div className="grouped-list changelog" data-testid="changelog">
      {log.entries.map((entry) => (
        <section key={entry.version} className="changelog-entry" data-testid="changelog-entry">
          <h2 className="changelog-version">{t("changelog.version", { version: entry.version })}</h2>
          <div className="changelog-date">{entry.date}</div>
          {entry.summary && <p className="changelog-summary">{entry.summary}</p>}
          <ul className="changelog-changes">
            {entry.changes.map((change, i) => (
              <li key={i}>{change}</li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}
