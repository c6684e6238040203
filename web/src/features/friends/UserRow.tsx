// One person in a list: picture, name and user name; pressing opens their page.
import type { ReactNode } from "react";
import type { UserProfile } from "../../bridge/protocol";
import { Avatar } from "../../ui/avatar/Avatar";
import { displayName } from "./logic";
import "./friends.css";

export function UserAvatar({ user, size }: { user: Pick<UserProfile, "id" | "avatar">; size: number }) {
  return <Avatar id={user.id} size={size} imageUrl={user.avatar?.url ?? null} thumbhash={user.avatar?.thumbhash ?? null} />;
}

export function UserRow({ user, size = 40, onPress, right, testId = "user-row" }: {
  user: UserProfile;
  size?: number;
  onPress: () => void;
  right?: ReactNode;
  testId?: string;
}) {
  return (
    <div className="user-row" data-testid={testId} data-user-id={user.id} data-status={user.status}>
      <button className="user-row-main" onClick={onPress}>
        <UserAvatar user={user} size={size} />
        <span className="user-row-text">
          <span className="user-row-name">{displayName(user)}</span>
          <span className="user-row-username">@{user.username}</span>
        </span>
      </button>
      {right}
    </div>
  );
}

/** Rows of one relationship under a title; nothing at all when empty (unless `empty` is given). */
export function UserGroup({ title, users, open, empty, testId }: {
  title: string;
  users: UserProfile[];
  open: (id: string) => void;
  empty?: string;
  testId: string;
}) {
  if (users.length === 0 && !empty) return null;
  return (
    <div className="group" data-testid={testId}>
      <div className="group-title">{title}</div>
      <div className="group-body">
        {users.length === 0 ? (
          <div className="user-group-empty">{empty}</div>
        ) : (
          users.map((u) => <UserRow key={u.id} user={u} onPress={() => open(u.id)} />)
        )}
      </div>
    </div>
  );
}
