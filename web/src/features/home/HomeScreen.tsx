import { Welcome } from "../auth/Welcome";
import { useAuth } from "../auth/AuthProvider";
import { MainView } from "./MainView";

/** The root: the signed-in main view, or the welcome screen. */
export function HomeScreen() {
  const { isAuthenticated } = useAuth();
  return isAuthenticated ? <MainView /> : <Welcome />;
}
