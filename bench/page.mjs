// The page's figures in Debian's chromium through playwright-core: time to the
// end of start-up against an empty page, main-thread busy time from the
// DevTools protocol, and the whole browser's CPU from /proc.

import fs from 'node:fs';
import { chromium } from 'playwright-core';
import { CLK_TCK, median, processTree, quantile, sleep, treeTicks, treeTicksDelta } from './lib.mjs';

// The same switches as the browser tests: no GPU, no background traffic.
const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launch(extraArgs = []) {
  const executablePath = fs.existsSync('/usr/bin/chromium') ? '/usr/bin/chromium' : 'chromium';
  return chromium.launch({ executablePath, args: [...CHROMIUM_ARGS, ...extraArgs] });
}

// A browser and its main process: Playwright starts it as a child of this
// process.
async function launchTracked(extraArgs = []) {
  const known = new Set(processTree(process.pid));
  const browser = await launch(extraArgs);
  const roots = processTree(process.pid).filter(
    (pid) => !known.has(pid) && fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(' ')[3] === String(process.pid),
  );
  if (roots.length !== 1) {
    await browser.close();
    throw new Error(`cannot tell the browser's process (${roots.join(', ')})`);
  }
  return { browser, pid: roots[0] };
}

// Marks the end of start-up in the page: the routine page's init ends by
// starting its 1000 ms timer (and, while something draws with it, its 100 ms
// timer in the same task); a page without timers
// is started when its load event has fired. The mark is performance.now(),
// so both count from the same navigation start. The page says it is ready on
// its console: a waitForFunction after goto would set up Playwright's injected
// script in the page at its load, inside the routine page's start-up (14-16 ms
// in a trace) and after the empty page's.
const READY_LINE = 'bench: started';
const MARK_STARTUP = () => {
  const original = window.setInterval;
  const ready = () => {
    if (window.__benchReady !== undefined) return;
    window.__benchReady = performance.now();
    console.debug('bench: started');
  };
  window.setInterval = function (fn, ms, ...rest) {
    const id = original.call(this, fn, ms, ...rest);
    if (ms === 1000) ready();
    return id;
  };
  window.addEventListener('load', () => {
    if (!window.__benchUsesTimers) ready();
  });
};

// Resolves when the page's console says start-up has ended; fails after 10 s.
function startedSignal(page) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the page did not start within 10 s')), 10000);
    page.on('console', (message) => {
      if (message.text() !== READY_LINE) return;
      clearTimeout(timer);
      resolve();
    });
  });
}

async function openAndTime(browser, url, waitsForTimers) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.addInitScript(MARK_STARTUP);
    if (waitsForTimers) await page.addInitScript(() => (window.__benchUsesTimers = true));
    const started = startedSignal(page);
    started.catch(() => {}); // a failed goto is the error to report
    await page.goto(url, { waitUntil: 'commit' });
    await started;
    return await page.evaluate(() => window.__benchReady);
  } finally {
    await context.close();
  }
}

// Alternating rounds of the routine page and the empty page (and, given
// `beforeUrl`, the routine page of another build; given `floorUrl`, a page
// without script whose start-up ends at its load event like the empty
// page's), each in a fresh browser context, so that none keeps a cache or a
// warm renderer.
export async function startupRounds(browser, pageUrl, emptyUrl, rounds, { beforeUrl = null, floorUrl = null } = {}) {
  const sides = { ours: [pageUrl, true, []], empty: [emptyUrl, false, []] };
  if (beforeUrl) sides.before = [beforeUrl, true, []];
  if (floorUrl) sides.floor = [floorUrl, false, []];
  for (const [url, waits] of Object.values(sides)) await openAndTime(browser, url, waits);
  const names = Object.keys(sides);
  for (let i = 0; i < rounds; i++) {
    const order = i % 2 === 0 ? names : [...names].reverse();
    for (const side of order) {
      const [url, waits, list] = sides[side];
      list.push(await openAndTime(browser, url, waits));
    }
  }
  const ours = sides.ours[2];
  const empty = sides.empty[2];
  const diffs = ours.map((v, i) => v - empty[i]);
  return {
    ...(beforeUrl ? { beforeMs: median(sides.before[2]), before: sides.before[2] } : {}),
    ...(floorUrl ? { floorMs: median(sides.floor[2]), floor: sides.floor[2] } : {}),
    oursMs: median(ours),
    emptyMs: median(empty),
    diffMs: median(ours) - median(empty),
    diffP25: quantile(diffs, 0.25),
    diffP75: quantile(diffs, 0.75),
    oursP25: quantile(ours, 0.25),
    oursP75: quantile(ours, 0.75),
    emptyP25: quantile(empty, 0.25),
    emptyP75: quantile(empty, 0.75),
    ours,
    empty,
  };
}

