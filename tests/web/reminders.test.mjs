// Reminders reaching the user: the moments the page sends the host, the
// events the host sends back on its stream (due, action, open), presence, the
// sound hint, the title's prompt, the tab icon, the notifications switch, and
// the page after Quit and while the host is gone. A stand-in host on
// 127.0.0.1 serves the page and controls the event stream.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser,
  launchBrowser,
  startDisplay,
  openPage,
  withPage,
  withStandIn,
  eventually,
  axeFindings,
  stateWith,
  EN,
  LANGS,
  T0,
  WEB_ORIGIN,
  readTexts,
  frontControl,
  setFront,
} from './harness.mjs';

const browser = useBrowser();
const MIN = 60 * 1000;
const BASE_TITLE = 'Ovela \u2014 Eye Breaks, Artificial Tears, Naps & Focus Routine | Norvex Tools';
// the prompt of the newest waiting reminder, after how many wait when more than one
const prompted = (label, count = 1) => `\u23F0 ${count > 1 ? `${count} \u00B7 ` : ''}${label} \u00B7 ${BASE_TITLE}`;
// 09:00 UTC on the test day: the first dose of the default wake time 08:00
const DOSE_0900 = Date.parse('2026-03-02T09:00:00Z');

const now = (s) => s.ev(() => Date.now());
const title = (s) => s.ev(() => document.title);
const moments = (doc) => doc.moments.map((m) => [m.kind, m.at]);
const held = (host, kind) => host.lastReminders()?.moments.find((m) => m.kind === kind);

// Opens the page on the stand-in host and waits for the moments it sends
// after the stream's hello.
async function openDesktop(host, opts = {}) {
  const s = await openPage(browser(), { serve: host, ...opts });
  await eventually(() => host.reminders.length >= 1, { message: 'no reminders document after hello' });
  return s;
}

// Runs body with a stand-in host (whose saved state is `saved`) and the page
// on it, and closes both.
const withDesktop = (saved, opts, body) =>
  withStandIn({ hostState: JSON.stringify(saved ?? {}), ...opts.host }, async (host) => {
    const s = await openDesktop(host, opts.page);
    let passed = false;
    try {
      await body(s, host);
      passed = true;
    } finally {
      if (passed) await s.close();
      else await s.context.close().catch(() => {});
    }
  });

// Waits until the host has one more reminders document than `count` and
// gives it.
async function nextReminders(host, count) {
  await eventually(() => host.reminders.length > count, { message: 'no new reminders document' });
  assert.equal(host.reminders.length, count + 1, 'one change sent more than one document');
  return host.reminders[count];
}

