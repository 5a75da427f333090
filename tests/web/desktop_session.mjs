// The real parts a user has, for the browser tests that need them: the host
// binary on a chosen address and session bus, a private session bus
// (dbus-daemon), a display (Xvfb), a notification daemon (dunst) that records
// what it shows and presses its buttons as a user would, and Chromium started
// plainly, as a user starts it (not launched or attached by Playwright, which
// keeps every tab visible and unthrottled and counts its calls as clicks),
// driven over its DevTools protocol with a WebSocket of our own.
//
// Every program is started by its own command, waited for until it is ready,
// and stopped by the process id the test saved; nothing relies on a fixed
// display number or on a bus the machine may already have.

import { spawn, execFile, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { HOST_BIN, chromiumPath, plainChromiumArgs, eventually, hostBinaryPresent, hostStartLine, startDisplay } from './harness.mjs';

export { startDisplay } from './harness.mjs';

// Node 22 has WebSocket built in; node 20 only behind a flag, so there the
// same client comes from the ws module that playwright-core carries.
const WebSocketClient = globalThis.WebSocket ?? createRequire(import.meta.url)('playwright-core/lib/utilsBundle').ws;

// Generous: every part starts in well under a second on an idle machine.
const START_LIMIT_MS = 15000;
const STOP_LIMIT_MS = 5000;

export function onPath(program) {
  try {
    execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The first of `programs` that is not installed, or null; the host binary
// counts as "ovela-desktop".
export function firstMissing(programs) {
  for (const p of programs) {
    if (p === 'ovela-desktop' ? !hostBinaryPresent() : !onPath(p)) return p;
  }
  return null;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `ovela-${prefix}-`));
}

// The environment of the test's process without anything that would lead a
// program to the machine's own desktop (its bus, its display, its runtime
// folder), with `over` added; a value of undefined leaves a name out.
export function cleanEnv(over = {}) {
  const env = { ...process.env };
  for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'DISPLAY', 'WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR', 'XDG_SESSION_TYPE']) delete env[name];
  for (const [name, value] of Object.entries(over)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  return env;
}

// Every program started here that still runs, by its stop signal: when the
// test's process ends without having stopped one (a failure on the way), it
// is killed by its pid on the way out.
const running = new Map();
process.once('exit', () => {
  for (const kill of running.values()) kill();
});

// A started program: its pid, its output so far, and stop() by that pid
// (SIGTERM, then SIGKILL after a while). A program started as a group leader
// (Chromium, whose helpers are its children) has its whole group stopped.
export function track(proc, { group = false } = {}) {
  let output = '';
  proc.stdout?.on('data', (d) => (output += d));
  proc.stderr?.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const isRunning = () => proc.exitCode === null && proc.signalCode === null;
  const signal = (sig) => {
    try {
      process.kill(group ? -proc.pid : proc.pid, sig);
    } catch {}
  };
  running.set(proc.pid, () => signal('SIGKILL'));
  exited.then(() => {
    if (!group) running.delete(proc.pid);
  });
  return {
    proc,
    pid: proc.pid,
    exited,
    running: isRunning,
    output: () => output,
    async stop(sig = 'SIGTERM') {
      if (isRunning()) signal(sig);
      const timer = setTimeout(() => signal('SIGKILL'), STOP_LIMIT_MS);
      const r = await exited;
      clearTimeout(timer);
      // helpers of a group that outlive their leader
      if (group) signal('SIGKILL');
      running.delete(proc.pid);
      return r;
    },
  };
}

// Resolves with the first line `stream` gives; fails when the program ends
// first or nothing comes in time.
export function firstLine(child, stream, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing in time: ${child.output()}`)), START_LIMIT_MS);
    stream.on('data', (d) => {
      text += d;
      const end = text.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, end).trim());
      }
    });
    child.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code ?? signal}) before it was ready: ${child.output()}`));
    });
  });
}

function run(program, args, env) {
  return new Promise((resolve) => {
    execFile(program, args, { env, timeout: 10000 }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? -1) : 0, stdout, stderr }),
    );
  });
}

// ---- a private session bus ----

// It starts nothing on demand, so that no other installed notification
// service answers in place of the test's.
const BUS_CONFIG = (dir) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

