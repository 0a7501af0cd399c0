// The golfer's page: reads /status, /shots and /simulator from the bridge that
// serves it, about once a second, and shows them. Every text from the bridge
// is written as text (textContent, text nodes), never parsed as markup: the
// simulator's messages and club names are whatever the simulator sent.
"use strict";

(() => {
  const POLL_MS = 1000;
  const TIMEOUT_MS = 2000;
  const MAX_BARS = 20;
  const SVG = "http://www.w3.org/2000/svg";
  const NONE = "—";
  const YARDS_PER_METRE = 1.0936133;
  // Beyond these a measurement is not a golf shot; it is still listed, but
  // would flatten every other bar if the chart scaled to it.
  const PLAUSIBLE = { carry: 600, speed: 250 };

  const byId = (id) => document.getElementById(id);

  class BadAnswer extends Error {}

  // Control characters shown as their visible symbols (U+2400 block), so a
  // message can neither hide text nor pass as something else.
  function visible(text) {
    return text.replace(/[\u0000-\u001f\u007f]/g, (c) =>
      c === "\u007f" ? "\u2421" : String.fromCharCode(0x2400 + c.charCodeAt(0)));
  }
  const text = (v) => (typeof v === "string" ? visible(v) : null);
  const number = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);

  // Writes only on change: the status region is live, and an unchanged
  // text must not be read out again every second.
  function setText(el, value) {
    if (el.textContent !== value) {
      el.textContent = value;
    }
  }

  function formatNumber(v, digits) {
    if (v === null) {
      return NONE;
    }
    if (Math.abs(v) >= 1e6) {
      return v.toExponential(2);
    }
    return new Intl.NumberFormat(undefined, {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    }).format(v);
  }
  const withUnit = (v, digits, unit) => (v === null ? NONE : `${formatNumber(v, digits)}${unit}`);

  function timeOfDay(iso) {
    if (typeof iso !== "string") {
      return NONE;
    }
    const t = new Date(iso);
    if (!Number.isFinite(t.getTime())) {
      return NONE;
    }
    return t.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  }

  // One request, same origin, never from the cache, given up after TIMEOUT_MS.
  async function getJson(path) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
    try {
      const response = await fetch(path, { cache: "no-store", signal: abort.signal });
      if (!response.ok) {
        throw new BadAnswer(`${path}: ${response.status}`);
      }
      let body;
      try {
        body = await response.json();
      } catch (e) {
        if (e && e.name === "AbortError") {
          throw e;
        }
        throw new BadAnswer(`${path}: not JSON`);
      }
      if (body === null || typeof body !== "object" || Array.isArray(body)) {
        throw new BadAnswer(`${path}: not an object`);
      }
      return body;
    } finally {
      clearTimeout(timer);
    }
  }

  // ---- Status ---------------------------------------------------------------

  function check(markId, valueId, ok, value) {
    const mark = byId(markId);
    setText(mark, ok ? "✅" : "❌");
    mark.className = ok ? "mark ok" : "mark bad";
    setText(byId(valueId), value);
  }

  function renderStatus(s) {
    const sim = text(s.sim);
    const simFound = s.simFound === true;
    const connected = s.bleConnected === true;
    const ready = s.ready === true;
    check("sim-mark", "sim-value", simFound, sim ?? "not found");
    check("phone-mark", "phone-value", connected, connected ? "connected" : "searching…");
    check("ready-mark", "ready-value", ready, ready ? "yes" : "no");
    const shots = number(s.shots);
    setText(byId("shot-count"), shots === null ? NONE : formatNumber(shots, 0));
    let phase;
    if (ready && simFound) {
      phase = `Swing away! Forwarding every shot to ${sim ?? "the simulator"}.`;
    } else if (simFound) {
      phase = "Open Lofthaven → Sim Mode → Bluetooth on your iPhone.";
    } else {
      phase = "Waiting for GSPro or OpenGolfSim on this computer…";
    }
    setText(byId("phase"), phase);
  }

  // ---- Simulator ------------------------------------------------------------

  function renderSimulator(m) {
    setText(byId("simulator-name"), text(m.sim) ?? "none yet");
    const message = text(m.message);
    const code = number(m.code);
    let said = message ?? NONE;
    if (code !== null) {
      said = `${said} (${formatNumber(code, 0)})`;
    }
    if (message !== null || code !== null) {
      const at = timeOfDay(m.time);
      if (at !== NONE) {
        said = `${said} at ${at}`;
      }
    }
    setText(byId("simulator-said"), said);
    setText(byId("simulator-ready"), m.ready === true ? "yes" : "no");
    const club = text(m.club);
    const handed = text(m.handed);
    setText(byId("simulator-club"), [club, handed].filter((v) => v !== null).join(" · ") || NONE);
    setText(byId("simulator-round"), m.roundEnded === true ? "ended" : "not ended");
  }

  // ---- Shots ----------------------------------------------------------------

  const OUTCOMES = {
    accepted: "Accepted",
    rejected: "Rejected",
    "no reply": "No reply",
    sent: "Waiting for the simulator…",
  };
  // A table's own entry for a key from the bridge: never one inherited from
  // Object ("constructor", "toString").
  const entry = (table, key) => (typeof key === "string" && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : null);

  // What the phone measured, each value checked: a number or null.
  function ballOf(shot) {
    const b = shot.ball !== null && typeof shot.ball === "object" ? shot.ball : {};
    const ball = {
      speed: number(b.speed),
      vla: number(b.vla),
      hla: number(b.hla),
      spin: number(b.spin),
      spinAxis: number(b.spinAxis),
      carry: number(b.carry),
      units: b.units === "yards" || b.units === "meters" ? b.units : null,
    };
    // Without the phone's carry, the simulator's own (in metres) is next best.
    if (ball.carry === null && number(shot.carry) !== null) {
      ball.carry = number(shot.carry);
      ball.units = "meters";
    }
    return ball;
  }

  const UNIT_SHORT = { yards: " yd", meters: " m" };

  function cell(row, value, className) {
    const td = document.createElement("td");
    if (className) {
      td.className = className;
    }
    td.appendChild(document.createTextNode(value));
    row.appendChild(td);
    return td;
  }

  function shotRow(shot) {
    const row = document.createElement("tr");
    const outcome = text(shot.outcome);
    row.className = `outcome-${(outcome ?? "unknown").replace(/[^a-z]/g, "-")}`;
    const head = document.createElement("th");
    head.scope = "row";
    const n = number(shot.number);
    head.textContent = n === null ? NONE : formatNumber(n, 0);
    row.appendChild(head);
    cell(row, timeOfDay(shot.time));

    const what = cell(row, "", "outcome");
    const badge = document.createElement("span");
    badge.className = "badge";
    badge.textContent = entry(OUTCOMES, outcome) ?? outcome ?? NONE;
    what.appendChild(badge);
    if (outcome === "rejected") {
      const message = text(shot.message);
      const code = number(shot.code);
      const reason = document.createElement("span");
      reason.className = "reason text";
      reason.textContent = [code === null ? null : formatNumber(code, 0), message].filter((v) => v !== null).join(" ") || NONE;
      what.appendChild(reason);
    }

    const ball = ballOf(shot);
    cell(row, withUnit(ball.speed, 1, " mph"), "num speed");
    const launch = ball.vla === null && ball.hla === null ? NONE
      : `${withUnit(ball.vla, 1, "°")} / ${withUnit(ball.hla, 1, "°")}`;
    cell(row, launch, "num launch");
    cell(row, withUnit(ball.spin, 0, " rpm"), "num spin");
    cell(row, withUnit(ball.spinAxis, 1, "°"), "num axis");
    cell(row, withUnit(ball.carry, 1, entry(UNIT_SHORT, ball.units) ?? ""), "num carry");
    return row;
  }

  function renderShots(list) {
    const body = byId("shot-rows");
    const rows = list.map(shotRow);
    body.replaceChildren(...rows);
    byId("no-shots").hidden = list.length !== 0;
  }

  // ---- Chart ----------------------------------------------------------------
  // Carry per shot as bars, oldest at the left and newest at the right, each
  // bar labelled with its number in large type and coloured by what the
  // simulator made of the shot; ball speed when no shot has a carry.

  function svg(name, attributes, parent) {
    const el = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) {
      el.setAttribute(key, String(value));
    }
    if (parent) {
      parent.appendChild(el);
    }
    return el;
  }

  const OUTCOME_MARK = { accepted: "✓", rejected: "✕", "no reply": "?", sent: "…" };

  function chartData(list) {
    const shots = list.slice(0, MAX_BARS).reverse().map((shot) => ({
      number: number(shot.number),
      outcome: text(shot.outcome),
      ball: ballOf(shot),
    }));
    const withCarry = shots.filter((s) => s.ball.carry !== null);
    if (withCarry.length > 0) {
      const unit = withCarry[withCarry.length - 1].ball.units ?? "yards";
      const convert = (b) => {
        if (b.units === null || b.units === unit) {
          return b.carry;
        }
        return unit === "yards" ? b.carry * YARDS_PER_METRE : b.carry / YARDS_PER_METRE;
      };
      const limit = unit === "yards" ? PLAUSIBLE.carry : PLAUSIBLE.carry / YARDS_PER_METRE;
      return { title: "Carry per shot", unit, limit,
        bars: shots.map((s) => ({ ...s, value: s.ball.carry === null ? null : convert(s.ball) })) };
    }
    if (shots.some((s) => s.ball.speed !== null)) {
      return { title: "Ball speed per shot", unit: "mph", limit: PLAUSIBLE.speed,
        bars: shots.map((s) => ({ ...s, value: s.ball.speed })) };
    }
    return { title: "Carry per shot", unit: "yards", limit: PLAUSIBLE.carry, bars: shots.map((s) => ({ ...s, value: null })) };
  }

  function renderChart(list) {
    const data = chartData(list);
    setText(byId("chart-heading"), data.bars.length === 0 ? data.title : `${data.title}, ${data.unit}`);
    const box = byId("chart");
    if (data.bars.length === 0) {
      const empty = document.createElement("p");
      empty.className = "empty";
      empty.textContent = "The chart starts with the first shot.";
      box.replaceChildren(empty);
      return;
    }
    const width = 640;
    const height = 260;
    const top = 40;
    const bottom = 36;
    const plot = height - top - bottom;
    const onScale = data.bars.map((b) => b.value).filter((v) => v !== null && v >= 0 && v <= data.limit);
    const step = data.unit === "mph" ? 25 : 50;
    const scale = Math.max(step, Math.ceil(Math.max(0, ...onScale) / step) * step);
    const slot = width / Math.max(data.bars.length, 6);
    const barWidth = slot * 0.72;

    const root = svg("svg", { viewBox: `0 0 ${width} ${height}`, role: "img", "aria-labelledby": "chart-title chart-desc", class: "chart-svg" });
    svg("title", { id: "chart-title" }, root).textContent = `${data.title}, in ${data.unit}, oldest to newest`;
    const described = [];
    svg("line", { x1: 0, x2: width, y1: top + plot, y2: top + plot, class: "axis" }, root);

    data.bars.forEach((bar, i) => {
      const x = i * slot + (slot - barWidth) / 2;
      const centre = x + barWidth / 2;
      const name = bar.number === null ? "Shot" : `Shot ${formatNumber(bar.number, 0)}`;
      const outcome = bar.outcome ?? "unknown";
      const group = svg("g", { class: `bar outcome-${outcome.replace(/[^a-z]/g, "-")}` }, root);
      let label;
      if (bar.value === null) {
        label = NONE;
        described.push(`${name}: none measured, ${entry(OUTCOMES, outcome) ?? outcome}`);
      } else if (bar.value < 0 || bar.value > data.limit) {
        label = "off scale";
        svg("rect", { x, y: top, width: barWidth, height: plot, class: "off-scale" }, group);
        described.push(`${name}: ${formatNumber(bar.value, 0)} ${data.unit}, off the scale, ${entry(OUTCOMES, outcome) ?? outcome}`);
      } else {
        label = formatNumber(bar.value, 0);
        const h = Math.max(2, (bar.value / scale) * plot);
        svg("rect", { x, y: top + plot - h, width: barWidth, height: h, rx: 4 }, group);
        described.push(`${name}: ${label} ${data.unit}, ${entry(OUTCOMES, outcome) ?? outcome}`);
      }
      const valueY = bar.value === null || bar.value < 0 || bar.value > data.limit ? top + plot - 8 : top + plot - Math.max(2, (bar.value / scale) * plot) - 8;
      svg("text", { x: centre, y: Math.max(valueY, 30), class: label === "off scale" ? "value small" : "value" }, group).textContent = label;
      svg("text", { x: centre, y: height - 12, class: "shot-label" }, group).textContent =
        `${bar.number === null ? "" : formatNumber(bar.number, 0)} ${entry(OUTCOME_MARK, outcome) ?? ""}`.trim();
    });
    svg("desc", { id: "chart-desc" }, root).textContent = described.join(". ") + ".";
    box.replaceChildren(root);
  }

  // ---- Connection state -----------------------------------------------------

  let lastUpdate = null;
  let lastShots = null;

  function showFresh() {
    document.body.classList.remove("stale");
    setText(byId("offline"), "");
    lastUpdate = new Date();
    setText(byId("freshness"), `Updated ${lastUpdate.toLocaleTimeString()}`);
  }

  function showStale(error) {
    document.body.classList.add("stale");
    setText(byId("offline"), error instanceof BadAnswer
      ? "The bridge sent an answer this page cannot read"
      : "The bridge is not running");
    setText(byId("freshness"), lastUpdate === null
      ? "Nothing received from the bridge yet"
      : `Not current: last received at ${lastUpdate.toLocaleTimeString()}`);
  }

  // One round of the three requests, one after another; the next round is
  // planned only when this one has ended, so requests never overlap.
  async function poll() {
    try {
      const status = await getJson("/status");
      const shots = await getJson("/shots");
      const simulator = await getJson("/simulator");
      const list = Array.isArray(shots.shots)
        ? shots.shots.filter((s) => s !== null && typeof s === "object")
        : [];
      renderStatus(status);
      renderSimulator(simulator);
      const key = JSON.stringify(list);
      if (key !== lastShots) {
        lastShots = key;
        renderShots(list);
        renderChart(list);
      }
      showFresh();
    } catch (error) {
      showStale(error);
    } finally {
      setTimeout(poll, POLL_MS);
    }
  }

  renderChart([]);
  poll();
})();