describe('the moments the host gets', () => {
  test('after hello, and once for each schedule change: never for a tick or a change with no schedule', () =>
    withDesktop({ napsOn: true }, {}, async (s, host) => {
      const first = host.reminders[0];
      assert.equal(first.notify, true);
      assert.deepEqual(moments(first), [
        ['eye', T0 + 20 * MIN],
        ['tears', DOSE_0900],
      ]);
      await s.runFor(MIN);
      assert.equal(host.reminders.length, 1, 'a minute of ticks sent a document');

      // Each step changes one schedule (or none, and then the step after it
      // shows that nothing was sent in between).
      const STEPS = [
        ['starting the nap', () => s.click('#napToggleBtn'), (t) => [['eye', T0 + 20 * MIN], ['tears', DOSE_0900], ['nap', t + 25 * MIN]]],
        ['a minute of ticks with the nap running', () => s.runFor(MIN), null],
        ['pausing the nap', () => s.click('#napToggleBtn'), () => [['eye', T0 + 20 * MIN], ['tears', DOSE_0900]]],
        [
          'starting the countdown timer',
          async () => {
            await s.showTab('clock');
            await s.click('#timerStartBtn');
          },
          (t) => [['eye', T0 + 20 * MIN], ['tears', DOSE_0900], ['countdown', t + 5 * MIN]],
        ],
        ['a minute of ticks with the timer running', () => s.runFor(MIN), null],
        ['choosing a preset, which stops the timer', () => s.click('#view-clock button:text-is("10 min")'), () => [['eye', T0 + 20 * MIN], ['tears', DOSE_0900]]],
        [
          'opening the eye dialog with "Now", which holds the countdown',
          async () => {
            await s.showTab('routine');
            await s.click('#card-eye .card-head button');
          },
          () => [['tears', DOSE_0900]],
        ],
        ['postponing the break', () => s.click('button[data-i18n="not_now_5"]'), (t) => [['eye', t + 5 * MIN], ['tears', DOSE_0900]]],
        [
          'switching the mindful pause on',
          async () => {
            await s.showTab('settings');
            await s.click('#setMindful');
          },
          (t) => [['eye', t + 5 * MIN], ['mindful', t + 60 * MIN], ['tears', DOSE_0900]],
        ],
        ['switching the daily practice on (no reminder)', () => s.click('#setPractice'), null],
        [
          'changing the wake time to 09:30 (doses 10:30, 15:30, 20:30)',
          async () => {
            await s.showTab('routine');
            await s.page.fill('#wakeInput', '09:30');
            await s.page.dispatchEvent('#wakeInput', 'change');
          },
          (t) => [['eye', t + 5 * MIN], ['mindful', t + 60 * MIN], ['tears', Date.parse('2026-03-02T10:30:00Z')]],
        ],
        ['marking a dose, which covers 10:30', () => s.click('#card-tears .card-head button'), (t) => [['eye', t + 5 * MIN], ['mindful', t + 60 * MIN], ['tears', Date.parse('2026-03-02T15:30:00Z')]]],
        [
          'switching the eye breaks off',
          async () => {
            await s.showTab('settings');
            await s.click('#setEye');
          },
          (t) => [['mindful', t + 60 * MIN], ['tears', Date.parse('2026-03-02T15:30:00Z')]],
        ],
      ];
      // documents so far: a step without a schedule change that sent one
      // shows in the count of the step after it
      let count = host.reminders.length;
      for (const [name, act, want] of STEPS) {
        const t = await now(s);
        await act();
        if (want === null) continue;
        const doc = await nextReminders(host, count);
        assert.deepEqual(moments(doc), want(t), name);
        count++;
      }
      await s.page.selectOption('#langSelect', 'ja');
      const ja = await nextReminders(host, count);
      assert.equal(ja.moments[0].title, (await readTexts(s)).ja.mindful_title, 'the language changes the texts');
      await s.click('#setNotify');
      assert.equal((await nextReminders(host, count + 1)).notify, false, 'the notifications switch is sent as notify');
      assert.equal((await s.stored()).notifyOn, false);
    }));

  test('each moment carries the texts of the page in each of the eight languages, and only the members the host takes', () =>
    withDesktop({ napsOn: true, mindfulOn: true, reflectionIdx: 2 }, {}, async (s, host) => {
      const str = await readTexts(s);
      await s.click('#napToggleBtn');
      await s.showTab('clock');
      await s.click('#timerStartBtn');
      await eventually(() => held(host, 'countdown') !== undefined);
      for (const lang of [...LANGS.slice(1), 'en']) {
        const count = host.reminders.length;
        await s.page.selectOption('#langSelect', lang);
        const doc = await nextReminders(host, count);
        const t = str[lang];
        const texts = doc.moments.map(({ at, ...rest }) => rest);
        assert.deepEqual(texts, [
          { kind: 'eye', title: t.eye_prompt_title, body: t.eye_prompt_body, period: 1200000, postpone: 300000, actions: { done: t.done, later: t.not_now_5 } },
          { kind: 'mindful', title: t.mindful_title, body: t.questions[2], period: 3600000, postpone: 900000, actions: { done: t.done, later: t.not_now_15 } },
          { kind: 'tears', title: t.tears_title, body: t.tears_due, actions: { done: t.done } },
          { kind: 'nap', title: t.nap_over, body: t.naps_title },
          { kind: 'countdown', title: t.timer_over, body: t.timer_title },
        ], lang);
        assert.deepEqual(Object.keys(doc), ['notify', 'holdBreaks', 'moments']);
        const t0 = await now(s);
        for (const m of doc.moments) {
          assert.ok(Number.isInteger(m.at) && m.at >= t0 - 24 * 60 * MIN && m.at <= t0 + 48 * 60 * MIN, `${lang} ${m.kind} at ${m.at}`);
          for (const text of [m.title, m.body, ...Object.values(m.actions ?? {})]) assert.ok([...text].length <= 200);
        }
      }
    }));

  test('the document leaves out moments the host would refuse and cuts long texts to 200 characters', () =>
    withPage(browser(), {}, async (s) => {
      const r = await s.ev((t0) => {
        const counters = {
          now: t0,
          sinceTickMs: 400,
          eye: { on: true, left: 0, waiting: t0 - 25 * 3600000, paused: false },
          mindful: { on: true, left: 90, waiting: null, paused: false },
          tears: { on: false, wake: '08:00', doneAt: 0 },
          nap: { running: false, left: 0, waiting: t0 - 3600000 },
          countdown: { running: true, left: 3 * 86400, waiting: null },
        };
        const long = { ...STR.en, mindful_title: '\u{1F441}'.repeat(250), questions: ['x'.repeat(300)] };
        return remindersDocument(counters, long, true, 0);
      }, T0);
      assert.deepEqual(
        r.moments.map((m) => [m.kind, m.at]),
        [
          ['mindful', T0 + 89600],
          ['nap', T0 - 60 * MIN],
        ],
        'a moment that waits for more than a day and one more than two days ahead are left out',
      );
      assert.equal([...r.moments[0].title].length, 200);
      assert.equal(r.moments[0].title, '\u{1F441}'.repeat(200));
      assert.equal(r.moments[0].body, 'x'.repeat(200));
    }));
});

