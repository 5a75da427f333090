// The page in each browser a user may have, started plainly as the host's
// xdg-open starts it (the page's address on the command line, so its tab is
// the one in front) and driven from outside through puppeteer-core: Debian's
// chromium over its DevTools protocol, Debian's firefox-esr over WebDriver
// BiDi. A test names its browser once (startBrowser's `name`) and uses the
// same steps in both: open a tab, read the page, click as a user does.
//
// What automation would hide stays as a user has it: reads of the page carry
// no user activation (puppeteer's own evaluate counts as a click, which
// lifts the autoplay policy), clicks are trusted input at the element's
// place, and a tab behind another one is hidden.

import fs from 'node:fs';
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { chromiumPath, eventually, plainChromiumArgs } from './harness.mjs';
import { cleanEnv, NO_BUS, onPath, track } from './desktop_session.mjs';

export const BROWSERS = ['chromium', 'firefox'];

function run(program, args, env) {
  return new Promise((resolve, reject) =>
    execFile(program, args, { env, timeout: 10000 }, (error, stdout, stderr) => (error ? reject(new Error(`${program}: ${stderr || error.message}`)) : resolve(stdout))),
  );
}

const FIREFOX = '/usr/bin/firefox-esr';
const START_LIMIT_MS = 20000;

// The program a browser's tests need, or null when it is there.
export function browserMissing(name) {
  if (name === 'firefox') return fs.existsSync(FIREFOX) || onPath('firefox-esr') ? null : 'firefox-esr';
  try {
    chromiumPath();
    return null;
  } catch {
    return 'chromium';
  }
}

