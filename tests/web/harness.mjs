// Shared helpers of the browser tests: Debian's chromium through
// playwright-core, the built page served from a web origin through request
// routing (web mode), a stand-in host on that origin (desktop mode without the
// binary), a stand-in host server with an event stream on 127.0.0.1, the real
// host binary (desktop mode), a fake clock, a recording stand-in for Web
// Audio, and condition polling.
//
// Every session pauses the fake clock before the page loads, so a test
// decides exactly how many ticks run (runFor) or jumps over a gap at once
// (fastForward), and no count depends on the speed of the machine.

import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD = path.resolve(process.env.OVELA_BUILD ?? path.join(REPO, 'build'));
export const PAGE_FILE = path.join(BUILD, 'ovela-desktop_embed', 'web', 'index.html');
export const HOST_BIN = path.join(BUILD, 'ovela-desktop');
export const WEB_ORIGIN = 'https://ovela-web.test';
export const STORAGE_KEY = 'ovela.web.v1';

function cachedSetting(name, fallback) {
  try {
    const cache = fs.readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
    const m = cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'));
    if (m) return m[1].trim();
  } catch {}
  return fallback;
}

export const SERVICE_ORIGIN = cachedSetting('OVELA_SERVICE_ORIGIN', 'https://norvex.example');
export const TOOLS_ORIGIN = cachedSetting('OVELA_TOOLS_ORIGIN', 'https://tools.norvex.example');

export const LANGS = ['en', 'ca', 'es', 'fr', 'pt', 'zh', 'ja', 'ar'];

// The members of the state document, in their order, with their defaults
// (lang is the detected language and is filled in by the caller), as the
// built page's own defaultState() gives them.
function pageDefaults() {
  const m = pageHtml().match(/\nfunction defaultState\(\) \{\n[\s\S]*?\n\}\n/);
  if (!m) throw new Error(`no defaultState() in ${PAGE_FILE}`);
  return new Function(`${m[0]}; return defaultState();`)();
}
// Without a built page (a file that uses only the starters below) there are
// none; openPage says what to build.
export const DEFAULT_STATE = fs.existsSync(PAGE_FILE) ? pageDefaults() : {};
export const STATE_KEYS = Object.keys(DEFAULT_STATE);

// A Monday morning, UTC; the contexts run in UTC unless a test says otherwise.
export const T0 = Date.parse('2026-03-02T10:00:00Z');

// What a first start (nothing saved) at `at` gives beside the defaults: the
// welcome to show, and the moment before which no tear dose counts.
export const firstStart = (at = T0) => ({ welcomeDone: false, firstStartAt: at });

export const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A plainly started Chromium's arguments (no Playwright), with its profile
// in `profile` and its DevTools port in the profile's DevToolsActivePort:
// nothing leaves this machine (every name but the loopback ones fails), and
// the sandbox is off only for root, which Chromium's sandbox refuses.
export function plainChromiumArgs(profile) {
  return [
    ...CHROMIUM_ARGS,
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    '--no-default-browser-check',
    '--password-store=basic',
    `--user-data-dir=${profile}`,
    '--remote-debugging-port=0',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
  ];
}

export function chromiumPath() {
  if (fs.existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium is not installed (scripts/bootstrap installs it)');
  }
}

export function launchBrowser({ args = [], display } = {}) {
  const opts = { executablePath: chromiumPath(), args: [...CHROMIUM_ARGS, ...args] };
  if (display) Object.assign(opts, { headless: false, env: { ...process.env, DISPLAY: display } });
  return chromium.launch(opts);
}

