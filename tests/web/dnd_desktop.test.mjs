// A break that falls due while the user must not be disturbed, on a desktop
// as a user has it: a private session bus, dunst as the notification daemon
// (its pause, `dunstctl set-paused`, is the desktop's do-not-disturb), the
// real host on that bus, and the page in a plainly started Chromium, hidden
// behind a blank tab as a tab the user has left and read over DevTools
// without a user gesture. While dunst is paused the break opens no dialog,
// sounds nothing and sends dunst nothing; when it is resumed, the dialog and
// the notice come, once each.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { eventually, EN } from './harness.mjs';
import { cleanEnv, firstMissing, startDesk, stopDesk, reminderPuts, seen } from './desktop_session.mjs';

const PROGRAMS = ['ovela-desktop', 'Xvfb', 'dbus-daemon', 'dbus-send', 'dunst', 'dunstctl', 'chromium'];
// Generous: each step takes milliseconds on an idle machine.
const LIMIT_MS = 10000;

const missing = firstMissing(PROGRAMS);
const desk = {};
before(async () => {
  if (!missing) await startDesk(desk, 'dnd');
});
after(() => stopDesk(desk));

const dunstctl = (...args) => execFileSync('dunstctl', args, { env: cleanEnv({ DBUS_SESSION_BUS_ADDRESS: desk.bus.address }), encoding: 'utf8' }).trim();

// Counts the beeps the page starts, with the browser's own AudioContext
// under it: the page looks the constructor up at each reminder.
function countBeeps() {
  const Real = window.AudioContext;
  window.__beeps = 0;
  window.AudioContext = class extends Real {
    createOscillator() {
      window.__beeps++;
      return super.createOscillator();
    }
  };
  events.addEventListener('dnd', (e) => window.__seen.push({ what: 'dnd', data: JSON.parse(e.data), at: Date.now() }));
}

test('a break due while dunst is paused opens no dialog, beeps not and shows no notice; resumed, the dialog and the notice come once', { skip: missing ? `${missing} is not installed` : false, timeout: 60000 }, async (t) => {
  const { tab, requests } = desk.page;
  await tab.evaluate(countBeeps);
  await eventually(() => tab.evaluate(() => quiet.watched), { timeout: LIMIT_MS, message: 'the host watches no do-not-disturb source' });
  assert.equal(await tab.evaluate(() => quiet.on), false);

  dunstctl('set-paused', 'true');
  await eventually(() => tab.evaluate(() => quiet.on && quiet.reason === 'dnd'), { timeout: LIMIT_MS, message: 'the page did not hear that dunst is paused' });
  assert.equal(await tab.evaluate(() => document.getElementById('breakStatus').textContent), EN.dnd_wait_dnd);

  // the eye break two seconds ahead, as the page's tick leaves it at 19:58
  const from = requests.length;
  await tab.evaluate(() => {
    eyeLeft = 2;
    remindersChanged();
  });
  const at = await eventually(() => tab.evaluate(() => heldMoment('eye') ?? null));
  await eventually(() => reminderPuts(requests, from).some((r) => r.status === 200 && r.doc.holdBreaks === true && r.doc.moments.some((m) => m.kind === 'eye' && m.at === at)), {
    message: 'the host did not take the eye moment',
  });
  // the countdown reaches 0 and waits there; the host's moment passes
  await eventually(() => tab.evaluate(() => eyeLeft === 0 && document.getElementById('eyeCountdown').textContent === '00:00'), { timeout: LIMIT_MS });
  await eventually(() => Date.now() > at + 2000 || null, { timeout: LIMIT_MS });
  assert.equal(await tab.evaluate(() => document.getElementById('eyeModal').open), false, 'a dialog while dunst is paused');
  assert.equal(await tab.evaluate(() => window.__beeps), 0, 'a beep while dunst is paused');
  assert.deepEqual(desk.dunst.shown(), [], 'a notice while dunst is paused');
  assert.equal(dunstctl('count', 'waiting'), '0', 'the host gave dunst a notice to keep');
  assert.equal((await seen(tab)).filter((e) => e.what === 'due').length, 0, 'the host sent the page its due');

  const resumed = Date.now();
  dunstctl('set-paused', 'false');
  await eventually(() => tab.evaluate(() => document.getElementById('eyeModal').open), { timeout: LIMIT_MS, message: 'no dialog when dunst was resumed' });
  const notice = await eventually(() => desk.dunst.shown()[0] ?? null, { timeout: LIMIT_MS, message: 'no notice when dunst was resumed' });
  assert.equal(notice.summary, EN.eye_prompt_title);
  assert.ok(notice.at >= resumed, 'the notice came before the resume');
  // what the host still sends for it comes, and changes nothing
  await eventually(async () => (await seen(tab)).some((e) => e.what === 'dnd' && e.data.on === false) || null, { timeout: LIMIT_MS });
  await new Promise((resolve) => setTimeout(resolve, 2000));
  assert.equal(desk.dunst.shown().length, 1, 'one notice');
  const opened = (await seen(tab)).filter((e) => e.what === 'eyeModal' && e.data === true);
  assert.equal(opened.length, 1, 'one dialog');
  assert.equal(await tab.evaluate(() => window.__beeps), 4, 'one beep cycle');
  assert.equal(await tab.evaluate(() => document.getElementById('breakStatus').textContent), '');
  const events = await seen(tab);
  const ended = events.find((e) => e.what === 'dnd' && e.data.on === false).at;
  t.diagnostic(`the dialog ${opened[0].at - resumed} ms after the resume (${opened[0].at - ended} ms after the page heard of it), the notice ${notice.at - resumed} ms after it`);
});
