// One Ovela in front, on a desktop as a user has it: Xvfb with a window
// manager (openbox, so that focus and raising are real), a private session
// bus, dunst, the real host started as the menu and the login entry start
// it, and Chromium as the host starts it (xdg-open, here a stand-in that
// starts Debian's chromium on the test's profile, exactly as a user's
// xdg-open hands a URL to the running browser). The pages are read over
// the browser's DevTools protocol without a user gesture.
//
// One user's path walks through the parts: launch, a notice, its click, a
// second launch, a crash and restart, and a start at login.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { eventually, HOST_BIN, plainChromiumArgs } from './harness.mjs';
import { firstMissing, tempDir, startDisplay, startBus, startDunst, Cdp, getJSON } from './desktop_session.mjs';

const PROGRAMS = ['ovela-desktop', 'Xvfb', 'openbox', 'xprop', 'dbus-daemon', 'dbus-send', 'dunst', 'dunstctl', 'chromium'];
const missing = firstMissing(PROGRAMS);
// Generous: each step takes well under a second on an idle machine.
const LIMIT_MS = 15000;

const started = [];
after(async () => {
  for (const stop of started.reverse()) await stop();
});

// Stops a process of ours by its id: SIGTERM, then SIGKILL.
function stopper(pid) {
  return async () => {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      return;
    }
    const gone = await eventually(
      () => {
        try {
          process.kill(pid, 0);
          return false;
        } catch {
          return true;
        }
      },
      { timeout: 5000 },
    ).catch(() => false);
    if (!gone) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
  };
}

async function startOpenbox(display, dir) {
  const proc = spawn('openbox', ['--sm-disable', '--config-file', path.join(dir, 'openbox.xml')], {
    env: { PATH: process.env.PATH, HOME: dir, DISPLAY: display, XDG_CONFIG_HOME: dir },
    stdio: 'ignore',
  });
  fs.writeFileSync(path.join(dir, 'openbox.xml'), '<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc"/>\n');
  started.push(stopper(proc.pid));
  await eventually(
    () => {
      try {
        return execFileSync('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).includes('window id');
      } catch {
        return false;
      }
    },
    { timeout: LIMIT_MS, message: 'openbox did not take the display' },
  );
}

// The stand-in xdg-open: every URL it is given is noted, then handed to
// Chromium on the test's profile; the first one starts the browser, which
// later ones reach as a user's launcher reaches the running browser.
function writeLauncher(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const profile = path.join(dir, 'profile');
  const args = plainChromiumArgs(profile)
    .map((a) => `'${a}'`)
    .join(' ');
  fs.writeFileSync(
    path.join(bin, 'xdg-open'),
    `#!/bin/sh
printf '%s\\n' "$1" >> '${dir}/opened'
[ -e '${dir}/browser.pid' ] || echo $$ > '${dir}/browser.pid'
exec /usr/bin/chromium ${args} "$1" >> '${dir}/chromium.log' 2>&1
`,
    { mode: 0o755 },
  );
  return {
    bin,
    opened: () => (fs.existsSync(path.join(dir, 'opened')) ? fs.readFileSync(path.join(dir, 'opened'), 'utf8').split('\n').filter(Boolean) : []),
    pid: () => Number(fs.readFileSync(path.join(dir, 'browser.pid'), 'utf8')),
    devtools: () => Number(fs.readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0]),
  };
}

// The exit status of a child of the test, once it has ended.
function exited(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(proc.exitCode);
  return new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
}

// Whether a listener can take the port now.
function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

