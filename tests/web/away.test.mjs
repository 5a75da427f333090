// Time away as a break: the host's `away` and `back` events (and a hello
// that says the user is away) drive the eye and mindful countdowns under the
// fake clock. Only while the screen cannot be seen (blank, locked, asleep)
// do the breaks wait; input idleness holds nothing. Whether an absence
// counted as a break is the host's word in `back`, and the eye card then
// says so for a while. The "Count time away as a break" switch, on by
// default, saved as the 19th state member, is off and disabled where the
// host cannot tell such time (its hello's `rest`: the real host without a
// desktop, and web mode). A stand-in host on 127.0.0.1 sends the events.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, withPage, withStandIn, withHost, eventually, stateWith, firstStartWith, STATE_KEYS, EN, LANGS, T0, readTexts, deliver } from './harness.mjs';

const browser = useBrowser();
const MIN = 60 * 1000;
const BASE_TITLE = 'Ovela \u2014 Eye Breaks, Artificial Tears, Naps & Focus Routine | Norvex Tools';

const now = (s) => s.ev(() => Date.now());
const counters = (s) =>
  s.ev(() => ({
    eye: document.getElementById('eyeCountdown').textContent,
    eyeLeft,
    mindfulLeft,
    dialogs: [document.getElementById('eyeModal').open, document.getElementById('mindfulModal').open],
    question: state.reflectionIdx,
    title: document.title,
    welcome: getComputedStyle(document.getElementById('eyeWelcome')).display === 'none' ? null : document.getElementById('eyeWelcome').textContent,
  }));
const awaySwitch = (s) =>
  s.ev(() => ({
    label: document.querySelector('label:has(#setAwayBreak) [data-i18n="set_away_break"]').textContent,
    checked: document.getElementById('setAwayBreak').checked,
    disabled: document.getElementById('setAwayBreak').disabled,
    note: getComputedStyle(document.getElementById('awayNote')).display,
    noteText: document.getElementById('awayNote').textContent,
  }));
const moments = (doc) => doc.moments.map((m) => [m.kind, m.at]);

// Runs body with a stand-in host that has an idle source and tells a
// locked, sleeping or blank screen (unless the host options say otherwise)
// and the page on it, once the page has sent its moments after the hello.
const withDesktop = (saved, opts, body) =>
  withStandIn({ idle: 'x11', rest: true, hostState: JSON.stringify(saved ?? {}), ...opts.host }, async (host) => {
    const s = await openPage(browser(), { serve: host, ...opts.page });
    let passed = false;
    try {
      await eventually(() => host.reminders.length >= 1, { message: 'no reminders document after hello' });
      await body(s, host);
      passed = true;
    } finally {
      if (passed) await s.close();
      else await s.context.close().catch(() => {});
    }
  });

const goAway = (s, host, since, reason) => deliver(s, () => host.away(since, reason), 'away');
const comeBack = (s, host, since, awayMs, reason, counted) => deliver(s, () => host.back(since, awayMs, reason, counted), 'back');

describe('the "Count time away as a break" switch', () => {
  test('on by default where the host has an idle source; switched off it is saved as the 19th member', () =>
    withDesktop({}, {}, async (s, host) => {
      await s.showTab('settings');
      assert.deepEqual(await awaySwitch(s), { label: EN.set_away_break, checked: true, disabled: false, note: 'none', noteText: EN.away_unavailable });
      await s.click('#setAwayBreak');
      await eventually(() => host.statePuts.length === 1);
      const saved = JSON.parse(host.statePuts[0]);
      assert.deepEqual(saved, firstStartWith({ awayBreakOn: false }));
      assert.deepEqual(Object.keys(saved), STATE_KEYS);
      assert.equal(STATE_KEYS[18], 'awayBreakOn');
    }));

  test('its label and line in each of the eight languages', () =>
    withPage(browser(), {}, async (s) => {
      const str = await readTexts(s);
      for (const lang of [...LANGS.slice(1), 'en']) {
        await s.page.selectOption('#langSelect', lang);
        const r = await awaySwitch(s);
        assert.deepEqual([r.label, r.noteText], [str[lang].set_away_break, str[lang].away_unavailable], lang);
      }
    }));
});