describe('events from the host', () => {
  test('due: the eye break and the nap end come at once without their countdowns, once each; a moment the page no longer holds is ignored', () =>
    withDesktop({ napsOn: true }, { page: { initScript: frontControl } }, async (s, host) => {
      await s.click('#napToggleBtn');
      await eventually(() => held(host, 'nap') !== undefined);
      await setFront(s, { visible: false }, 'visibilitychange');
      await s.runFor(MIN);
      assert.equal(await s.text('eyeCountdown'), '19:00');
      const eye = held(host, 'eye');
      const tab = () => s.ev(() => document.querySelector('.tab.active').dataset.tab);
      // a stale eye moment, then the nap's: only the nap ends
      host.send('due', { kind: 'eye', at: eye.at + 5000 });
      host.send('due', { kind: 'nap', at: held(host, 'nap').at });
      await eventually(async () => (await s.beeps()).length === 12);
      assert.equal(await s.text('napCountdown'), '00:00');
      assert.equal(await s.ev(() => napRunning), false);
      assert.equal(await s.isOpen('eyeModal'), false, 'a stale moment raised the eye break');
      assert.equal(await s.text('eyeCountdown'), '19:00');
      // the held eye moment: the break at once
      host.send('due', { kind: 'eye', at: eye.at });
      await eventually(() => s.isOpen('eyeModal'));
      assert.equal((await s.beeps()).length, 16, 'one beep cycle');
      assert.equal(await s.text('eyeCountdown'), '00:00');
      assert.equal(await s.ev(() => document.getElementById('eyeActionBtn').textContent), EN.start);
      assert.equal(await title(s), prompted(EN.eye_prompt_title, 3), 'the eye break came last, after the due dose and the nap end');
      // the same moments again (an "open" after them shows they were read): nothing more
      host.send('due', { kind: 'eye', at: eye.at });
      host.send('due', { kind: 'nap', at: held(host, 'nap')?.at ?? 0 });
      host.send('open', { kind: 'countdown' });
      await eventually(async () => (await tab()) === 'clock');
      assert.equal((await s.beeps()).length, 16);
      // the countdowns' own ends pass with the break held open: no more beeps
      await s.runFor(25 * MIN);
      assert.equal((await s.beeps()).length, 16);
      assert.equal(await s.isOpen('eyeModal'), true);
    }));

  test('due: the countdown timer ends and a tear dose comes, both without a tick', () =>
    withDesktop({ wakeHHMM: '09:30' }, {}, async (s, host) => {
      await s.showTab('clock');
      await s.click('#timerStartBtn');
      await eventually(() => held(host, 'countdown') !== undefined);
      const dose = Date.parse('2026-03-02T10:30:00Z');
      assert.equal(held(host, 'tears').at, dose);
      assert.equal(await s.text('tearsSub'), '10:30');
      // the wall clock reaches the dose while the page's timers sleep
      await s.page.clock.setSystemTime(dose);
      host.send('due', { kind: 'tears', at: dose });
      await eventually(async () => (await s.text('tearsSub')) === `\u26A0 ${EN.now}`);
      assert.equal(await title(s), prompted(EN.tears_title));
      host.send('due', { kind: 'countdown', at: held(host, 'countdown').at });
      await eventually(async () => (await s.beeps()).length === 12);
      assert.equal(await s.text('timerDisplay'), '00:00');
      assert.equal(await s.ev(() => timerRunning), false);
      assert.equal(await s.ev(() => document.getElementById('timerStartBtn').textContent), EN.start);
    }));

  // The page's button and the notification's action, each in a page of its
  // own from the same start: the page ends up the same.
  const ACTIONS = [
    {
      name: 'eye break, done',
      saved: { tearsOn: false },
      setup: (s) => s.runFor(20 * MIN),
      button: async (s) => {
        await s.click('#eyeActionBtn');
        await s.runFor(20000);
        await s.click('#eyeActionBtn');
      },
      wait: (s) => s.runFor(20000),
      action: { kind: 'eye', action: 'done' },
      want: (r, saved) => [r.eyeLeft, saved?.reflectionIdx],
      wanted: [1200, 1],
    },
    {
      name: 'eye break, later',
      saved: { tearsOn: false },
      setup: (s) => s.runFor(20 * MIN),
      button: (s) => s.click('button[data-i18n="not_now_5"]'),
      action: { kind: 'eye', action: 'later' },
      want: (r, saved) => [r.eyeLeft, saved],
      wanted: [300, null],
    },
    {
      name: 'mindful pause, done',
      saved: { eyeOn: false, tearsOn: false, mindfulOn: true },
      setup: (s) => s.runFor(60 * MIN),
      button: (s) => s.click('button[data-i18n="continue"]'),
      action: { kind: 'mindful', action: 'done' },
      want: (r, saved) => [r.mindfulLeft, saved?.reflectionIdx],
      wanted: [3600, 1],
    },
    {
      name: 'mindful pause, later',
      saved: { eyeOn: false, tearsOn: false, mindfulOn: true },
      setup: (s) => s.runFor(60 * MIN),
      button: (s) => s.click('button[data-i18n="not_now_15"]'),
      action: { kind: 'mindful', action: 'later' },
      want: (r, saved) => [r.mindfulLeft, saved],
      wanted: [900, null],
    },
    {
      name: 'tear dose, done',
      saved: { tearsOn: true },
      setup: async () => {},
      button: (s) => s.click('#card-tears .card-head button'),
      action: { kind: 'tears', action: 'done' },
      want: (r, saved) => [saved?.tearsDoneAt],
      wanted: [T0],
    },
  ];
  for (const c of ACTIONS) {
    test(`action: ${c.name} does what the page's button does`, async () => {
      const outcome = async (press) => {
        let snap;
        await withDesktop(c.saved, {}, async (s, host) => {
          await c.setup(s);
          const count = host.reminders.length;
          await press(s, host);
          const doc = await nextReminders(host, count);
          const t = await now(s);
          snap = await s.ev(() => ({
            eyeLeft,
            mindfulLeft,
            eyeOpen: document.getElementById('eyeModal').open,
            mindfulOpen: document.getElementById('mindfulModal').open,
            saved: localStorage.getItem('ovela.web.v1'),
            title: document.title,
            tearsSub: document.getElementById('tearsSub').textContent,
          }));
          snap.moments = doc.moments.map((m) => [m.kind, m.at - t]);
          snap.puts = s.puts.map((p) => p.body);
        });
        return snap;
      };
      const byButton = await outcome(async (s) => {
        await c.button(s);
      });
      const byAction = await outcome(async (s, host) => {
        if (c.wait) await c.wait(s);
        host.send('action', c.action);
      });
      assert.deepEqual(byAction, byButton);
      assert.deepEqual(c.want(byAction, JSON.parse(byAction.saved)), c.wanted);
      assert.equal(byAction.eyeOpen || byAction.mindfulOpen, false, 'the dialog is closed');
      assert.equal(byAction.title, BASE_TITLE, 'nothing waits any more');
    });
  }

  test('an action for a reminder that does not wait changes nothing', () =>
    withDesktop({}, {}, async (s, host) => {
      await s.runFor(MIN);
      host.send('action', { kind: 'eye', action: 'done' });
      host.send('action', { kind: 'mindful', action: 'later' });
      host.send('action', { kind: 'nap', action: 'done' });
      host.send('open', { kind: 'countdown' });
      await eventually(async () => (await s.ev(() => document.querySelector('.tab.active').dataset.tab)) === 'clock');
      assert.deepEqual(await s.ev(() => [eyeLeft, mindfulLeft, state.reflectionIdx]), [1140, 3600, 0]);
      assert.equal(host.reminders.length, 1);
    }));

  test('open: the dialog of that kind, a request for focus; a dialog counting is left as it is', () =>
    withDesktop(
      { mindfulOn: true },
      {
        page: {
          initScript: () => {
            window.__focusCalls = 0;
            window.focus = () => window.__focusCalls++;
          },
        },
      },
      async (s, host) => {
        const focusCalls = () => s.ev(() => window.__focusCalls);
        host.send('open', { kind: 'countdown' });
        await eventually(async () => (await focusCalls()) === 1);
        assert.equal(await s.ev(() => document.querySelector('.tab.active').dataset.tab), 'clock');
        host.send('open', { kind: 'tears' });
        await eventually(async () => (await focusCalls()) === 2);
        assert.equal(await s.ev(() => document.querySelector('.tab.active').dataset.tab), 'routine');
        host.send('open', { kind: 'eye' });
        await eventually(() => s.isOpen('eyeModal'));
        assert.equal(await focusCalls(), 3);
        await s.click('#eyeActionBtn');
        await s.runFor(3000);
        host.send('open', { kind: 'eye' });
        await eventually(async () => (await focusCalls()) === 4);
        assert.equal(await s.text('eyeSec'), '17 s');
        host.send('open', { kind: 'mindful' });
        await eventually(() => s.isOpen('mindfulModal'));
        assert.equal(await focusCalls(), 5);
        assert.equal((await s.beeps()).length, 0, 'opening is not a reminder: no beep');
      },
    ));

  test('presence: sent after hello and whenever being in front changes; unknown events are ignored', () =>
    withDesktop({}, { page: { initScript: frontControl } }, async (s, host) => {
      await eventually(() => host.presence.length === 1);
      assert.deepEqual(host.presence, [{ stream: 's1', front: true }]);
      await setFront(s, { focus: false }, 'blur');
      await eventually(() => host.presence.length === 2);
      await setFront(s, { visible: false }, 'visibilitychange');
      await setFront(s, { visible: true }, 'visibilitychange');
      host.send('live', { kind: 'eye' });
      host.send('due', 'not an object');
      await setFront(s, { focus: true }, 'focus');
      await eventually(() => host.presence.length === 3);
      await setFront(s, { focus: true }, 'focus');
      await setFront(s, { visible: false }, 'visibilitychange');
      await eventually(() => host.presence.length === 4);
      assert.deepEqual(host.presence, [
        { stream: 's1', front: true },
        { stream: 's1', front: false },
        { stream: 's1', front: true },
        { stream: 's1', front: false },
      ]);
    }));
});

