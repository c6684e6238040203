// The inbox: the feed's updates, then received and sent requests and friends.
// Shown in the phone's Inbox tab and on its own route beside the tablet sidebar.
import { useEffect, useMemo, useState } from "react";
import type { FeedItem, UserProfile } from "../../bridge/protocol";
import { useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Icon } from "../../ui/icons";
import { userRoute } from "../friends/FriendsScreen";
import { ageOf, feedName, usersWithStatus } from "../friends/logic";
import { UserAvatar, UserGroup } from "../friends/UserRow";
import "../friends/friends.css";
import "./inbox.css";

/** Redraws each minute, so the ages move on. */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

export function InboxView() {
  const feed = useCoreState((s) => s.store.feed);
  const friends = useCoreState((s) => s.store.friends);
  const friendsLoaded = useCoreState((s) => s.store.friendsLoaded);
  const users = useCoreState((s) => s.store.users);
  const nav = useNavigation();
  const now = useMinuteClock();
  const open = (id: string) => nav.push(userRoute(id));
  const pending = useMemo(() => usersWithStatus(friends, "pending"), [friends]);
  const requested = useMemo(() => usersWithStatus(friends, "requested"), [friends]);
  const accepted = useMemo(() => usersWithStatus(friends, "friend"), [friends]);

  if (!feed.loaded || !friendsLoaded)
    return (
      <div className="friends-state" data-testid="inbox-loading">
        <span className="spinner" />
      </div>
    );
  if (feed.items.length === 0 && pending.length + requested.length + accepted.length === 0)
    return (
      <div className="friends-state" data-testid="inbox-empty">
        <Icon name="inbox" size={48} />
        <div className="friends-state-title">{t("inbox.emptyTitle")}</div>
        <div className="friends-state-text">{t("inbox.emptyDescription")}</div>
      </div>
    );
  return (
    <div className="grouped-list inbox" data-testid="inbox">
      {feed.items.length > 0 && (
        <div className="group" data-testid="inbox-updates">
          <div className="group-title">{t("inbox.updates")}</div>
          <div className="group-body">
            {feed.items.map((item) => (
              <FeedRow key={item.id} item={item} users={users} now={now} open={open} />
            ))}
          </div>
        </div>
      )}
      <UserGroup title={t("friends.pendingRequests")} users={pending} open={open} testId="inbox-pending" />
      <UserGroup title={t("friends.requestPending")} users={requested} open={open} testId="inbox-requested" />
      <UserGroup title={t("friends.myFriends")} users={accepted} open={open} testId="inbox-friends" />
    </div>
  );
}

function FeedRow({ item, users, now, open }: { item: FeedItem; users: Record<string, UserProfile | null>; now: number; open: (id: string) => void }) {
  const body = (typeof item.body === "object" && item.body !== null ? item.body : {}) as { kind?: unknown; uid?: unknown; text?: unknown };
  const age = ageOf(item.createdAt, now);
  const subtitle = age.key === "time.justNow" ? t(age.key) : t(age.key, { count: age.count });
  if ((body.kind === "friend_request" || body.kind === "friend_accepted") && typeof body.uid === "string") {
    const user = users[body.uid];
    const name = user ? feedName(user) : "";
    const title = body.kind === "friend_request" ? t("feed.friendRequestFrom", { name }) : t("feed.friendAccepted", { name });
    return (
      <button className="row feed-row" data-testid="feed-row" data-kind={body.kind} onClick={() => open(body.uid as string)}>
        {user ? <UserAvatar user={user} size={40} /> : <Icon name="personAdd" size={28} />}
        <span className="row-text">
          <span className="row-title">{title}</span>
          <span className="row-subtitle">{subtitle}</span>
        </span>
      </button>
    );
  }
  if (body.kind === "text" && typeof body.text === "string")
    return (
      <div className="row static feed-row" data-testid="feed-row" data-kind="text">
        <span className="feed-icon">
          <Icon name="inbox" size={24} />
        </span>
        <span className="row-text">
          <span className="row-title">{body.text}</span>
          <span className="row-subtitle">{subtitle}</span>
        </span>
      </div>
    );
  return null;
}
