// The inbox on its own route (the tablet sidebar's inbox button), with its header.
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { AppHeader } from "../../ui/AppHeader";
import { Icon } from "../../ui/icons";
import { VoiceBarSlot } from "../voice/VoiceStatusBar";
import { InboxView } from "./InboxView";
import "./inbox.css";

export function InboxScreen() {
  const nav = useNavigation();
  return (
    <div className="screen inbox-screen" data-testid="inbox-screen">
      <AppHeader
        title={t("tabs.inbox")}
        onBack={nav.stack.length > 1 ? nav.back : undefined}
        backTitle={t("common.home")}
        right={
          <button className="icon-button" onClick={() => nav.push("/friends/search")} aria-label={t("friends.addFriend")} data-testid="inbox-add-friend">
            <Icon name="personAdd" />
          </button>
        }
      />
      <VoiceBarSlot />
      <div className="inbox-screen-body">
        <InboxView />
      </div>
    </div>
  );
}
