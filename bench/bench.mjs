// The benchmark suite: every figure of the host and the page next to the best
// reference doing the same work on this machine, in the same run, with
// alternating rounds. Prints one Markdown table and writes it as JSON.
//
// node bench/bench.mjs BUILD_DIR HELPER_DIR
// BENCH_QUICK=1 shortens every window (for working on the suite only; its
// figures are not the suite's results). BENCH_OUT=DIR writes the results
// there instead of bench/results.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import {
  contextSwitches,
  cpuTicks,
  lines,
  median,
  pssKiB,
  quantile,
  request,
  rssKiB,
  run,
  sleep,
  startHost,
  startNginx,
  stopHost,
  stopNginx,
  tempDir,
  CLK_TCK,
  wrk,
} from './lib.mjs';
import { busyTime, firstViewCopy, launch, rendererMemory, startupRounds, wholeBrowserCpu, WATCH_STREAMS } from './page.mjs';
import { focusStates } from './focus.mjs';
import { momentsDocument, nextShown, openStream, putMoments, sayPresence, startDesktop, wallClock } from './reminders.mjs';
import { quietServiceProgram, startQuietServices, startWindows } from './quiet.mjs';

const BENCH = path.dirname(fileURLToPath(import.meta.url));
const BUILD = path.resolve(process.argv[2] ?? 'build');
const HELPERS = path.resolve(process.argv[3] ?? path.join(BUILD, 'bench'));
const HOST = path.join(BUILD, 'ovela-desktop');
const PAGE = path.join(BUILD, 'ovela-desktop_embed', 'web', 'index.html');
const QUICK = process.env.BENCH_QUICK === '1';
// BENCH_ONLY=host runs only the host's start-up, idle and GET rows, which
// BENCH_BEFORE's host takes too, in the same rounds (a host before a change).
// BENCH_ONLY=focus runs only the rows of the page in front, behind another
// window and hidden; BENCH_ONLY=page only the page's start-up and memory;
// BENCH_BEFORE names another build whose page those rows measure too, in the
// same windows and rounds (a page before a change). BENCH_ONLY=history runs
// only the rows of the history of breaks, BENCH_ONLY=quiet those of
// do-not-disturb.
const ONLY = process.env.BENCH_ONLY ?? '';
const BEFORE = process.env.BENCH_BEFORE ? path.resolve(process.env.BENCH_BEFORE) : null;
const helper = (name) => path.join(HELPERS, name);

const CORES = os.cpus().length;
// The host's pool, one thread per core and at most four (src/main.cpp); the
// reference gets as many workers.
const SERVER_THREADS = Math.min(4, Math.max(1, CORES));

const W = {
  startupRounds: QUICK ? 10 : 40,
  idleS: QUICK ? 3 : 10,
  burstS: QUICK ? 1 : 3,
  wrkS: QUICK ? 1 : 3,
  wrkRounds: QUICK ? 1 : 3,
  wrkConnections: 32,
  putBatches: QUICK ? 3 : 10,
  putPerBatch: 30,
  shutdownRounds: QUICK ? 3 : 10,
  peerRounds: QUICK ? 3 : 10,
  pageRounds: QUICK ? 4 : 15,
  memoryRounds: QUICK ? 1 : 3,
  memorySettleS: QUICK ? 3 : 10,
  busyS: QUICK ? 3 : 10,
  browserS: QUICK ? 10 : 60,
  focusS: QUICK ? 10 : 40,
  // In front the page wakes every second; each row is the median of its
  // slices' differences, so that a slice in which a browser does work of its
  // own does not decide it.
  focusSlices: QUICK ? 1 : 4,
  hiddenS: QUICK ? 10 : 120,
  hiddenSlices: QUICK ? 1 : 6,
  // The page shows whole minutes after a minute behind another window, and
  // then wakes once a minute: that window lasts whole minutes, so that it
  // holds as many of those wakes whatever their phase.
  unfocusedWaitS: 65,
  unfocusedS: QUICK ? 10 : 180,
  unfocusedSlices: QUICK ? 1 : 3,
  firingRounds: QUICK ? 5 : 20,
  quietRounds: QUICK ? 5 : 20,
  // How far ahead each round's moment is set.
  firingLeadMs: 1000,
};

const log = (msg) => process.stderr.write(`bench: ${msg}\n`);
const rows = [];
const details = {};

function row(figure, ours, reference, ratio, target, met, extra = {}) {
  rows.push({ figure, ours, reference, ratio, target, met, ...extra });
}
const ms = (v, d = 2) => `${v.toFixed(d)} ms`;
const pct = (v, d = 3) => `${v.toFixed(d)} %`;
// Three decimals near 1, so that a ratio never reads as on target when it is not.
const x = (v) => `${v.toFixed(Math.abs(v - 1) < 0.005 ? 3 : 2)}×`;
const kib = (v) => `${(v / 1024).toFixed(2)} MiB`;
const kibSigned = (v) => `${v >= 0 ? '+' : '−'}${kib(Math.abs(v))}`;

// A 2,048-byte state document, as the page writes it.
function stateDocument() {
  const doc = {
    lang: 'en',
    eyeOn: true,
    tearsOn: true,
    napsOn: true,
    practiceOn: true,
    breathOn: true,
    reflectOn: true,
    mindfulOn: false,
    newsOn: false,
    wakeHHMM: '07:30',
    tearsDoneAt: 1766390400000,
    practiceDone: 'Stretch or walk',
    reflectionIdx: 2,
    nlEmail: 'someone@example.org',
    nlSubscribed: true,
    newsCache: {
      at: 1766390400000,
      doc: {
        items: [
          {
            title: { en: 'A short note from the maker', fr: 'Un mot du fabricant' },
            body: { en: '', fr: 'Deux lignes de nouvelles.' },
            url: { en: 'https://norvex.example/news/1', fr: 'https://norvex.example/fr/news/1' },
          },
        ],
      },
    },
    habits: ['Stretch or walk', 'Breathing exercise', 'Read 15 min'],
  };
  const base = JSON.stringify(doc).length;
  doc.newsCache.doc.items[0].body.en = 'Two lines of news. '.repeat(200).slice(0, 2048 - base);
  const text = JSON.stringify(doc);
  if (text.length !== 2048) throw new Error(`state document is ${text.length} bytes`);
  return text;
}

// ----- start-up -----

// The host of this build and, with BENCH_BEFORE, the one before a change.
const BEFORE_HOST = BEFORE ? path.join(BEFORE, 'ovela-desktop') : null;
const beforeNote = (v, format) => (BEFORE_HOST ? ` (before: ${format(v)})` : '');