describe('the event stream', () => {
  test('a dropped stream is opened again: a new hello, presence and the moments again; no note while the host answers', () =>
    withDesktop({}, {}, async (s, host) => {
      await eventually(() => host.presence.length === 1);
      const count = host.reminders.length;
      host.dropStreams();
      await eventually(() => host.streamsOpened() === 2, { timeout: 15000, message: 'the stream was not opened again' });
      await eventually(() => host.presence.length === 2);
      assert.deepEqual(host.presence[1], { stream: 's2', front: true });
      const again = await nextReminders(host, count);
      assert.deepEqual(again, host.reminders[count - 1], 'the same moments, sent again for the new stream');
      assert.equal(await s.display('hostGone'), 'none');
      assert.deepEqual(host.statePuts, [], 'nothing to write back');
    }));

  test('a refused stream (503) is tried again later, not at once', () =>
    withStandIn({ refuseStreams: 2 }, async (host) => {
      const s = await openPage(browser(), { serve: host });
      try {
        // the page has armed its timer for the next attempt: it waits
        const waiting = () => s.ev(() => events === null && streamRetryTimer !== null);
        await eventually(() => host.requests.filter((r) => r === 'GET /api/info').length === 2, { message: 'no probe after the refusal' });
        await eventually(waiting, { message: 'the page set no wait after the refusal' });
        assert.equal(host.streamRequests, 1);
        await s.runFor(1000);
        await eventually(() => host.streamRequests === 2);
        await s.runFor(1000);
        await eventually(waiting, { message: 'the page set no wait after the second refusal' });
        assert.equal(host.streamRequests, 2, 'the second wait is longer');
        await s.runFor(1000);
        await eventually(() => host.reminders.length === 1);
        assert.equal(host.streamRequests, 3);
        assert.equal(await s.display('hostGone'), 'none');
      } finally {
        await s.close();
      }
    }));
});

