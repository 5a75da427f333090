// Breaks that wait while the user must not be disturbed: the host's hello
// and its `dnd` events ({"on","reason","watched"}) under the fake clock. While
// do-not-disturb is on and the "Hold breaks" switch is on (the 25th state
// member, on by default), an eye break or mindful pause whose countdown
// reaches 0 waits at 00:00 without a dialog or a beep, the eye card says
// why, and when it ends the break comes once. Nap ends, countdown ends and
// tear doses still come. The switch is off and disabled in web mode and
// where the host watches no source. A stand-in host on 127.0.0.1 sends the
// events.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, withPage, withStandIn, eventually, stateWith, STATE_KEYS, EN, LANGS, T0, readTexts, deliver, frontControl, setFront, tickTimers } from './harness.mjs';

const browser = useBrowser();
const MIN = 60 * 1000;
const BASE_TITLE = 'Ovela \u2014 Eye Breaks, Artificial Tears, Naps & Focus Routine | Norvex Tools';
const WATCHED = { on: false, reason: '', watched: true };

const now = (s) => s.ev(() => Date.now());
const card = (s) =>
  s.ev(() => ({
    eye: document.getElementById('eyeCountdown').textContent,
    line: document.getElementById('breakStatus').textContent,
    dialogs: [document.getElementById('eyeModal').open, document.getElementById('mindfulModal').open],
  }));
const holdSwitch = (s) =>
  s.ev(() => ({
    label: document.querySelector('label:has(#setHoldBreaks) [data-i18n="set_hold_breaks"]').textContent,
    checked: document.getElementById('setHoldBreaks').checked,
    disabled: document.getElementById('setHoldBreaks').disabled,
    note: getComputedStyle(document.getElementById('holdNote')).display === 'none' ? null : document.getElementById('holdNote').textContent,
  }));

// Runs body with a stand-in host that watches do-not-disturb (unless the
// host options say otherwise) and the page on it, once the page has sent
// its moments after the hello.
const withDesktop = (saved, opts, body) =>
  withStandIn({ idle: 'x11', rest: true, dnd: WATCHED, hostState: JSON.stringify(saved ?? {}), ...opts.host }, async (host) => {
    const s = await openPage(browser(), { serve: host, ...opts.page });
    let passed = false;
    try {
      await eventually(() => host.reminders.length >= 1, { message: 'no reminders document after hello' });
      await body(s, host);
      assert.deepEqual(s.pageErrors, []);
      passed = true;
    } finally {
      if (passed) await s.close();
      else await s.context.close().catch(() => {});
    }
  });

const dnd = (s, host, on, reason) => deliver(s, () => host.dnd(on, reason), 'dnd');
const heldAt = (host, kind) => host.lastReminders().moments.find((m) => m.kind === kind)?.at;

describe('the eye card says why breaks wait', () => {
  const REASONS = [
    { reason: 'dnd', key: 'dnd_wait_dnd' },
    { reason: 'fullscreen', key: 'dnd_wait_fullscreen' },
    { reason: 'call', key: 'dnd_wait_call' },
    // a reason this page does not know is the desktop's do-not-disturb
    { reason: 'meeting', key: 'dnd_wait_dnd' },
  ];

  test('by the reason, in each of the eight languages, and only while do-not-disturb is on', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      const str = await readTexts(s);
      assert.equal((await card(s)).line, '');
      for (const { reason, key } of REASONS) {
        await dnd(s, host, true, reason);
        for (const lang of [...LANGS.slice(1), 'en']) {
          await s.page.selectOption('#langSelect', lang);
          assert.equal((await card(s)).line, str[lang][key], `${reason} in ${lang}`);
        }
      }
      await dnd(s, host, false);
      assert.equal((await card(s)).line, '');
    }));

  test('it is a polite live region, and the countdown stays in sight', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      await dnd(s, host, true, 'fullscreen');
      const r = await s.ev(() => ({
        role: document.getElementById('breakStatus').getAttribute('role'),
        countdown: getComputedStyle(document.getElementById('eyeCountdown')).display,
      }));
      assert.deepEqual(r, { role: 'status', countdown: 'block' });
      assert.equal(await s.page.getByRole('status').filter({ hasText: EN.dnd_wait_fullscreen }).count(), 1);
    }));

  test('a pause says its own line, not why breaks wait', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      await dnd(s, host, true, 'call');
      await s.click('#pauseBtn');
      await s.click('button[data-pause="30"]');
      assert.equal((await card(s)).line, 'Paused until 10:30');
    }));
});