test('a user\'s day: launch, notice, click, second launch, crash and restart, login', { skip: missing ? `${missing} is not installed` : false, timeout: 180000 }, async (t) => {
  const dir = tempDir('front');
  started.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
  const sub = (name) => {
    const d = path.join(dir, name);
    fs.mkdirSync(d);
    return d;
  };
  const display = await startDisplay();
  started.push(() => display.stop());
  await startOpenbox(display.display, sub('wm'));
  const bus = await startBus(sub('bus'));
  started.push(() => bus.stop());
  const dunst = await startDunst({ dir: sub('dunst'), display: display.display, bus: bus.address });
  started.push(() => dunst.stop());
  const launcher = writeLauncher(sub('browser'));
  const config = sub('config');
  fs.mkdirSync(path.join(config, 'Ovela'), { mode: 0o700 });
  // No tear dose falls due at whatever hour the test runs.
  fs.writeFileSync(path.join(config, 'Ovela', 'state.json'), JSON.stringify({ tearsOn: false }), { mode: 0o600 });
  const env = {
    PATH: `${launcher.bin}:/usr/bin:/bin`,
    HOME: config,
    XDG_CONFIG_HOME: config,
    DISPLAY: display.display,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
  };

  // Starts the host as `args` say; gives { url, port, pid, proc }.
  async function startHost(args = [], program = HOST_BIN) {
    const proc = spawn(program, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    proc.stderr.on('data', (d) => (err += d));
    started.push(stopper(proc.pid));
    const url = await eventually(() => err.match(/INFO Ovela Desktop (?:already )?running url=(\S+)/)?.[1] ?? null, {
      timeout: LIMIT_MS,
      message: 'the host gave no start-up line',
    });
    return { url, port: Number(new URL(url).port), pid: proc.pid, proc, stderr: () => err };
  }
  const tabs = async () => (await getJSON(`http://127.0.0.1:${launcher.devtools()}/json/list`)).filter((t) => t.type === 'page');
  // A DevTools session on the one Ovela tab opened for `url` that no earlier
  // session holds.
  const known = new Set();
  async function ovelaTab(prefix) {
    const target = await eventually(async () => (await tabs()).find((t) => t.url.startsWith(prefix) && !known.has(t.id)) ?? null, {
      timeout: LIMIT_MS,
      message: `no tab for ${prefix}`,
    });
    known.add(target.id);
    const cdp = await Cdp.open(target.webSocketDebuggerUrl);
    cdp.id = target.id;
    await eventually(() => cdp.evaluate(() => typeof stateLoaded === 'boolean' && stateLoaded && streamId !== null && !(typeof takingOver === 'boolean' && takingOver)), {
      timeout: LIMIT_MS,
      message: 'the page did not start on the host',
    });
    return cdp;
  }
  const isOpen = async (id) => (await tabs()).some((t) => t.id === id);
  const front = (cdp) => cdp.evaluate(() => document.visibilityState === 'visible' && document.hasFocus());
  const held = (host) => getJSON(`${host.url}api/reminders`);

  // ---- launch: the menu entry opens the page ----
  t.diagnostic('launch: the menu entry opens the page');
  const first = await startHost();
  const p1 = await ovelaTab(first.url);
  started.push(stopper(launcher.pid()));
  assert.deepEqual(launcher.opened(), [first.url]);
  assert.equal(await p1.evaluate(() => eyeLeft > 1190), true, 'a first start begins a fresh 20 minutes');

  // ---- a notice while the user is in another tab ----
  t.diagnostic('a notice while the user is in another tab');
  const blank = await getJSON(`http://127.0.0.1:${launcher.devtools()}/json/new?about:blank`, 'PUT');
  await eventually(async () => !(await front(p1)), { timeout: LIMIT_MS, message: 'the page is still in front' });
  await eventually(async () => (await p1.evaluate(() => frontSent)) === false);
  await p1.evaluate(() => {
    eyeLeft = 2;
    remindersChanged();
  });
  await eventually(() => dunst.shown().length === 1, { timeout: LIMIT_MS, message: 'no eye-break notice' });

  // ---- its click: the page comes to the front, with the break's dialog ----
  t.diagnostic("its click: the page comes to the front, with the break's dialog");
  await eventually(async () => (await dunst.displayed()) === 1);
  const clickedAt = Date.now();
  execFileSync('dunstctl', ['action', '0'], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address } });
  await eventually(() => launcher.opened().length === 2, { timeout: LIMIT_MS, message: 'the click opened nothing' });
  assert.equal(launcher.opened()[1], `${first.url}?open=eye`);
  const p2 = await ovelaTab(first.url);
  await eventually(() => p2.evaluate(() => document.getElementById('eyeModal').open), { timeout: LIMIT_MS, message: 'no eye dialog' });
  await eventually(() => front(p2), { timeout: LIMIT_MS, message: 'the opened page is not in front' });
  t.diagnostic(`the clicked reminder's page in front with its dialog ${Date.now() - clickedAt} ms after the click`);
  assert.equal(await p2.evaluate(() => location.search), '', 'a reload does not open the dialog again');
  await eventually(async () => !(await isOpen(p1.id)), { timeout: LIMIT_MS, message: 'the page that stepped back stayed open' });
  assert.equal(await isOpen(blank.id), true);

  // The break done, a countdown timer set going, and some seconds on.
  await p2.evaluate(() => {
    completeEye();
    setTimerMin(10);
    toggleTimer();
  });
  await eventually(async () => (await held(first)).moments.some((m) => m.kind === 'countdown'));
  await new Promise((r) => setTimeout(r, 2500));
  const before = await p2.evaluate(() => ({ eyeLeft, timerLeft }));
  assert.ok(before.eyeLeft < 1199, `the eye countdown runs: ${before.eyeLeft}`);

  // ---- a second launch: the new tab goes on from where the routine was ----
  t.diagnostic('a second launch: the new tab goes on from where the routine was');
  const again = await startHost();
  assert.equal(again.url, first.url, 'the running host hands over');
  assert.equal(await exited(again.proc), 0);
  const p3 = await ovelaTab(first.url);
  const taken = await p3.evaluate(() => ({ eyeLeft, timerLeft, timerRunning }));
  assert.ok(Math.abs(taken.eyeLeft - before.eyeLeft) <= 3, `eye ${taken.eyeLeft} against ${before.eyeLeft}: not reset to 20:00`);
  assert.ok(Math.abs(taken.timerLeft - before.timerLeft) <= 3, `timer ${taken.timerLeft} against ${before.timerLeft}`);
  assert.equal(taken.timerRunning, true);
  await eventually(() => front(p3), { timeout: LIMIT_MS, message: 'the second launch is not in front' });
  await eventually(async () => !(await isOpen(p2.id)), { timeout: LIMIT_MS, message: 'the older tab stayed open' });

  // ---- a crash: the port is free at once, the page says so ----
  t.diagnostic('a crash: the port is free at once, the page says so');
  const beforeCrash = await p3.evaluate(() => eyeLeft);
  const killedAt = Date.now();
  process.kill(first.pid, 'SIGKILL');
  await exited(first.proc);
  assert.equal(await portFree(first.port), true, 'nothing else holds the port');
  await eventually(() => p3.evaluate(() => getComputedStyle(document.getElementById('hostGone')).display !== 'none'), {
    timeout: 5000,
    message: 'the page did not say "Ovela is not running"',
  });
  t.diagnostic(`"Ovela is not running" ${Date.now() - killedAt} ms after the kill`);

  // ---- the restart takes the same port, and the page finds it again ----
  t.diagnostic('the restart takes the same port, and the page finds it again');
  const restarted = await startHost(['-no-open']);
  assert.equal(restarted.port, first.port);
  await eventually(() => p3.evaluate(() => !hostGone && streamId !== null), { timeout: LIMIT_MS, message: 'the page did not find the host again' });
  const kept = await p3.evaluate(() => eyeLeft);
  assert.ok(kept <= beforeCrash, `the open page keeps its own countdown: ${kept} after ${beforeCrash}`);

  // ---- login: the entry starts the host without a window ----
  t.diagnostic('login: the entry starts the host without a window');
  await getJSON(`${restarted.url}api/autostart`, 'GET');
  await new Promise((resolve, reject) => {
    const req = http.request(`${restarted.url}api/autostart`, { method: 'PUT', headers: { 'Content-Type': 'application/json' } }, (res) => res.resume().on('end', resolve));
    req.on('error', reject);
    req.end('{"enabled":true}');
  });
  const entry = fs.readFileSync(path.join(config, 'autostart', 'example.norvex.Ovela.desktop'), 'utf8');
  const exec = entry.match(/^Exec="([^"]+)"(.*)$/m);
  assert.ok(exec, entry);
  assert.deepEqual(exec[2].trim().split(/\s+/), ['-no-open']);
  await new Promise((resolve, reject) => {
    const req = http.request(`${restarted.url}api/quit`, { method: 'POST' }, (res) => res.resume().on('end', resolve));
    req.on('error', reject);
    req.end();
  });
  await exited(restarted.proc);
  await stopper(launcher.pid())();
  // The moments the page sent last, with the eye break's period shortened
  // so that its notice comes within the test: as the page sends them.
  const keptFile = path.join(config, 'Ovela', 'reminders.json');
  const doc = JSON.parse(fs.readFileSync(keptFile, 'utf8'));
  const eye = doc.moments.find((m) => m.kind === 'eye');
  assert.ok(eye, 'the host kept the page\'s moments');
  eye.period = 3000;
  fs.writeFileSync(keptFile, JSON.stringify(doc));
  const shownBefore = dunst.shown().length;
  const openedBefore = launcher.opened().length;
  fs.rmSync(path.join(dir, 'browser', 'browser.pid'));
  const login = await startHost(exec[2].trim().split(/\s+/), exec[1]);
  const startedAt = Date.now();
  const atLogin = await held(login);
  const eyeAt = atLogin.moments.find((m) => m.kind === 'eye')?.at;
  assert.ok(eyeAt >= startedAt - 1000 + 3000 && eyeAt <= startedAt + 3000, 'a full period after the start');
  await eventually(() => dunst.shown().length > shownBefore, { timeout: LIMIT_MS, message: 'no notice from the host alone' });
  assert.equal(launcher.opened().length, openedBefore, 'no window at login');
  await eventually(async () => (await dunst.displayed()) >= 1);
  execFileSync('dunstctl', ['action', '0'], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address } });
  await eventually(() => launcher.opened().length === openedBefore + 1, { timeout: LIMIT_MS, message: 'the click opened nothing' });
  started.push(stopper(await eventually(() => (fs.existsSync(path.join(dir, 'browser', 'browser.pid')) ? launcher.pid() : null))));
  const p5 = await ovelaTab(login.url);
  await eventually(() => p5.evaluate(() => document.getElementById('eyeModal').open), { timeout: LIMIT_MS, message: 'no eye dialog after the click' });
  for (const cdp of [p3, p5]) cdp.close();
});
