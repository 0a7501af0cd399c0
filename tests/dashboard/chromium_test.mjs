// The golfer's page in headless Chromium, served by the real bridge, while
// the fake phone sends shots and a stand-in GSPro answers them as scripted:
// status texts, the shots with their outcomes and measured values, the
// chart, hostile texts shown as text, no CSP violation, and the banner when
// the bridge stops and its going away when the bridge is back.
//
//   node chromium_test.mjs BRIDGE FAKE_PHONE
//
// Runs in a network namespace of its own, on a private D-Bus bus named by
// DBUS_SYSTEM_BUS_ADDRESS (tests/dashboard/chromium_test.sh). With
// LOFTHAVEN_DASHBOARD_SCREENSHOT=FILE it plays a tidy session instead and
// saves the page at 1280x800 to FILE (docs/dashboard.png).
import { spawn } from "node:child_process";
import { mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { get } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Browser } from "./devtools.mjs";

const [bridgePath, phonePath] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), "lofthaven-dashboard-"));
const screenshot = process.env.LOFTHAVEN_DASHBOARD_SCREENSHOT;
const PAGE = "http://127.0.0.1:8421/dashboard";

const children = new Set();
function start(command, args, name, options = {}) {
  const out = openSync(join(work, `${name}.txt`), "a");
  const child = spawn(command, args, { stdio: [options.stdin ?? "ignore", out, out], ...options.spawn });
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}
const logOf = (name) => { try { return readFileSync(join(work, `${name}.txt`), "utf8"); } catch { return ""; } };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, test, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  while (!(await test())) {
    if (Date.now() > end) {
      throw new Error(`${what} (within ${seconds} s)`);
    }
    await sleep(100);
  }
}
function fail(message) {
  throw new Error(message);
}
function expectEqual(what, actual, expected) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    fail(`${what}:\n  expected ${JSON.stringify(expected)}\n  got      ${JSON.stringify(actual)}`);
  }
}

// A body from the endpoint, as a program on this computer reads it.
function fetchText(path) {
  return new Promise((resolve, reject) => {
    get({ host: "127.0.0.1", port: 8421, path }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { body += d; });
      res.on("end", () => resolve({ status: res.statusCode, body }));
    }).on("error", reject);
  });
}

