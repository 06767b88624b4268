// Drives the app's page in headless Chromium against a running app server.
// Usage: node page_test.mjs PORT OUT_DIR GO_FILE
// The server's models folder holds tiny.gguf and vision-mmproj.gguf; the stub download client
// keeps a_model.gguf half done until GO_FILE exists and fails b.gguf. Hub requests are
// answered from fixtures here; every other request off the loopback interface is aborted.
// Exits 0 when every check passed; prints each failure.
import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [port, outDir, goFile] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const HUB = "https://huggingface.co";
let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.log("FAIL: " + what);
  } else {
    console.log("ok: " + what);
  }
}
setTimeout(() => { console.log("FAIL: time-out"); process.exit(3); }, 90000).unref();

const EVIL_ID = 'org/<img src=x onerror="window.__pwned=1">';
const hubModels = [
  { id: "org/Qwen3-Tiny-GGUF", downloads: 1234, gguf: { architecture: "qwen3" } },
  { id: EVIL_ID, downloads: 5, gguf: { architecture: "bert" } },
];
const hubTree = [
  { type: "file", path: "b.gguf", size: 2e9 },
  { type: "file", path: "a model.gguf", size: 1e6 },
  { type: "file", path: "mmproj-F16.gguf", size: 5e8 },
  { type: "file", path: "sub/c.gguf", size: 10 },
  { type: "file", path: "README.md", size: 10 },
];

async function routeHub(context) {
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1") return route.continue();
    if (url.origin === HUB && url.pathname === "/api/models") {
      const ok = url.searchParams.get("filter") === "gguf" && url.searchParams.get("limit") === "12" &&
        url.searchParams.get("sort") === "downloads" && url.searchParams.getAll("expand[]").join() === "gguf,downloads";
      return route.fulfill({ status: ok ? 200 : 400, contentType: "application/json",
        headers: { "access-control-allow-origin": "*" },
        body: JSON.stringify(url.searchParams.get("search") === "none" ? [] : hubModels) });
    }
    if (url.origin === HUB && url.pathname.startsWith("/api/models/") && url.pathname.endsWith("/tree/main"))
      return route.fulfill({ status: 200, contentType: "application/json",
        headers: { "access-control-allow-origin": "*" }, body: JSON.stringify(hubTree) });
    return route.abort();
  });
}