// A page that opens (a second launch, a click on a notice) takes the running
// routine from the moments the host holds, instead of starting afresh.
describe('taking the routine over', () => {
  const SEC = 1000;
  // Used since yesterday, so that the 09:00 dose of the test's morning is due.
  const SINCE_YESTERDAY = { firstStartAt: T0 - 24 * 60 * MIN };
  test('the countdowns go on from the host\'s moments, a waiting reminder still waits, and the host hears the same', () =>
    withDesktop(
      { napsOn: true, mindfulOn: true },
      {
        host: {
          held: {
            moments: [
              { kind: 'eye', at: T0 + 4 * MIN + 54 * SEC },
              { kind: 'mindful', at: T0 - MIN },
              { kind: 'tears', at: DOSE_0900 },
              { kind: 'countdown', at: T0 + 3 * MIN },
              { kind: 'nap', at: T0 - 2 * MIN },
            ],
          },
        },
      },
      async (s, host) => {
        const c = await s.ev(() => ({
          eyeLeft,
          mindfulLeft,
          mindfulOpen: document.getElementById('mindfulModal').open,
          timerLeft,
          timerRunning,
          napRunning,
          waiting: { ...waitingSince },
          eyeCountdown: document.getElementById('eyeCountdown').textContent,
        }));
        assert.equal(c.eyeLeft, 294, 'not 20:00');
        assert.equal(c.eyeCountdown, '04:54');
        assert.equal(c.mindfulLeft, 0);
        assert.equal(c.mindfulOpen, true, 'the waiting pause shows its dialog');
        assert.deepEqual([c.timerRunning, c.timerLeft], [true, 180]);
        assert.equal(c.napRunning, false);
        assert.deepEqual(c.waiting, { eye: null, mindful: T0 - MIN, nap: T0 - 2 * MIN, countdown: null });
        assert.deepEqual(moments(host.reminders[0]), [
          ['eye', T0 + 4 * MIN + 54 * SEC],
          ['mindful', T0 - MIN],
          ['tears', DOSE_0900],
          ['nap', T0 - 2 * MIN],
          ['countdown', T0 + 3 * MIN],
        ]);
        assert.equal(host.reminders.length, 1, 'one document, the host\'s own moments');
      },
    ));

  test('a host that holds nothing, or answers nothing usable, leaves the defaults', async () => {
    for (const held of [{ moments: [] }, { moments: [{ kind: 'eye', at: 'soon' }, { kind: 'walk', at: T0 + MIN }] }, [1, 2]]) {
      await withDesktop({}, { host: { held } }, async (s, host) => {
        assert.equal(await s.ev(() => eyeLeft), 20 * 60, JSON.stringify(held));
        assert.deepEqual(moments(host.reminders[0])[0], ['eye', T0 + 20 * MIN]);
      });
    }
  });

  test('opened for a tear dose (?open=tears): the dose with its Done button, and the host reminds of the next dose', () =>
    withDesktop(SINCE_YESTERDAY, { page: { query: '?open=tears' } }, async (s, host) => {
      await eventually(() => host.reminders.length >= 1);
      const seen = await s.ev(() => ({
        focused: document.activeElement?.dataset.action,
        line: document.getElementById('tearsSub').textContent,
        search: location.search,
      }));
      assert.equal(seen.focused, 'markTearsDone');
      assert.equal(seen.line, `\u26A0 ${EN.now}`, 'the dose is still due on the card');
      assert.equal(seen.search, '', 'a reload does not open it again');
      assert.deepEqual(held(host, 'tears').at, DOSE_0900 + 5 * 60 * MIN, 'the 14:00 dose, not the 09:00 one again');
    }));

  test('a tear dose the host has moved past (its notice was opened) is not reminded of again by the page that takes over', () =>
    withDesktop(SINCE_YESTERDAY, { host: { held: { moments: [{ kind: 'tears', at: DOSE_0900 + 5 * 60 * MIN }] } } }, async (s, host) => {
      assert.equal(held(host, 'tears').at, DOSE_0900 + 5 * 60 * MIN);
      assert.equal(await s.ev(() => document.getElementById('tearsSub').textContent), `\u26A0 ${EN.now}`);
    }));
});