// A private X display for a browser with windows: Xvfb, started by the test
// and told to print the display number it picked. Gives { display, stop() },
// or null when Xvfb is not installed.
export async function startDisplay() {
  try {
    execFileSync('sh', ['-c', 'command -v Xvfb'], { stdio: 'ignore' });
  } catch {
    return null;
  }
  const proc = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', '1280x720x24'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb gave no display number in 10 s')), 10000);
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(out.trim());
      }
    });
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended (${code}) before it gave a display`));
    });
  });
  return {
    display: `:${number}`,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const exited = new Promise((resolve) => proc.once('exit', resolve));
      proc.kill('SIGTERM');
      await exited;
    },
  };
}

// One browser per test file: call at the top level of the file; the returned
// function gives the browser inside tests.
export function useBrowser() {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

// The page's texts (its STR table) as the page in session or tab `s` has
// them.
export const readTexts = (s) => s.ev(() => JSON.parse(JSON.stringify(STR)));

export function pageHtml() {
  if (!fs.existsSync(PAGE_FILE)) {
    throw new Error(`no built page at ${PAGE_FILE}: build first (cmake --build) or set OVELA_BUILD`);
  }
  return fs.readFileSync(PAGE_FILE, 'utf8');
}

// Polls fn (which may be async and may throw, as an assertion does) until it
// returns without throwing and, unless it returns undefined, truthy. Gives
// fn's last value; on timeout rethrows the last failure.
export async function eventually(fn, { timeout = 5000, interval = 20, message } = {}) {
  const end = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const v = await fn();
      if (v === undefined || v) return v;
      lastError = new Error(message ?? `condition not met: ${fn}`);
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > end) {
      if (message && lastError) lastError.message = `${message}: ${lastError.message}`;
      throw lastError;
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// The Web Audio stand-in. Every context starts at its own nonzero current
// time, so a page that schedules from 0 instead of the context's time shows.
function audioStub(mode) {
  if (mode === 'none') {
    try {
      delete window.AudioContext;
      delete window.webkitAudioContext;
    } catch {}
    window.AudioContext = undefined;
    window.webkitAudioContext = undefined;
    return;
  }
  const contexts = [];
  class FakeParam {
    constructor(v) {
      this.value = v;
      this.events = [];
    }
    setValueAtTime(v, t) {
      this.events.push(['set', v, t]);
      this.value = v;
      return this;
    }
    linearRampToValueAtTime(v, t) {
      this.events.push(['linearRamp', v, t]);
      return this;
    }
    exponentialRampToValueAtTime(v, t) {
      this.events.push(['exponentialRamp', v, t]);
      return this;
    }
    setTargetAtTime(v, t, c) {
      this.events.push(['target', v, t, c]);
      return this;
    }
    setValueCurveAtTime(values, t, d) {
      this.events.push(['curve', Array.from(values), t, d]);
      return this;
    }
    cancelScheduledValues(t) {
      this.events.push(['cancel', t]);
      return this;
    }
  }
  class FakeNode {
    constructor(ctx, kind) {
      this.context = ctx;
      this.kind = kind;
      this.outputs = [];
    }
    connect(n) {
      this.outputs.push(n);
      return n;
    }
    disconnect() {
      this.outputs = [];
    }
  }
  class FakeAudioContext {
    constructor() {
      if (mode === 'throw') throw new Error('audio refused');
      this.id = contexts.length;
      this.t0 = 3.25 + this.id;
      this.currentTime = this.t0;
      this.sampleRate = 48000;
      // 'suspended' stands for a browser whose autoplay policy holds audio
      // back until the user has clicked the page
      this.state = mode === 'suspended' ? 'suspended' : 'running';
      this.destination = new FakeNode(this, 'destination');
      this.nodes = [];
      this.resumed = 0;
      contexts.push(this);
    }
    createOscillator() {
      const o = new FakeNode(this, 'oscillator');
      o.type = 'sine';
      o.frequency = new FakeParam(440);
      o.detune = new FakeParam(0);
      o.starts = [];
      o.stops = [];
      o.start = (t = 0) => o.starts.push(t);
      o.stop = (t = 0) => o.stops.push(t);
      o.listeners = [];
      o.addEventListener = (type, fn) => type === 'ended' && o.listeners.push(fn);
      o.removeEventListener = (type, fn) => (o.listeners = o.listeners.filter((f) => f !== fn));
      // what the audio system does when the oscillator has stopped
      o.end = () => {
        const ev = { type: 'ended', target: o };
        if (typeof o.onended === 'function') o.onended(ev);
        for (const fn of o.listeners) fn(ev);
      };
      this.nodes.push(o);
      return o;
    }
    createGain() {
      const g = new FakeNode(this, 'gain');
      g.gain = new FakeParam(1);
      this.nodes.push(g);
      return g;
    }
    resume() {
      this.resumed++;
      return Promise.resolve();
    }
    suspend() {
      return Promise.resolve();
    }
    close() {
      this.state = 'closed';
      return Promise.resolve();
    }
  }
  function OscillatorNode(ctx, opts = {}) {
    const o = ctx.createOscillator();
    if (opts.type) o.type = opts.type;
    if (opts.frequency !== undefined) o.frequency.value = opts.frequency;
    return o;
  }
  function GainNode(ctx, opts = {}) {
    const g = ctx.createGain();
    if (opts.gain !== undefined) g.gain.value = opts.gain;
    return g;
  }
  window.AudioContext = FakeAudioContext;
  window.webkitAudioContext = FakeAudioContext;
  window.OscillatorNode = OscillatorNode;
  window.GainNode = GainNode;
  const round = (x) => (typeof x === 'number' ? Math.round(x * 1e6) / 1e6 : x);
  window.__ovelaAudio = {
    contexts,
    // One record per oscillator, times relative to its context's start time.
    beeps() {
      const out = [];
      for (const ctx of contexts) {
        for (const o of ctx.nodes.filter((n) => n.kind === 'oscillator')) {
          const gains = o.outputs.filter((n) => n.kind === 'gain');
          const g = gains[0];
          out.push({
            ctx: ctx.id,
            type: o.type,
            frequency: o.frequency.value,
            frequencyEvents: o.frequency.events,
            gain: g ? g.gain.value : null,
            gainEvents: g ? g.gain.events.map((e) => e.map(round)) : [],
            toGainToDestination: !!g && g.outputs.includes(ctx.destination),
            start: o.starts.length ? round(o.starts[0] - ctx.t0) : null,
            stop: o.stops.length ? round(o.stops[0] - ctx.t0) : null,
            startCalls: o.starts.length,
            stopCalls: o.stops.length,
          });
        }
      }
      return out;
    },
    contextCount: () => contexts.length,
    states: () => contexts.map((c) => c.state),
    // ends the oscillators of one context whose stop time is at most `until`
    // (seconds after its start)
    endUntil(ctxId, until) {
      const ctx = contexts[ctxId];
      for (const o of ctx.nodes.filter((n) => n.kind === 'oscillator')) {
        if (o.stops.length && o.stops[0] - ctx.t0 <= until + 1e-9) o.end();
      }
    },
  };
}

function seedStorage({ origin, key, text }) {
  if (location.origin !== origin) return;
  try {
    if (sessionStorage.getItem('__ovelaSeeded')) return;
    sessionStorage.setItem('__ovelaSeeded', '1');
    if (text === null) localStorage.removeItem(key);
    else localStorage.setItem(key, text);
  } catch {}
}

// Answer forms for the stood-in endpoints: undefined gives the default, a
// number a bare status, an object { status, body | json, contentType }, a
// function (request) => one of these (may be async, to hold the answer).
async function answer(route, reply, fallback) {
  let s = reply === undefined ? fallback : reply;
  if (typeof s === 'function') s = await s(route.request());
  if (s === undefined) s = fallback;
  if (s === 'abort') return route.abort('connectionrefused').catch(() => {});
  if (typeof s === 'number') s = { status: s };
  const body = s.json !== undefined ? JSON.stringify(s.json) : (s.body ?? '');
  const contentType = s.contentType ?? (s.json !== undefined ? 'application/json' : 'text/plain; charset=utf-8');
  return route.fulfill({ status: s.status ?? 200, contentType, body }).catch(() => {});
}

const NEWSLETTER_PATHS = ['/api/newsletter/subscribe', '/api/newsletter/unsubscribe-request'];
const OK = { status: 200, json: { ok: true } };
const NOT_FOUND = { status: 404, body: '404 page not found\n' };
const INFO = { status: 200, json: { arch: 'amd64', desktop: true, os: 'linux', version: '1.1' } };

// Opens the page in a fresh context. Options:
//   serve: 'web' (default; the page from WEB_ORIGIN, /api/info 404),
//          'fakeHost' (a stand-in host on WEB_ORIGIN: /api/info says desktop),
//          or a running host from startHost() (the real binary).
//   time: the wall-clock start (ms or Date text), default T0; the clock is
//     paused there and moves only through runFor/fastForward/pauseAt.
//   clock: false leaves the real clock.
//   query: text after the page path, such as '?lang=fr'.
//   locale, timezoneId, colorScheme: of the browser context.
//   storage: the local-storage item "ovela.web.v1" before the first load
//     (an object is written as JSON, a string as is).
//   news, newsletter, info, hostState, put: answers (see answer()) for the
//     news document, the two newsletter paths, /api/info, GET and PUT
//     /api/local-state of the stand-in host.
//   audio: 'stub' (default), 'none' (no Web Audio), 'throw' (refused),
//     'suspended' (contexts start suspended), 'real' (the browser's own).
//   initScript: a function run in the page before its own script.
//   html: a function that rewrites the built page before it is served.
//   ready: false skips waiting for start-up.
export async function openPage(browser, opts = {}) {
  const host = typeof opts.serve === 'object' ? opts.serve : null;
  const kind = host ? 'host' : (opts.serve ?? 'web');
  const origin = host ? new URL(host.url).origin : WEB_ORIGIN;
  const context = await browser.newContext({
    locale: opts.locale ?? 'en-US',
    timezoneId: opts.timezoneId ?? 'UTC',
    colorScheme: opts.colorScheme ?? 'light',
    viewport: opts.viewport ?? { width: 1100, height: 900 },
    javaScriptEnabled: opts.javaScript ?? true,
  });
  const s = {
    context,
    origin,
    kind,
    requests: [], // every request to the page's own origin
    foreign: [], // every request to any other origin (aborted)
    news: [],
    newsletter: [],
    puts: [],
    quits: [],
  };
  const html = kind === 'host' ? null : (opts.html ?? ((text) => text))(pageHtml());

  await context.route('**/*', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.origin !== origin) {
      s.foreign.push(`${req.method()} ${req.url()}`);
      return route.abort('blockedbyclient').catch(() => {});
    }
    const rec = { method: req.method(), path: url.pathname, query: url.search, body: req.postData(), headers: req.headers() };
    s.requests.push(rec);
    const p = url.pathname;
    if (p === '/ovela/news.json' || p === '/api/ovela-news') {
      const own = kind === 'web' ? '/ovela/news.json' : '/api/ovela-news';
      if (p === own) {
        s.news.push(rec);
        return answer(route, opts.news, NOT_FOUND);
      }
    }
    if (NEWSLETTER_PATHS.includes(p) && req.method() === 'POST') {
      s.newsletter.push(rec);
      return answer(route, opts.newsletter, OK);
    }
    if (kind === 'host') {
      if (p === '/api/local-state' && req.method() === 'PUT') s.puts.push(rec);
      if (p === '/api/quit') s.quits.push(rec);
      if (p === '/api/local-state' && req.method() === 'PUT' && opts.put) {
        // Lets a test hold the real PUT; then hands it to the host.
        await opts.put(req);
      }
      return route.continue().catch(() => {});
    }
    if (p === '/' && req.method() === 'GET') {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
    }
    if (kind === 'fakeHost') {
      if (p === '/api/info' && req.method() === 'GET') return answer(route, opts.info, INFO);
      if (p === '/api/local-state' && req.method() === 'GET') return answer(route, opts.hostState, { status: 200, contentType: 'application/json', body: '{}' });
      if (p === '/api/local-state' && req.method() === 'PUT') {
        s.puts.push(rec);
        return answer(route, opts.put, OK);
      }
      if (p === '/api/quit' && req.method() === 'POST') {
        s.quits.push(rec);
        return answer(route, opts.quit, OK);
      }
    }
    if (p === '/api/info') return answer(route, opts.info, NOT_FOUND);
    return answer(route, NOT_FOUND, NOT_FOUND);
  });

  if (opts.audio !== 'real') await context.addInitScript(audioStub, opts.audio ?? 'stub');
  if (opts.initScript) await context.addInitScript(opts.initScript);
  if (opts.storage !== undefined) {
    const text = opts.storage === null ? null : typeof opts.storage === 'string' ? opts.storage : JSON.stringify(opts.storage);
    await context.addInitScript(seedStorage, { origin, key: STORAGE_KEY, text });
  }
  if (opts.clock !== false) {
    const t = typeof opts.time === 'string' ? Date.parse(opts.time) : (opts.time ?? T0);
    await context.clock.install({ time: t - 5000 });
    await context.clock.pauseAt(t);
  }
  const page = await context.newPage();
  s.page = page;
  s.pageErrors = [];
  page.on('pageerror', (e) => s.pageErrors.push(String(e)));
  s.url = (host ? host.url : `${WEB_ORIGIN}/`) + (opts.query ?? '');
  Object.assign(s, sessionHelpers(s));
  await page.goto(s.url);
  if (opts.ready !== false) await s.ready();
  return s;
}

function sessionHelpers(s) {
  const page = () => s.page;
  return {
    ev: (fn, arg) => page().evaluate(fn, arg),
    // start-up has run applyLang and syncUI (and so started the timers); a
    // language chosen before start-up fills the texts early, so the merged
    // state counts too (init runs on from there without a pause)
    ready: () =>
      eventually(
        () =>
          page().evaluate(() => {
            const box = document.getElementById('napWhyBox');
            return !!box && box.textContent.trim() !== '' && typeof state === 'object' && state !== null && stateLoaded === true;
          }),
        { timeout: 10000, message: 'the page did not finish start-up' },
      ),
    reload: async () => {
      await page().reload();
      await s.ready();
    },
    runFor: (ms) => page().clock.runFor(ms),
    fastForward: (ms) => page().clock.fastForward(ms),
    text: (id) => page().evaluate((i) => document.getElementById(i)?.textContent, id),
    display: (id) =>
      page().evaluate((i) => {
        const el = document.getElementById(i);
        return el ? getComputedStyle(el).display : null;
      }, id),
    styleDisplay: (id) => page().evaluate((i) => document.getElementById(i)?.style.display, id),
    isOpen: (id) => page().evaluate((i) => document.getElementById(i)?.open === true, id),
    beeps: () => page().evaluate(() => window.__ovelaAudio.beeps()),
    audioContexts: () => page().evaluate(() => window.__ovelaAudio.contextCount()),
    state: () => page().evaluate(() => JSON.parse(JSON.stringify(state))),
    storedText: () => page().evaluate((k) => localStorage.getItem(k), STORAGE_KEY),
    stored: async () => JSON.parse(await s.page.evaluate((k) => localStorage.getItem(k), STORAGE_KEY)),
    click: (selector) => page().click(selector),
    // ticks a module switch through its row, as a user does
    setSwitch: async (id, on) => {
      const now = await page().evaluate((i) => document.getElementById(i).checked, id);
      if (now !== on) await page().evaluate((i) => document.getElementById(i).click(), id);
    },
    showTab: (tab) => page().click(`.tab[data-tab="${tab}"]`),
    // another tab of the same browser context (the same storage, channel
    // and clock), on the same address, as a session of its own whose
    // close() closes only that tab
    openTab: async () => {
      const tab = { ...s, page: await s.context.newPage(), pageErrors: [] };
      Object.assign(tab, sessionHelpers(tab));
      tab.page.on('pageerror', (e) => tab.pageErrors.push(String(e)));
      // as a user closes a tab: the page's pagehide handlers run
      tab.close = async () => {
        const closed = new Promise((resolve) => tab.page.once('close', resolve));
        await tab.page.close({ runBeforeUnload: true }).catch(() => {});
        await closed;
        assert.deepEqual(tab.pageErrors, [], 'the tab threw');
      };
      await tab.page.goto(s.url);
      await tab.ready();
      return tab;
    },
    close: async () => {
      await s.context.close().catch(() => {});
      assert.deepEqual(s.foreign, [], 'the page requested another origin');
      assert.deepEqual(s.pageErrors, [], 'the page threw');
    },
  };
}

// Runs body with a fresh page session and always closes it.
export async function withPage(browser, opts, body) {
  const s = await openPage(browser, opts);
  let passed = false;
  try {
    await body(s);
    passed = true;
  } finally {
    // after a failure, close quietly so that the first fault is the one reported
    if (passed) await s.close();
    else await s.context.close().catch(() => {});
  }
}

// ---- the real host binary ----

// Resolves with { url, os } once the host `proc` has written its start-up
// line ("INFO Ovela Desktop running url=... os=...") to its standard error;
// fails when it ends first or writes none within `limitMs`.
export function hostStartLine(proc, limitMs = 10000) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`the host gave no start-up line in ${limitMs / 1000} s: ${text}`)), limitMs);
    proc.stderr.on('data', (d) => {
      text += d;
      const m = text.match(/INFO Ovela Desktop running url=(http:\/\/127\.0\.0\.1:\d+\/) os=(\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], os: m[2] });
      }
    });
    proc.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the host ended (${code ?? signal}) before serving: ${text}`));
    });
  });
}

