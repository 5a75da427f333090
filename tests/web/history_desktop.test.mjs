// A day's breaks on a real desktop, end to end: a private session bus, a
// display, a notification daemon (dunst) that presses buttons as a user
// does, the real host on that bus, and its page in a background tab of a
// plainly started Chromium. One break is handled from its notice, one from
// the page's dialog; each is counted once, by whichever handled it, and the
// page's Today line and chart say so, also after a reload.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { eventually } from './harness.mjs';
import { eyeBreakIn3s, firstMissing, getJSON, startDesk, stopDesk } from './desktop_session.mjs';

const PROGRAMS = ['ovela-desktop', 'Xvfb', 'dbus-daemon', 'dbus-send', 'dunst', 'dunstctl', 'chromium'];
const missing = firstMissing(PROGRAMS);
const desk = {};
before(async () => {
  if (!missing) await startDesk(desk, 'history-desktop');
});
after(() => stopDesk(desk));

const tab = () => desk.page.tab;
const historyPosts = () => desk.page.requests.filter((r) => r.method === 'POST' && r.path === '/api/history');
const hostToday = async () => (await getJSON(`${desk.host.url}api/history?days=7`)).days.at(-1);

const eyeBreakSoon = () => eyeBreakIn3s(desk.page);

test('a break done from its notice and one postponed in the page: each counted once, and the page shows both', { skip: missing ? `${missing} is not installed` : false }, async () => {
  const { chromium, blank } = desk.page;
  await chromium.activate(blank);
  await eventually(async () => (await tab().evaluate(() => document.visibilityState)) === 'hidden');

  // from the notice: the host counts the press; the page posts nothing
  const shown = desk.dunst.shown().length;
  const first = await eyeBreakSoon();
  await eventually(() => desk.dunst.shown().length > shown, { timeout: 10000, message: 'the daemon showed no notice' });
  await desk.dunst.press('done');
  await eventually(async () => (await tab().evaluate(() => heldMoment('eye') ?? null)) !== first, { message: 'the press did not reach the page' });
  await eventually(async () => (await hostToday()).eye.completed === 1, { message: 'the host did not count the press' });

  // in the page: the dialog the break opened, "Not now"
  const second = await eyeBreakSoon();
  await eventually(() => tab().evaluate(() => document.getElementById('eyeModal').open), { timeout: 10000, message: 'the break opened no dialog' });
  // the host counts a break due when it fires it (a press within the same
  // millisecond would come before)
  await eventually(async () => (await hostToday()).eye.due === 2, { timeout: 10000, message: 'the host did not count the break due' });
  await tab().evaluate(() => document.getElementById('eyeLaterBtn').click());
  await eventually(() => historyPosts().some((r) => r.status === 200), { message: 'the page did not post its outcome' });
  assert.deepEqual(
    historyPosts().map((r) => JSON.parse(r.body)),
    [{ kind: 'eye', outcome: 'postponed', at: second }],
    'one post, for the break the page handled',
  );
  const day = await hostToday();
  assert.deepEqual(day.eye, { completed: 1, postponed: 1, natural: 0, due: 2 });

  // screen time as the host knows it (none without an idle source)
  const line = /^Today: 1 eye break · (—|(\d+ h )?\d+ min) at the screen · longest stretch (—|(\d+ h )?\d+ min)$/;
  const todayText = () => tab().evaluate(() => document.getElementById('todayLine').textContent);
  await eventually(async () => line.test(await todayText()), { message: 'the Today line did not follow the host' }).catch(async (e) => {
    throw new Error(`${e.message}: ${await todayText()}`);
  });
  const bars = () =>
    tab().evaluate(() => {
      const g = [...document.querySelectorAll('#historyChart .h-day')].at(-1);
      return { taken: Number(g.querySelector('.h-taken').getAttribute('height')), due: Number(g.querySelector('.h-due').getAttribute('height')) };
    });
  // one taken and two due, of a scale of two breaks
  assert.deepEqual(await bars(), { taken: 56, due: 112 });

  await tab().evaluate(() => location.reload());
  await eventually(() => tab().evaluate(() => typeof historyShown === 'object' && historyShown !== null), { timeout: 10000, message: 'the reloaded page showed no days' });
  assert.match(await tab().evaluate(() => document.getElementById('todayLine').textContent), line);
  assert.deepEqual(await bars(), { taken: 56, due: 112 });
});