// Gives { address, pid, stop() }.
export async function startBus(dir) {
  fs.writeFileSync(path.join(dir, 'bus.conf'), BUS_CONFIG(dir));
  const proc = spawn('dbus-daemon', [`--config-file=${path.join(dir, 'bus.conf')}`, '--nofork', '--nopidfile', '--print-address=1'], {
    env: cleanEnv(),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const child = track(proc);
  const address = await firstLine(child, proc.stdout, 'dbus-daemon');
  return { address, pid: child.pid, stop: () => child.stop() };
}

// The address of a bus that is not there: a program given it finds no bus
// and, unlike one given none, does not start one of its own (libdbus would
// "autolaunch" a bus for an X display).
export const NO_BUS = (dir) => `unix:path=${path.join(dir, 'no-bus-here')}`;

// ---- the notification daemon ----

const DUNSTRC = (dir) => `[global]
    dmenu = ${dir}/pick.sh
    browser = /bin/true
    idle_threshold = 0
[record_all]
    appname = "*"
    script = ${dir}/record.sh
`;

// One record per notice, in one write, with the time it was shown.
const RECORD_SCRIPT = (dir) => `#!/bin/sh
at=$(date +%s%3N)
printf '%s\\n' "$(printf 'id=%s\\036app=%s\\036summary=%s\\036body=%s\\036timeout=%s\\036at=%s' \\
  "$DUNST_ID" "$DUNST_APP_NAME" "$DUNST_SUMMARY" "$DUNST_BODY" "$DUNST_TIMEOUT" "$at" | tr '\\n' ' ')" >> '${dir}/shown.log'
`;

// Dunst's menu program: gets one line per action, "#Label (Summary) [ID,key]",
// and prints the one the test wants.
const PICK_SCRIPT = (dir) => `#!/bin/sh
menu=$(cat)
printf '%s\\n' "$menu" > '${dir}/menu'
printf '%s\\n' "$menu" | grep -F -- "$(cat '${dir}/want')" | head -n 1
`;

// Dunst on `display`, owning org.freedesktop.Notifications on `bus`. Gives
// { shown(), displayed(), press(key), menu(), stop() }.
export async function startDunst({ dir, display, bus }) {
  fs.writeFileSync(path.join(dir, 'dunstrc'), DUNSTRC(dir));
  for (const [name, text] of [
    ['record.sh', RECORD_SCRIPT(dir)],
    ['pick.sh', PICK_SCRIPT(dir)],
  ]) {
    fs.writeFileSync(path.join(dir, name), text, { mode: 0o755 });
  }
  fs.writeFileSync(path.join(dir, 'want'), '');
  const env = cleanEnv({ DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus, HOME: dir, XDG_CONFIG_HOME: dir });
  const proc = spawn('dunst', ['-config', path.join(dir, 'dunstrc')], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const child = track(proc);
  const owned = async () => {
    const r = await run(
      'dbus-send',
      ['--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.Notifications'],
      env,
    );
    return r.stdout.includes('boolean true');
  };
  await eventually(owned, { timeout: START_LIMIT_MS, interval: 20, message: 'dunst did not take the notification service' });
  const dunstctl = (...args) => run('dunstctl', args, env);
  return {
    pid: child.pid,
    // every notice shown, in order, with `at` the wall time (ms) it was shown
    shown() {
      let text = '';
      try {
        text = fs.readFileSync(path.join(dir, 'shown.log'), 'utf8');
      } catch {}
      return text
        .split('\n')
        .filter(Boolean)
        .map((line) => {
          const rec = Object.fromEntries(line.split('\x1e').map((f) => [f.slice(0, f.indexOf('=')), f.slice(f.indexOf('=') + 1)]));
          rec.at = Number(rec.at);
          return rec;
        });
    },
    async displayed() {
      const r = await dunstctl('count', 'displayed');
      return r.code === 0 ? Number(r.stdout.trim()) : -1;
    },
    // presses the button `key` ("done", "later") of the notice on screen
    // through dunst's menu, as a user picking it does
    async press(key) {
      fs.writeFileSync(path.join(dir, 'want'), `,${key}]`);
      const r = await dunstctl('context');
      if (r.code !== 0) throw new Error(`dunstctl context failed: ${r.stderr}`);
    },
    // the lines dunst gave its menu the last time
    menu() {
      try {
        return fs.readFileSync(path.join(dir, 'menu'), 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
    stop: () => child.stop(),
  };
}

// ---- the host ----

// Starts the host binary with -no-open (and -listen when given) on the
// configuration folder `configDir`, on the session bus `bus` (none when not
// given). Gives { url, port, stateFile, pid, exited, stderr(), stop(), kill(),
// readState() }; fails when no start-up line comes in time.
export async function startRealHost({ configDir, listen, bus, state } = {}) {
  if (state) {
    fs.mkdirSync(path.join(configDir, 'Ovela'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(configDir, 'Ovela', 'state.json'), JSON.stringify(state), { mode: 0o600 });
  }
  const args = ['-no-open', ...(listen ? ['-listen', listen] : [])];
  const env = cleanEnv({ XDG_CONFIG_HOME: configDir, HOME: configDir, DBUS_SESSION_BUS_ADDRESS: bus });
  const proc = spawn(HOST_BIN, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const child = track(proc);
  const { url } = await hostStartLine(proc, START_LIMIT_MS);
  const stateFile = path.join(configDir, 'Ovela', 'state.json');
  return {
    url,
    port: Number(new URL(url).port),
    stateFile,
    pid: child.pid,
    exited: child.exited,
    stderr: child.output,
    running: child.running,
    stop: () => child.stop('SIGTERM'),
    // as a host that crashes or is killed: no shutdown at all
    kill: () => child.stop('SIGKILL'),
    readState() {
      try {
        return JSON.parse(fs.readFileSync(stateFile, 'utf8'));
      } catch {
        return null;
      }
    },
  };
}

// ---- Chromium as a user starts it ----

// The JSON of `url`'s answer to a `method` request (DevTools' /json/…, the
// host's routes).
export function getJSON(url, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        try {
          resolve(JSON.parse(text));
        } catch {
          reject(new Error(`${url}: ${text}`));
        }
      });
    });
    req.on('error', reject);
    req.end();
  });
}

// Starts `chromium URL...` on `display` with a fresh profile in `dir`: the
// first URL's tab is the active one, so every later URL's tab is hidden from
// its load on and throttled as a user's background tab is. `args` come
// before the URLs. Gives { port, pid, targets(), connect(pred), activate(id),
// stop() }.
export async function startChromium({ display, dir, urls, bus, args = [] }) {
  const profile = path.join(dir, 'chromium-profile');
  const argv = [
    ...plainChromiumArgs(profile),
    ...args,
    ...urls,
  ];
  const env = cleanEnv({ DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus ?? NO_BUS(dir), HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_CACHE_HOME: path.join(dir, 'cache') });
  const proc = spawn(chromiumPath(), argv, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const child = track(proc, { group: true });
  const portFile = path.join(profile, 'DevToolsActivePort');
  const port = await eventually(
    () => {
      if (!child.running()) throw new Error(`chromium ended: ${child.output()}`);
      const text = fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8') : '';
      const port = Number(text.split('\n')[0]);
      return port > 0 ? port : null;
    },
    { timeout: START_LIMIT_MS, interval: 50, message: 'chromium wrote no DevToolsActivePort' },
  );
  const base = `http://127.0.0.1:${port}`;
  const targets = async () => (await getJSON(`${base}/json/list`)).filter((t) => t.type === 'page');
  return {
    port,
    pid: child.pid,
    output: child.output,
    targets,
    // a DevTools session on the first tab for which pred(target) holds, once
    // there is one
    async connect(pred) {
      const target = await eventually(async () => (await targets()).find(pred) ?? null, { timeout: START_LIMIT_MS, message: 'no such tab' });
      const cdp = await Cdp.open(target.webSocketDebuggerUrl);
      cdp.target = target;
      return cdp;
    },
    // brings a tab to the front of its window, as a user clicking it does
    activate: (id) => new Promise((resolve, reject) => http.get(`${base}/json/activate/${id}`, (res) => res.resume().on('end', resolve)).on('error', reject)),
    stop: () => child.stop(),
  };
}

// A DevTools protocol session on one tab.
export class Cdp {
  static open(url) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocketClient(url);
      ws.addEventListener('open', () => resolve(new Cdp(ws)));
      ws.addEventListener('error', (e) => reject(new Error(`DevTools connection failed: ${e.message ?? e}`)));
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Map();
    ws.addEventListener('message', (e) => {
      const msg = JSON.parse(typeof e.data === 'string' ? e.data : e.data.toString());
      if (msg.id !== undefined) {
        const p = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) p?.reject(new Error(`${p.method}: ${msg.error.message}`));
        else p?.resolve(msg.result);
      } else {
        for (const fn of this.listeners.get(msg.method) ?? []) fn(msg.params);
      }
    });
    ws.addEventListener('close', () => {
      for (const p of this.pending.values()) p.reject(new Error(`${p.method}: DevTools connection closed`));
      this.pending.clear();
    });
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  on(method, fn) {
    if (!this.listeners.has(method)) this.listeners.set(method, []);
    this.listeners.get(method).push(fn);
  }

  // The value of `expression` (a function is called with `arg`), read in the
  // page without a user gesture: the page sees no click.
  async evaluate(expression, arg) {
    const text = typeof expression === 'function' ? `(${expression})(${JSON.stringify(arg)})` : expression;
    const r = await this.send('Runtime.evaluate', { expression: text, returnByValue: true, awaitPromise: true, userGesture: false });
    if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  // Records the page's requests to `origin` from now on: method, path,
  // status, and the body sent.
  async recordRequests(origin) {
    const byId = new Map();
    const requests = [];
    this.on('Network.requestWillBeSent', ({ requestId, request }) => {
      if (new URL(request.url).origin !== origin) return;
      const rec = { method: request.method, path: new URL(request.url).pathname, body: request.postData, status: null };
      byId.set(requestId, rec);
      requests.push(rec);
    });
    this.on('Network.responseReceived', ({ requestId, response }) => {
      const rec = byId.get(requestId);
      if (rec) rec.status = response.status;
    });
    await this.send('Network.enable');
    return requests;
  }

  close() {
    this.ws.close();
  }
}

// ---- the page on the real host ----

// Chromium started plainly on `display` with the page's tab behind a blank
// one, as a tab the user has left: hidden from its load on, never clicked.
// Waits until the page has its stream and has sent its moments. Gives
// { chromium, tab (the page's DevTools session), requests (every request of
// its last load: { method, path, body, status }), blank (the blank tab's
// id), stop() }.
export async function openHiddenPage({ display, dir, host }) {
  const chromium = await startChromium({ display, dir, urls: ['about:blank', host.url] });
  try {
    const tab = await chromium.connect((t) => t.url.startsWith(host.url));
    const requests = await tab.recordRequests(new URL(host.url).origin);
    // loaded once more, now that its requests are seen: all of them, from
    // the first
    await tab.evaluate(() => (window.__earlierLoad = true));
    await tab.send('Page.reload');
    await eventually(() => tab.evaluate(() => !window.__earlierLoad && typeof stateLoaded === 'boolean' && stateLoaded && streamId !== null && remindersSent !== null), {
      timeout: START_LIMIT_MS,
      message: 'the page did not start up on the host',
    });
    const blank = (await chromium.targets()).find((t) => t.url === 'about:blank').id;
    return {
      chromium,
      tab,
      requests,
      blank,
      async stop() {
        tab.close();
        await chromium.stop();
      },
    };
  } catch (e) {
    await chromium.stop();
    throw e;
  }
}

// Notes, in the page, when each thing a reminder changes happened (ms, the
// page's wall clock): the title, the dialogs' open state, and each event the
// stream brings. A MutationObserver and an event listener run as soon as
// their change or event does, however the tab's timers are throttled.
export function watchPage(tab) {
  return tab.evaluate(() => {
    window.__seen = [];
    const note = (what, data) => window.__seen.push({ what, data, at: Date.now() });
    new MutationObserver(() => note('title', document.title)).observe(document.querySelector('title'), { childList: true, characterData: true, subtree: true });
    for (const id of ['eyeModal', 'mindfulModal']) {
      const dialog = document.getElementById(id);
      new MutationObserver(() => note(id, dialog.open)).observe(dialog, { attributes: true, attributeFilter: ['open'] });
    }
    for (const name of ['due', 'action', 'open']) events.addEventListener(name, (e) => note(name, JSON.parse(e.data)));
    // the tick writes the clock once a second while it runs
    new MutationObserver(() => note('tick')).observe(document.getElementById('liveClock'), { childList: true, characterData: true, subtree: true });
  });
}

export const seen = (tab) => tab.evaluate(() => window.__seen);

// Opens the page on `host` in a fresh context of a Playwright browser,
// without request routing, so that every request reaches the real host as
// the browser sends it. `clock`: install Playwright's fake clock, paused at
// the real time (the host checks moments against its own clock). Gives
// { context, page, requests ({ method, path, body, status }), foreign,
// pageErrors, ev(fn, arg), close() } once the page has its stream.
export async function openOnHost(browser, host, { clock = false, initScript } = {}) {
  const origin = new URL(host.url).origin;
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1100, height: 900 } });
  const s = { context, requests: [], foreign: [], pageErrors: [] };
  if (initScript) await context.addInitScript(initScript);
  if (clock) {
    const now = Date.now();
    await context.clock.install({ time: now - 1000 });
    await context.clock.pauseAt(now);
  }
  const page = await context.newPage();
  s.page = page;
  const byRequest = new Map();
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.protocol === 'data:') return;
    if (url.origin !== origin) {
      s.foreign.push(req.url());
      return;
    }
    const rec = { method: req.method(), path: url.pathname, body: req.postData(), status: null };
    byRequest.set(req, rec);
    s.requests.push(rec);
  });
  page.on('response', (res) => {
    const rec = byRequest.get(res.request());
    if (rec) rec.status = res.status();
  });
  page.on('requestfailed', (req) => {
    const rec = byRequest.get(req);
    if (rec) rec.status = 'failed';
  });
  page.on('pageerror', (e) => s.pageErrors.push(String(e)));
  s.ev = (fn, arg) => page.evaluate(fn, arg);
  s.close = () => context.close().catch(() => {});
  await page.goto(host.url);
  await eventually(() => s.ev(() => typeof stateLoaded === 'boolean' && stateLoaded && streamId !== null), {
    timeout: START_LIMIT_MS,
    message: 'the page did not start up on the host',
  });
  return s;
}