describe('a break due while the user must not be disturbed (switch on)', () => {
  const KINDS = [
    { kind: 'eye', saved: { tearsOn: false }, periodMs: 20 * MIN, dialog: 'eyeModal' },
    { kind: 'mindful', saved: { eyeOn: false, tearsOn: false, mindfulOn: true }, periodMs: 60 * MIN, dialog: 'mindfulModal' },
  ];
  for (const k of KINDS) {
    test(`the ${k.kind} break waits at 0 without a dialog or a beep, then comes once when it ends, also after several missed periods; the host's due for it opens no second one`, () =>
      withDesktop(k.saved, {}, async (s, host) => {
        await s.runFor(3 * MIN);
        await dnd(s, host, true, 'fullscreen');
        // three periods pass while the user must not be disturbed
        await s.runFor(3 * k.periodMs);
        const held = await card(s);
        assert.deepEqual(held.dialogs, [false, false], 'a dialog opened');
        if (k.kind === 'eye') assert.equal(held.eye, '00:00', 'the countdown waits at 0');
        assert.equal((await s.beeps()).length, 0, 'a beep');
        assert.equal(await s.ev(() => document.title), BASE_TITLE);
        // the host holds it too; a due that came all the same is held as well
        const at = heldAt(host, k.kind);
        await deliver(s, () => host.send('due', { kind: k.kind, at }), 'due');
        assert.equal(await s.isOpen(k.dialog), false);

        await dnd(s, host, false);
        assert.equal(await s.isOpen(k.dialog), true, 'the break comes at once');
        assert.equal((await s.beeps()).length, 4, 'one beep cycle');
        assert.equal((await card(s)).line, '');
        // the host shows the held break and says so: the page has it already
        await eventually(() => heldAt(host, k.kind) === at || null, { message: 'the page did not keep the moment the host holds' });
        await deliver(s, () => host.send('due', { kind: k.kind, at }), 'due');
        await s.runFor(5000);
        assert.equal((await s.beeps()).length, 4, 'a second beep cycle');
        assert.deepEqual((await card(s)).dialogs, [k.kind === 'eye', k.kind === 'mindful']);
      }));
  }

  test('the host\'s due after the end that comes before its `dnd` event opens one dialog', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      await dnd(s, host, true, 'dnd');
      await s.runFor(21 * MIN);
      const at = heldAt(host, 'eye');
      await deliver(s, () => host.send('due', { kind: 'eye', at }), 'due');
      await dnd(s, host, false);
      await deliver(s, () => host.send('due', { kind: 'eye', at }), 'due');
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await s.beeps()).length, 4);
    }));

  test('Escape while it holds: the break does not come again until it ends', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      await s.runFor(20 * MIN);
      assert.equal(await s.isOpen('eyeModal'), true);
      await dnd(s, host, true, 'call');
      // the dialog that was open stays; Escape closes it, and nothing reopens it
      assert.equal(await s.isOpen('eyeModal'), true);
      await s.page.keyboard.press('Escape');
      await s.runFor(5 * MIN);
      assert.equal(await s.isOpen('eyeModal'), false);
      assert.equal((await s.beeps()).length, 4);
      await dnd(s, host, false);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await s.beeps()).length, 8);
    }));

  test('a nap end, a countdown end and a tear dose still come', () =>
    withDesktop({ napsOn: true, wakeHHMM: '09:05', eyeOn: false }, {}, async (s, host) => {
      await dnd(s, host, true, 'dnd');
      await s.click('#napToggleBtn');
      await s.showTab('clock');
      await s.click('button[data-minutes="1"]');
      await s.click('#timerStartBtn');
      await s.showTab('routine');
      await s.runFor(MIN);
      assert.equal((await s.beeps()).length, 12, 'the countdown timer rang');
      await s.runFor(4 * MIN);
      assert.match(await s.ev(() => document.title), new RegExp(`${EN.tears_title}`), 'the tear dose came');
      await s.runFor(20 * MIN);
      assert.equal((await s.beeps()).length, 24, 'the nap rang');
    }));

  test('a page that connects while do-not-disturb is on is told so by its hello, and keeps its breaks for the end', () =>
    withDesktop({ tearsOn: false }, { host: { dnd: { on: true, reason: 'call', watched: true } } }, async (s, host) => {
      assert.equal((await card(s)).line, EN.dnd_wait_call);
      await s.runFor(20 * MIN);
      assert.deepEqual(await card(s), { eye: '00:00', line: EN.dnd_wait_call, dialogs: [false, false] });
      assert.equal((await s.beeps()).length, 0);
      await dnd(s, host, false);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await s.beeps()).length, 4);
    }));

  test('a page that connects while a held break waits at the host keeps waiting, and opens it when it ends', () =>
    withDesktop(
      { tearsOn: false },
      { host: { dnd: { on: true, reason: 'fullscreen', watched: true }, held: { moments: [{ kind: 'eye', at: T0 - 2 * MIN }] } } },
      async (s, host) => {
        await s.runFor(2000);
        assert.deepEqual((await card(s)).dialogs, [false, false]);
        assert.equal((await s.beeps()).length, 0);
        await dnd(s, host, false);
        assert.equal(await s.isOpen('eyeModal'), true);
        assert.equal((await s.beeps()).length, 4);
      },
    ));

  // A countdown at 0 that waits changes nothing on the page until the wait
  // ends, which the host tells; the time away holds breaks the same way.
  const HOLDS = [
    { name: 'do-not-disturb', hold: (s, host) => dnd(s, host, true, 'fullscreen'), end: (s, host) => dnd(s, host, false) },
    {
      name: 'a blank screen',
      hold: (s, host) => deliver(s, () => host.away(T0, 'blank'), 'away'),
      end: (s, host) => deliver(s, () => host.back(T0, 61 * MIN, 'blank', false), 'back'),
    },
  ];
  for (const h of HOLDS) {
    test(`behind another window, a break held at 0 by ${h.name} does not keep the tick busy, and comes at the end`, () =>
      withDesktop({ eyeOn: false, mindfulOn: true, tearsOn: false }, { page: { initScript: frontControl } }, async (s, host) => {
        await setFront(s, { focus: false }, 'blur');
        await h.hold(s, host);
        await s.runFor(61 * MIN);
        assert.equal(await s.isOpen('mindfulModal'), false);
        const timers = await tickTimers(s);
        assert.equal(timers.length, 1);
        assert.ok(Number(timers[0].split(' ')[1]) >= 1000, `the tick: ${timers[0]}`);
        await h.end(s, host);
        assert.equal(await s.isOpen('mindfulModal'), true);
        assert.equal((await s.beeps()).length, 4);
      }));
  }

  test('a break that waited for the user\'s return waits on while do-not-disturb holds, and comes when it ends', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      await s.runFor(3 * MIN);
      const since = await now(s);
      await deliver(s, () => host.away(since, 'blank'), 'away');
      await s.runFor(18 * MIN);
      await dnd(s, host, true, 'call');
      await deliver(s, () => host.back(since, 18 * MIN, 'blank', false), 'back');
      await s.runFor(2000);
      assert.equal(await s.isOpen('eyeModal'), false);
      await dnd(s, host, false);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await s.beeps()).length, 4);
    }));
});