async function benchStartup() {
  log(`start-up: exec to the first line, host${BEFORE_HOST ? ', the host before' : ''} and trivial program alternating`);
  // A folder for each host, which each keeps (its instance record, its
  // history) from round to round as a user's host does.
  const envFor = () => ({ ...process.env, XDG_CONFIG_HOME: tempDir('startup') });
  const sides = [{ name: 'ours', bin: HOST, args: ['--no-open'], env: envFor(), ms: [] }];
  if (BEFORE_HOST) sides.push({ name: 'before', bin: BEFORE_HOST, args: ['--no-open'], env: envFor(), ms: [] });
  sides.push({ name: 'trivial', bin: helper('trivial'), args: [], env: envFor(), ms: [] });
  const once = async (side) => Number(await run(helper('exectimer'), [side.bin, ...side.args], { env: side.env })) / 1e6;
  for (const side of sides) await once(side);
  for (let i = 0; i < W.startupRounds; i++) {
    // Each side in turn first, so that none always follows another.
    for (let k = 0; k < sides.length; k++) {
      const side = sides[(i + k) % sides.length];
      side.ms.push(await once(side));
    }
  }
  const [ours, ref] = [sides[0], sides[sides.length - 1]];
  const o = median(ours.ms);
  const r = median(ref.ms);
  const b = BEFORE_HOST ? median(sides[1].ms) : null;
  details.startup = { oursMs: ours.ms, trivialMs: ref.ms, beforeMs: BEFORE_HOST ? sides[1].ms : undefined };
  row('start-up: exec to log line (median)', `${ms(o)}${beforeNote(b, (v) => `${ms(v)}, ${x(v / r)}`)}`,
    `${ms(r)} trivial C program`, x(o / r), '≤ 2.5×', o / r <= 2.5,
    { values: { ours: o, reference: r, before: b ?? undefined, p25: quantile(ours.ms, 0.25), p75: quantile(ours.ms, 0.75) } });
}

// ----- idle -----

async function idleWindow(host, seconds) {
  const t0 = cpuTicks(host.pid);
  const c0 = contextSwitches(host.pid);
  await sleep(seconds * 1000);
  return {
    ticks: cpuTicks(host.pid) - t0,
    switches: contextSwitches(host.pid) - c0,
    rssKiB: rssKiB(host.pid),
    pssKiB: pssKiB(host.pid),
  };
}

// The host (and the one before, beside it in the same windows): idle after
// its start, a burst of GET /, idle after it.
async function benchIdle() {
  log(`idle: ${W.idleS} s after start, a ${W.burstS} s burst, ${W.idleS} s after it`);
  const hosts = [await startHost(HOST)];
  try {
    if (BEFORE_HOST) hosts.push(await startHost(BEFORE_HOST));
    // The window opens once start-up has settled (its threads are started).
    await sleep(500);
    const windows = (seconds) => Promise.all(hosts.map((host) => idleWindow(host, seconds)));
    const [start, startBefore] = await windows(W.idleS);
    const bursts = [];
    for (const host of hosts)
      bursts.push(await wrk(host.url, { threads: SERVER_THREADS, connections: W.wrkConnections, seconds: W.burstS }));
    await sleep(500);
    const [after, afterBefore] = await windows(W.idleS);
    const burst = bursts[0];
    details.idle = { start, after, burstRequests: burst.requests, before: BEFORE_HOST ? { start: startBefore, after: afterBefore } : undefined };
    const s = `over ${W.idleS} s`;
    const mem = (w, wBefore, key) => `${kib(w[key])}${beforeNote(wBefore, (v) => kib(v[key]))}`;
    const notWorse = (w, wBefore, key) => (BEFORE_HOST ? w[key] <= wBefore[key] : null);
    row(`idle after start: CPU ticks ${s}`, String(start.ticks), '-', '-', '0', start.ticks === 0);
    row(`idle after start: context switches ${s}`, String(start.switches), '-', '-', '≤ 2', start.switches <= 2);
    row('idle after start: resident memory', mem(start, startBefore, 'rssKiB'), '-', '-', '< 4 MiB', start.rssKiB < 4096);
    row('idle after start: proportional memory (PSS)', mem(start, startBefore, 'pssKiB'), '-', '-',
      BEFORE_HOST ? '≤ before' : 'reported', notWorse(start, startBefore, 'pssKiB'));
    row(`idle after a burst: CPU ticks ${s}`, String(after.ticks), '-', '-', '0', after.ticks === 0);
    row(`idle after a burst: context switches ${s}`, String(after.switches), '-', '-', '≤ 2', after.switches <= 2);
    row(`idle after a burst (${burst.requests} requests): resident memory`, mem(after, afterBefore, 'rssKiB'), '-', '-', '< 8 MiB',
      after.rssKiB < 8192);
    row('idle after a burst: proportional memory (PSS)', mem(after, afterBefore, 'pssKiB'), '-', '-',
      BEFORE_HOST ? '≤ before' : 'reported', notWorse(after, afterBefore, 'pssKiB'));
  } finally {
    for (const host of hosts) await stopHost(host);
  }
}

// ----- reminders: the event stream, firing, the desktop's notices -----

// The host on the bench's own desktop, its notifier connected.
async function startDesktopHost(desktop) {
  const host = await startHost(HOST, tempDir('config'), desktop.env);
  // The notifier asks the service what it can do once the log line is out.
  await sleep(500);
  if (/notifications off/.test(host.log())) {
    await stopHost(host);
    throw new Error(`the host found no notification service: ${host.log()}`);
  }
  return host;
}

// A page in a background tab, as a raw client: its stream open, its presence
// said (not in front) and its moments set, all hours ahead. Then the idle
// window; then moments one at a time, each a second ahead, and the `due`
// event's arrival against its wall time.
async function benchConnected(desktop) {
  log(`reminders: ${W.idleS} s idle with a stream open and moments set, then ${W.firingRounds} moments fired`);
  const host = await startDesktopHost(desktop);
  const clock = wallClock();
  const stream = await openStream(host.url, clock);
  try {
    await sayPresence(host, stream.id, false);
    await putMoments(host, momentsDocument(Date.now()));
    await sleep(500);
    const idle = await idleWindow(host, W.idleS);
    if (stream.ended) throw new Error('the event stream ended in the idle window');
    const s = `over ${W.idleS} s`;
    row(`idle, a page's stream open, moments set: CPU ticks ${s}`, String(idle.ticks), '-', '-', '0', idle.ticks === 0);
    row(`idle, a page's stream open, moments set: context switches ${s}`, String(idle.switches), '-', '-', '≤ 2',
      idle.switches <= 2);

    const lateMs = [];
    const shownBefore = desktop.shown().length;
    let seen = stream.events.filter((e) => e.name === 'due').length;
    // One round more than counted: the first fire of a path warms it.
    for (let i = 0; i <= W.firingRounds; i++) {
      clock.calibrate();
      const at = Date.now() + W.firingLeadMs;
      await putMoments(host, momentsDocument(Date.now(), 'nap', at));
      const due = await stream.next('due', seen++, W.firingLeadMs + 5000);
      if (due.data.kind !== 'nap' || due.data.at !== at) throw new Error(`unexpected due event ${JSON.stringify(due.data)}`);
      if (i > 0) lateMs.push(due.arrived - at);
      await sleep(50);
    }
    // The page is not in front: each moment was a notice too (less the first).
    const notices = desktop.shown().length - shownBefore - 1;
    const m = median(lateMs);
    const worst = Math.max(...lateMs);
    details.reminders = { idle, firingLateMs: lateMs, noticesShownWhileFiring: notices };
    row(`firing: \`due\` at the client minus its wall time, ${lateMs.length} moments (${notices} shown as notices too)`,
      `median ${ms(m, 3)}, worst ${ms(worst, 3)}`, '-', '-', 'median and worst ≤ 20 ms', m <= 20 && worst <= 20,
      { values: { ours: m, worst, best: Math.min(...lateMs) } });
  } finally {
    stream.close();
    await stopHost(host);
  }
}

