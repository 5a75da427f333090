// The reminders' figures: a page's event stream as a raw loopback client
// reads it (GET /api/events), the moments document the page sends (PUT
// /api/reminders), and a private desktop for the notices: a session bus of
// its own (dbus-daemon that starts nothing on demand), a display (Xvfb) and a
// notification daemon on it (dunst), whose rule runs `shownstamp` for every
// notice it shows.

import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { request, sleep, tempDir } from './lib.mjs';
// The browser tests' private session bus and display: the same programs,
// started the same way.
import { startBus, startDisplay } from '../tests/web/desktop_session.mjs';

// ----- wall time with sub-millisecond steps -----

// Date.now() counts whole milliseconds; performance.now() is finer but runs
// on the monotonic clock. Taken at the instant Date.now() steps, their
// difference turns the one into the wall clock to a few microseconds, for as
// long as the system clock is not slewed much: calibrate() before each round.
export function wallClock() {
  let offset = 0;
  const clock = {
    calibrate() {
      const first = Date.now();
      let now;
      while ((now = Date.now()) === first);
      offset = now - performance.now();
    },
    now: () => offset + performance.now(),
  };
  clock.calibrate();
  return clock;
}

// ----- the event stream -----

// Opens GET /api/events as a page's EventSource does and records every event
// with its arrival time by `clock()`. Resolves once `hello` has arrived.
export function openStream(baseUrl, clock) {
  return new Promise((resolve, reject) => {
    const events = [];
    const waiters = [];
    let text = '';
    const req = http.get(`${baseUrl}api/events`, { headers: { Accept: 'text/event-stream' } }, (res) => {
      if (res.statusCode !== 200) return reject(new Error(`GET /api/events answered ${res.statusCode}`));
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        const arrived = clock.now();
        text += chunk;
        for (let end = text.indexOf('\n\n'); end >= 0; end = text.indexOf('\n\n')) {
          const block = text.slice(0, end);
          text = text.slice(end + 2);
          const name = block.match(/^event: (.*)$/m)?.[1];
          const data = block.match(/^data: (.*)$/m)?.[1];
          const event = { name, data: data === undefined ? undefined : JSON.parse(data), arrived };
          events.push(event);
          for (const w of waiters.splice(0)) w();
          if (name === 'hello') resolve(stream);
        }
      });
      res.on('end', () => {
        stream.ended = true;
        for (const w of waiters.splice(0)) w();
      });
    });
    req.on('error', reject);
    const stream = {
      events,
      ended: false,
      get id() {
        return events.find((e) => e.name === 'hello')?.data.stream;
      },
      // The next event named `name` after the first `skip` of them.
      async next(name, skip, limitMs) {
        const end = Date.now() + limitMs;
        for (;;) {
          const seen = events.filter((e) => e.name === name);
          if (seen.length > skip) return seen[skip];
          if (stream.ended || Date.now() > end) throw new Error(`no ${name} event on the stream`);
          await new Promise((r) => {
            waiters.push(r);
            setTimeout(r, 50);
          });
        }
      },
      close: () => req.destroy(),
    };
  });
}

// ----- the moments document -----

const HOUR = 3600000;

// A page's document with every kind of moment hours ahead, and `soon` (a
// kind) at `at` in place of its own.
export function momentsDocument(now, soon = null, at = null) {
  const when = (kind, hours) => (kind === soon ? at : now + hours * HOUR);
  const actions2 = { done: 'Done', later: 'Not now (5 min)' };
  return JSON.stringify({
    notify: true,
    moments: [
      { kind: 'eye', at: when('eye', 2), title: 'Eye break', body: 'Look at something 6 m away for 20 seconds.',
        period: 1200000, postpone: 300000, actions: actions2 },
      { kind: 'mindful', at: when('mindful', 3), title: 'Mindful pause', body: 'Three slow breaths.',
        period: 3600000, postpone: 300000, actions: actions2 },
      { kind: 'tears', at: when('tears', 4), title: 'Eye drops', body: 'Time for your eye drops.',
        actions: { done: 'Done' } },
      { kind: 'nap', at: when('nap', 5), title: 'Nap over', body: 'Time to get up.' },
      { kind: 'countdown', at: when('countdown', 6), title: 'Countdown over', body: 'Your countdown has ended.' },
    ],
  });
}