// The page's first view as a document of its own: what the page shows once
// it has started and settled `settleMs`, with its script, its hidden parts
// (other views, closed dialogs, anything not displayed) and templates left
// out. It is the least any page showing the same thing in the same style
// can cost, so the page's rows have it beside them.
export async function firstViewCopy(browser, url, settleMs = 1000) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.addInitScript(MARK_STARTUP);
    await page.addInitScript(() => (window.__benchUsesTimers = true));
    const started = startedSignal(page);
    started.catch(() => {});
    await page.goto(url, { waitUntil: 'commit' });
    await started;
    await sleep(settleMs);
    return await page.evaluate(() => {
      const gone = [];
      for (const el of document.querySelectorAll('body *')) {
        if (el.closest('select')) continue;
        if (getComputedStyle(el).display === 'none') gone.push(el);
      }
      for (const el of gone) el.setAttribute('data-bench-gone', '');
      const copy = document.documentElement.cloneNode(true);
      for (const el of gone) el.removeAttribute('data-bench-gone');
      for (const el of copy.querySelectorAll('script, template, [data-bench-gone]')) el.remove();
      return '<!doctype html>\n' + copy.outerHTML;
    });
  } finally {
    await context.close();
  }
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

async function busyOver(cdp, seconds) {
  const a = await metrics(cdp);
  await sleep(seconds * 1000);
  const b = await metrics(cdp);
  const wall = b.Timestamp - a.Timestamp;
  return {
    taskPct: ((b.TaskDuration - a.TaskDuration) / wall) * 100,
    scriptPct: ((b.ScriptDuration - a.ScriptDuration) / wall) * 100,
    wallS: wall,
  };
}

// Main-thread busy time of the routine page: first on the Routine view with
// nothing open, then with the eye dialog counting its 20 s.
export async function busyTime(browser, pageUrl, seconds) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.addInitScript(MARK_STARTUP);
    await page.addInitScript(() => (window.__benchUsesTimers = true));
    await page.goto(pageUrl);
    await page.waitForFunction(() => window.__benchReady !== undefined, null, { timeout: 10000 });
    await sleep(2000);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable', { timeDomain: 'threadTicks' }).catch(() => cdp.send('Performance.enable'));
    const routine = await busyOver(cdp, seconds);

    await page.click('#card-eye .card-head button');
    await page.click('#eyeActionBtn');
    const before = await page.textContent('#eyeSec');
    await sleep(1500);
    const counting = (await page.textContent('#eyeSec')) !== before;
    if (!counting) throw new Error('the eye dialog did not start counting');
    const dialog = await busyOver(cdp, seconds);
    return { routine, dialog };
  } finally {
    await context.close();
  }
}

// Keeps every EventSource the page makes in window.__benchStreams, so that
// the bench can read their readyState; the streams work as before.
export const WATCH_STREAMS = () => {
  const Native = window.EventSource;
  if (typeof Native !== 'function') return;
  const made = [];
  window.__benchStreams = made;
  window.EventSource = class extends Native {
    constructor(...args) {
      super(...args);
      made.push(this);
    }
  };
};