// No page connected: the host alone, an eye break a second ahead each round,
// and the time dunst's rule stamps on the notice against the moment's time.
async function benchNotices(desktop) {
  log(`reminders: ${W.firingRounds} eye breaks, due time to the notice shown by dunst, no page connected`);
  const host = await startDesktopHost(desktop);
  try {
    const afterMs = [];
    for (let i = 0; i <= W.firingRounds; i++) {
      const count = desktop.shown().length;
      const at = Date.now() + W.firingLeadMs;
      await putMoments(host, momentsDocument(Date.now(), 'eye', at));
      const shown = await nextShown(desktop, count, W.firingLeadMs + 5000);
      if (i > 0) afterMs.push(shown.wallMs - at);
      await sleep(50);
    }
    const m = median(afterMs);
    details.notices = { shownAfterMs: afterMs };
    row(`notice: due time to shown by dunst, no page connected, ${afterMs.length} eye breaks (median)`,
      `${ms(m, 2)} (worst ${ms(Math.max(...afterMs), 2)})`, '-', '-', '< 100 ms', m < 100,
      { values: { ours: m, worst: Math.max(...afterMs), best: Math.min(...afterMs) } });
  } finally {
    await stopHost(host);
  }
}

// ----- do not disturb -----

// Every source the desktop offers watched at once (dunst, the portal,
// GNOME's session manager, logind, and X11's full screen under openbox):
// the idle window, then eye breaks held while dunst is paused, each timed
// from the moment `dunstctl set-paused false` starts to the held break's
// notice shown by dunst, then the same while a window is in full screen in
// front, from the moment it is asked to leave full screen. A nap's end just
// after each eye break says that the break's time has passed (its `due`
// comes, the eye's does not).
async function benchQuiet(desktop) {
  log(`do not disturb: ${W.idleS} s idle with every source watched, then ${W.quietRounds} held breaks`);
  const services = await startQuietServices(desktop, quietServiceProgram(BUILD));
  const windows = await startWindows(desktop, BUILD).catch(async (err) => {
    await services.stop();
    throw err;
  });
  const started = Date.now();
  const host = await startDesktopHost({ ...desktop, env: services.env });
  const clock = wallClock();
  const stream = await openStream(host.url, clock);
  const dunstctl = (paused) => run('dunstctl', ['set-paused', String(paused)], { env: desktop.env });
  try {
    const end = Date.now() + 10000;
    while (!/do not disturb watched.*x11/.test(host.log())) {
      if (Date.now() > end) throw new Error(`the host watched no do-not-disturb source: ${host.log()}`);
      await sleep(20);
    }
    const sources = host.log().match(/do not disturb watched sources=(\S+)/)[1];
    for (const want of ['gnome', 'dunst', 'gnome-session', 'logind', 'x11'])
      if (!sources.split(',').includes(want)) throw new Error(`the host does not watch ${want}: ${host.log()}`);
    await sayPresence(host, stream.id, false);
    await putMoments(host, momentsDocument(Date.now()));
    // Past the start-up's own 3 s limits (the notifier's first question, the
    // display's opening), whose timers end the first seconds with a few
    // wake-ups whatever is watched.
    await sleep(Math.max(500, 4000 - (Date.now() - started)));
    const idle = await idleWindow(host, W.idleS);
    const s = `over ${W.idleS} s`;
    row(`idle, every do-not-disturb source watched (${sources}): CPU ticks ${s}`, String(idle.ticks), '-', '-', '0',
      idle.ticks === 0);
    row(`idle, every do-not-disturb source watched: context switches ${s}`, String(idle.switches), '-', '-', '≤ 2',
      idle.switches <= 2);

    // One held break: quiet by `on()`, an eye break and a nap's end due
    // meanwhile, then `off()`; the time from off() to the eye's notice.
    // While dunst is paused it keeps the nap's notice and shows it with the
    // eye's; else it shows the nap's at its time.
    const heldBreak = async (on, off, paused) => {
      const dnds = stream.events.filter((e) => e.name === 'dnd').length;
      await on();
      await stream.next('dnd', dnds, 5000);
      const before = desktop.shown().length;
      const naps = stream.events.filter((e) => e.name === 'due' && e.data.kind === 'nap').length;
      const at = Date.now() + 300;
      const doc = JSON.parse(momentsDocument(Date.now(), 'eye', at));
      doc.moments.find((m) => m.kind === 'nap').at = at + 1;
      await putMoments(host, JSON.stringify(doc));
      const end = Date.now() + 5000;
      while (stream.events.filter((e) => e.name === 'due' && e.data.kind === 'nap').length === naps) {
        if (Date.now() > end) throw new Error('no nap due while quiet');
        await sleep(5);
      }
      if (stream.events.some((e) => e.name === 'due' && e.data.kind === 'eye' && e.data.at === at))
        throw new Error('the eye break was not held');
      if (!paused) await nextShown(desktop, before, 5000);
      const count = desktop.shown().length;
      clock.calibrate();
      const ended = clock.now();
      await off();
      await nextShown(desktop, paused ? count + 1 : count, 5000);
      // The eye's notice is the newest.
      const shown = desktop.shown().slice(count);
      const eye = shown.reduce((a, b) => (Number(b.id) > Number(a.id) ? b : a));
      return eye.wallMs - ended;
    };
    const afterMs = [];
    for (let i = 0; i <= W.quietRounds; i++) {
      const after = await heldBreak(() => dunstctl(true), () => dunstctl(false), true);
      if (i > 0) afterMs.push(after);
    }
    const leftMs = [];
    for (let i = 0; i <= W.quietRounds; i++) {
      const after = await heldBreak(() => windows.fullscreen(true), () => windows.fullscreen(false), false);
      if (i > 0) leftMs.push(after);
    }
    const m = median(afterMs);
    details.quiet = { idle, shownAfterResumeMs: afterMs, shownAfterFullscreenLeftMs: leftMs };
    row(`held break: dunstctl set-paused false to the notice shown by dunst, ${afterMs.length} rounds (median)`,
      `${ms(m, 2)} (worst ${ms(Math.max(...afterMs), 2)})`, '-', '-', '< 100 ms', m < 100,
      { values: { ours: m, worst: Math.max(...afterMs), best: Math.min(...afterMs) } });
    // The end of a full-screen quiet counts once it has lasted 100 ms
    // (src/quiet/fullscreen_x11.cpp): window managers pass through other
    // windows for a moment.
    const f = median(leftMs);
    row(`held break: a window asked to leave full screen to the notice shown by dunst, ${leftMs.length} rounds (median)`,
      `${ms(f, 2)} (worst ${ms(Math.max(...leftMs), 2)})`, '-', '-', '< 200 ms', f < 200,
      { values: { ours: f, worst: Math.max(...leftMs), best: Math.min(...leftMs) } });
  } finally {
    stream.close();
    await dunstctl(false).catch(() => {});
    await stopHost(host);
    await windows.stop();
    await services.stop();
  }
}