export async function putMoments(host, body) {
  const reply = await request(`${host.url}api/reminders`, { method: 'PUT', body });
  if (reply.status !== 200) throw new Error(`PUT /api/reminders answered ${reply.status}: ${reply.body}`);
}

export async function sayPresence(host, stream, front) {
  const body = JSON.stringify({ stream, front });
  const reply = await request(`${host.url}api/presence`, { method: 'POST', body });
  if (reply.status !== 200) throw new Error(`POST /api/presence answered ${reply.status}: ${reply.body}`);
}

// ----- a private desktop -----

const DUNST_CONFIG = (stamp) => `[global]
    browser = /bin/true
    idle_threshold = 0
[stamp_all]
    appname = "*"
    script = ${stamp}
`;

// Starts `argv`, its output going to `log`.
function startPart(argv, env, log) {
  const out = fs.openSync(log, 'a');
  const proc = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  return { proc, exited: new Promise((resolve) => proc.once('exit', resolve)), name: argv[0] };
}

async function stopPart(part) {
  if (part.proc.exitCode !== null || part.proc.signalCode !== null) return;
  part.proc.kill('SIGTERM');
  const late = setTimeout(() => part.proc.kill('SIGKILL'), 3000);
  await part.exited;
  clearTimeout(late);
}

function busHasNotifications(env) {
  return new Promise((resolve) => {
    execFile(
      'dbus-send',
      ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.Notifications'],
      { env, encoding: 'utf8', timeout: 5000 },
      (err, stdout) => resolve(!err && stdout.includes('boolean true')),
    );
  });
}

// The bus, the display and dunst, each started by its own command and
// waited for; `stop()` ends them by their process ids and removes the folder
// (sockets, logs, records). `shown()` is every notice dunst has shown so
// far: [{ id, wallMs }].
export async function startDesktop(shownstamp) {
  const dir = tempDir('desktop');
  const log = path.join(dir, 'parts.log');
  const shownFile = path.join(dir, 'shown.log');
  fs.writeFileSync(path.join(dir, 'dunstrc'), DUNST_CONFIG(shownstamp));
  const stops = [];
  const desktop = {
    shown() {
      let text = '';
      try {
        text = fs.readFileSync(shownFile, 'utf8');
      } catch {}
      return text
        .split('\n')
        .filter(Boolean)
        .map((line) => {
          const [id, ns] = line.split(' ');
          return { id, wallMs: Number(BigInt(ns) / 1000n) / 1000 };
        });
    },
    async stop() {
      for (const stop of stops.reverse()) await stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    const base = { ...process.env, HOME: dir, XDG_CONFIG_HOME: dir };
    delete base.DISPLAY;
    const bus = await startBus(dir);
    stops.push(() => bus.stop());
    desktop.busAddress = bus.address;
    const display = await startDisplay();
    if (!display) throw new Error('Xvfb is not installed');
    stops.push(() => display.stop());
    desktop.env = { ...base, DBUS_SESSION_BUS_ADDRESS: bus.address, DISPLAY: display.display };
    const dunst = startPart(['dunst', '-config', path.join(dir, 'dunstrc')], { ...desktop.env, OVELA_BENCH_SHOWN: shownFile }, log);
    stops.push(() => stopPart(dunst));
    const end = Date.now() + 10000;
    while (!(await busHasNotifications(desktop.env))) {
      if (Date.now() > end) throw new Error(`dunst did not take the notification service: ${fs.readFileSync(log, 'utf8')}`);
      await sleep(20);
    }
    return desktop;
  } catch (err) {
    await desktop.stop();
    throw err;
  }
}

// Waits until dunst has shown more than `count` notices; the newest.
export async function nextShown(desktop, count, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    const shown = desktop.shown();
    if (shown.length > count) return shown[count];
    if (Date.now() > end) throw new Error('dunst showed no notice');
    await sleep(10);
  }
}
