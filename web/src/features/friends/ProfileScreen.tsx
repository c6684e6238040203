// A user's page: who they are, and the relationship actions their status offers.
import { useEffect, useState } from "react";
import type { UserProfile } from "../../bridge/protocol";
import { useCore } from "../../core/state";
import { useNavigation } from "../../nav/router";
import type { ScreenProps } from "../../nav/routes";
import { t } from "../../text";
import { useZeltoAction } from "../../ui/action";
import { Modal } from "../../ui/Modal";
import { displayName, isSending, profileActions, requestFailureKey, type ProfileAction } from "./logic";
import { UserAvatar } from "./UserRow";
import "./friends.css";

type Loaded = { state: "loading" } | { state: "missing" } | { state: "failed" } | { state: "shown"; user: UserProfile };

const ACTION_TEXT = {
  request: "friends.requestFriendship",
  accept: "friends.acceptRequest",
  deny: "friends.denyRequest",
  cancel: "friends.cancelRequest",
  remove: "friends.removeFriend",
} as const;

export function ProfileScreen({ params }: ScreenProps) {
  const id = params.id ?? "";
  const { client } = useCore();
  const nav = useNavigation();
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });

  useEffect(() => {
    let live = true;
    setLoaded({ state: "loading" });
    client.call("users.get", { id }).then(
      ({ user }) => live && setLoaded(user ? { state: "shown", user } : { state: "missing" }),
      () => {
        if (!live) return;
        setLoaded({ state: "failed" });
        Modal.alert(t("common.error"), t("errors.failedToLoadProfile"), [{ text: t("common.ok"), onPress: () => nav.back() }]);
      },
    );
    return () => {
      live = false;
    };
    // The page loads once per user; navigation does not change who is shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, id]);

  if (loaded.state === "loading" || loaded.state === "failed")
    return (
      <div className="friends-state" data-testid="profile-loading">
        <span className="spinner" />
      </div>
    );
  if (loaded.state === "missing")
    return (
      <div className="friends-state" data-testid="profile-missing">
        <div className="friends-state-title">{t("errors.userNotFound")}</div>
      </div>
    );
  return <Profile user={loaded.user} replace={(user) => setLoaded({ state: "shown", user })} />;
}

function Profile({ user, replace }: { user: UserProfile; replace: (user: UserProfile) => void }) {
  const { client } = useCore();
  const name = displayName(user);
  const [pending, setPending] = useState<ProfileAction | null>(null);

  const perform = async (action: ProfileAction) => {
    if (action === "remove") {
      const sure = await Modal.confirm(t("friends.removeFriend"), t("friends.removeFriendConfirm", { name }), {
        cancelText: t("common.cancel"),
        confirmText: t("friends.remove"),
        destructive: true,
      });
      if (!sure) return;
    }
    if (action === "cancel") {
      const sure = await Modal.confirm(t("friends.cancelRequest"), t("friends.cancelRequestConfirm", { name }), {
        cancelText: t("common.no"),
        confirmText: t("common.yes"),
      });
      if (!sure) return;
    }
    setPending(action);
    try {
      const { user: answer } = await client.call(isSending(action) ? "friends.add" : "friends.remove", { uid: user.id });
      if (answer) replace(answer);
      else if (isSending(action)) Modal.alert(t("common.error"), t("friends.bothMustHaveGithub"));
    } catch (e) {
      const key = requestFailureKey(e);
      Modal.alert(t("common.error"), key === "friends.cannotAddYourself" ? t(key) : e instanceof Error && e.message ? e.message : t("errors.unknownError"));
    } finally {
      setPending(null);
    }
  };
  const chosen = useChosen();
  const [running, start] = useZeltoAction(() => perform(chosen.current));

  return (
    <div className="grouped-list profile-screen" data-testid="profile-screen" data-status={user.status}>
      <div className="profile-head">
        <UserAvatar user={user} size={90} />
        <div className="profile-name" data-testid="profile-name">
          {name}
        </div>
        <div className="profile-username">@{user.username}</div>
        {user.bio && <div className="profile-bio">{user.bio}</div>}
        {user.status === "friend" && (
          <div className="profile-badge" data-testid="profile-friends-badge">
            {t("friends.alreadyFriends")}
          </div>
        )}
      </div>
      <div className="group">
        <div className="group-body">
          {profileActions(user.status).map((action) => (
            <button
              key={action}
              className={`row${action === "remove" || action === "deny" || action === "cancel" ? " destructive" : ""}`}
              data-testid={`profile-${action}`}
              disabled={running}
              aria-busy={pending === action || undefined}
              onClick={() => {
                chosen.current = action;
                start();
              }}
            >
              <span className="row-text">
                <span className="row-title">{t(ACTION_TEXT[action])}</span>
              </span>
              {pending === action && <span className="spinner small" />}
            </button>
          ))}
        </div>
      </div>
      <div className="group">
        <div className="group-body">
          <button
            className="row"
            data-testid="profile-github"
            onClick={() => void client.call("app.openExternal", { url: `https://github.com/${encodeURIComponent(user.username)}` }).catch(() => {})}
          >
            <span className="row-text">
              <span className="row-title">{t("settings.github")}</span>
            </span>
            <span className="row-detail">@{user.username}</span>
          </button>
        </div>
      </div>
    </div>
  );
}

function useChosen() {
  const [ref] = useState<{ current: ProfileAction }>(() => ({ current: "request" }));
  return ref;
}
