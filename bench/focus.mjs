// The whole browser's CPU with a page in front, visible behind another
// window, and in a background tab: Debian's chromium started plainly (not
// through Playwright, which keeps every page visible and focused) on a
// private Xvfb display with openbox, so that focus and visibility are what a
// user has. Every side gets a display and a browser of its own, all taken
// through the same steps at the same time and measured over the same windows.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Cdp, startChromium, startDisplay } from '../tests/web/desktop_session.mjs';
import { processTree, sleep, tempDir } from './lib.mjs';

const LIMIT_MS = 15000;

async function until(fn, what) {
  const end = Date.now() + LIMIT_MS;
  for (;;) {
    let value;
    try {
      value = await fn();
    } catch {}
    if (value) return value;
    if (Date.now() > end) throw new Error(`bench: ${what}`);
    await sleep(50);
  }
}

function getJSON(url, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve(JSON.parse(body)));
    });
    req.on('error', reject);
    req.end();
  });
}

async function startOpenbox(display, dir) {
  fs.writeFileSync(path.join(dir, 'openbox.xml'), '<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc"/>\n');
  const proc = spawn('openbox', ['--sm-disable', '--config-file', path.join(dir, 'openbox.xml')], {
    env: { PATH: process.env.PATH, HOME: dir, DISPLAY: display, XDG_CONFIG_HOME: dir },
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  await until(
    () => execFileSync('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).includes('window id'),
    'openbox did not take the display',
  );
  return {
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      await exited;
    },
  };
}

// One side: a display, its window manager, and chromium with `url` in a
// window of the left half of the screen, in front.
async function startSide(name, url, ready) {
  const dir = tempDir(`focus-${name}`);
  const stops = [];
  const side = {
    name,
    async stop() {
      for (const stop of stops.reverse()) await stop().catch(() => {});
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    const display = await startDisplay();
    if (!display) throw new Error('Xvfb is not installed');
    stops.push(() => display.stop());
    const wm = await startOpenbox(display.display, dir);
    stops.push(() => wm.stop());
    const chromium = await startChromium({ display: display.display, dir, urls: [url], args: ['--window-position=0,0', '--window-size=620,700'] });
    stops.push(() => chromium.stop());
    side.chromium = chromium;
    side.pid = chromium.pid;
    side.tab = await chromium.connect((t) => t.url.startsWith(url));
    stops.push(async () => side.tab.close());
    await until(() => side.tab.evaluate(ready), `${name}: the page did not start`);
    const version = await getJSON(`http://127.0.0.1:${chromium.port}/json/version`);
    side.browserCdp = await Cdp.open(version.webSocketDebuggerUrl);
    stops.push(async () => side.browserCdp.close());
    return side;
  } catch (err) {
    await side.stop();
    throw err;
  }
}

const where = (side) => side.tab.evaluate(() => [document.visibilityState, document.hasFocus()]);

async function waitFor(side, want, what) {
  await until(async () => {
    const [visibility, focus] = await where(side);
    return visibility === want[0] && focus === want[1];
  }, `${side.name}: the page is not ${what}`);
}

// Another window beside the page's, in front: the page stays visible.
async function otherWindowInFront(side) {
  const { targetId } = await side.browserCdp.send('Target.createTarget', { url: 'about:blank', newWindow: true });
  const { windowId } = await side.browserCdp.send('Browser.getWindowForTarget', { targetId });
  await side.browserCdp.send('Browser.setWindowBounds', { windowId, bounds: { left: 640, top: 0, width: 620, height: 700 } });
  side.otherWindow = targetId;
  await waitFor(side, ['visible', false], 'visible behind another window');
}

// The other window closed, and a new tab in front of the page's in its own
// window: the page is hidden.
async function tabInFront(side) {
  await side.browserCdp.send('Target.closeTarget', { targetId: side.otherWindow });
  await waitFor(side, ['visible', true], 'in front again');
  await getJSON(`http://127.0.0.1:${side.chromium.port}/json/new?about:blank`, 'PUT');
  await waitFor(side, ['hidden', false], 'hidden');
}

// CPU time (ns) of every thread below root, root included, from the
// scheduler's own account (/proc/PID/task/TID/schedstat), which counts in
// nanoseconds where utime and stime count in ticks of 10 ms: over a window
// of 30 s a tick is 0.033 % of a core, as large as the smallest target.
function treeRunNs(root) {
  const ns = new Map();
  for (const pid of processTree(root)) {
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch {}
    for (const tid of tids) {
      try {
        ns.set(`${pid}/${tid}`, Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]));
      } catch {}
    }
  }
  return ns;
}

// CPU time of each side over `seconds`, in `slices` consecutive windows of
// equal length: { [name]: { cpuMs, pct, slices: [pct, ...] } }, cpuMs and
// pct over the whole window. A slice must be longer than the longest period
// at which a page wakes, or some slices miss its work.
async function measure(sides, seconds, slices = 1) {
  const marks = [{ at: process.hrtime.bigint(), ns: sides.map((s) => treeRunNs(s.pid)) }];
  for (let k = 1; k <= slices; k++) {
    await sleep((seconds * 1000) / slices);
    marks.push({ at: process.hrtime.bigint(), ns: sides.map((s) => treeRunNs(s.pid)) });
  }
  const ran = (i, a, b) => {
    let runNs = 0;
    for (const [tid, v] of b.ns[i]) runNs += v - (a.ns[i].get(tid) ?? 0);
    return runNs;
  };
  const first = marks[0];
  const last = marks[marks.length - 1];
  const out = {};
  sides.forEach((s, i) => {
    const runNs = ran(i, first, last);
    out[s.name] = {
      cpuMs: runNs / 1e6,
      pct: (runNs / Number(last.at - first.at)) * 100,
      slices: marks.slice(1).map((m, k) => (ran(i, marks[k], m) / Number(m.at - marks[k].at)) * 100),
    };
  });
  return out;
}

// `pages`: [name, url, ready] with `ready` a function that is true in the
// page once it has started. Gives { focused, unfocused, hidden }, each
// { [name]: { cpuMs, pct, slices } }. The unfocused window of `unfocusedS`
// in `unfocusedSlices` slices starts `unfocusedWaitS` after the other window
// came to the front. The hidden
// window lasts `hiddenS` in `hiddenSlices` slices (its figures are the
// smallest, and a browser's own background work shows in them most).
export async function focusStates(pages, { settleS, windowS, unfocusedWaitS, unfocusedS = windowS, unfocusedSlices = 1, hiddenS = windowS, hiddenSlices = 1, focusedSlices = 1 }) {
  const sides = [];
  try {
    for (const [name, url, ready] of pages) sides.push(await startSide(name, url, ready));
    await Promise.all(sides.map((s) => waitFor(s, ['visible', true], 'in front')));
    await sleep(settleS * 1000);
    const focused = await measure(sides, windowS, focusedSlices);
    await Promise.all(sides.map(otherWindowInFront));
    await sleep(unfocusedWaitS * 1000);
    const unfocused = await measure(sides, unfocusedS, unfocusedSlices);
    const stillUnfocused = (await Promise.all(sides.map(where))).every(([v, f]) => v === 'visible' && f === false);
    if (!stillUnfocused) throw new Error('a page came to the front during the unfocused window');
    await Promise.all(sides.map(tabInFront));
    await sleep(settleS * 1000);
    const hidden = await measure(sides, hiddenS, hiddenSlices);
    return { focused, unfocused, hidden };
  } finally {
    for (const s of sides) await s.stop();
  }
}