async function benchReminders() {
  const desktop = await startDesktop(helper('shownstamp'));
  try {
    await benchConnected(desktop);
    await benchNotices(desktop);
    await benchQuiet(desktop);
    await benchShutdownWithStreams(desktop, 1);
    await benchShutdownWithStreams(desktop, 16);
  } finally {
    await desktop.stop();
  }
}

// ----- GET routes against nginx -----

function serverTicks(server) {
  // nginx: the master and its workers; the host: its one process.
  if (!server.workers) return cpuTicks(server.pid);
  return server.workers().reduce((sum, pid) => sum + cpuTicks(pid), cpuTicks(server.pid));
}

async function wrkRound(server, url, headers = []) {
  const t0 = serverTicks(server);
  const r = await wrk(url, { threads: SERVER_THREADS, connections: W.wrkConnections, seconds: W.wrkS, headers });
  const ticks = serverTicks(server) - t0;
  if (r.errors) throw new Error(`wrk against ${url}: ${r.errors}`);
  return { ...r, cpuUsPerRequest: (ticks / CLK_TCK / r.requests) * 1e6 };
}

// `before`, when given, is the host before a change, which takes each round
// of GET / too.
async function benchGets(host, nginx, before = null) {
  const routes = [
    ['/', '/'],
    ['/api/info', '/api/info'],
    ['/api/local-state', '/api/local-state'],
  ];
  details.get = {};
  for (const [ourPath, refPath] of routes) {
    log(`GET ${ourPath}: wrk -t${SERVER_THREADS} -c${W.wrkConnections}, host and nginx alternating`);
    const ours = [];
    const ref = [];
    const prior = [];
    const sides = [
      [ours, host, host.url.replace(/\/$/, '') + ourPath],
      [ref, nginx, nginx.url + refPath],
    ];
    if (before && ourPath === '/') sides.push([prior, before, before.url]);
    for (const [, , url] of sides) await wrk(url, { threads: SERVER_THREADS, connections: W.wrkConnections, seconds: 1 });
    for (let i = 0; i < W.wrkRounds; i++) {
      // Each side in turn first.
      for (let k = 0; k < sides.length; k++) {
        const [list, server, url] = sides[(i + k) % sides.length];
        list.push(await wrkRound(server, url));
      }
    }
    const m = (list, key) => median(list.map((r) => r[key]));
    const o = { rps: m(ours, 'rps'), p99: m(ours, 'p99Ms'), cpu: m(ours, 'cpuUsPerRequest') };
    const r = { rps: m(ref, 'rps'), p99: m(ref, 'p99Ms'), cpu: m(ref, 'cpuUsPerRequest') };
    const b = prior.length ? { rps: m(prior, 'rps'), p99: m(prior, 'p99Ms'), cpu: m(prior, 'cpuUsPerRequest') } : null;
    const was = (key, format) => (b ? ` (before: ${format(b[key])}, ${x(b[key] / r[key])})` : '');
    details.get[ourPath] = { ours, nginx: ref, before: b ? prior : undefined };
    const k = (v) => `${Math.round(v).toLocaleString('en-US')}/s`;
    row(`GET ${ourPath}: requests per second`, `${k(o.rps)}${was('rps', k)}`, `${k(r.rps)} nginx`, x(o.rps / r.rps), '≥ 1.0×',
      o.rps / r.rps >= 1.0, { values: { ours: o.rps, reference: r.rps } });
    if (ourPath === '/') {
      row('GET /: server CPU time per request', `${o.cpu.toFixed(2)} µs${was('cpu', (v) => `${v.toFixed(2)} µs`)}`,
        `${r.cpu.toFixed(2)} µs nginx`,
        x(o.cpu / r.cpu), '≤ 1.0×', o.cpu <= r.cpu, { values: { ours: o.cpu, reference: r.cpu } });
      row('GET /: p99 latency', `${ms(o.p99, 3)}${was('p99', (v) => ms(v, 3))}`, `${ms(r.p99, 3)} nginx`,
        x(o.p99 / r.p99), '≤ 1.0×', o.p99 <= r.p99,
        { values: { ours: o.p99, reference: r.p99 } });
    }
  }
}

// ----- the owner check of a new connection -----

// Each new connection costs the host one question to the kernel about the
// socket at its other end (peer_owner.h); a kept-alive connection asks once.
// The check alone, timed in a loop of its own program, and next to it the
// server's CPU time for a request over a new connection each (wrk with
// "Connection: close"), against nginx doing the same.
async function benchPeerCheck(host, nginx) {
  log('owner check: CPU time per check; GET /api/info over a new connection each, host and nginx alternating');
  const check = lines(await run(path.join(BUILD, 'ovela_bench_peer_check'), [String(W.peerRounds), '20000']));
  const close = ['Connection: close'];
  const ours = [];
  const ref = [];
  for (let i = 0; i < W.wrkRounds; i++) {
    const order = i % 2 === 0 ? ['ours', 'ref'] : ['ref', 'ours'];
    for (const side of order) {
      if (side === 'ours') ours.push(await wrkRound(host, host.url + 'api/info', close));
      else ref.push(await wrkRound(nginx, nginx.url + '/api/info', close));
    }
  }
  const c = median(check);
  const o = median(ours.map((r) => r.cpuUsPerRequest));
  const r = median(ref.map((r) => r.cpuUsPerRequest));
  details.peerCheck = { checkUs: check, newConnection: { ours, nginx: ref } };
  row('GET /api/info, a new connection per request: server CPU time per request', `${o.toFixed(2)} µs`,
    `${r.toFixed(2)} µs nginx`, x(o / r), '≤ 1.0×', o <= r, { values: { ours: o, reference: r } });
  row('owner check of a new connection (sock_diag): CPU time per check', `${c.toFixed(2)} µs`,
    `${o.toFixed(2)} µs per request over a new connection`, `${((c / o) * 100).toFixed(1)} %`, 'reported', null,
    { values: { ours: c, reference: o } });
}