// The whole browser's CPU (every chromium process) with one page open, for
// several pages at once: each in a browser of its own, all measured over the
// same window, so that they share the machine's conditions exactly.
// Each entry is [name, url, waitsForTimers, hooks]: hooks.prepare(page) runs
// before the page is loaded, hooks.observe(page) once it has started and
// again after the window (outside it); out[name].observed holds both.
export async function wholeBrowserCpu(urls, seconds) {
  const sessions = [];
  try {
    for (const [name, url, waitsForTimers, hooks = {}] of urls) {
      const { browser, pid } = await launchTracked();
      const page = await browser.newPage();
      await page.addInitScript(MARK_STARTUP);
      if (waitsForTimers) await page.addInitScript(() => (window.__benchUsesTimers = true));
      if (hooks.prepare) await hooks.prepare(page);
      await page.goto(url);
      await page.waitForFunction(() => window.__benchReady !== undefined, null, { timeout: 10000 });
      sessions.push({ name, browser, page, hooks, pid });
    }
    await sleep(3000);
    const observe = (s) => (s.hooks.observe ? s.hooks.observe(s.page) : null);
    const atStart = await Promise.all(sessions.map(observe));
    const before = sessions.map((s) => treeTicks(s.pid));
    const t0 = process.hrtime.bigint();
    await sleep(seconds * 1000);
    const after = sessions.map((s) => treeTicks(s.pid));
    const wallS = Number(process.hrtime.bigint() - t0) / 1e9;
    const atEnd = await Promise.all(sessions.map(observe));
    const out = {};
    sessions.forEach((s, i) => {
      const ticks = treeTicksDelta(before[i], after[i]);
      out[s.name] = { ticks, pct: (ticks / CLK_TCK / wallS) * 100, processes: after[i].size };
      if (s.hooks.observe) out[s.name].observed = { start: atStart[i], end: atEnd[i] };
    });
    return out;
  } finally {
    for (const s of sessions) await s.browser.close();
  }
}

// The renderer of the tab, in a browser with one page: the only renderer
// below `root` that is not the browser's own interface's. The spare renderer
// a browser keeps for the next tab is switched off in these browsers
// (RENDERER_ARGS), so that no other renderer is there.
export const RENDERER_ARGS = ['--disable-features=SpareRendererForSitePerProcess'];
function tabRenderer(root) {
  const renderers = processTree(root).filter((pid) => {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      return cmd.includes('--type=renderer') && !cmd.includes('--top-chrome-webui');
    } catch {
      return false;
    }
  });
  if (renderers.length !== 1) throw new Error(`cannot tell the tab's renderer (${renderers.join(', ') || 'none'})`);
  return renderers[0];
}

// Pss and its parts (kB) of a process, from /proc/PID/smaps_rollup.
function pssKiB(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? NaN);
  return { pss: field('Pss'), anon: field('Pss_Anon'), file: field('Pss_File'), shmem: field('Pss_Shmem') };
}

// The proportional set size of each page's renderer once start-up has
// settled: every page in a browser of its own, all open at once, and all read
// at the same moment `settleS` after the last has started, since the share of
// the pages a renderer maps from files (the browser's own code and data)
// changes with every other process on the machine that maps them. `rounds`
// rounds, each with new browsers. Entries as for wholeBrowserCpu; gives
// { [name]: [ {pss, anon, file, shmem}, ... per round ] }.
export async function rendererMemory(urls, settleS, rounds) {
  const out = Object.fromEntries(urls.map(([name]) => [name, []]));
  for (let r = 0; r < rounds; r++) {
    const sessions = [];
    try {
      for (const [name, url, waitsForTimers] of urls) {
        const { browser, pid } = await launchTracked(RENDERER_ARGS);
        sessions.push({ name, browser, root: pid });
        const page = await browser.newPage();
        await page.addInitScript(MARK_STARTUP);
        if (waitsForTimers) await page.addInitScript(() => (window.__benchUsesTimers = true));
        const started = startedSignal(page);
        started.catch(() => {});
        await page.goto(url, { waitUntil: 'commit' });
        await started;
      }
      await sleep(settleS * 1000);
      const pids = sessions.map((s) => tabRenderer(s.root));
      pids.forEach((pid, i) => out[sessions[i].name].push(pssKiB(pid)));
    } finally {
      for (const s of sessions) await s.browser.close();
    }
  }
  return out;
}
