// The friends list: received requests, sent requests and friends. Every action
// lives on a user's own page.
import { useMemo } from "react";
import { useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { usersWithStatus } from "./logic";
import { UserGroup } from "./UserRow";
import "./friends.css";

export function userRoute(id: string): string {
  return `/user/${encodeURIComponent(id)}`;
}

export function FriendsScreen() {
  const friends = useCoreState((s) => s.store.friends);
  const nav = useNavigation();
  const open = (id: string) => nav.push(userRoute(id));
  const pending = useMemo(() => usersWithStatus(friends, "pending"), [friends]);
  const requested = useMemo(() => usersWithStatus(friends, "requested"), [friends]);
  const accepted = useMemo(() => usersWithStatus(friends, "friend"), [friends]);
  return (
    <div className="grouped-list friends-screen" data-testid="friends-screen">
      <UserGroup title={t("friends.pendingRequests")} users={pending} open={open} testId="friends-pending" />
      <UserGroup title={t("friends.requestPending")} users={requested} open={open} testId="friends-requested" />
      <UserGroup title={t("friends.myFriends")} users={accepted} open={open} empty={t("friends.noFriendsYet")} testId="friends-accepted" />
    </div>
  );
}
