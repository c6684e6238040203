import { useEffect } from "react";
import { useNavigation } from "../../nav/router";
import { isSearchShortcut } from "./search";

/** Ctrl+Shift+F from anywhere opens the search screen. */
export function SearchShortcut() {
  const nav = useNavigation();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isSearchShortcut(e)) return;
      e.preventDefault();
      e.stopPropagation();
      nav.push("/search");
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [nav]);
  return null;
}
