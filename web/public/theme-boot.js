// The root background before the first paint: the last theme this device used
// (a hint kept by the app), else the system scheme. A file rather than inline
// script, so the page's policy can refuse all inline script.
(function () {
  var dark;
  try {
    var hint = localStorage.getItem("quorvel.themeHint");
    dark = hint === "dark" || (hint !== "light" && matchMedia("(prefers-color-scheme: dark)").matches);
  } catch {
    dark = false;
  }
  var root = document.documentElement;
  root.style.backgroundColor = dark ? "#1e1e1e" : "#F5F5F5";
  root.style.colorScheme = dark ? "dark" : "light";
})();
