// A tab left in the background for over a minute. Chromium then wakes a
// page's timers about once a minute (its intensive wake-up throttling, which
// a loaded page gets after 60 s hidden; no switch shortens that, and a reload
// starts the 60 s again), so the page's own tick may be up to a minute late.
// The reminder must not be: the host's event stream brings it to the page,
// and its notification to the desktop, at the moment. This file waits for
// that throttling for real, with a private bus, display and notification daemon, the
// host on that bus, and Chromium started plainly.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, EN } from './harness.mjs';
import { firstMissing, startDesk, stopDesk, reminderPuts, seen } from './desktop_session.mjs';

const PROGRAMS = ['ovela-desktop', 'Xvfb', 'dbus-daemon', 'dbus-send', 'dunst', 'dunstctl', 'chromium'];
// Chromium's grace for a loaded page before it throttles it so.
const GRACE_MS = 60 * 1000;
// The tick runs every second or two in a background tab; a longer pause
// after the grace is the throttling.
const TICK_GAP_MS = 3500;
// Generous: the event and the notice come within milliseconds; a limit of
// seconds fails a reminder left to the throttled tick, not a busy machine.
const ON_TIME_MS = 2000;

const missing = firstMissing(PROGRAMS);
const desk = {};
before(async () => {
  if (!missing) await startDesk(desk, 'throttled');
});
after(() => stopDesk(desk));

const tab = () => desk.page.tab;

describe('a tab hidden for over a minute', { skip: missing ? `${missing} is not installed` : false }, () => {
  let at = null;
  let notice = null;

  test('gets its eye break from the stream at the moment, while its own tick sleeps; the desktop shows the notice at the same moment', async (t) => {
    const loadedAt = await tab().evaluate(() => Math.round(performance.timeOrigin));
    const ticks = async () => (await seen(tab())).filter((e) => e.what === 'tick').map((e) => e.at);
    const lastTick = await eventually(
      async () => {
        const last = (await ticks()).at(-1) ?? loadedAt;
        return Date.now() - loadedAt >= GRACE_MS && Date.now() - last >= TICK_GAP_MS ? last : null;
      },
      { timeout: 2 * GRACE_MS + 10000, interval: 250, message: 'Chromium did not throttle the hidden tab' },
    );
    t.diagnostic(`throttled ${Math.round((lastTick - loadedAt) / 1000)} s after the load`);
    // What is left of the eye countdown is set so that the break falls due
    // three seconds from now (the page counts it from its last tick), and the
    // page tells the host, as it does for every schedule change.
    const { requests } = desk.page;
    const from = requests.length;
    await tab().evaluate((left) => {
      eyeLeft = left;
      remindersChanged();
    }, Math.ceil((Date.now() - lastTick) / 1000) + 3);
    at = await eventually(() => tab().evaluate(() => heldMoment('eye') ?? null));
    await eventually(() => reminderPuts(requests, from).some((r) => r.status === 200 && r.doc.moments.some((m) => m.kind === 'eye' && m.at === at)), {
      message: 'the host did not take the eye moment',
    });
    const before = desk.dunst.shown().length;
    await eventually(async () => (await seen(tab())).some((e) => e.what === 'due' && e.data.at === at), {
      timeout: at - Date.now() + 10000,
      interval: 100,
      message: 'no due event',
    });
    const events = await seen(tab());
    const due = events.find((e) => e.what === 'due' && e.data.at === at);
    const opened = events.find((e) => e.what === 'eyeModal' && e.data === true);
    t.diagnostic(`the tick last ran ${at - lastTick} ms before the moment; due -> event in the page ${due.at - at} ms, -> dialog open ${opened?.at - at} ms`);
    assert.ok(opened, 'the page did not open its dialog');
    // Chromium lines its once-a-minute wake-ups up with whole minutes of its
    // own clock, so one may fall between the last tick and the moment: that
    // tick finds the break not yet due. From the moment until the dialog
    // opened, though, the tick must have slept.
    const early = events.filter((e) => e.what === 'tick' && e.at > lastTick && e.at < at);
    if (early.length) t.diagnostic(`a throttled wake-up ran the tick ${at - early.at(-1).at} ms before the moment`);
    assert.deepEqual(
      events.filter((e) => e.what === 'tick' && e.at >= at && e.at <= opened.at),
      [],
      'the page\'s own tick ran between the moment and the dialog: it may have opened it',
    );
    assert.ok(due.at - at >= 0 && due.at - at <= ON_TIME_MS, `the event came ${due.at - at} ms after the moment`);
    assert.ok(opened.at - at <= ON_TIME_MS, `the page opened its dialog ${opened.at - at} ms after the moment`);
    assert.equal(await tab().evaluate(() => document.title), `\u23F0 ${EN.eye_prompt_title} \u00B7 Ovela \u2014 Eye Breaks, Artificial Tears, Naps & Focus Routine | Norvex Tools`);

    notice = await eventually(() => desk.dunst.shown()[before], { message: 'the daemon showed no notice' });
    t.diagnostic(`due -> notice shown: ${notice.at - at} ms`);
    assert.deepEqual([notice.app, notice.summary], ['Ovela', EN.eye_prompt_title]);
    assert.ok(notice.at - at >= 0 && notice.at - at <= ON_TIME_MS, `shown ${notice.at - at} ms after the moment`);
    assert.equal(await tab().evaluate(() => document.visibilityState), 'hidden');
  });

  // Product fault, reported: the page counts a countdown set between two
  // ticks from its last tick, so here the time since the throttled tick (up
  // to a minute) is taken off the five minutes.
  test('"Not now" pressed on the notice postpones the break by five minutes from the press, as the dialog\'s button does', async (t) => {
    if (notice === null) return t.skip('no notice to press');
    const pressed = Date.now();
    await desk.dunst.press('later');
    const next = await eventually(async () => {
      const held = await tab().evaluate(() => heldMoment('eye') ?? null);
      return held !== at ? held : null;
    });
    await eventually(async () => (await desk.dunst.displayed()) === 0, { message: 'the notice stayed on screen' });
    assert.equal(await tab().evaluate(() => document.getElementById('eyeModal').open), false);
    const off = next - (pressed + 5 * 60 * 1000);
    t.diagnostic(`the next break is ${off} ms off five minutes after the press`);
    // a click on the dialog's own button, in a tab in front, postpones by
    // five minutes within the second the tick has not yet counted
    assert.ok(off >= -2500 && off <= ON_TIME_MS, `the next break comes ${Math.round(-off / 1000)} s early`);
  });
});