// ----- PUT against the durable-write floor -----

async function benchPut(host, doc) {
  log('PUT /api/local-state: one client, against write, flush, rename, folder flush');
  const docFile = path.join(tempDir('doc'), 'state.json');
  fs.writeFileSync(docFile, doc);
  const floorDir = tempDir('floor');
  const ours = [];
  const floor = [];
  const batch = async (side) => {
    const out =
      side === 'ours'
        ? await run(helper('putclient'), [String(host.port), docFile, String(W.putPerBatch)])
        : await run(helper('savefloor'), [floorDir, docFile, String(W.putPerBatch)]);
    return lines(out).map((ns) => ns / 1e6);
  };
  await batch('ours');
  await batch('floor');
  for (let i = 0; i < W.putBatches; i++) {
    const order = i % 2 === 0 ? ['ours', 'floor'] : ['floor', 'ours'];
    for (const side of order) (side === 'ours' ? ours : floor).push(...(await batch(side)));
  }
  const stored = await request(host.url + 'api/local-state');
  if (stored.body.toString() !== doc) throw new Error('the host did not store the document');
  const o = median(ours);
  const f = median(floor);
  details.put = { oursMs: ours, floorMs: floor };
  row('PUT /api/local-state 2 KB, one client: median latency', ms(o, 3), `${ms(f, 3)} C write+fsync+rename+dir fsync`,
    x(o / f), '< 1.3×', o / f < 1.3, { values: { ours: o, reference: f } });
}

// ----- the history of breaks -----

// A busy user's year in history.jsonl: 100 events a day for the 366 days
// GET /api/history can ask for, as the host writes them (a start and a stop,
// eye breaks and mindful pauses falling due and handled, tear doses, absences).
function historyYear() {
  const day = 24 * 3600 * 1000;
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  const out = [];
  const line = (t, e, rest = '') => out.push(`{"v":1,"t":${t},"e":"${e}"${rest}}\n`);
  for (let back = 365; back >= 0; back--) {
    const d = new Date(today);
    d.setDate(d.getDate() - back);
    const start = d.getTime() + 8 * 3600 * 1000;
    let n = 0;
    const at = (minutes) => start + minutes * 60000;
    line(at(0), 'start'), line(at(0), 'watch', ',"idle":true'), (n += 2);
    for (let i = 0; i < 24; i++) {
      const due = at(20 * (i + 1));
      const outcome = ['completed', 'completed', 'completed', 'postponed', 'completed', 'natural'][i % 6];
      line(due, 'eye', `,"o":"due","at":${due},"via":"host"`);
      line(due + 30000, 'eye', `,"o":"${outcome}","at":${due},"via":"${outcome === 'natural' ? 'away' : 'page'}"`);
      n += 2;
    }
    for (let i = 0; i < 8; i++) {
      const due = at(60 * (i + 1) + 1);
      line(due + 5000, 'mindful', `,"o":"${i % 4 === 3 ? 'postponed' : 'completed'}","at":${due},"via":"notice"`);
      n += 1;
    }
    for (let i = 0; i < 3; i++) line(at(150 * (i + 1)), 'tears', `,"o":"done","at":${at(150 * (i + 1))},"via":"page"`), n++;
    while (n < 99) {
      const t = at(7 * n);
      line(t, 'away', `,"since":${t - 300000}`);
      line(t + 600000, 'back', `,"rested":${n % 3 === 0}`);
      n += 2;
    }
    for (; n < 99; n++) line(at(470), 'back', ',"rested":false');
    line(at(480), 'stop');
  }
  return out.join('');
}

async function benchHistory() {
  log('GET /api/history?days=366 on a year of 100 events a day, against GET /api/info');
  const year = historyYear();
  const configDir = tempDir('history');
  fs.mkdirSync(path.join(configDir, 'Ovela'), { mode: 0o700 });
  const file = path.join(configDir, 'Ovela', 'history.jsonl');
  fs.writeFileSync(file, year, { mode: 0o600 });
  const events = year.split('\n').length - 1;
  const startTimes = { year: [], empty: [] };
  for (let i = 0; i < (QUICK ? 2 : 5); i++) {
    for (const side of i % 2 === 0 ? ['year', 'empty'] : ['empty', 'year']) {
      const dir = side === 'year' ? configDir : tempDir('history-empty');
      const t0 = process.hrtime.bigint();
      const h = await startHost(HOST, dir);
      startTimes[side].push(Number(process.hrtime.bigint() - t0) / 1e6);
      await stopHost(h);
    }
  }
  const host = await startHost(HOST, configDir);
  try {
    const first = await request(host.url + 'api/history?days=366');
    const days = JSON.parse(first.body.toString()).days;
    if (first.status !== 200 || days.length !== 366) throw new Error(`GET /api/history answered ${first.status}`);
    const time = async (url) => {
      const t0 = process.hrtime.bigint();
      const reply = await request(url);
      if (reply.status !== 200) throw new Error(`${url} answered ${reply.status}`);
      return Number(process.hrtime.bigint() - t0) / 1e6;
    };
    const ours = [];
    const reference = [];
    const rounds = QUICK ? 50 : 300;
    for (let i = 0; i < rounds; i++) {
      ours.push(await time(host.url + 'api/history?days=366'));
      reference.push(await time(host.url + 'api/info'));
    }
    const o = median(ours);
    const r = median(reference);
    details.history = { events, bytes: year.length, oursMs: ours, infoMs: reference, startMs: startTimes };
    row('GET /api/history?days=366, a year of 100 events a day: median latency', ms(o, 3),
      `${ms(r, 3)} GET /api/info`, x(o / r), '< 5 ms', o < 5, { values: { ours: o, reference: r } });
    const size = fs.statSync(file).size;
    row('history.jsonl for that year: size', kib(size / 1024), `${events} events, ${(size / events).toFixed(1)} bytes each`,
      '', 'reported', null, { values: { ours: size } });
    const sy = median(startTimes.year);
    const se = median(startTimes.empty);
    row('host start to its ready line, with that year read back: median', ms(sy, 1), `${ms(se, 1)} with no history`,
      x(sy / se), 'reported', null, { values: { ours: sy, reference: se } });
  } finally {
    await stopHost(host);
  }
}