describe('after Quit, and while the host is gone', () => {
  test('Quit answered: the page says Ovela has stopped and the tab can be closed; no more reminders, stream or writes', () =>
    withDesktop({}, { page: { initScript: () => (window.close = () => (window.__closed = true)) } }, async (s, host) => {
      await s.runFor(MIN);
      await s.click('#quitBtn');
      await eventually(() => s.ev(() => window.__closed === true));
      assert.equal(host.quits, 1);
      assert.equal(await s.display('hostStopped'), 'block');
      assert.equal(await s.text('hostStopped'), EN.host_stopped);
      for (const id of ['view-routine', 'soundHint', 'hostGone']) assert.equal(await s.display(id), 'none', id);
      assert.equal(await s.ev(() => document.querySelector('.wrap > header').inert), true);
      await eventually(() => host.streamCount() === 0, { message: 'the stream stayed open' });
      const sent = [host.reminders.length, host.presence.length, host.statePuts.length];
      const stored = await s.storedText();
      await s.ev(() => document.getElementById('setNaps').click());
      await s.runFor(25 * MIN);
      assert.equal(await s.text('eyeCountdown'), '19:00');
      assert.equal((await s.beeps()).length, 0);
      assert.equal(await title(s), BASE_TITLE);
      assert.deepEqual([host.reminders.length, host.presence.length, host.statePuts.length], sent);
      assert.equal(await s.storedText(), stored);
      const findings = await axeFindings(s.page);
      assert.equal(findings.length, 0, JSON.stringify(findings));
    }));

  test('a Quit that is not answered leaves the page running', () =>
    withStandIn({}, async (host) => {
      const s = await openPage(browser(), {
        serve: host,
        initScript: () => (window.close = () => (window.__closed = true)),
      });
      try {
        await s.context.route('**/api/quit', (route) => route.abort('connectionrefused'));
        await s.click('#quitBtn');
        await eventually(() => s.ev(() => window.__closed === true));
        assert.equal(await s.display('hostStopped'), 'none');
        await s.runFor(1000);
        assert.equal(await s.text('eyeCountdown'), '19:59');
      } finally {
        await s.close();
      }
    }));

  test('the host gone without a Quit: the page says Ovela is not running, keeps every change, and writes them all when it answers again', () =>
    withDesktop({ lang: 'en', reflectionIdx: 1 }, {}, async (s, host) => {
      await host.kill();
      await eventually(async () => (await s.display('hostGone')) === 'block', { message: 'no note that the host is gone' });
      assert.equal(await s.text('hostGone'), EN.host_gone);
      // the page goes on, and every change stays in the browser copy
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:59');
      await s.showTab('settings');
      await s.click('#setNaps');
      await s.click('#setNotify');
      await s.page.selectOption('#langSelect', 'pt');
      await s.showTab('routine');
      await s.page.fill('#wakeInput', '07:45');
      await s.page.dispatchEvent('#wakeInput', 'change');
      const want = stateWith({ lang: 'pt', reflectionIdx: 1, napsOn: true, notifyOn: false, wakeHHMM: '07:45' });
      assert.deepEqual(await s.stored(), want);
      assert.equal(await s.text('hostGone'), (await readTexts(s)).pt.host_gone);
      const reminders = host.reminders.length;
      await host.restart();
      await eventually(() => host.statePuts.length === 1, { timeout: 15000, message: 'the state was not written when the host answered' });
      assert.equal(host.statePuts[0], await s.storedText());
      assert.deepEqual(JSON.parse(host.statePuts[0]), want);
      const doc = await nextReminders(host, reminders);
      assert.equal(doc.notify, false);
      assert.equal(doc.moments[0].title, (await readTexts(s)).pt.eye_prompt_title);
      await eventually(async () => (await s.display('hostGone')) === 'none');
      // and from now on every change is written as before
      await s.click('#card-tears .card-head button');
      await eventually(() => host.statePuts.length === 2);
      assert.equal(JSON.parse(host.statePuts[1]).tearsDoneAt, T0 + 1000);
    }));

  test('the note that the host is gone has no serious or critical accessibility findings', () =>
    withDesktop({}, {}, async (s, host) => {
      await host.kill();
      await eventually(async () => (await s.display('hostGone')) === 'block');
      const findings = await axeFindings(s.page);
      assert.equal(findings.length, 0, JSON.stringify(findings));
    }));
});

// Before any click or key press since the load (the browser's own activation
// flag, stood in for here), and with or without audio that plays.
const activation = (active) =>
  `Object.defineProperty(navigator, 'userActivation', { configurable: true, value: { hasBeenActive: ${active}, isActive: false } });`;

describe('the sound hint', () => {
  const CASES = [
    { name: 'no click yet, audio held back: shown, and a beep on a suspended context leaves it', active: false, audio: 'suspended', shown: true, afterBeep: true },
    { name: 'no click yet, but a beep finds its context running: gone', active: false, audio: 'stub', shown: true, afterBeep: false },
    { name: 'clicked before (a reload after a click): not shown', active: true, audio: 'stub', shown: false, afterBeep: false },
  ];
  for (const c of CASES) {
    test(c.name, () =>
      withPage(browser(), { audio: c.audio, initScript: activation(c.active) }, async (s) => {
        assert.equal(await s.display('soundHint'), c.shown ? 'block' : 'none');
        if (c.shown) assert.equal(await s.text('soundHint'), EN.sound_hint);
        await s.runFor(20 * MIN);
        assert.equal((await s.beeps()).length, 4);
        assert.equal(await s.display('soundHint'), c.afterBeep ? 'block' : 'none');
      }));
  }

  for (const [name, gesture] of [
    ['a click anywhere', (s) => s.page.mouse.click(5, 300)],
    ['a key press', (s) => s.page.keyboard.press('Shift')],
  ]) {
    test(`${name} hides it`, () =>
      withPage(browser(), { audio: 'suspended', initScript: activation(false), storage: { lang: 'fr' } }, async (s) => {
        assert.equal(await s.text('soundHint'), (await readTexts(s)).fr.sound_hint);
        assert.equal(await s.display('soundHint'), 'block');
        const saved = await s.storedText();
        await gesture(s);
        assert.equal(await s.display('soundHint'), 'none');
        assert.equal(await s.storedText(), saved, 'the gesture changed nothing else');
      }));
  }

  test('has no serious or critical accessibility findings', () =>
    withPage(browser(), { audio: 'suspended', initScript: activation(false) }, async (s) => {
      const findings = await axeFindings(s.page);
      assert.equal(findings.length, 0, JSON.stringify(findings));
    }));

  // Chromium with its autoplay policy as a user has it (automation turns it
  // off): a context made before a click is suspended.
  describe('with the browser autoplay policy', () => {
    let policed;
    before(async () => {
      policed = await launchBrowser({ args: ['--autoplay-policy=document-user-activation-required'] });
    });
    after(async () => {
      await policed?.close();
    });
    test('shown while audio cannot play, gone after a click', () =>
      withPage(
        policed,
        {
          audio: 'real',
          clock: false,
          initScript: () => {
            const ctx = new AudioContext();
            window.__earlyAudio = ctx.state;
            ctx.close();
          },
        },
        async (s) => {
          assert.equal(await s.ev(() => window.__earlyAudio), 'suspended', 'the policy holds audio back');
          assert.equal(await s.display('soundHint'), 'block');
          await s.page.mouse.click(5, 300);
          assert.equal(await s.display('soundHint'), 'none');
        },
      ));
  });
});

