// A pause set in the page holds the desktop's reminders after the tab is
// closed: the real host on a private session bus with dunst as the
// notification daemon, and the page in a Playwright browser, closed once the
// host has its moments. The host then shows no notice until the pause has
// ended and the eye break's period has passed, and after "Done" on that
// notice, pressed as a user does, the next one a period later, from the host
// alone.
//
// The page's shortest pause is made to last a few seconds and its eye break
// to run a period of a few seconds (both are entries of the page's tables),
// so that the walk takes seconds of the real time the host keeps.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, eventually, EN } from './harness.mjs';
import fs from 'node:fs';
import { firstMissing, startDesk, stopDesk } from './desktop_session.mjs';

const PROGRAMS = ['ovela-desktop', 'Xvfb', 'dbus-daemon', 'dbus-send', 'dunst', 'dunstctl', 'chromium'];
const PAUSE_S = 6;
const PERIOD_S = 3;

const missing = firstMissing(PROGRAMS);
const desk = {};
before(async () => {
  if (missing) return;
  await startDesk(desk, 'pause', { page: false });
  desk.browser = await launchBrowser();
});
after(async () => {
  await desk.browser?.close();
  await stopDesk(desk);
});

test('a pause set in the page, the tab closed: no notice until the pause ends, then one a period later, and the next a period after "Done"', { skip: missing ? `${missing} is not installed` : false }, async () => {
  const context = await desk.browser.newContext({ locale: 'en-US', timezoneId: 'UTC' });
  const page = await context.newPage();
  const puts = [];
  page.on('requestfinished', async (req) => {
    if (req.method() === 'PUT' && new URL(req.url()).pathname === '/api/reminders') {
      puts.push({ doc: JSON.parse(req.postData()), status: (await req.response())?.status() });
    }
  });
  await page.goto(desk.host.url);
  await eventually(() => page.evaluate(() => typeof stateLoaded === 'boolean' && stateLoaded && streamId !== null), { timeout: 15000 });
  await page.evaluate(([pause, period]) => {
    PAUSE_MINUTES[30] = pause / 60;
    BREAKS.eye.period = period;
  }, [PAUSE_S, PERIOD_S]);
  await page.click('#pauseBtn');
  await page.click('[data-pause="30"]');
  const pauseUntil = await page.evaluate(() => state.pauseUntil);
  assert.equal(await page.evaluate(() => document.getElementById('breakStatus').textContent.startsWith('Paused until ')), true);
  const taken = await eventually(() => puts.find((p) => p.status === 200 && p.doc.moments.some((m) => m.kind === 'eye' && m.allowed)) ?? false, {
    message: 'the host did not take the paused moments',
  });
  const eye = taken.doc.moments.find((m) => m.kind === 'eye');
  assert.equal(eye.at, pauseUntil + PERIOD_S * 1000, 'a period after the pause');
  assert.equal(eye.allowed[0][0], pauseUntil);
  await eventually(async () => JSON.parse(fs.readFileSync(desk.host.stateFile, 'utf8')).pauseUntil === pauseUntil, { message: 'the pause was not saved' });
  await context.close();

  const first = await eventually(() => desk.dunst.shown()[0] ?? false, { timeout: (PAUSE_S + PERIOD_S) * 1000 + 15000, message: 'no notice after the pause' });
  assert.equal(first.summary, EN.eye_prompt_title);
  assert.ok(first.at >= eye.at, `the notice came ${eye.at - first.at} ms before its moment`);
  assert.equal(desk.dunst.shown().length, 1);

  const pressed = Date.now();
  await desk.dunst.press('done');
  const second = await eventually(() => desk.dunst.shown()[1] ?? false, { timeout: PERIOD_S * 1000 + 15000, message: 'no notice a period after "Done"' });
  assert.equal(second.summary, EN.eye_prompt_title);
  assert.ok(second.at >= pressed + PERIOD_S * 1000, `the next notice came ${pressed + PERIOD_S * 1000 - second.at} ms early`);
});
