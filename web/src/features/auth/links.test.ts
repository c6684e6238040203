import { describe, expect, it } from "vitest";
import { keyFromFragment, keyFromQuery, shortKey, terminalRouteForLink } from "./links";

const KEY = "q2LW1oYmVq4r2bJ8y8yWf4u8kX4lq9l3R2m0a_b-c1Y";

describe("terminal keys", () => {
  it.each([
    ["#key=" + KEY, KEY],
    ["#key=", null],
    ["", null],
    ["#token=abc", null],
    ["#KEY=" + KEY, null],
    ["#xkey=" + KEY, null],
  ])("fragment %j gives %j", (hash, key) => expect(keyFromFragment(hash)).toBe(key));

  it.each([
    ["?" + KEY, KEY],
    ["?" + KEY + "&other=1", KEY],
    ["?" + KEY + "=", KEY],
    ["?%41bc", "Abc"],
    ["?%E0%A4%A", null],
    ["", null],
    ["?", null],
    ["?=value", null],
    ["?&" + KEY, null],
  ])("query %j gives %j", (search, key) => expect(keyFromQuery(search)).toBe(key));

  it("routes a handed-over link to the approval screen, keeping the key intact", () => {
    const route = terminalRouteForLink("quorvel://terminal?" + KEY);
    expect(route).toBe("/terminal?" + KEY);
    expect(keyFromQuery(route.slice(route.indexOf("?")))).toBe(KEY);
    // Characters that would change the query's meaning survive the round trip.
    const odd = terminalRouteForLink("quorvel://terminal?a&b=c#d");
    expect(keyFromQuery(odd.slice(odd.indexOf("?")))).toBe("a&b=c#d");
    // Anything but the terminal link opens the screen without a key: the invalid-link text.
    for (const url of ["quorvel:///terminal?" + KEY, "https://terminal?" + KEY, "quorvel://terminal?", ""]) {
      expect(terminalRouteForLink(url)).toBe("/terminal");
    }
  });

  it("shows the first 12 characters of the key", () => {
    expect(shortKey(KEY)).toBe("q2LW1oYmVq4r...");
  });
});