// The PUT /api/reminders of `requests` from index `from` on, each with its
// parsed body.
export function reminderPuts(requests, from = 0) {
  return requests
    .slice(from)
    .filter((r) => r.method === 'PUT' && r.path === '/api/reminders')
    .map((r) => ({ ...r, doc: JSON.parse(r.body) }));
}

// Brings the eye break of `page` (openHiddenPage's) three seconds ahead:
// what is left of its twenty minutes is set to three seconds, as the page's
// tick leaves it at 19:57, and the host is told, as the page tells it of
// every schedule change. Gives the moment once the host has taken it.
export async function eyeBreakIn3s({ tab, requests }) {
  const from = requests.length;
  await tab.evaluate(() => {
    eyeLeft = 3;
    remindersChanged();
  });
  const at = await eventually(() => tab.evaluate(() => heldMoment('eye') ?? null));
  await eventually(() => reminderPuts(requests, from).some((r) => r.status === 200 && r.doc.moments.some((m) => m.kind === 'eye' && m.at === at)), {
    message: 'the host did not take the eye moment',
  });
  return at;
}

// The whole desktop of one test file, started in `before` and stopped in
// `after`: a display, a private session bus, dunst on both, the real host
// on that bus, and its page hidden in a plainly started Chromium, watched
// from its start (none with `page: false`, for a test that opens its own).
// Each part joins `desk` as it starts, so that stopDesk stops what a failed
// start left; its files are in a folder of `desk.dir`.
export async function startDesk(desk, prefix, { page = true } = {}) {
  desk.dir = tempDir(prefix);
  const sub = (name) => {
    const dir = path.join(desk.dir, name);
    fs.mkdirSync(dir);
    return dir;
  };
  desk.display = await startDisplay();
  desk.bus = await startBus(sub('bus'));
  desk.dunst = await startDunst({ dir: sub('dunst'), display: desk.display.display, bus: desk.bus.address });
  desk.host = await startRealHost({ configDir: sub('host'), bus: desk.bus.address, state: NO_TEARS });
  if (!page) return;
  desk.page = await openHiddenPage({ display: desk.display.display, dir: sub('browser'), host: desk.host });
  await watchPage(desk.page.tab);
}

// A routine without the tears schedule. Its doses fall due at hours of the
// local day (from 09:00 on for the default wake time), so a test of another
// reminder that runs later in the day would meet a dose's notice, title and
// moment as well.
export const NO_TEARS = { tearsOn: false };

export async function stopDesk(desk) {
  await desk.page?.stop();
  await desk.host?.stop();
  await desk.dunst?.stop();
  await desk.bus?.stop();
  await desk.display?.stop();
  if (desk.dir) fs.rmSync(desk.dir, { recursive: true, force: true });
}
