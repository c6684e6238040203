import { useEffect, useRef } from "react";
import { useCore } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { terminalRouteForLink } from "./links";

/** A terminal link the system handed to the app opens its approval screen. */
export function TerminalLinkListener() {
  const { client } = useCore();
  const nav = useNavigation();
  const navRef = useRef(nav);
  navRef.current = nav;
  useEffect(() => client.on("auth.terminalLink", (d) => navRef.current.push(terminalRouteForLink(typeof d?.url === "string" ? d.url : ""))), [client]);
  return null;
}