const flags = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "orvo-page-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium", headless: true, args: flags, viewport: { width: 1280, height: 860 },
  colorScheme: "light",
});
try {
  await routeHub(context);
  const page = context.pages()[0] || await context.newPage();
  page.on("dialog", (d) => d.accept());
  const pulls = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/pull")) pulls.push(JSON.parse(r.postData())); });
  // Every error toast that ever appears, in order.
  await page.addInitScript(() => {
    window.__errorToasts = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes)
        if (n.classList && n.classList.contains("error")) window.__errorToasts.push(n.textContent);
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(base + "/");
  const text = (sel) => page.locator(sel).innerText();

  // --- library with no model loaded
  await page.locator(".welcome h1").filter({ hasText: "Load a model to begin." }).waitFor();
  check((await text(".welcome")).includes("Press Load next to a model on the left."), "welcome without a model");
  check((await text("#chip-text")) === "No model loaded", "chip without a model");
  check(await page.locator("#send").isDisabled(), "Send disabled without a model");
  const tinyRow = page.locator(".row", { hasText: "tiny.gguf" });
  check(await tinyRow.getByRole("button", { name: "Load" }).count() === 1 &&
        await tinyRow.getByRole("button", { name: "Delete" }).count() === 1, "model row has Load and Delete");
  const projRow = page.locator(".row", { hasText: "vision-mmproj.gguf" });
  check((await projRow.innerText()).includes(" - image projector, loaded with its model") &&
        await projRow.locator("button").count() === 1, "projector row has only Delete");

  // --- load
  await tinyRow.getByRole("button", { name: "Load" }).click();
  await page.locator(".toast", { hasText: "Loaded tiny.gguf" }).waitFor();
  await page.locator(".welcome h1", { hasText: "Ask anything." }).waitFor();
  const chipText = await text("#chip-text");
  check(chipText === "tiny.gguf on CPU", "chip names the loaded model: " + JSON.stringify(chipText));
  check(await page.locator("#dot.on").count() === 1, "status dot lit");
  check((await text("#f-ctx")) === "4096 tokens", "footer context");
  check(await page.locator(".row.loaded").getByRole("button", { name: "Unload" }).count() === 1, "loaded row has Unload");

  // --- a streamed answer
  await page.getByLabel("Message").fill("hi");
  await page.getByLabel("Message").press("Enter");
  await page.locator(".msg.model pre").waitFor();
  await page.locator("#send", { hasText: "Send" }).waitFor();
  const answer = await page.locator(".msg.model .body").innerText();
  check(answer.startsWith("Hello world") && !answer.includes("think"), "answer streamed, empty thinking removed: " + JSON.stringify(answer));
  check((await page.locator(".msg.model pre").innerText()) === "print(1)\n", "code block without its language line");
  check((await page.locator(".msg.user .body").innerText()) === "hi", "user message shown");
  await page.locator("#f-decode", { hasText: "tok/s" }).waitFor();
  await page.getByLabel("Message").fill("thanks");
  await page.getByLabel("Message").press("Enter");
  await page.locator(".msg.model >> nth=1").locator("pre").waitFor();
  await page.locator("#send", { hasText: "Send" }).waitFor();
  fs.mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: path.join(outDir, "app-page.png") });

  // --- Stop
  await page.getByLabel("Message").fill("slow please");
  await page.getByRole("button", { name: "Send" }).click();
  await page.locator("#send", { hasText: "Stop" }).waitFor();
  await page.locator(".msg.model >> nth=2").locator(".body", { hasText: "Hello" }).waitFor();
  await page.locator("#send").click();
  await page.locator("#send", { hasText: "Send" }).waitFor();
  await page.waitForTimeout(300);
  check((await page.evaluate(() => window.__errorToasts.length)) === 0, "Stop shows no toast");

  // --- New chat
  await page.getByRole("button", { name: "New chat" }).click();
  check(await page.locator(".msg").count() === 0 && (await text(".welcome h1")) === "Ask anything.", "New chat shows the welcome");

  // --- hub search, results as text
  await page.getByLabel("Search models").fill("qwen");
  await page.getByLabel("Search models").press("Enter");
  await page.locator(".result").nth(1).waitFor();
  const results = page.locator(".result");
  check((await results.nth(0).innerText()).includes("supported") &&
        (await results.nth(0).innerText()).includes("1,234 downloads"), "supported tag and download count");
  check((await results.nth(1).locator(".name").innerText()).startsWith(EVIL_ID) &&
        (await results.nth(1).innerText()).includes("bert: not yet"), "hub id with HTML shown as text");
  check(await page.locator("#results img").count() === 0 && !(await page.evaluate(() => window.__pwned)),
        "no markup from hub data");
  await page.getByLabel("Search models").fill("none");
  await page.getByRole("button", { name: "Search" }).click();
  await page.locator("#results", { hasText: "No GGUF models match. Try a shorter search." }).waitFor();
  await page.getByLabel("Search models").fill("qwen");
  await page.getByRole("button", { name: "Search" }).click();
  await page.locator(".result").nth(1).waitFor();

  // --- files and Get
  await page.locator(".result").nth(0).click();
  await page.locator(".file").nth(1).waitFor();
  const files = await page.locator(".file span").allInnerTexts();
  check(JSON.stringify(files) === JSON.stringify(["a model.gguf - 1 MB", "b.gguf - 2.00 GB"]), "files filtered and sorted: " + JSON.stringify(files));
  await page.locator(".file", { hasText: "a model.gguf" }).getByRole("button", { name: "Get" }).click();
  await page.locator(".toast", { hasText: "Downloading a model.gguf" }).waitFor();
  check(pulls.length === 1 && pulls[0].name === "a_model.gguf" && pulls[0].total === 1e6 &&
        pulls[0].url === HUB + "/org/Qwen3-Tiny-GGUF/resolve/main/a%20model.gguf", "Get posts name, url and total: " + JSON.stringify(pulls[0]));
  const dl = page.locator(".row.download", { hasText: "a_model.gguf" });
  await dl.locator(".meta", { hasText: "500 KB of 1 MB" }).waitFor();
  const width = await dl.locator(".progress > div").evaluate((e) => e.style.width);
  check(width === "50%", "progress bar at 50%: " + width);
  fs.writeFileSync(goFile, "");
  await page.locator(".row:not(.download)", { hasText: "a_model.gguf" }).getByRole("button", { name: "Load" }).waitFor();

  // --- a failed download: exactly one toast
  await page.locator(".file", { hasText: "b.gguf" }).getByRole("button", { name: "Get" }).click();
  await page.locator(".toast.error", { hasText: "Download failed: b.gguf. Check the file name and your connection." }).waitFor();
  await page.waitForTimeout(3500);  // two more polls
  const failedToasts = await page.evaluate(() => window.__errorToasts.filter((t) => t.startsWith("Download failed")).length);
  check(failedToasts === 1, "exactly one failure toast: " + failedToasts);

  // --- narrow layout
  await page.setViewportSize({ width: 700, height: 900 });
  const aside = await page.locator("aside").boundingBox();
  const chat = await page.locator(".chat").boundingBox();
  check(aside.width > 650 && chat.y >= aside.y + aside.height - 1 && aside.height <= 0.38 * 900 + 1,
        "columns stack below 820 px: " + JSON.stringify({ aside, chat }));

  // --- dark palette
  await page.emulateMedia({ colorScheme: "dark" });
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(bg === "rgb(10, 12, 18)", "dark paper colour: " + bg);
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.screenshot({ path: path.join(outDir, "app-page-dark.png") });
} catch (e) {
  failures++;
  console.log("FAIL: " + (e && e.stack || e));
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
console.log(failures ? `${failures} checks failed` : "all checks passed");
process.exit(failures ? 1 : 0);