describe('back from time away (switch on)', () => {
  // Each absence starts three minutes in (eye 17:00) and lasts `run` on the
  // page's clock; the host says how long it was and that it counted.
  const COUNTED = [
    { name: 'a blank screen of 5 minutes', reason: 'blank', awayMs: 5 * MIN, run: 5 * MIN },
    { name: 'a blank screen of 18 minutes, the eye countdown reaching 0 meanwhile', reason: 'blank', awayMs: 18 * MIN, run: 18 * MIN },
    { name: 'a screen lock of 10 seconds', reason: 'lock', awayMs: 10000, run: 10000 },
    { name: 'a sleep of 1 second', reason: 'sleep', awayMs: 1000, run: 1000 },
    // The host's threshold, shortened for a test, is the one rule.
    { name: 'a blank screen of 2 seconds that a host with a shorter threshold counted', reason: 'blank', awayMs: 2000, run: 2000 },
  ];
  for (const c of COUNTED) {
    test(`after ${c.name}: both countdowns start again in full, as after a completed break, without the question moving or a beep, and the eye card says so for a while`, () =>
      withDesktop({ mindfulOn: true, tearsOn: false, reflectionIdx: 2 }, {}, async (s, host) => {
        await s.runFor(3 * MIN);
        const since = await now(s);
        await goAway(s, host, since, c.reason);
        await s.runFor(c.run);
        const during = await counters(s);
        assert.deepEqual(during.dialogs, [false, false], 'a dialog opened while the screen could not be seen');
        if (c.run >= 17 * MIN) assert.equal(during.eye, '00:00', 'the countdown stops at 0 and waits');
        const count = host.reminders.length;
        await comeBack(s, host, since, c.awayMs, c.reason, true);
        const back = await now(s);
        assert.deepEqual(await counters(s), { eye: '20:00', eyeLeft: 1200, mindfulLeft: 3600, dialogs: [false, false], question: 2, title: BASE_TITLE, welcome: EN.away_welcome });
        assert.equal((await s.beeps()).length, 0);
        await eventually(() => host.reminders.length === count + 1, { message: 'the host did not get the new moments' });
        assert.deepEqual(moments(host.lastReminders()), [
          ['eye', back + 20 * MIN],
          ['mindful', back + 60 * MIN],
        ]);
        await s.runFor(1000);
        assert.equal((await counters(s)).eye, '19:59');
        assert.equal(host.statePuts.length, 0, 'the question moved');
        await s.runFor(4 * MIN);
        assert.equal((await counters(s)).welcome, EN.away_welcome, 'for a while');
        await s.runFor(MIN);
        assert.equal((await counters(s)).welcome, null, 'not for good');
      }));
  }

  // Reading, watching and thinking make no input, and are when eyes strain.
  test('input idleness holds nothing: the break comes at its time with its dialog and beep, and waits there after the return', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      await s.runFor(3 * MIN);
      const since = await now(s);
      await goAway(s, host, since, 'idle');
      await s.runFor(17 * MIN);
      assert.equal(await s.isOpen('eyeModal'), true, 'the break while idle');
      assert.equal((await s.beeps()).length, 4);
      const eyeAt = host.lastReminders().moments.find((m) => m.kind === 'eye').at;
      await deliver(s, () => host.send('due', { kind: 'eye', at: eyeAt }), 'due');
      await comeBack(s, host, since, 25 * MIN, 'idle', false);
      const r = await counters(s);
      assert.deepEqual([r.dialogs, r.eye, r.welcome], [[true, false], '00:00', null]);
      assert.equal((await s.beeps()).length, 4, 'one beep cycle');
    }));

  test('a blank screen after input idleness holds the break from then on', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      await s.runFor(3 * MIN);
      const since = await now(s);
      await goAway(s, host, since, 'idle');
      await s.runFor(10 * MIN);
      await goAway(s, host, since, 'blank');
      await s.runFor(10 * MIN);
      assert.equal(await s.isOpen('eyeModal'), false);
      assert.equal((await s.beeps()).length, 0);
      await goAway(s, host, since, 'idle');
      await s.runFor(1000);
      assert.equal(await s.isOpen('eyeModal'), true, 'the screen is seen again');
    }));

  test('an absence the host did not count changes nothing, whatever its length', () =>
    withDesktop({ mindfulOn: true, tearsOn: false }, {}, async (s, host) => {
      await s.runFor(3 * MIN);
      const since = await now(s);
      await goAway(s, host, since, 'blank');
      await s.runFor(4 * MIN);
      const count = host.reminders.length;
      await comeBack(s, host, since, 30 * MIN, 'blank', false);
      const r = await counters(s);
      assert.deepEqual([r.eye, r.eyeLeft, r.mindfulLeft, r.welcome], ['13:00', 780, 3180, null]);
      await s.runFor(1000);
      assert.equal((await counters(s)).eye, '12:59');
      assert.equal(host.reminders.length, count, 'the moments were sent again');
    }));

  test('a countdown that reached 0 while away raises its break at the first tick after a short absence', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      await s.runFor(18 * MIN);
      const since = await now(s);
      await goAway(s, host, since, 'blank');
      await s.runFor(4 * MIN);
      assert.deepEqual((await counters(s)).dialogs, [false, false]);
      assert.equal((await counters(s)).eye, '00:00');
      assert.equal((await s.beeps()).length, 0);
      // the host's due for the eye break is held by the page as well
      const eyeAt = host.lastReminders().moments.find((m) => m.kind === 'eye').at;
      await deliver(s, () => host.send('due', { kind: 'eye', at: eyeAt }), 'due');
      assert.equal(await s.isOpen('eyeModal'), false);
      await comeBack(s, host, since, 4 * MIN, 'blank', false);
      await s.runFor(1000);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await s.beeps()).length, 4, 'one beep cycle');
    }));

  test('a dialog open when the user went away closes on an absence that counted without a beep, and stays on one that did not', async () => {
    for (const [awayMs, reason, closes] of [
      [10 * MIN, 'blank', true],
      [2 * MIN, 'blank', false],
      [10 * MIN, 'idle', false],
    ]) {
      await withDesktop({ tearsOn: false }, {}, async (s, host) => {
        await s.runFor(20 * MIN);
        assert.equal(await s.isOpen('eyeModal'), true);
        assert.equal((await s.beeps()).length, 4);
        const since = await now(s);
        await goAway(s, host, since, reason);
        await s.runFor(awayMs);
        assert.equal(await s.isOpen('eyeModal'), true, 'the dialog stays while away');
        assert.equal((await s.beeps()).length, 4, 'a beep while away');
        await comeBack(s, host, since, awayMs, reason, closes);
        const r = await counters(s);
        if (closes) {
          assert.deepEqual([r.dialogs, r.eye, r.title], [[false, false], '20:00', BASE_TITLE]);
        } else {
          assert.deepEqual([r.dialogs, r.eye, r.title], [[true, false], '00:00', `\u23F0 ${EN.eye_prompt_title} \u00B7 ${BASE_TITLE}`]);
        }
        await s.runFor(2000);
        assert.equal((await s.beeps()).length, 4);
      });
    }
  });

  test('the mindful dialog closes on a screen lock; a dialog opened with "Now" is the user\'s and stays', () =>
    withDesktop({ eyeOn: false, tearsOn: false, mindfulOn: true }, {}, async (s, host) => {
      await s.runFor(60 * MIN);
      assert.equal(await s.isOpen('mindfulModal'), true);
      await goAway(s, host, await now(s), 'lock');
      await s.runFor(MIN);
      await comeBack(s, host, (await now(s)) - MIN, MIN, 'lock', true);
      assert.deepEqual((await counters(s)).dialogs, [false, false]);
      assert.equal((await counters(s)).mindfulLeft, 3600);
      assert.equal((await s.beeps()).length, 4);

      await s.click('#card-mindful .card-head button');
      assert.equal(await s.isOpen('mindfulModal'), true);
      await goAway(s, host, await now(s), 'sleep');
      await comeBack(s, host, await now(s), 1000, 'sleep', true);
      assert.equal(await s.isOpen('mindfulModal'), true);
    }));

  test('a page that connects while the user is away is told so by its hello, and keeps its breaks for the return', () =>
    withDesktop({ tearsOn: false }, { host: { away: { since: T0 - MIN, reason: 'lock' } } }, async (s, host) => {
      await s.runFor(20 * MIN);
      assert.equal(await s.isOpen('eyeModal'), false);
      assert.equal((await s.beeps()).length, 0);
      assert.equal((await counters(s)).eye, '00:00');
      await comeBack(s, host, T0 - MIN, 21 * MIN, 'lock', true);
      assert.equal((await counters(s)).eye, '20:00');
      await s.runFor(1000);
      assert.equal(await s.isOpen('eyeModal'), false);
      assert.equal((await s.beeps()).length, 0);
    }));

  test('with the switch off, time away changes nothing: the break comes while the screen is locked and stays after', () =>
    withDesktop({ tearsOn: false, awayBreakOn: false }, {}, async (s, host) => {
      await s.showTab('settings');
      assert.equal((await awaySwitch(s)).checked, false);
      await s.showTab('routine');
      await s.runFor(3 * MIN);
      const since = await now(s);
      await goAway(s, host, since, 'lock');
      await s.runFor(17 * MIN);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await s.beeps()).length, 4);
      await comeBack(s, host, since, 17 * MIN, 'lock', true);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await counters(s)).eye, '00:00');
    }));

  test('the nap, the countdown timer, the stopwatch and the tears go on while away', () =>
    withDesktop({ eyeOn: false, napsOn: true, wakeHHMM: '09:30' }, {}, async (s, host) => {
      await s.click('#napToggleBtn');
      await s.showTab('clock');
      await s.click('#timerStartBtn');
      await s.click('#swStartBtn');
      const since = await now(s);
      await goAway(s, host, since, 'idle');
      await s.runFor(5 * MIN);
      assert.equal(await s.text('timerDisplay'), '00:00');
      assert.equal((await s.beeps()).length, 12, 'the timer rang');
      await s.runFor(20 * MIN);
      assert.equal(await s.text('napCountdown'), '00:00');
      assert.equal((await s.beeps()).length, 24, 'the nap rang');
      await s.runFor(5 * MIN);
      assert.equal(await s.text('swDisplay'), '30:00.0');
      assert.equal(await s.text('tearsSub'), `\u26A0 ${EN.now}`, 'the 10:30 dose is due');
      await comeBack(s, host, since, 30 * MIN, 'idle');
      assert.equal(await s.text('tearsSub'), `\u26A0 ${EN.now}`);
      assert.equal(await s.ev(() => [napRunning, timerRunning, swRunning].join()), 'false,false,true');
      assert.equal(await s.ev(() => document.title), `\u23F0 3 \u00B7 ${EN.tears_title} \u00B7 ${BASE_TITLE}`, 'the dose came last');
    }));
});