// ----- shutdown -----

async function benchShutdown() {
  log('shutdown: POST /api/quit to process exit');
  const times = [];
  for (let i = 0; i < W.shutdownRounds; i++) {
    const host = await startHost(HOST);
    // A browser keeps its connection open; so does this client.
    await request(host.url + 'api/info');
    const t0 = process.hrtime.bigint();
    const reply = await request(host.url + 'api/quit', { method: 'POST' });
    if (reply.status !== 200) throw new Error(`quit answered ${reply.status}`);
    await host.exited;
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const m = median(times);
  details.shutdown = { ms: times };
  row('shutdown: POST /api/quit to process exit (median)', ms(m, 1), '-', '-', '< 150 ms', m < 150,
    { values: { ours: m, max: Math.max(...times) } });
}

// Quit as the page presses it with pages connected: a host on the bench's
// desktop (its notifier connected), `pages` event streams open, the live one
// having said it is not in front and set its moments; the clock runs from
// sending POST /api/quit to the process's exit, and every stream must have
// ended by then.
async function benchShutdownWithStreams(desktop, pages) {
  log(`shutdown with ${pages} event stream(s) open: POST /api/quit to process exit`);
  const times = [];
  for (let i = 0; i < W.shutdownRounds; i++) {
    const host = await startDesktopHost(desktop);
    const clock = wallClock();
    const streams = [];
    for (let p = 0; p < pages; p++) streams.push(await openStream(host.url, clock));
    const live = streams[streams.length - 1];
    await sayPresence(host, live.id, false);
    await putMoments(host, momentsDocument(Date.now()));
    await request(host.url + 'api/info');
    const t0 = process.hrtime.bigint();
    const reply = await request(host.url + 'api/quit', { method: 'POST' });
    if (reply.status !== 200) throw new Error(`quit answered ${reply.status}`);
    await host.exited;
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    for (const stream of streams) stream.close();
  }
  const m = median(times);
  details[`shutdownStreams${pages}`] = { ms: times };
  const what = pages === 1 ? "a page's event stream" : `${pages} event streams`;
  row(`shutdown: POST /api/quit to process exit, ${what} open (median)`, `${ms(m, 1)} (worst ${ms(Math.max(...times), 1)})`,
    '-', '-', '< 150 ms', m < 150, { values: { ours: m, max: Math.max(...times) } });
}

// ----- the page -----

// The page's start-up and its renderer's memory, each against an empty page;
// with `before` (a host of another build), that build's page beside them.
async function benchPageStart(host, nginx, before = null) {
  const sides = before ? 'routine page, empty page and the page before' : 'routine page and empty page';
  const browser = await launch();
  try {
    // The floor: the page's first view with no script, served like the
    // empty page.
    fs.writeFileSync(path.join(nginx.root, 'first-view.html'), await firstViewCopy(browser, host.url));
    const floorUrl = `${nginx.url}/first-view.html`;
    log(`page start-up: ${sides}, and a copy of its first view, ${W.pageRounds} alternating rounds`);
    const s = await startupRounds(browser, host.url, `${nginx.url}/empty.html`, W.pageRounds, { beforeUrl: before?.url, floorUrl });
    details.pageStartup = s;
    const was = before ? ` (before: ${ms(s.beforeMs, 1)}, +${ms(s.beforeMs - s.emptyMs, 1)})` : '';
    row('page: navigation to end of start-up (median)', `${ms(s.oursMs, 1)} (IQR ${s.oursP25.toFixed(1)}–${s.oursP75.toFixed(1)})${was}`,
      `${ms(s.emptyMs, 1)} empty page (IQR ${s.emptyP25.toFixed(1)}–${s.emptyP75.toFixed(1)})`,
      `+${ms(s.diffMs, 1)} (IQR of pairs ${s.diffP25.toFixed(1)}–${s.diffP75.toFixed(1)})`, '< +50 ms', s.diffMs < 50,
      { values: { ours: s.oursMs, reference: s.emptyMs, difference: s.diffMs, before: s.beforeMs } });
    row('page: a copy of its first view without script, navigation to its load event (median)', ms(s.floorMs, 1),
      `${ms(s.emptyMs, 1)} empty page`, `+${ms(s.floorMs - s.emptyMs, 1)}`, 'reported', null,
      { values: { ours: s.floorMs, reference: s.emptyMs, difference: s.floorMs - s.emptyMs } });
  } finally {
    await browser.close();
  }

  log(`page memory: the tab's renderer ${W.memorySettleS} s after start-up, ${sides}, and the copy of its first view, ${W.memoryRounds} rounds`);
  const pages = [
    ['page', host.url, true],
    ['empty', `${nginx.url}/empty.html`, false],
    ['floor', `${nginx.url}/first-view.html`, false],
  ];
  if (before) pages.push(['before', before.url, true]);
  const m = await rendererMemory(pages, W.memorySettleS, W.memoryRounds);
  details.rendererMemory = m;
  const med = (name, key) => median(m[name].map((r) => r[key]));
  const over = (name, key) => med(name, key) - med('empty', key);
  const parts = (name) => `anon ${kibSigned(over(name, 'anon'))}, file ${kibSigned(over(name, 'file'))}, shared ${kibSigned(over(name, 'shmem'))}`;
  const diff = over('page', 'pss');
  const was = before ? ` (before: ${kib(med('before', 'pss'))}, ${kibSigned(over('before', 'pss'))})` : '';
  row(`page: the tab's renderer, proportional set size ${W.memorySettleS} s after start-up (median of ${W.memoryRounds})`,
    `${kib(med('page', 'pss'))}${was}`, `${kib(med('empty', 'pss'))} empty page`, `${kibSigned(diff)} (${parts('page')})`,
    '≤ +6 MiB', diff <= 6 * 1024, { values: { ours: med('page', 'pss'), reference: med('empty', 'pss'), difference: diff, before: before ? med('before', 'pss') : undefined } });
  row(`page: a copy of its first view without script, the tab's renderer PSS at the same moment (median of ${W.memoryRounds})`,
    kib(med('floor', 'pss')), `${kib(med('empty', 'pss'))} empty page`, `${kibSigned(over('floor', 'pss'))} (${parts('floor')})`,
    'reported', null, { values: { ours: med('floor', 'pss'), reference: med('empty', 'pss'), difference: over('floor', 'pss') } });
}

async function benchPage(host, nginx) {
  await benchPageStart(host, nginx);
  const browser = await launch();
  try {
    log(`page busy time: ${W.busyS} s on the Routine view, ${W.busyS} s with the eye dialog counting`);
    const b = await busyTime(browser, host.url, W.busyS);
    details.busy = b;
    row(`page: main-thread busy, Routine view, ${W.busyS} s`, `${pct(b.routine.taskPct)} (script ${pct(b.routine.scriptPct)})`,
      '-', '-', '< 0.3 % of one core', b.routine.taskPct < 0.3, { values: { ours: b.routine.taskPct } });
    row(`page: main-thread busy, eye dialog counting, ${W.busyS} s`, `${pct(b.dialog.taskPct)} (script ${pct(b.dialog.scriptPct)})`,
      '-', '-', '< 0.5 % of one core', b.dialog.taskPct < 0.5, { values: { ours: b.dialog.taskPct } });
  } finally {
    await browser.close();
  }

  log(`whole-browser CPU: routine page, empty page, two-timer page, the page with and without its stream, ${W.browserS} s, side by side`);
  const answered = eventsRoute(true);
  const held = eventsRoute(false);
  const c = await wholeBrowserCpu(
    [
      ['page', host.url, true],
      ['empty', `${nginx.url}/empty.html`, false],
      ['timers', `${nginx.url}/timers.html`, false],
      ['stream', host.url, true, answered],
      ['noStream', host.url, true, held],
    ],
    W.browserS,
  );
  details.browserCpu = c;
  const overEmpty = c.page.pct - c.empty.pct;
  const overTimers = c.page.pct - c.timers.pct;
  row(`page: whole-browser CPU over ${W.browserS} s, minus an empty page`, pct(c.page.pct),
    `${pct(c.empty.pct)} empty page`, `+${pct(overEmpty)}`, '< +0.4 % of one core', overEmpty < 0.4,
    { values: { ours: c.page.pct, reference: c.empty.pct, difference: overEmpty } });
  row(`page: whole-browser CPU over ${W.browserS} s, minus a two-timer page`, pct(c.page.pct),
    `${pct(c.timers.pct)} two no-op timers`, `${overTimers >= 0 ? '+' : ''}${pct(overTimers)}`, '≤ +0.2 % of one core',
    overTimers <= 0.2, { values: { ours: c.page.pct, reference: c.timers.pct, difference: overTimers } });

  streamRow(c.stream, c.noStream);

  const page = fs.readFileSync(PAGE);
  const gz = zlib.gzipSync(page, { level: 9 }).length;
  details.pageWeight = { bytes: page.length, gzipBytes: gz };
  row('page weight', `${page.length.toLocaleString('en-US')} B`, `${gz.toLocaleString('en-US')} B gzip -9`,
    x(page.length / gz), 'reported', null, { values: { ours: page.length, reference: gz } });
}

async function benchPageOnly(nginx) {
  const host = await startHost(HOST);
  const before = BEFORE ? await startHost(path.join(BEFORE, 'ovela-desktop')) : null;
  try {
    await benchPageStart(host, nginx, before);
  } finally {
    await stopHost(host);
    if (before) await stopHost(before);
  }
}

// The page in front, visible behind another window for more than a minute,
// and in a background tab, each against an empty page in the same windows.
async function benchFocus(nginx) {
  const hosts = [await startHost(HOST)];
  if (BEFORE) hosts.push(await startHost(path.join(BEFORE, 'ovela-desktop')));
  const started = () => typeof stateLoaded === 'boolean' && stateLoaded && loopTimers.length > 0;
  const pages = [
    ['page', hosts[0].url, started],
    ['empty', `${nginx.url}/empty.html`, () => document.readyState === 'complete'],
    ['ticker', `${nginx.url}/ticker.html`, () => document.readyState === 'complete'],
  ];
  if (BEFORE) pages.push(['before', hosts[1].url, started]);
  log(`page in front ${W.focusS} s, behind another window (after ${W.unfocusedWaitS} s) ${W.unfocusedS} s and hidden ${W.hiddenS} s: ${pages.map((p) => p[0]).join(', ')}, side by side`);
  let c;
  try {
    c = await focusStates(pages, {
      settleS: 3,
      windowS: W.focusS,
      focusedSlices: W.focusSlices,
      unfocusedWaitS: W.unfocusedWaitS,
      unfocusedS: W.unfocusedS,
      unfocusedSlices: W.unfocusedSlices,
      hiddenS: W.hiddenS,
      hiddenSlices: W.hiddenSlices,
    });
  } finally {
    for (const host of hosts) await stopHost(host);
  }
  details.focusStates = c;
  for (const [key, what, limit, seconds, slices] of [
    ['focused', 'visible and focused', 0.3, W.focusS, W.focusSlices],
    ['unfocused', `visible, another window in front for over ${W.unfocusedWaitS} s`, 0.1, W.unfocusedS, W.unfocusedSlices],
    ['hidden', 'hidden behind another tab', 0.05, W.hiddenS, W.hiddenSlices],
  ]) {
    const m = c[key];
    // the median over the slices of the side's difference to the empty page
    const over = (side) => median(m[side].slices.map((v, k) => v - m.empty.slices[k]));
    const diff = over('page');
    const sign = (v) => `${v >= 0 ? '+' : ''}${pct(v)}`;
    const before = BEFORE ? ` (before: ${pct(m.before.pct)}, ${sign(over('before'))})` : '';
    const span = slices > 1 ? `over ${seconds} s, median of ${slices} slices,` : `over ${seconds} s,`;
    row(`page ${what}: whole-browser CPU ${span} minus an empty page`, `${pct(m.page.pct)}${before}`,
      `${pct(m.empty.pct)} empty page`, sign(diff), `≤ +${limit} % of one core`, diff <= limit,
      { values: { ours: m.page.pct, reference: m.empty.pct, difference: diff, before: BEFORE ? m.before.pct : undefined, beforeDifference: BEFORE ? over('before') : undefined } });
    if (key !== 'focused') continue;
    // What a page costs that shows minutes and seconds and nothing else: the
    // frame a second that the browser makes for it, which the row above
    // cannot go below.
    const floor = over('ticker');
    row(`page visible and focused: a page that only changes one 36 px MM:SS text each second, minus an empty page (${span.slice(0, -1)})`,
      `${pct(m.ticker.pct)}`, `${pct(m.empty.pct)} empty page`, sign(floor), 'reported', null,
      { values: { ours: m.ticker.pct, reference: m.empty.pct, difference: floor, page: diff } });
  }
}

// The page's GET /api/events in one of the two browsers that compare the
// page with and without its stream: passed on to the host, or held
// unanswered. Held rather than refused: a refused stream makes the page ask
// the host whether it is gone and try again, work that a page without a
// stream never does. Both browsers route the request the same way, so that
// the routing's own cost is on both sides.
function eventsRoute(answer) {
  const asked = [];
  return {
    async prepare(page) {
      await page.addInitScript(WATCH_STREAMS);
      await page.route('**/api/events', (route) => {
        asked.push(Date.now());
        if (answer) route.continue();
      });
    },
    observe: async (page) => ({
      asked: asked.length,
      states: await page.evaluate(() => (window.__benchStreams ?? []).map((s) => s.readyState)),
    }),
  };
}

// Open all through the window: a stream OPEN at its start and its end, and
// no new request for one in between (no reconnection).
const streamOpen = (o) => o.start.states.includes(1) && o.end.states.includes(1) && o.start.asked === o.end.asked;

function streamRow(withStream, without) {
  const connected = streamOpen(withStream.observed);
  const noneOpen = !without.observed.end.states.includes(1);
  const ratio = withStream.pct / without.pct;
  const diff = withStream.pct - without.pct;
  const state = (o) => `${o.end.asked} asked, readyState ${o.end.states.join(',') || 'none made'}`;
  const note = connected
    ? 'stream open all window'
    : `no stream open all window (${state(withStream.observed)}): not a measure of the stream`;
  row(`page: whole-browser CPU over ${W.browserS} s, event stream answered by the host against held unanswered`,
    `${pct(withStream.pct)} (${note})`, `${pct(without.pct)} stream held (${state(without.observed)})`,
    `${x(ratio)} (${diff >= 0 ? '+' : ''}${pct(diff)})`, '≤ 1.0×', connected && noneOpen ? ratio <= 1.0 : null,
    { values: { ours: withStream.pct, reference: without.pct, difference: diff, connected, noneOpen } });
}

// ----- output -----

function table() {
  const head = '| Figure | Ours | Reference | Ratio | Target | Met |\n|---|---|---|---|---|---|\n';
  const met = (m) => (m === null ? 'reported' : m ? 'met' : '**missed**');
  return head + rows.map((r) => `| ${r.figure} | ${r.ours} | ${r.reference} | ${r.ratio} | ${r.target} | ${met(r.met)} |`).join('\n') + '\n';
}

function machine() {
  return {
    cores: CORES,
    cpu: os.cpus()[0]?.model ?? 'unknown',
    kernel: os.release(),
    loadAverage: os.loadavg().map((v) => Number(v.toFixed(2))),
    serverThreads: SERVER_THREADS,
  };
}

// The same bytes as the host answers, as static files under `root`, once
// the host holds `doc` as its state.
async function copyForNginx(host, root, doc) {
  fs.writeFileSync(path.join(root, 'api', 'info'), (await request(host.url + 'api/info')).body);
  const put = await request(host.url + 'api/local-state', { method: 'PUT', body: doc });
  if (put.status !== 200) throw new Error(`PUT answered ${put.status}`);
  fs.writeFileSync(path.join(root, 'api', 'local-state'), doc);
}

async function main() {
  const started = Date.now();
  const doc = stateDocument();
  const root = tempDir('www');
  fs.mkdirSync(path.join(root, 'api'));
  fs.copyFileSync(PAGE, path.join(root, 'index.html'));
  fs.writeFileSync(path.join(root, 'empty.html'), '<!doctype html><title>empty</title>\n');
  fs.writeFileSync(
    path.join(root, 'timers.html'),
    '<!doctype html><title>timers</title><script>setInterval(() => {}, 1000); setInterval(() => {}, 100);</script>\n',
  );
  // The least a page that shows minutes and seconds can do: one text of the
  // countdown's size, changed every second.
  fs.writeFileSync(
    path.join(root, 'ticker.html'),
    '<!doctype html><title>ticker</title><div style="font: 700 36px sans-serif; margin: 40px">20:00</div><script>' +
      'let left = 1200; const text = document.querySelector("div").firstChild;' +
      'setInterval(() => { left--; text.data = String(Math.floor(left / 60)).padStart(2, "0") + ":" + String(left % 60).padStart(2, "0"); }, 1000);' +
      '</script>\n',
  );
  fs.chmodSync(root, 0o755);

  if (ONLY === 'host') {
    await benchStartup();
    await benchIdle();
    const host = await startHost(HOST);
    const before = BEFORE_HOST ? await startHost(BEFORE_HOST) : null;
    await copyForNginx(host, root, doc);
    const nginx = await startNginx({ workers: SERVER_THREADS, root });
    try {
      await benchGets(host, nginx, before);
    } finally {
      await stopNginx(nginx);
      await stopHost(host);
      if (before) await stopHost(before);
    }
    process.stdout.write(table());
    return;
  }
  if (ONLY === 'history') {
    await benchHistory();
    process.stdout.write(table());
    return;
  }
  if (ONLY === 'quiet') {
    const desktop = await startDesktop(helper('shownstamp'));
    try {
      await benchQuiet(desktop);
    } finally {
      await desktop.stop();
    }
    process.stdout.write(table());
    return;
  }
  if (ONLY === 'focus' || ONLY === 'page') {
    fs.copyFileSync(PAGE, path.join(root, 'index.html'));
    const nginx = await startNginx({ workers: 1, root });
    try {
      if (ONLY === 'focus') await benchFocus(nginx);
      else await benchPageOnly(nginx);
    } finally {
      await stopNginx(nginx);
    }
    process.stdout.write(table());
    return;
  }
  await benchStartup();
  await benchIdle();
  await benchReminders();

  const host = await startHost(HOST);
  await copyForNginx(host, root, doc);
  const nginx = await startNginx({ workers: SERVER_THREADS, root });
  try {
    const page = await request(host.url);
    const copy = await request(nginx.url + '/');
    if (!page.body.equals(copy.body)) throw new Error('nginx does not serve the same page bytes');
    await benchGets(host, nginx);
    await benchPeerCheck(host, nginx);
    await benchPut(host, doc);
    await benchPage(host, nginx);
    await benchFocus(nginx);
  } finally {
    await stopNginx(nginx);
    await stopHost(host);
  }
  await benchShutdown();
  await benchHistory();

  const result = {
    date: new Date().toISOString(),
    machine: machine(),
    quick: QUICK,
    durationS: Math.round((Date.now() - started) / 1000),
    rows,
    details,
  };
  const md = table();
  process.stdout.write(md);
  if (!QUICK) {
    // BENCH_OUT names another folder, for trying a change without replacing the results.
    const dir = process.env.BENCH_OUT ? path.resolve(process.env.BENCH_OUT) : path.join(BENCH, 'results');
    fs.mkdirSync(dir, { recursive: true });
    const tmp = path.join(dir, 'latest.json.tmp');
    fs.writeFileSync(tmp, JSON.stringify(result, null, 2) + '\n');
    fs.renameSync(tmp, path.join(dir, 'latest.json'));
    fs.writeFileSync(path.join(dir, 'latest.md'), md);
  }
  log(`done in ${result.durationS} s; ${rows.filter((r) => r.met === false).length} target(s) missed`);
}

main().catch((err) => {
  process.stderr.write(`bench: ${err.stack ?? err}\n`);
  process.exit(1);
});