export function hostBinaryPresent() {
  try {
    fs.accessSync(HOST_BIN, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// Starts the host with --no-open and a fresh configuration folder; gives
// { url, os, configDir, stateFile, stop() }. `env` changes the host's
// environment (a member set to undefined is left out). Fails when no log
// line with the page URL arrives within 10 s.
export async function startHost({ configDir, env = {} } = {}) {
  const dir = configDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'ovela-web-test-'));
  const hostEnv = { ...process.env, XDG_CONFIG_HOME: dir, HOME: dir, ...env };
  for (const [name, value] of Object.entries(hostEnv)) if (value === undefined) delete hostEnv[name];
  const proc = spawn(HOST_BIN, ['--no-open'], {
    env: hostEnv,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const line = await hostStartLine(proc);
  const host = {
    url: line.url,
    os: line.os,
    configDir: dir,
    stateFile: path.join(dir, 'Ovela', 'state.json'),
    exited,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
      const r = await exited;
      clearTimeout(t);
      if (!configDir) fs.rmSync(dir, { recursive: true, force: true });
      return r;
    },
    readStateFile() {
      try {
        return fs.readFileSync(host.stateFile, 'utf8');
      } catch {
        return null;
      }
    },
  };
  return host;
}

// Runs body against a freshly started host (startHost's options in `opts`)
// and always stops it. Skips the test when the build has no host binary yet.
export async function withHost(t, body, opts = {}) {
  if (!hostBinaryPresent()) {
    t.skip(`no host binary at ${HOST_BIN}`);
    return;
  }
  const host = await startHost(opts);
  try {
    await body(host);
  } finally {
    await host.stop();
  }
}

// ---- axe-core ----

const AXE_SOURCE = path.join(REPO, 'node_modules', 'axe-core', 'axe.min.js');

// The serious and critical findings of axe-core on the page as it stands.
// axe-core waits on timers of its own, so the fake clock runs freely from
// here on.
export async function axeFindings(page) {
  await page.clock.resume();
  const has = await page.evaluate(() => typeof window.axe === 'object');
  if (!has) await page.evaluate(fs.readFileSync(AXE_SOURCE, 'utf8'));
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`.slice(0, 400)),
    }));
  });
  return result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// The WCAG 2 contrast ratio of two "rgb(r, g, b)" colours.
export function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The default state document with some members changed.
export function stateWith(over = {}) {
  return { ...DEFAULT_STATE, ...over };
}

// The state document after a first start at `at` and the changes `over`.
export function firstStartWith(over = {}, at = T0) {
  return { ...DEFAULT_STATE, ...firstStart(at), ...over };
}

// The English text of every key but dir and questions.
export const EN = {
  tagline: 'Calm eye breaks, artificial tears, naps & focus tools',
  vision_hub: 'Vision Self-Test (Snellen & Pinhole)',
  tab_routine: 'Routine',
  tab_clock: 'Clock & Alarm',
  tab_settings: 'Settings',
  eye_title: 'Eye breaks (20-20-20)',
  now: 'Now',
  tears_title: 'Artificial tears',
  done: 'Done',
  woke_at: 'Woke up at:',
  naps_title: '25-minute naps',
  start_nap: 'Start nap (25 min)',
  reset: 'Reset',
  mindful_title: 'Mindful pause',
  practice_title: 'Daily practice',
  dl_title: 'Download Ovela for Desktop',
  dl_desc: '100% local, zero account, runs quietly on macOS, Windows & Linux.',
  clock_now: 'Local clock',
  timer_title: 'Countdown timer',
  stopwatch_title: 'Stopwatch',
  start: 'Start',
  pause: 'Pause',
  test_sound: 'Test sound',
  modules_title: 'Modules',
  set_breath: 'Guided breathing (4 s in / 6 s out) in eye breaks',
  set_reflect: 'Work micro-reflection in eye breaks',
  set_mindful: 'Standalone mindful pause reminder',
  set_news: 'Show 2-line Norvex news (checks once a week)',
  nl_title: 'Norvex newsletter',
  nl_desc: 'An email every now and then with real case studies, guides and news from Norvex.',
  nl_consent: 'I have read and accept the privacy policy.',
  privacy_link: 'Privacy policy',
  nl_subscribe: 'Subscribe',
  nl_unsubscribe: 'Unsubscribe',
  nl_done: "Thank you! If you aren't subscribed yet, we've sent you an email to confirm your subscription.",
  nl_unsub_done: "If that address is subscribed, we've sent a one-click unsubscribe email.",
  nl_fail: 'Request failed. Please check your email and try again.',
  naps_why: 'A short 20–25 minute nap restores alertness, focus and working memory without entering deep slow-wave sleep, avoiding grogginess and protecting nighttime sleep.',
  eye_prompt_title: 'Rest your eyes',
  eye_prompt_body: 'Look at something about 6 metres away for 20 seconds. Blink deliberately.',
  ive_done_it: "I've done it",
  not_now_5: 'Not now (5 min)',
  not_now_15: 'Not now (15 min)',
  continue: 'Continue',
  inhale: 'Breathe in…',
  exhale: 'Breathe out slowly…',
  set_notify: 'Desktop notifications',
  sound_hint: 'Click anywhere to turn on the reminder sound',
  host_stopped: 'Ovela has stopped. You can close this tab.',
  host_gone: 'Ovela is not running. Your changes are kept in this browser and saved when Ovela starts again.',
  tears_due: 'Time for a dose of artificial tears.',
  nap_over: 'Nap over',
  timer_over: "Time's up",
  other_tab: 'Ovela is open in another tab',
  use_this_tab: 'Use this tab',
  set_autostart: 'Start Ovela when I log in',
  autostart_failed: 'Could not change this:',
  set_away_break: 'Count time away as a break (screen locked, asleep or blank)',
  away_unavailable: 'Time away cannot be detected here.',
  resume: 'Resume',
  pause_for: 'Pause breaks for',
  pause_30: '30 minutes',
  pause_60: '1 hour',
  pause_120: '2 hours',
  pause_tomorrow: 'Until tomorrow',
  paused_until: 'Paused until {time}',
  paused_until_day: 'Paused until {time} on {day}',
  resume_at: 'Breaks resume at {time}',
  resume_at_day: 'Breaks resume at {time} on {day}',
  min_left: '{n} min',
  no_work_hours: 'No working hours are set',
  work_title: 'Working hours',
  set_work_hours: 'Only remind me during working hours',
  work_days: 'Days',
  work_range1: 'Hours',
  work_range2: 'Second range',
  work_from: 'From',
  work_to: 'To',
  work_note: 'A range that ends before it starts runs past midnight.',
  today_line: 'Today: {breaks} · {screen} at the screen · longest stretch {longest}',
  today_breaks: 'one={n} eye break|other={n} eye breaks',
  dur_hm: '{h} h {m} min',
  dur_m: '{m} min',
  dur_h: '{h} h',
  history_title: 'History',
  history_7: '7 days',
  history_30: '30 days',
  history_chart: 'Eye breaks and screen time, last {n} days',
  history_taken: 'Breaks taken',
  history_due: 'Breaks due',
  history_screen: 'Screen time',
  history_no_screen: 'Screen time cannot be measured here.',
  history_csv: 'Download CSV',
  day_eye: 'eye breaks: {taken} taken, {due} due, {postponed} postponed',
  day_natural: '{n} of them while away',
  day_screen: 'screen time {screen}, longest stretch {longest}',
  day_mindful: 'mindful pauses: {n}',
  day_tears: 'tear doses: {n}',
  welcome_title: 'Welcome to Ovela',
  welcome_body: 'Every 20 minutes Ovela asks you to rest your eyes: look about 6 metres away for 20 seconds. It also reminds you of three doses of artificial tears a day. In Settings you can add naps, a mindful pause and a daily practice.',
  welcome_wake: "The tear doses come 1, 6 and 11 hours after you wake up. Today's wake-up time:",
  welcome_sound: 'Reminders beep. Your browser lets this page play sound only once you have clicked it, so one click anywhere turns the sound on.',
  welcome_ok: 'Got it',
  away_welcome: 'Welcome back: your time away counted as a break',
  dnd_wait_dnd: 'Breaks wait: Do Not Disturb is on',
  dnd_wait_fullscreen: 'Breaks wait: a full-screen window is in front',
  dnd_wait_call: 'Breaks wait: a call or presentation is on',
  set_hold_breaks: 'Hold breaks while I must not be disturbed',
  hold_web: 'Only Ovela for Desktop can tell when you must not be disturbed.',
  hold_unavailable: 'Do Not Disturb, full-screen windows and calls cannot be detected here.',
};
export const EN_QUESTIONS = [
  'Are you working on what matters most right now?',
  'What is the single most useful next step after this break?',
  'Drop your shoulders and unclench your jaw \u2014 is your posture comfortable?',
  'Is there a simpler way to solve what you are working on?',
];

// ---- the page's visibility, focus and events ----

// The page's visibility and focus under the test's control (Playwright keeps
// every page visible and focused): an init script, then setFront changes
// them and sends the event the browser would.
export function frontControl() {
  window.__front = { visible: true, focus: true };
  Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => (window.__front.visible ? 'visible' : 'hidden') });
  Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => !window.__front.visible });
  Document.prototype.hasFocus = () => window.__front.focus;
}
export const setFront = (s, front, event) =>
  s.ev(
    ([f, e]) => {
      Object.assign(window.__front, f);
      (e === 'visibilitychange' ? document : window).dispatchEvent(new Event(e));
    },
    [front, event],
  );

// The tick's timers under the fake clock, as "Timeout 59000" or "Interval 1000".
export const tickTimers = (s) =>
  s.ev(() => [...window.__pwClock.controller._timers.values()].filter((t) => t.func?.name === 'tick').map((t) => `${t.type} ${t.delay}`));

// Has a stand-in host send an event (`send`) and waits until the page has
// taken the event `name`.
export async function deliver(s, send, name) {
  await s.ev((n) => {
    window.__taken = new Promise((resolve) => events.addEventListener(n, () => resolve(), { once: true }));
  }, name);
  send();
  await s.ev(() => window.__taken);
}

// ---- a stand-in host with an event stream ----

// A small HTTP server on 127.0.0.1 that stands in for the host's routes the
// page uses, with the event stream under the test's control: it serves the
// built page, answers /api/info as desktop, keeps GET/PUT /api/local-state
// and GET/PUT /api/autostart, records PUT /api/reminders, POST
// /api/presence, POST /api/live and POST /api/quit, and greets each new
// stream with `hello` {"stream":"s<n>","live":true,"away":..,"idle":..,"rest":..}.
// As the host does, it makes the newest stream the live one and tells every
// stream `live` {"stream"} whenever that changes (a new stream, POST
// /api/live, the live one gone). Options:
//   hostState: the text GET /api/local-state answers (default '{}');
//   refuseStreams: how many stream requests to answer 503 first;
//   html: a function that rewrites the built page before it is served;
//   pages: more paths, each with a function that rewrites the built page;
//   idle: the idle source the hellos name (default '');
//   rest: whether the hellos say the host can tell a locked, sleeping or
//     blank screen (default false);
//   away: { since, reason } when the user is away at the start;
//   autostart: whether the login start entry exists at the start;
//   autostartPut: an answer (see answer()) for PUT /api/autostart in place
//     of taking it.
//   held: what GET /api/reminders answers (a value, or a function giving
//     one), the moments a host holds; 404 when not given;
//   history: what GET /api/history?days=N answers: a value, or a function
//     of N giving one (a number is a bare status); 404 when not given;
//   historyPost: a function of each POST /api/history body (parsed) and
//     its index giving the status to answer, or a promise of it to hold
//     the answer (default 200 {"ok":true});
//   info: an async function giving { status, value } for GET /api/info,
//     which it may hold back (default 200 and a desktop host's info).
// Gives { url, reminders, presence, lives, statePuts, autostartPuts, quits,
// streamCount(), liveStream(), send(name, data), sendToLive(name, data),
// away(since, reason), back(since, awayMs, reason, counted), dropStreams(), kill(),
// restart(), stop() }; kill() closes the listener and every connection as a
// host that dies does, restart() listens again on the same port.
export async function startStandIn(opts = {}) {
  const page = (opts.html ?? ((text) => text))(pageHtml());
  const pages = opts.pages ?? {};
  const sockets = new Set();
  // { id, res } in the order they opened: the newest is the last
  const streams = [];
  let live = null;
  let absence = opts.away ?? null;
  // what the host says of do-not-disturb; null: a host that says nothing of it
  let quiet = opts.dnd ?? null;
  let autostart = opts.autostart ?? false;
  let hostState = opts.hostState ?? '{}';
  let refuse = opts.refuseStreams ?? 0;
  let streamsOpened = 0;
  const host = {
    reminders: [], // parsed bodies of PUT /api/reminders, in arrival order
    presence: [], // parsed bodies of POST /api/presence
    statePuts: [], // bodies of PUT /api/local-state
    lives: [], // parsed bodies of POST /api/live
    autostartPuts: [], // parsed bodies of PUT /api/autostart
    quits: 0,
    streamRequests: 0,
    requests: [], // "METHOD /path" of every request, as the server saw it
    historyPosts: [], // parsed bodies of POST /api/history, answered or not
    historyGets: [], // N of each GET /api/history?days=N
  };
  const readBody = (req) =>
    new Promise((resolve) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => (body += d));
      req.on('end', () => resolve(body));
    });
  const json = (res, status, value) => {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(value));
  };
  const plain = (res, status, text) => {
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(text);
  };
  const write = (res, name, data) => {
    if (!res.destroyed && !res.writableEnded) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
  };
  const makeLive = (id) => {
    live = id;
    for (const st of streams) write(st.res, 'live', { stream: id });
  };
  const hello = (id) => {
    const data = { stream: id, live: true, away: absence !== null };
    if (absence) Object.assign(data, { since: absence.since, reason: absence.reason });
    data.idle = opts.idle ?? '';
    data.rest = opts.rest ?? false;
    if (quiet !== null) data.dnd = quiet;
    return data;
  };
  const handler = async (req, res) => {
    const p = new URL(req.url, 'http://127.0.0.1').pathname;
    const m = req.method;
    host.requests.push(`${m} ${p}`);
    if (m === 'GET' && (p === '/' || Object.hasOwn(pages, p))) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(p === '/' ? page : pages[p](pageHtml()));
    }
    if (m === 'GET' && p === '/api/info') {
      if (!opts.info) return json(res, 200, { arch: 'amd64', desktop: true, os: 'linux', version: '1.1' });
      const { status, value } = await opts.info();
      return json(res, status, value);
    }
    if (m === 'GET' && p === '/api/local-state') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(hostState);
    }
    if (m === 'PUT' && p === '/api/local-state') {
      hostState = await readBody(req);
      host.statePuts.push(hostState);
      return json(res, 200, { ok: true });
    }
    if (m === 'PUT' && p === '/api/reminders') {
      host.reminders.push(JSON.parse(await readBody(req)));
      return json(res, 200, { ok: true });
    }
    if (m === 'GET' && p === '/api/reminders' && opts.held !== undefined) {
      return json(res, 200, typeof opts.held === 'function' ? opts.held() : opts.held);
    }
    if (m === 'GET' && p === '/api/history') {
      const n = Number(new URL(req.url, 'http://127.0.0.1').searchParams.get('days'));
      host.historyGets.push(n);
      const a = typeof opts.history === 'function' ? opts.history(n) : opts.history;
      if (a === undefined) return plain(res, 404, '404 page not found\n');
      return typeof a === 'number' ? plain(res, a, '') : json(res, 200, a);
    }
    if (m === 'POST' && p === '/api/history') {
      const body = JSON.parse(await readBody(req));
      host.historyPosts.push(body);
      const status = opts.historyPost ? await opts.historyPost(body, host.historyPosts.length - 1) : 200;
      return status === 200 ? json(res, 200, { ok: true }) : plain(res, status, 'refused\n');
    }
    if (m === 'POST' && p === '/api/presence') {
      host.presence.push(JSON.parse(await readBody(req)));
      return json(res, 200, { ok: true });
    }
    if (m === 'POST' && p === '/api/quit') {
      host.quits++;
      return json(res, 200, { ok: true });
    }
    if (m === 'POST' && p === '/api/live') {
      const body = JSON.parse(await readBody(req));
      host.lives.push(body);
      if (!streams.some((st) => st.id === body.stream)) return plain(res, 400, 'stream: no such event stream\n');
      if (live !== body.stream) makeLive(body.stream);
      return json(res, 200, { ok: true });
    }
    if (m === 'GET' && p === '/api/autostart') return json(res, 200, { enabled: autostart });
    if (m === 'PUT' && p === '/api/autostart') {
      const body = JSON.parse(await readBody(req));
      host.autostartPuts.push(body);
      if (opts.autostartPut !== undefined) {
        let a = typeof opts.autostartPut === 'function' ? await opts.autostartPut(body) : opts.autostartPut;
        if (typeof a === 'number') a = { status: a };
        if (a !== undefined) return plain(res, a.status ?? 200, a.body ?? '');
      }
      autostart = body.enabled === true;
      return json(res, 200, { enabled: autostart });
    }
    if (m === 'GET' && p === '/api/events') {
      host.streamRequests++;
      if (refuse > 0) {
        refuse--;
        res.writeHead(503, { 'Content-Type': 'text/plain; charset=utf-8' });
        return res.end('too many event streams\n');
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      const id = `s${++streamsOpened}`;
      streams.push({ id, res });
      req.on('close', () => {
        const i = streams.findIndex((st) => st.res === res);
        if (i >= 0) streams.splice(i, 1);
        if (live !== id) return;
        live = null;
        if (streams.length > 0) makeLive(streams[streams.length - 1].id);
      });
      write(res, 'hello', hello(id));
      makeLive(id);
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('404 page not found\n');
  };
  let server;
  const listen = (port) =>
    new Promise((resolve, reject) => {
      server = http.createServer((req, res) => handler(req, res).catch(() => res.destroy()));
      server.on('connection', (sock) => {
        sockets.add(sock);
        sock.on('close', () => sockets.delete(sock));
      });
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => resolve(server.address().port));
    });
  const port = await listen(0);
  const close = () =>
    new Promise((resolve) => {
      server.close(() => resolve());
      for (const sock of sockets) sock.destroy();
    });
  return Object.assign(host, {
    url: `http://127.0.0.1:${port}/`,
    streamCount: () => streams.length,
    streamsOpened: () => streamsOpened,
    liveStream: () => live,
    autostartEnabled: () => autostart,
    lastReminders: () => host.reminders[host.reminders.length - 1],
    // one event to every open stream
    send(name, data) {
      for (const st of streams) write(st.res, name, data);
    },
    // one event to the live stream only, as the host sends due, action and open
    sendToLive(name, data) {
      const st = streams.find((x) => x.id === live);
      if (st) write(st.res, name, data);
    },
    // the user goes away (the hellos say so from now on) and comes back
    away(since, reason = 'idle') {
      absence = { since, reason };
      host.send('away', { since, reason });
    },
    // counted: the host's word that the absence counted as a break
    back(since, awayMs, reason = 'idle', counted = false) {
      absence = null;
      host.send('back', { since, reason, awayMs, break: counted });
    },
    // do-not-disturb begins, changes its reason or ends (the hellos say so
    // from now on)
    dnd(on, reason = on ? 'dnd' : '', watched = true) {
      quiet = { on, reason, watched };
      host.send('dnd', quiet);
    },
    // ends every stream while the host goes on answering
    dropStreams() {
      for (const st of [...streams]) st.res.destroy();
    },
    kill: close,
    restart: () => listen(port),
    stop: close,
  });
}

// Runs body with a fresh stand-in host and always stops it.
export async function withStandIn(opts, body) {
  const host = await startStandIn(opts);
  try {
    await body(host);
  } finally {
    await host.stop();
  }
}
