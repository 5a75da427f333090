// The do-not-disturb figures' desktop: beside the reminders' one (a session
// bus, Xvfb, dunst), a second bus in the system bus's place, and the
// stand-ins of the services that dunst is not (tests/support/quiet_service.cpp):
// the settings portal and GNOME's session manager on the session bus,
// logind's BlockInhibited on the other; and a window manager (openbox) on
// the display, without which X11 names no window in front. Each stand-in is
// driven line by line and is ready once it owns its name.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir } from './lib.mjs';
import { startBus } from '../tests/web/desktop_session.mjs';

// The lines a child prints on its standard output, one at a time:
// `next(limitMs)` gives the next line, or fails with `silence` after limitMs.
function lineReader(stdout, silence) {
  let text = '';
  const waiters = [];
  stdout.setEncoding('utf8');
  stdout.on('data', (chunk) => {
    text += chunk;
    for (const w of waiters.splice(0)) w();
  });
  return (limitMs = 10000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(silence)), limitMs);
      const look = () => {
        const end = text.indexOf('\n');
        if (end < 0) return waiters.push(look);
        const line = text.slice(0, end);
        text = text.slice(end + 1);
        clearTimeout(timer);
        resolve(line);
      };
      look();
    });
}

function startStandIn(program, kind, env) {
  const proc = spawn(program, [kind, 'off'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  // The next line it prints.
  const nextLine = lineReader(proc.stdout, `the ${kind} stand-in said nothing`);
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  return {
    ready: nextLine(10000),
    async ask(command) {
      proc.stdin.write(`${command}\n`);
      if ((await nextLine(10000)) !== 'done') throw new Error(`the ${kind} stand-in failed ${command}`);
    },
    async stop() {
      proc.stdin.end('quit\n');
      const late = setTimeout(() => proc.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(late);
    },
  };
}

// The stand-ins on `desktop`'s session bus and a system bus of their own;
// `env` is the desktop's with that system bus.
export async function startQuietServices(desktop, program) {
  const dir = tempDir('quiet');
  const system = await startBus(dir);
  const env = { ...desktop.env, DBUS_SYSTEM_BUS_ADDRESS: system.address };
  const services = [];
  const wm = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  const wmExited = new Promise((resolve) => wm.once('exit', resolve));
  services.push({
    async stop() {
      wm.kill('SIGTERM');
      await wmExited;
    },
  });
  try {
    for (const kind of ['portal', 'gnome-session', 'logind']) {
      const service = startStandIn(program, kind, env);
      services.push(service);
      if ((await service.ready) !== 'ready') throw new Error(`the ${kind} stand-in did not start`);
    }
  } catch (err) {
    for (const s of services) await s.stop();
    await system.stop();
    throw err;
  }
  return {
    env,
    async stop() {
      for (const s of services) await s.stop();
      await system.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export const quietServiceProgram = (build) => path.join(build, 'tests', 'support', 'ovela-quiet-service');

// One window ("video") of the tests' window helper (tests/quiet/x11_windows.cpp)
// in front on `desktop`'s display, under the window manager that
// startQuietServices starts there, which `fullscreen` puts in full screen
// and back the way an application asks the window manager to.
export async function startWindows(desktop, build) {
  const helper = spawn(path.join(build, 'tests', 'quiet', 'ovela-test-x11-windows'), [], {
    env: desktop.env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const nextLine = lineReader(helper.stdout, 'the window helper said nothing');
  const ask = async (command) => {
    helper.stdin.write(`${command}\n`);
    return nextLine();
  };
  const stop = async () => {
    helper.stdin.end();
    helper.kill('SIGTERM');
  };
  let video = '';
  try {
    if ((await nextLine()) !== 'ready') throw new Error('the window helper did not start');
    for (let end = Date.now() + 10000; (await ask('has-wm')) !== 'yes'; ) {
      if (Date.now() > end) throw new Error('openbox did not start');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    video = await ask('new');
    // openbox may give the focus to a window it has just mapped some time
    // later: asked until it is in front.
    for (let end = Date.now() + 10000; (await ask('active?')) !== video; ) {
      if (Date.now() > end) throw new Error('openbox did not activate the window');
      await ask(`ask-active ${video}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  } catch (err) {
    await stop();
    throw err;
  }
  return {
    async fullscreen(on) {
      if ((await ask(`ask-fullscreen ${video} ${on ? 'on' : 'off'}`)) !== 'ok')
        throw new Error('the window helper failed');
    },
    stop,
  };
}