// A profile with nothing that reaches past this machine or gets in the way of
// the page: no proxy but a dead one for other hosts, no updates, telemetry or
// first-run pages, and no test settings of the remote agent (with them it
// would fake focus and grant permissions). `autoplay`: whether the page may
// sound without a click (Firefox's default says no).
function firefoxPrefs({ autoplay }) {
  const prefs = {
    'remote.prefs.recommended': false,
    'network.proxy.type': 1,
    'network.proxy.http': '127.0.0.1',
    'network.proxy.http_port': 9,
    'network.proxy.ssl': '127.0.0.1',
    'network.proxy.ssl_port': 9,
    'network.proxy.no_proxies_on': 'localhost, 127.0.0.1',
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'network.dns.disablePrefetch': true,
    'app.update.disabledForTesting': true,
    'app.update.auto': false,
    'app.normandy.enabled': false,
    'extensions.update.enabled': false,
    'extensions.getAddons.cache.enabled': false,
    'browser.safebrowsing.malware.enabled': false,
    'browser.safebrowsing.phishing.enabled': false,
    'browser.safebrowsing.downloads.enabled': false,
    'toolkit.telemetry.enabled': false,
    'toolkit.telemetry.server': '',
    'datareporting.policy.dataSubmissionEnabled': false,
    'datareporting.healthreport.uploadEnabled': false,
    'datareporting.policy.firstRunURL': '',
    'browser.shell.checkDefaultBrowser': false,
    'browser.startup.homepage_override.mstone': 'ignore',
    'startup.homepage_welcome_url': '',
    'startup.homepage_welcome_url.additional': '',
    'browser.aboutwelcome.enabled': false,
    'browser.newtabpage.enabled': false,
    'browser.tabs.warnOnClose': false,
    'browser.sessionstore.resume_from_crash': false,
    'media.autoplay.default': autoplay ? 0 : 1,
    'media.autoplay.blocking_policy': 0,
  };
  return Object.entries(prefs)
    .map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});\n`)
    .join('');
}

async function startFirefox({ display, dir, url, env, autoplay }) {
  const profile = path.join(dir, 'firefox-profile');
  fs.mkdirSync(profile, { recursive: true });
  fs.writeFileSync(path.join(profile, 'user.js'), firefoxPrefs({ autoplay }));
  const proc = spawn(FIREFOX, ['--no-remote', '-profile', profile, '--remote-debugging-port=0', url], {
    env: cleanEnv({ DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: NO_BUS(dir), HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_CACHE_HOME: path.join(dir, 'cache'), MOZ_CRASHREPORTER_DISABLE: '1', ...env }),
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  const child = track(proc, { group: true });
  const ws = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`firefox-esr gave no WebDriver BiDi address in time: ${child.output()}`)), START_LIMIT_MS);
    proc.stderr.on('data', () => {
      const m = child.output().match(/WebDriver BiDi listening on (ws:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`firefox-esr ended (${code ?? signal}) before it listened: ${child.output()}`));
    });
  });
  const browser = await puppeteer.connect({ browserWSEndpoint: `${ws}/session`, protocol: 'webDriverBiDi', defaultViewport: null });
  // script.evaluate without the user activation that puppeteer's own gives
  const evaluate = async (page, expression) => {
    const r = await browser.connection.send('script.evaluate', {
      expression,
      target: { context: page.mainFrame()._id },
      awaitPromise: true,
      userActivation: false,
      resultOwnership: 'none',
    });
    const { result } = r.result.type === 'exception' ? { result: null } : r.result;
    if (r.result.type === 'exception') throw new Error(`in the page: ${r.result.exceptionDetails.text}`);
    return result.value;
  };
  return { child, browser, evaluate };
}

async function startChromiumPlainly({ display, dir, url, env, autoplay }) {
  const profile = path.join(dir, 'chromium-profile');
  const argv = [
    ...plainChromiumArgs(profile),
    ...(autoplay ? ['--autoplay-policy=no-user-gesture-required'] : []),
    url,
  ];
  const proc = spawn(chromiumPath(), argv, {
    env: cleanEnv({ DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: NO_BUS(dir), HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_CACHE_HOME: path.join(dir, 'cache'), ...env }),
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  const child = track(proc, { group: true });
  const portFile = path.join(profile, 'DevToolsActivePort');
  const port = await eventually(
    () => {
      if (!child.running()) throw new Error(`chromium ended: ${child.output()}`);
      const port = Number((fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8') : '').split('\n')[0]);
      return port > 0 ? port : null;
    },
    { timeout: START_LIMIT_MS, interval: 50, message: 'chromium wrote no DevToolsActivePort' },
  );
  const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
  const sessions = new WeakMap();
  // Runtime.evaluate without the user gesture that puppeteer's own gives
  const evaluate = async (page, expression) => {
    if (!sessions.has(page)) sessions.set(page, await page.createCDPSession());
    const r = await sessions.get(page).send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true, userGesture: false });
    if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  };
  return { child, browser, evaluate };
}

// Starts browser `name` ('chromium' or 'firefox') on `display` with a fresh
// profile in `dir` and `url` in its one tab. `env` adds to its environment
// (PULSE_SERVER for sound); `autoplay`: sound allowed without a click.
// Gives { name, tabs(), tab(url), newTab(url), stop() }; every failure of
// its steps names the browser.
export async function startBrowser(name, { display, dir, url, env = {}, autoplay = false }) {
  const start = name === 'firefox' ? startFirefox : startChromiumPlainly;
  const { child, browser, evaluate } = await start({ display, dir, url, env, autoplay });
  const tabOf = (page) => new Tab(name, page, evaluate);
  const stop = async () => {
    await browser.disconnect().catch(() => {});
    await child.stop();
  };
  try {
    return {
      name,
      output: child.output,
      // every tab of the browser, in the order it opened them
      tabs: async () => (await browser.pages()).map(tabOf),
      // the first tab whose address starts with `url`, once there is one
      tab: (prefix) =>
        // (null, not undefined, while there is none: undefined ends the wait)
        eventually(async () => (await browser.pages()).map(tabOf).find((t) => t.url().startsWith(prefix)) ?? null, {
          timeout: START_LIMIT_MS,
          message: `${name}: no tab on ${prefix}`,
        }),
      // a new tab in front, on `url`
      async newTab(tabUrl) {
        const page = await browser.newPage();
        await page.goto(tabUrl);
        return tabOf(page);
      },
      // keys pressed on the keyboard of the display (xdotool's names, such
      // as "ctrl+w"): they reach the browser's window in front, its own
      // shortcuts included, as a user's do
      keys: (combo) => run('xdotool', ['key', combo], { ...process.env, DISPLAY: display }),
      stop,
    };
  } catch (e) {
    await stop();
    throw e;
  }
}

// One tab of a started browser.
export class Tab {
  constructor(browserName, page, evaluate) {
    this.browserName = browserName;
    this.page = page;
    this.run = evaluate;
  }

  url() {
    return this.page.url();
  }

  // The value of fn(arg) in the page (JSON), read without a user activation.
  async ev(fn, arg) {
    const text = await this.run(this.page, `(async () => JSON.stringify(await (${fn})(${JSON.stringify(arg)})))()`);
    return text === undefined ? undefined : JSON.parse(text);
  }

  // Start-up has merged the saved document, and in desktop mode the page
  // has its event stream.
  ready() {
    return eventually(() => this.ev(() => typeof stateLoaded === 'boolean' && stateLoaded && (!isDesktop || streamId !== null)), {
      timeout: START_LIMIT_MS,
      message: `${this.browserName}: the page did not start up`,
    });
  }

  text(id) {
    return this.ev((i) => document.getElementById(i)?.textContent, id);
  }

  display(id) {
    return this.ev((i) => {
      const el = document.getElementById(i);
      return el ? getComputedStyle(el).display : null;
    }, id);
  }

  // A trusted click (pointer down and up through the browser's input) at the
  // middle of the element `selector`, or `fromLeft` pixels into it, brought
  // into view first, as a user clicks what they see.
  async click(selector, { fromLeft } = {}) {
    const at = await this.ev(
      ({ sel, fromLeft }) => {
        const el = document.querySelector(sel);
        if (!el) return null;
        el.scrollIntoView({ block: 'center', inline: 'center' });
        const r = el.getBoundingClientRect();
        return { x: r.left + (fromLeft ?? r.width / 2), y: r.top + r.height / 2 };
      },
      { sel: selector, fromLeft },
    );
    if (at === null) throw new Error(`${this.browserName}: no ${selector} to click`);
    await this.page.mouse.click(at.x, at.y);
  }

  // Types `text` into the focused element as keys.
  type(text) {
    return this.page.keyboard.type(text);
  }

  // Brings the tab to the front, as a user picking it does.
  front() {
    return this.page.bringToFront();
  }

  async reload() {
    await this.page.reload();
    await this.ready();
  }

  // Closes the tab through the browser's protocol (its pagehide runs).
  close() {
    return this.page.close();
  }
}

// A sound server with one null sink, for a browser that plays nothing
// without one (Firefox runs no AudioContext then). Gives { env, stop() }:
// `env` leads a browser to it.
export async function startSoundServer(dir) {
  const socket = path.join(dir, 'pulse-socket');
  const proc = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`, '--load=module-null-sink'],
    { env: cleanEnv({ HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: path.join(dir, 'config') }), stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const child = track(proc);
  await eventually(
    () => {
      if (!child.running()) throw new Error(`pulseaudio ended: ${child.output()}`);
      return fs.existsSync(socket);
    },
    { timeout: START_LIMIT_MS, interval: 20, message: 'pulseaudio made no socket' },
  );
  return { env: { PULSE_SERVER: `unix:${socket}` }, stop: () => child.stop() };
}
