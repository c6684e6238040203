// Friends between two accounts on the testbed relay: two apps in browser mode,
// each signed in with its own account, keyring and home; headless Chromium
// presses the buttons on both sides.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startRelay, startServe } from "./helpers.mjs";

const stops = [];
let relay;
let browser;

async function admin(method, route, body) {
  const response = await fetch(relay.adminUrl + route, { method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body) });
  assert.equal(response.status, 200, `${method} ${route}`);
  return response.json();
}

/** One signed-in app with its own page; `login` is the GitHub name its account gets. */
async function startSide(login) {
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  const home = mkdtempSync(path.join(tmpdir(), `quorvel-e2e-friends-${login}-`));
  const secretFile = path.join(home, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  const before = (await admin("GET", "/accounts")).accounts.length;
  const app = await startServe(["--server", relay.url, "--sign-in-secret-file", secretFile], { HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address });
  stops.push(() => app.stop());
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: "light" });
  const page = await context.newPage();
  await page.goto(app.url);
  await page.waitForSelector("[data-testid=app][data-state=ready]");
  await page.waitForSelector("[data-testid=tab-bar]");
  const { accounts } = await admin("GET", "/accounts");
  assert.equal(accounts.length, before + 1, "the sign-in made one account");
  const id = accounts.at(-1).id;
  await admin("POST", `/accounts/${id}/github`, { username: login });
  const open = async (route) => {
    await page.goto(`http://127.0.0.1:${app.port}${route}`);
    await page.waitForSelector("[data-testid=app][data-state=ready]");
  };
  return { id, login, page, context, open };
}

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });

async function showAt(side, width, height, scheme) {
  await side.page.setViewportSize({ width, height });
  await side.page.emulateMedia({ colorScheme: scheme });
}

let ada;
let bob;

before(async () => {
  relay = await startRelay();
  stops.push(() => relay.stop());
  browser = await launchBrowser();
  ada = await startSide("ada-e2e");
  bob = await startSide("bob-e2e");
});

after(async () => {
  await browser?.close();
  for (const stop of stops.reverse()) stop();
});

test("a request, its acceptance in the inbox, and a removal reach both sides", async () => {
  // Ada finds Bob and asks.
  await ada.open("/friends/search");
  await ada.page.fill("[data-testid=friends-search-input]", "bob");
  const bobRow = `[data-testid=search-result][data-user-id="${bob.id}"]`;
  await ada.page.waitForSelector(bobRow);
  await shot(ada.page, "friends-search-light-phone");
  await ada.page.click(`${bobRow} [data-testid=search-result-action]`);
  await ada.page.waitForSelector(`${bobRow} [data-testid=search-result-action]:text-is("Friend request sent!")`);
  assert.equal(await ada.page.isDisabled(`${bobRow} [data-testid=search-result-action]`), true);

  // A request to oneself is refused with its own text, not repeated.
  await ada.page.fill("[data-testid=friends-search-input]", "");
  await ada.open(`/user/${ada.id}`);
  await ada.page.click("[data-testid=profile-request]");
  await ada.page.waitForSelector('[data-testid=modal] .dialog-message:text-is("You cannot send a friend request to yourself")');
  await ada.page.click("[data-testid=modal] button");

  // Bob sees it in his inbox: the update, the request and the tab's badge.
  await bob.open("/");
  await bob.page.waitForSelector('[data-testid=inbox-badge]:text-is("1")');
  await bob.page.click("[data-testid=tab-inbox]");
  await bob.page.waitForSelector('[data-testid=feed-row][data-kind=friend_request] .row-title:text-is("ada-e2e sent you a friend request")');
  await bob.page.waitForSelector(`[data-testid=inbox-pending] [data-user-id="${ada.id}"]`);
  await shot(bob.page, "friends-inbox-light-phone");
  await showAt(bob, 390, 844, "dark");
  await shot(bob.page, "friends-inbox-dark-phone");
  await showAt(bob, 390, 844, "light");

  // Bob accepts on Ada's page.
  await bob.page.click(`[data-testid=inbox-pending] [data-user-id="${ada.id}"] .user-row-main`);
  await bob.page.waitForSelector("[data-testid=profile-accept]");
  await shot(bob.page, "friends-profile-pending-light-phone");
  await bob.page.click("[data-testid=profile-accept]");
  await bob.page.waitForSelector("[data-testid=profile-friends-badge]");

  // Both list each other as friends.
  for (const [side, other] of [[ada, bob], [bob, ada]]) {
    await side.open("/friends");
    await side.page.waitForSelector(`[data-testid=friends-accepted] [data-user-id="${other.id}"]`);
  }
  await showAt(ada, 1024, 768, "dark");
  await ada.open("/inbox");
  await ada.page.waitForSelector('[data-testid=feed-row][data-kind=friend_accepted] .row-title:text-is("You are now friends with bob-e2e")');
  await shot(ada.page, "friends-inbox-dark-tablet");
  await ada.open(`/user/${bob.id}`);
  await ada.page.waitForSelector("[data-testid=profile-friends-badge]");
  await shot(ada.page, "friends-profile-dark-tablet");
  await showAt(ada, 1024, 768, "light");
  await ada.open("/friends");
  await shot(ada.page, "friends-list-light-tablet");

  // Ada removes Bob after confirming; both lists follow, Bob's without a reload.
  await bob.open("/friends");
  await bob.page.waitForSelector(`[data-testid=friends-accepted] [data-user-id="${ada.id}"]`);
  await ada.open(`/user/${bob.id}`);
  await ada.page.click("[data-testid=profile-remove]");
  await ada.page.waitForSelector('[data-testid=modal] .dialog-message:text-is("Are you sure you want to remove bob-e2e as a friend?")');
  await ada.page.click('[data-testid=modal] button:text-is("Remove")');
  await ada.page.waitForSelector("[data-testid=profile-request]");
  await ada.open("/friends");
  await ada.page.waitForSelector('[data-testid=friends-accepted]:has-text("You don\'t have any friends yet")');
  await bob.page.waitForSelector('[data-testid=friends-accepted]:has-text("You don\'t have any friends yet")');
});