// One shot as the phone sends it, in GSPro's form.
function shot(n, ball, units = "Yards") {
  const data = {};
  for (const [key, field] of [["speed", "Speed"], ["axis", "SpinAxis"], ["spin", "TotalSpin"], ["hla", "HLA"], ["vla", "VLA"], ["carry", "CarryDistance"]]) {
    if (ball[key] !== undefined) {
      data[field] = ball[key];
    }
  }
  return `{"DeviceID": "Lofthaven", "Units": "${units}", "ShotNumber": ${n}, "APIversion": "1", "BallData": ${JSON.stringify(data).replace("1e+308", "1e308")}, "ShotDataOptions": {"ContainsBallData": true, "ContainsClubData": false}}`;
}
const ACCEPTED = '{"Code":200,"Message":"Ball Data received"}';
const HOSTILE = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>\u0007\u001b[2J';
const HOSTILE_SHOWN = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>\u2407\u241b[2J';
const HOSTILE_CLUB = "<i>7I</i>";

// The session: what the phone sends, what GSPro answers, and the row the
// page must show for it (outcome, reason, speed, launch, spin, axis, carry).
const SESSION = [
  { bytes: shot(1, { speed: 147.3, vla: 12.8, hla: 1.2, spin: 2950, axis: -2.5, carry: 231.4 }), reply: ACCEPTED,
    row: ["Accepted", null, "147.3 mph", "12.8° / 1.2°", "2,950 rpm", "-2.5°", "231.4 yd"] },
  { bytes: shot(2, { speed: 139.9, vla: 14.1, hla: -3.0, spin: 4100, axis: 6.0, carry: 205.0 }),
    reply: JSON.stringify({ Code: 501, Message: HOSTILE }),
    row: ["Rejected", `501 ${HOSTILE_SHOWN}`, "139.9 mph", "14.1° / -3.0°", "4,100 rpm", "6.0°", "205.0 yd"] },
  { bytes: shot(3, { speed: 120.5, vla: 18.0, carry: 150.2 }, "Meters"), reply: ACCEPTED,
    row: ["Accepted", null, "120.5 mph", "18.0° / —", "—", "—", "150.2 m"] },
  { bytes: shot(4, { speed: 150.0, carry: 1e308 }), reply: ACCEPTED,
    row: ["Accepted", null, "150.0 mph", "—", "—", "—", "—"] },
  // Silence: waiting, then "no reply" after the bridge's 10 s (the next
  // shot, sent while this one waits, is only seen once settled).
  { bytes: shot(5, { speed: 101.0, carry: 120.0 }), reply: "none",
    row: ["No reply", null, "101.0 mph", "—", "—", "—", "120.0 yd"], waits: true },
  { bytes: "this is not JSON at all", reply: "none",
    row: ["No reply", null, "—", "—", "—", "—", "—"] },
];

// A tidy session of eight for the picture in the documentation.
const TIDY = [
  [shot(1, { speed: 148.2, vla: 11.9, hla: 0.8, spin: 2710, axis: -1.8, carry: 238.5 }), ACCEPTED],
  [shot(2, { speed: 151.0, vla: 12.4, hla: -1.1, spin: 2600, axis: 2.2, carry: 245.1 }), ACCEPTED],
  [shot(3, { speed: 118.4, vla: 19.6, hla: 2.5, spin: 6120, axis: 4.0, carry: 161.0 }), '{"Code":501,"Message":"Bad format"}'],
  [shot(4, { speed: 122.7, vla: 18.8, hla: -0.4, spin: 5890, axis: -3.1, carry: 168.3 }), ACCEPTED],
  [shot(5, { speed: 125.1, vla: 18.1, hla: 1.6, spin: 5700, axis: 1.2, carry: 172.9 }), ACCEPTED],
  [shot(6, { speed: 96.3, vla: 27.5, hla: -2.2, spin: 8450, axis: -4.6, carry: 118.0 }), ACCEPTED],
  [shot(7, { speed: 149.6, vla: 12.0, hla: 3.9, spin: 2480, axis: 8.5, carry: 241.7 }), "none"],
  [shot(8, { speed: 150.8, vla: 12.2, hla: 0.3, spin: 2550, axis: -0.9, carry: 244.0 }), "none"],
];

let browser;
let bridge;
async function startBridge() {
  bridge = start(bridgePath, [], "bridge");
  await until("the endpoint answering", async () => (await fetchText("/status").catch(() => ({}))).status === 200);
}
async function stopBridge() {
  const ended = new Promise((r) => bridge.on("exit", r));
  bridge.kill("SIGINT");
  await ended;
}

async function run() {
  const session = screenshot ? TIDY.map(([bytes, reply]) => ({ bytes, reply })) : SESSION;
  writeFileSync(join(work, "replies"), `${session.map((s) => s.reply).join("\n")}\n`);
  start("/usr/bin/python3", [join(here, "scripted_gspro.py"), "921", join(work, "replies"), join(work, "listening"),
    screenshot ? "7I" : HOSTILE_CLUB], "gspro");
  await until("the stand-in GSPro listening", async () => { try { readFileSync(join(work, "listening")); return true; } catch { return false; } });
  const phone = start(phonePath, [], "phone", { stdin: "pipe" });
  await startBridge();
  await until("the bridge subscribed to shots", async () => logOf("phone").includes("bridge subscribed to shots"), 60);

  const launched = await Browser.launch({ width: 1280, height: 800 });
  browser = launched.browser;
  const page = launched.page;
  const consoleLines = [];
  const exceptions = [];
  page.on((method, params) => {
    if (method === "Log.entryAdded") {
      consoleLines.push(`${params.entry.source}/${params.entry.level}: ${params.entry.text}`);
    } else if (method === "Runtime.consoleAPICalled") {
      consoleLines.push(`console.${params.type}: ${params.args.map((a) => a.value ?? a.description).join(" ")}`);
    } else if (method === "Runtime.exceptionThrown") {
      exceptions.push(params.exceptionDetails.exception?.description ?? params.exceptionDetails.text);
    }
  });
  await page.send("Runtime.enable");
  await page.send("Log.enable");
  await page.send("Page.enable");
  // Seen by the test, not by the page: CSP violations as the page's
  // document reports them.
  await page.send("Page.addScriptToEvaluateOnNewDocument", {
    source: "window.violations = []; document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective + ' ' + e.blockedURI));",
  });
  await page.send("Page.navigate", { url: PAGE });
  await page.waitFor("the status shown", "document.getElementById('sim-value').textContent", (v) => v === "GSPro");

  const rows = `[...document.querySelectorAll('#shot-rows tr')].map((tr) => [tr.querySelector('th').textContent,
    tr.querySelector('.badge').textContent, tr.querySelector('.reason')?.textContent ?? null,
    ...[...tr.querySelectorAll('td.num')].map((td) => td.textContent)])`;

  if (screenshot) {
    for (const [i, s] of session.entries()) {
      phone.stdin.write(`${s.bytes}\n`);
      const last = i === session.length - 1;
      // The seventh shot's silence must run out before the eighth is sent,
      // or the page would show both waiting.
      await page.waitFor(`shot ${i + 1} shown`, rows, (r) => r.length === i + 1 &&
        (last ? r[0][1] === "Waiting for the simulator…" : r[0][1] !== "Waiting for the simulator…"), 40);
    }
    await sleep(1500);  // one more update, so "Updated" is current
    const { data } = await page.send("Page.captureScreenshot", { format: "png" });
    writeFileSync(screenshot, Buffer.from(data, "base64"));
    console.log(`saved ${screenshot}`);
    return;
  }

  // Nothing yet: an empty table and an empty chart.
  expectEqual("rows before any shot", await page.evaluate(rows), []);
  const wording = ["✅", "GSPro", "✅", "connected", "✅", "yes", "0", "Swing away! Forwarding every shot to GSPro."];
  await page.waitFor("the console's wording", `['sim-mark','sim-value','phone-mark','phone-value','ready-mark','ready-value','shot-count','phase']
    .map((id) => document.getElementById(id).textContent)`, (v) => JSON.stringify(v) === JSON.stringify(wording));

  // The shots one by one: each appears, newest first, once settled.
  const expected = [];
  for (const [i, s] of SESSION.entries()) {
    phone.stdin.write(`${s.bytes}\n`);
    expected.unshift([String(i + 1), ...s.row]);
    if (s.waits) {
      await page.waitFor(`shot ${i + 1} waiting for the simulator`, rows,
        (r) => r.length === i + 1 && r[0][1] === "Waiting for the simulator…");
      continue;
    }
    await page.waitFor(`shot ${i + 1} settled`, rows, (r) => r.length === i + 1 && r[0][1] !== "Waiting for the simulator…");
  }
  await page.waitFor("every shot as expected", rows, (r) => JSON.stringify(r) === JSON.stringify(expected), 40)
    .catch(async (e) => fail(`${e.message}\nexpected ${JSON.stringify(expected)}`));
  expectEqual("the shot count", await page.evaluate("document.getElementById('shot-count').textContent"), String(SESSION.length));
  expectEqual("what the simulator said", await page.evaluate(`['simulator-name','simulator-ready','simulator-club','simulator-round']
    .map((id) => document.getElementById(id).textContent)`), ["GSPro", "no", `${HOSTILE_CLUB} · RH`, "not ended"]);

  // The endpoint's own answer: strict JSON with the simulator's text as sent.
  const answer = await fetchText("/shots");
  let parsed;
  try {
    parsed = JSON.parse(answer.body);
  } catch (e) {
    fail(`/shots is not strict JSON (${e.message}): ${answer.body}`);
  }
  expectEqual("/shots: the hostile message", parsed.shots[SESSION.length - 2].message, HOSTILE);
  expectEqual("/shots: an implausible carry", parsed.shots[SESSION.length - 4].ball?.carry, null);
  expectEqual("/shots: a shot that is not JSON", parsed.shots[0].ball, null);

  // Hostile text stayed text: no element made of it, no script run from it.
  expectEqual("elements made from the simulator's text",
    await page.evaluate("document.querySelectorAll('img, i, body script').length + document.querySelectorAll('head script').length - 1"), 0);
  expectEqual("script run from the simulator's text", await page.evaluate("typeof window.pwned"), "undefined");

  // The chart: a bar per shot, oldest at the left, heights in proportion to
  // the carry in one unit (the newest carry's: yards here, so the metres of
  // shot 3 are converted), labelled.
  const bars = await page.evaluate(`[...document.querySelectorAll('#chart svg g.bar')].map((g) => {
      const rect = g.querySelector('rect');
      return { x: Number(g.querySelector('text.shot-label').getAttribute('x')),
        label: g.querySelector('text.value').textContent, cls: g.getAttribute('class'),
        height: rect ? Number(rect.getAttribute('height')) : null };
    })`);
  expectEqual("bar labels, oldest first", bars.map((b) => b.label), ["231", "205", "164", "—", "120", "—"]);
  expectEqual("bar outcomes", bars.map((b) => b.cls.replace("bar outcome-", "")), ["accepted", "rejected", "accepted", "accepted", "no-reply", "no-reply"]);
  if (!bars.every((b, i) => i === 0 || b.x > bars[i - 1].x)) {
    fail(`bars not left to right: ${JSON.stringify(bars)}`);
  }
  const ratio = bars[0].height / bars[2].height;
  if (!(Math.abs(ratio - 231.4 / (150.2 * 1.0936133)) < 0.02) || bars[3].height !== null) {
    fail(`bar heights not in proportion to carry: ${JSON.stringify(bars)}`);
  }
  const alternative = await page.evaluate(`(() => { const s = document.querySelector('#chart svg');
    return [s.getAttribute('role'), s.getAttribute('aria-labelledby').split(' ').map((id) => document.getElementById(id).textContent)]; })()`);
  expectEqual("the chart's text alternative", alternative, ["img", ["Carry per shot, in yards, oldest to newest",
    "Shot 1: 231 yards, Accepted. Shot 2: 205 yards, Rejected. Shot 3: 164 yards, Accepted. Shot 4: none measured, Accepted. Shot 5: 120 yards, No reply. Shot 6: none measured, No reply."]]);

  // The bridge stops: the alert, the last data still there and marked stale.
  const banner = `(() => { const b = document.getElementById('offline'); return [b.getAttribute('role'), b.textContent,
    b.getBoundingClientRect().height > 0, document.body.classList.contains('stale'), document.querySelectorAll('#shot-rows tr').length]; })()`;
  expectEqual("no banner while the bridge runs", await page.evaluate(banner), ["alert", "", false, false, SESSION.length]);
  const cspLines = consoleLines.filter((l) => /Content.Security.Policy|Refused to/i.test(l));
  expectEqual("CSP violations in the console", cspLines, []);
  expectEqual("CSP violations seen by the document", await page.evaluate("window.violations"), []);
  expectEqual("page errors", exceptions, []);
  expectEqual("console messages while the bridge runs", consoleLines, []);
  await stopBridge();
  await page.waitFor("the banner once the bridge stopped", banner,
    (v) => JSON.stringify(v) === JSON.stringify(["alert", "The bridge is not running", true, true, SESSION.length]), 20);
  await startBridge();
  await page.waitFor("the banner gone once the bridge is back", banner,
    (v) => JSON.stringify(v) === JSON.stringify(["alert", "", false, false, 0]), 20);
  expectEqual("CSP violations, in the end", consoleLines.filter((l) => /Content.Security.Policy|Refused to/i.test(l)), []);
  expectEqual("page errors, in the end", exceptions, []);
  console.log("PASS");
}

let status = 0;
try {
  await run();
} catch (e) {
  status = 1;
  console.error(`FAIL: ${e.message}`);
  for (const name of ["bridge", "phone", "gspro"]) {
    console.error(`--- ${name}\n${logOf(name).split("\n").slice(-15).join("\n")}`);
  }
} finally {
  if (browser) {
    await browser.close();
  }
  for (const child of children) {
    child.kill("SIGKILL");
  }
  await sleep(200);
  rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
}
process.exit(status);