describe('the title', () => {
  const CASES = [
    {
      name: 'an eye break raised by its countdown, until it is postponed',
      saved: { tearsOn: false },
      raise: (s) => s.runFor(20 * MIN),
      label: EN.eye_prompt_title,
      handle: (s) => s.click('button[data-i18n="not_now_5"]'),
    },
    {
      name: 'a mindful pause, until it is continued',
      saved: { eyeOn: false, tearsOn: false, mindfulOn: true },
      raise: (s) => s.runFor(60 * MIN),
      label: EN.mindful_title,
      handle: (s) => s.click('button[data-i18n="continue"]'),
    },
    {
      name: 'a tear dose due, until it is marked',
      saved: { eyeOn: false, wakeHHMM: '09:15' },
      raise: (s) => s.runFor(15 * MIN),
      label: EN.tears_title,
      handle: (s) => s.click('#card-tears .card-head button'),
    },
    {
      name: 'an ended nap, until the next click',
      saved: { eyeOn: false, tearsOn: false, napsOn: true },
      raise: async (s) => {
        await s.click('#napToggleBtn');
        await s.runFor(25 * MIN);
      },
      label: EN.nap_over,
      handle: (s) => s.page.mouse.click(5, 300),
    },
    {
      name: 'an ended countdown timer, until the next key press',
      saved: { eyeOn: false, tearsOn: false },
      raise: async (s) => {
        await s.showTab('clock');
        await s.click('#view-clock button:text-is("1 min")');
        await s.click('#timerStartBtn');
        await s.runFor(MIN);
      },
      label: EN.timer_over,
      handle: (s) => s.page.keyboard.press('Shift'),
    },
  ];
  for (const c of CASES) {
    test(`prompts for ${c.name}`, () =>
      withPage(browser(), { storage: c.saved }, async (s) => {
        assert.equal(await title(s), BASE_TITLE);
        await c.raise(s);
        assert.equal(await title(s), prompted(c.label));
        await s.runFor(1000);
        assert.equal(await title(s), prompted(c.label), 'the prompt stays while the reminder waits');
        await c.handle(s);
        assert.equal(await title(s), BASE_TITLE);
        await s.runFor(1000);
        assert.equal(await title(s), BASE_TITLE);
      }));
  }

  test('the newest waiting reminder leads, after how many wait, in the page language; a switched-off module prompts for nothing', () =>
    withPage(browser(), { storage: { napsOn: true, tearsOn: false, wakeHHMM: '09:15', lang: 'fr' } }, async (s) => {
      const fr = (await readTexts(s)).fr;
      await s.click('#napToggleBtn');
      await s.runFor(20 * MIN);
      assert.equal(await title(s), prompted(fr.eye_prompt_title));
      await s.runFor(5 * MIN);
      assert.equal(await title(s), prompted(fr.nap_over, 2), 'the nap that has just ended leads the eye break before it');
      // (a click would also settle the ended nap)
      await s.ev(() => postponeEye());
      assert.equal(await title(s), prompted(fr.nap_over));
      await s.page.keyboard.press('Shift');
      assert.equal(await title(s), BASE_TITLE, 'the 10:15 dose is due, but the tears are switched off');
    }));

  test('a countdown that ends while a tear dose waits leads the title; the dose leads again once it is settled', () =>
    withPage(browser(), { storage: { eyeOn: false, wakeHHMM: '09:15' } }, async (s) => {
      await s.runFor(15 * MIN);
      assert.equal(await title(s), prompted(EN.tears_title));
      await s.showTab('clock');
      await s.click('#view-clock button:text-is("1 min")');
      await s.click('#timerStartBtn');
      await s.runFor(MIN);
      assert.equal(await title(s), prompted(EN.timer_over, 2));
      await s.page.keyboard.press('Shift');
      assert.equal(await title(s), prompted(EN.tears_title));
    }));
});