describe('the "Hold breaks while I must not be disturbed" switch', () => {
  test('on by default where the host watches a source; off, the breaks come as they always did, and it is saved as the 25th member and sent to the host', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      assert.equal(host.lastReminders().holdBreaks, true);
      await s.showTab('settings');
      assert.deepEqual(await holdSwitch(s), { label: EN.set_hold_breaks, checked: true, disabled: false, note: null });
      const count = host.reminders.length;
      await s.click('#setHoldBreaks');
      await eventually(() => host.statePuts.length === 1);
      const saved = JSON.parse(host.statePuts[0]);
      assert.deepEqual(saved, stateWith({ tearsOn: false, holdBreaks: false }));
      assert.deepEqual(Object.keys(saved), STATE_KEYS);
      assert.equal(STATE_KEYS[24], 'holdBreaks');
      await eventually(() => host.reminders.length > count || null);
      assert.equal(host.lastReminders().holdBreaks, false);

      await s.showTab('routine');
      await dnd(s, host, true, 'fullscreen');
      assert.equal((await card(s)).line, '', 'the line while the switch is off');
      await s.runFor(20 * MIN);
      assert.equal(await s.isOpen('eyeModal'), true, 'the break comes at its time');
      assert.equal((await s.beeps()).length, 4);
    }));

  test('switched off while a break waits, the break comes at once', () =>
    withDesktop({ tearsOn: false }, {}, async (s, host) => {
      await dnd(s, host, true, 'dnd');
      await s.runFor(20 * MIN);
      assert.equal(await s.isOpen('eyeModal'), false);
      await s.showTab('settings');
      await s.click('#setHoldBreaks');
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await s.beeps()).length, 4);
    }));

  const UNWATCHED = [
    { name: 'a host that watches no source', dnd: { on: false, reason: '', watched: false } },
    { name: 'a host that says nothing of do-not-disturb', dnd: null },
  ];
  for (const u of UNWATCHED) {
    test(`off and disabled with a line saying why on ${u.name}; the breaks come as they always did`, () =>
      withDesktop({ tearsOn: false }, { host: { dnd: u.dnd } }, async (s) => {
        await s.showTab('settings');
        assert.deepEqual(await holdSwitch(s), { label: EN.set_hold_breaks, checked: false, disabled: true, note: EN.hold_unavailable });
        await s.showTab('routine');
        await s.runFor(20 * MIN);
        assert.equal(await s.isOpen('eyeModal'), true);
      }));
  }

  test('a host that starts watching enables it, with the saved choice', () =>
    withDesktop({ tearsOn: false }, { host: { dnd: { on: false, reason: '', watched: false } } }, async (s, host) => {
      await deliver(s, () => host.dnd(true, 'call', true), 'dnd');
      await s.showTab('settings');
      assert.deepEqual(await holdSwitch(s), { label: EN.set_hold_breaks, checked: true, disabled: false, note: null });
    }));

  test('in web mode it is off and disabled, saying that only Ovela for Desktop can tell; its texts in each of the eight languages', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('settings');
      assert.deepEqual(await holdSwitch(s), { label: EN.set_hold_breaks, checked: false, disabled: true, note: EN.hold_web });
      const str = await readTexts(s);
      for (const lang of [...LANGS.slice(1), 'en']) {
        await s.page.selectOption('#langSelect', lang);
        const r = await holdSwitch(s);
        assert.deepEqual([r.label, r.note], [str[lang].set_hold_breaks, str[lang].hold_web], lang);
      }
      // a click on the disabled switch changes nothing
      await s.page.locator('#setHoldBreaks').click({ force: true });
      assert.equal((await s.state()).holdBreaks, true);
    }));
});