describe('where time away cannot be detected', () => {
  const offAndDisabled = { label: EN.set_away_break, checked: false, disabled: true, note: 'block', noteText: EN.away_unavailable };

  test('a host that cannot tell a locked, sleeping or blank screen: the switch is off and disabled with one line, and away and back change nothing', () =>
    withDesktop({ tearsOn: false }, { host: { idle: 'x11', rest: false } }, async (s, host) => {
      await s.showTab('settings');
      assert.deepEqual(await awaySwitch(s), offAndDisabled);
      assert.equal((await s.state()).awayBreakOn, true, 'the saved member is kept');
      await s.showTab('routine');
      await goAway(s, host, await now(s), 'lock');
      await s.runFor(20 * MIN);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await s.beeps()).length, 4);
      await comeBack(s, host, T0, 20 * MIN, 'lock', true);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal(host.statePuts.length, 0);
    }));

  test('the real host without a desktop says so in its hello', (t) =>
    withHost(
      t,
      async (host) => {
        const s = await openPage(browser(), { serve: host });
        try {
          await eventually(() => s.ev(() => streamId !== null), { message: 'no hello from the host' });
          assert.equal(await s.ev(() => restDetected), false);
          await s.showTab('settings');
          assert.deepEqual(await awaySwitch(s), offAndDisabled);
        } finally {
          await s.close();
        }
      },
      { env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined, DBUS_SESSION_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: undefined, XDG_SESSION_ID: undefined } },
    ));

  test('web mode: the switch is off and disabled with one line, and the breaks come as before', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('settings');
      assert.deepEqual(await awaySwitch(s), offAndDisabled);
      await s.ev(() => document.getElementById('setAwayBreak').click());
      assert.equal(await s.storedText(), null, 'a disabled switch was saved');
      await s.showTab('routine');
      await s.runFor(20 * MIN);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await s.beeps()).length, 4);
    }));
});