describe('the tab icon', () => {
  let display = null;
  let headed = null;
  before(async () => {
    display = await startDisplay();
    if (display) headed = await launchBrowser({ display: display.display });
  });
  after(async () => {
    await headed?.close();
    await display?.stop();
  });

  test('is the eye on the teal tile, inline: a load asks for no /favicon.ico (a page without it does)', async (t) => {
    if (!headed) {
      t.skip('no Xvfb: a browser without a window asks for no icon at all');
      return;
    }
    await withStandIn({ pages: { '/plain': (html) => html.replace(/<link rel="icon"[^>]*>/, '') } }, async (host) => {
      // no request routing here: with it the browser asks for no icon either
      const context = await headed.newContext();
      try {
        const page = await context.newPage();
        await page.goto(host.url);
        const icon = await page.evaluate(() => [...document.querySelectorAll('link[rel="icon"]')].map((l) => l.getAttribute('href')));
        assert.equal(icon.length, 1);
        assert.match(icon[0], /^data:image\/svg\+xml,/);
        const svg = decodeURIComponent(icon[0].slice('data:image/svg+xml,'.length));
        assert.match(svg, /<svg [^>]*viewBox='0 0 256 256'/);
        assert.match(svg, /stop-color='#0f766e'/);
        assert.match(svg, /<path d='M28 128C62 70 194 70 228 128C194 186 62 186 28 128Z' fill='#fff'\/>/);
        // the same page without the icon, loaded next in the same tab, asks
        // for /favicon.ico right after its load, before its stream is up:
        // so the first load, whose stream is up, would have asked by then
        await eventually(() => host.reminders.length === 1);
        assert.equal(host.requests.includes('GET /favicon.ico'), false);
        await page.goto(new URL('plain', host.url).href);
        await eventually(() => host.requests.includes('GET /favicon.ico'), { message: 'the page without the icon asked for none either' });
        assert.equal(host.requests.filter((r) => r === 'GET /favicon.ico').length, 1);
        assert.ok(host.requests.indexOf('GET /favicon.ico') > host.requests.indexOf('GET /plain'), 'the request came from the second load');
      } finally {
        await context.close();
      }
    });
  });
});

// The browser's Notification API with a recorder around it: the permission
// is the browser's (a test grants it) unless `permission` stands in for it.
function noticeRecorder(permission) {
  const Real = window.Notification;
  window.__notices = [];
  window.__asked = 0;
  class Recorded {
    constructor(title, options = {}) {
      this.title = title;
      this.body = options.body;
      this.tag = options.tag;
      this.closed = false;
      window.__notices.push(this);
    }
    close() {
      this.closed = true;
    }
    static get permission() {
      return permission?.now ?? Real.permission;
    }
    static async requestPermission() {
      window.__asked++;
      if (permission) {
        permission.now = permission.answer;
        return permission.answer;
      }
      return Real.requestPermission();
    }
  }
  window.Notification = Recorded;
}
const notices = (s) => s.ev(() => window.__notices.map((n) => ({ title: n.title, body: n.body, tag: n.tag, closed: n.closed })));

describe('the notifications switch in web mode', () => {
  const initScript = (permission) => `(${frontControl})(); (${noticeRecorder})(${JSON.stringify(permission)});`;

  test('granted: on by default; a reminder that falls due while the tab is hidden shows a notification, withdrawn when handled', async () => {
    const s = await openPage(browser(), { ready: false, initScript: initScript(null), storage: { tearsOn: false } });
    try {
      await s.context.grantPermissions(['notifications'], { origin: WEB_ORIGIN });
      await s.reload();
      assert.equal(await s.ev(() => document.getElementById('setNotify').checked), true);
      // visible: the page's own reminder only
      await s.runFor(20 * MIN);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.deepEqual(await notices(s), []);
      await s.click('button[data-i18n="not_now_5"]');
      await setFront(s, { visible: false }, 'visibilitychange');
      await s.runFor(5 * MIN);
      assert.deepEqual(await notices(s), [{ title: EN.eye_prompt_title, body: EN.eye_prompt_body, tag: 'ovela-eye', closed: false }]);
      await s.runFor(5 * MIN);
      // Escape: the next tick raises the break again, which still waits
      await s.page.keyboard.press('Escape');
      await eventually(async () => (await s.isOpen('eyeModal')) === false);
      await s.runFor(1000);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.equal((await notices(s)).length, 1, 'a reminder that still waits is not shown again');
      await s.click('button[data-i18n="not_now_5"]');
      assert.equal((await notices(s))[0].closed, true);
      // switched off: nothing more
      await s.showTab('settings');
      await s.click('#setNotify');
      assert.equal((await s.stored()).notifyOn, false);
      await s.runFor(5 * MIN);
      assert.equal((await notices(s)).length, 1);
      assert.equal(await s.ev(() => window.__asked), 0);
    } finally {
      await s.close();
    }
  });

  for (const [answer, on] of [
    ['granted', true],
    ['denied', false],
  ]) {
    test(`switched on with permission not yet given: the browser asks; ${answer} leaves it ${on ? 'on' : 'off'}`, () =>
      withPage(browser(), { initScript: initScript({ now: 'default', answer }) }, async (s) => {
        assert.equal(await s.ev(() => document.getElementById('setNotify').checked), false, 'off until granted');
        await s.showTab('settings');
        await s.click('#setNotify');
        await eventually(() => s.ev(() => window.__asked === 1));
        await eventually(async () => (await s.ev(() => document.getElementById('setNotify').checked)) === on);
        assert.equal((await s.stored()).notifyOn, on);
        await setFront(s, { visible: false }, 'visibilitychange');
        await s.runFor(20 * MIN);
        assert.equal((await notices(s)).length, on ? 1 : 0);
      }));
  }

  test('in desktop mode the page shows no notification itself: the host does', () =>
    withDesktop({}, { page: { initScript: initScript({ now: 'granted', answer: 'granted' }) } }, async (s) => {
      await setFront(s, { visible: false }, 'visibilitychange');
      await s.runFor(20 * MIN);
      assert.equal(await s.isOpen('eyeModal'), true);
      assert.deepEqual(await notices(s), []);
      assert.equal(await s.ev(() => document.getElementById('setNotify').checked), true);
    }));
});
