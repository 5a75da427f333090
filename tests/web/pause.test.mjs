// Pause and working hours: the rules as tables (a pause's end, the working
// spans across midnight and a clock change, the next allowed time, what the
// eye card says), the Routine view's Pause and Resume and the Settings'
// working hours on the fake clock (no break, sound or title prompt while
// breaks may not come, a full period when they come again, a nap that still
// ends), the moments the host gets meanwhile, the three state members through
// the real host, and the new controls under axe in English and Arabic.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, withPage, withStandIn, withHost, eventually, axeFindings, stateWith, STATE_KEYS, T0 } from './harness.mjs';

const browser = useBrowser();
const MIN = 60 * 1000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;
const BASE_TITLE = 'Ovela \u2014 Eye Breaks, Artificial Tears, Naps & Focus Routine | Norvex Tools';
// Mondays to Fridays, 09:00-12:30 and 13:30-18:00.
const OFFICE = { days: [1, 2, 3, 4, 5], ranges: [{ from: '09:00', to: '12:30' }, { from: '13:30', to: '18:00' }] };
// No tear dose falls due at a local hour of the test day.
const QUIET = { tearsOn: false };

const card = (s) =>
  s.ev(() => {
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    return {
      status: document.getElementById('breakStatus').textContent,
      countdown: shown('eyeCountdown') ? document.getElementById('eyeCountdown').textContent : null,
      pause: shown('pauseBtn'),
      resume: shown('resumeBtn'),
    };
  });
const dialogs = (s) => s.ev(() => [document.getElementById('eyeModal').open, document.getElementById('mindfulModal').open]);
const title = (s) => s.ev(() => document.title);

// The page's pure rules, called in the page at a fixed local time zone.
function withRules(timezoneId, body) {
  return withPage(browser(), { timezoneId, storage: stateWith(QUIET) }, body);
}

describe('the rules', () => {
  test('a pause ends after its length, or tomorrow at the start of working hours or the wake-up time', () =>
    withRules('Europe/Berlin', async (s) => {
      const cases = [
        // [name, now (local), choice, state, want (local)]
        ['30 minutes', '2026-03-02T10:00', '30', {}, '2026-03-02T10:30'],
        ['1 hour', '2026-03-02T23:40', '60', {}, '2026-03-03T00:40'],
        ['2 hours', '2026-03-02T10:00', '120', {}, '2026-03-02T12:00'],
        ['until tomorrow: the wake-up time', '2026-03-02T10:00', 'tomorrow', { wakeHHMM: '07:15' }, '2026-03-03T07:15'],
        ['until tomorrow just before midnight', '2026-03-02T23:59', 'tomorrow', {}, '2026-03-03T08:00'],
        ['until tomorrow: the next working day', '2026-03-06T10:00', 'tomorrow', { workHoursOn: true, workHours: OFFICE }, '2026-03-09T09:00'],
        ['until tomorrow: not the afternoon range', '2026-03-02T10:00', 'tomorrow', { workHoursOn: true, workHours: OFFICE }, '2026-03-03T09:00'],
        ['until tomorrow, no working day: the wake-up time', '2026-03-02T10:00', 'tomorrow', { workHoursOn: true, workHours: { days: [], ranges: OFFICE.ranges } }, '2026-03-03T08:00'],
        ['until tomorrow, working hours off', '2026-03-06T10:00', 'tomorrow', { workHoursOn: false, workHours: OFFICE }, '2026-03-07T08:00'],
        ['until tomorrow over the clock change', '2026-03-28T22:00', 'tomorrow', {}, '2026-03-29T08:00'],
      ];
      const got = await s.ev(
        (cs) => cs.map(([, now, choice, over]) => new Date(pauseEnd(choice, new Date(now).getTime(), { ...state, ...over })).toString()),
        cases,
      );
      const want = await s.ev((cs) => cs.map((c) => new Date(c[4]).toString()), cases);
      cases.forEach((c, i) => assert.equal(got[i], want[i], c[0]));
    }));

  test('working spans keep the clock: past midnight, a day without hours, both clock changes', () =>
    withRules('Europe/Berlin', async (s) => {
      const cases = [
        // [name, workHours, from (local), to (local), want: [from, to] local]
        ['two ranges on weekdays only', OFFICE, '2026-03-06T00:00', '2026-03-09T23:00', [['2026-03-06T09:00', '2026-03-06T12:30'], ['2026-03-06T13:30', '2026-03-06T18:00'], ['2026-03-09T09:00', '2026-03-09T12:30'], ['2026-03-09T13:30', '2026-03-09T18:00']]],
        ['a night range belongs to the day it starts on', { days: [5], ranges: [{ from: '22:00', to: '02:00' }] }, '2026-03-06T00:00', '2026-03-08T00:00', [['2026-03-06T22:00', '2026-03-07T02:00']]],
        ['ranges that touch are one', { days: [1, 2], ranges: [{ from: '18:00', to: '00:00' }, { from: '00:00', to: '06:00' }] }, '2026-03-02T00:00', '2026-03-03T23:00', [['2026-03-02T00:00', '2026-03-02T06:00'], ['2026-03-02T18:00', '2026-03-03T06:00'], ['2026-03-03T18:00', '2026-03-04T00:00']]],
        ['a range that ends where it starts lasts a day', { days: [3], ranges: [{ from: '08:00', to: '08:00' }] }, '2026-03-04T00:00', '2026-03-04T23:00', [['2026-03-04T08:00', '2026-03-05T08:00']]],
        ['a time missing leaves the range out', { days: [1], ranges: [{ from: '', to: '12:00' }, { from: '13:00', to: '14:00' }] }, '2026-03-02T00:00', '2026-03-02T23:00', [['2026-03-02T13:00', '2026-03-02T14:00']]],
        ['spring forward: 01:00-04:00 lasts two hours', { days: [0], ranges: [{ from: '01:00', to: '04:00' }] }, '2026-03-29T00:00', '2026-03-29T23:00', [['2026-03-29T01:00', '2026-03-29T04:00']]],
        ['fall back: 01:00-04:00 lasts four hours', { days: [0], ranges: [{ from: '01:00', to: '04:00' }] }, '2026-10-25T00:00', '2026-10-25T23:00', [['2026-10-25T01:00', '2026-10-25T04:00']]],
      ];
      const got = await s.ev(
        (cs) => cs.map(([, hours, from, to]) => workSpans(workRules(hours), new Date(from).getTime(), new Date(to).getTime()).filter(([a]) => a >= new Date(from).getTime())),
        cases,
      );
      const want = await s.ev((cs) => cs.map((c) => c[4].map(([a, b]) => [new Date(a).getTime(), new Date(b).getTime()])), cases);
      cases.forEach((c, i) => assert.deepEqual(got[i], want[i], c[0]));
      assert.equal(want[5][0][1] - want[5][0][0], 2 * HOUR);
      assert.equal(want[6][0][1] - want[6][0][0], 4 * HOUR);
      // 09:00 on the day after the change is 07:00 UTC, not 08:00
      const spring = await s.ev(() => workSpans(workRules({ days: [1], ranges: [{ from: '09:00', to: '17:00' }] }), Date.parse('2026-03-30T00:00:00+02:00'), Date.parse('2026-03-30T23:00:00+02:00')));
      assert.equal(new Date(spring[spring.length - 1][0]).toISOString(), '2026-03-30T07:00:00.000Z');
    }));

  test('a break comes inside the allowed spans or a full period after the next opens', () =>
    withRules('UTC', async (s) => {
      const spans = [[9 * HOUR, 12.5 * HOUR], [13.5 * HOUR, 18 * HOUR], [33 * HOUR, 33 * HOUR + 10 * MIN], [33.5 * HOUR, 42 * HOUR]];
      const cases = [
        ['inside', 10 * HOUR, 10 * HOUR],
        ['at a start', 9 * HOUR, 9 * HOUR],
        ['at an end', 12.5 * HOUR, 13.5 * HOUR + 20 * MIN],
        ['before the first', 7 * HOUR, 9 * HOUR + 20 * MIN],
        ['past the day: a span too short is passed', 19 * HOUR, 33.5 * HOUR + 20 * MIN],
        ['past the last', 42 * HOUR, null],
      ];
      const got = await s.ev(([sp, cs]) => cs.map(([, at]) => nextAllowedTime(sp, at, 20 * 60000)), [spans, cases]);
      cases.forEach((c, i) => assert.equal(got[i], c[2], c[0]));
    }));

  test('what the eye card says while breaks may not come', () =>
    withRules('UTC', async (s) => {
      const monday = Date.parse('2026-03-02T00:00:00Z');
      const cases = [
        ['paused today', { pauseUntil: monday + 15.5 * HOUR }, monday + 15 * HOUR, 'en', 'Paused until 15:30'],
        ['paused into tomorrow', { pauseUntil: monday + DAY + 8 * HOUR }, monday + 15 * HOUR, 'en', 'Paused until 08:00 on Tuesday'],
        ['at lunch', { workHoursOn: true, workHours: OFFICE }, monday + 12.75 * HOUR, 'en', 'Breaks resume at 13:30'],
        ['on Friday evening', { workHoursOn: true, workHours: OFFICE }, monday + 4 * DAY + 18 * HOUR, 'en', 'Breaks resume at 09:00 on Monday'],
        ['paused past the working day', { workHoursOn: true, workHours: OFFICE, pauseUntil: monday + 17.5 * HOUR }, monday + 17 * HOUR, 'en', 'Paused until 17:30'],
        ['no working day', { workHoursOn: true, workHours: { days: [], ranges: OFFICE.ranges } }, monday + 10 * HOUR, 'en', 'No working hours are set'],
        ['in French', { workHoursOn: true, workHours: OFFICE }, monday + 4 * DAY + 19 * HOUR, 'fr', 'Les pauses reprennent lundi à 09:00'],
        ['in Arabic', { workHoursOn: true, workHours: OFFICE }, monday + 4 * DAY + 19 * HOUR, 'ar', 'تُستأنف الاستراحات يوم الاثنين عند 09:00'],
      ];
      const got = await s.ev(
        (cs) =>
          cs.map(([, over, now, lang]) => {
            const st = { ...state, ...over };
            return breakStatusText(st, allowedSpans(st, now), now, STR[lang], lang);
          }),
        cases,
      );
      cases.forEach((c, i) => assert.equal(got[i], c[4], c[0]));
    }));
});

describe('pause', () => {
  test('a pause holds every eye break and mindful pause, and the countdowns start a full period at its end', () =>
    withPage(browser(), { storage: stateWith({ ...QUIET, mindfulOn: true }) }, async (s) => {
      await s.runFor(5 * MIN);
      await s.click('#pauseBtn');
      assert.equal(await s.ev(() => document.getElementById('pauseBtn').getAttribute('aria-expanded')), 'true');
      assert.equal(await s.ev(() => document.activeElement.dataset.pause), '30', 'the first choice has the keyboard');
      await s.click('[data-pause="30"]');
      assert.deepEqual(await card(s), { status: 'Paused until 10:35', countdown: null, pause: false, resume: true });
      assert.equal(await s.ev(() => document.activeElement.id), 'resumeBtn');
      assert.equal((await s.state()).pauseUntil, T0 + 35 * MIN);
      assert.equal((await s.stored()).pauseUntil, T0 + 35 * MIN, 'kept in the state');
      // The eye break was due at 10:20 and the mindful pause at 11:00.
      await s.runFor(30 * MIN - 1000);
      assert.deepEqual(await dialogs(s), [false, false]);
      assert.equal((await s.beeps()).length, 0);
      assert.equal(await title(s), BASE_TITLE);
      await s.runFor(1000);
      assert.deepEqual(await card(s), { status: '', countdown: '20:00', pause: true, resume: false });
      await s.runFor(20 * MIN - 1000);
      assert.deepEqual(await dialogs(s), [false, false], 'a full period after the end, not at once');
      await s.runFor(1000);
      assert.deepEqual(await dialogs(s), [true, false]);
    }));

  test('Resume ends the pause at once with full periods; a pause drops a break that waits', () =>
    withPage(browser(), { storage: stateWith(QUIET) }, async (s) => {
      await s.runFor(20 * MIN);
      assert.deepEqual(await dialogs(s), [true, false]);
      assert.notEqual(await title(s), BASE_TITLE);
      await s.ev(() => document.getElementById('eyeModal').close());
      await s.click('#pauseBtn');
      await s.click('[data-pause="120"]');
      assert.equal(await title(s), BASE_TITLE, 'the title says nothing of a paused break');
      assert.equal((await card(s)).status, 'Paused until 12:20');
      await s.runFor(10 * MIN);
      await s.click('#resumeBtn');
      assert.deepEqual(await card(s), { status: '', countdown: '20:00', pause: true, resume: false });
      assert.equal((await s.stored()).pauseUntil, 0);
      assert.equal(await s.ev(() => document.activeElement.id), 'pauseBtn');
      await s.runFor(20 * MIN);
      assert.deepEqual(await dialogs(s), [true, false]);
    }));

  test('a clock set forwards past the end of a pause ends it, with full periods from then', () =>
    withPage(browser(), { storage: stateWith(QUIET) }, async (s) => {
      await s.click('#pauseBtn');
      await s.click('[data-pause="120"]');
      await s.page.clock.setSystemTime(T0 + 3 * HOUR);
      await s.runFor(1000);
      const shown = await card(s);
      assert.deepEqual([shown.status, shown.pause, shown.resume], ['', true, false]);
      // the tick that saw the new time counts its second in the new period or not
      await s.runFor(20 * MIN - 3000);
      assert.deepEqual(await dialogs(s), [false, false]);
      await s.runFor(2000);
      assert.deepEqual(await dialogs(s), [true, false]);
    }));

  test('Escape closes the choices; a reload keeps the pause; a nap still ends', () =>
    withPage(browser(), { storage: stateWith({ ...QUIET, napsOn: true }) }, async (s) => {
      await s.click('#pauseBtn');
      await s.page.keyboard.press('Escape');
      assert.equal(await s.display('pauseMenu'), 'none');
      assert.equal(await s.ev(() => document.activeElement.id), 'pauseBtn');
      await s.click('#pauseBtn');
      await s.click('[data-pause="60"]');
      await s.click('#napToggleBtn');
      await s.runFor(25 * MIN);
      assert.equal(await s.ev(() => waitingSince.nap !== null), true, 'the nap ended');
      await s.reload();
      assert.equal((await card(s)).status, 'Paused until 11:00');
    }));
});

describe('working hours', () => {
  test('no break outside the hours, a full period from their start, and the card says when', () =>
    withPage(browser(), { time: '2026-03-02T12:20:00Z', storage: stateWith({ ...QUIET, workHoursOn: true, workHours: OFFICE }) }, async (s) => {
      assert.equal((await card(s)).status, '');
      // due at 12:40, but the hours end at 12:30
      await s.runFor(10 * MIN);
      assert.deepEqual(await card(s), { status: 'Breaks resume at 13:30', countdown: null, pause: true, resume: false });
      await s.runFor(HOUR);
      assert.deepEqual(await dialogs(s), [false, false]);
      assert.equal((await card(s)).countdown, '20:00');
      await s.runFor(20 * MIN - 1000);
      assert.deepEqual(await dialogs(s), [false, false]);
      await s.runFor(1000);
      assert.deepEqual(await dialogs(s), [true, false]);
    }));

  test('the settings keep the days and one or two ranges', () =>
    withPage(browser(), { storage: stateWith(QUIET) }, async (s) => {
      await s.showTab('settings');
      assert.deepEqual(
        await s.ev(() => [...document.querySelectorAll('.day-name')].map((el) => el.textContent)),
        ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'],
      );
      assert.equal(await s.ev(() => document.getElementById('workFrom1').disabled), true);
      await s.click('#setWorkHours');
      await s.click('#workSecond');
      await s.click('#workDays input[data-day="5"]');
      await s.page.fill('#workTo0', '12:30');
      assert.deepEqual((await s.stored()).workHours, { days: [1, 2, 3, 4], ranges: [{ from: '09:00', to: '12:30' }, { from: '13:30', to: '18:00' }] });
      assert.equal((await s.stored()).workHoursOn, true);
      // 10:00 on Monday: within the hours
      await s.showTab('routine');
      assert.equal((await card(s)).status, '');
      await s.showTab('settings');
      await s.click('#workDays input[data-day="1"]');
      await s.showTab('routine');
      assert.equal((await card(s)).status, 'Breaks resume at 09:00 on Tuesday');
    }));
});

describe('the host', () => {
  test('while paused the host gets the breaks a period after the pause with their spans, other moments as before', () =>
    withStandIn({ hostState: JSON.stringify(stateWith({ mindfulOn: true })) }, async (host) => {
      const s = await openPage(browser(), { serve: host });
      try {
        await eventually(() => host.reminders.length >= 1);
        await s.click('#pauseBtn');
        await s.click('[data-pause="30"]');
        await eventually(() => host.lastReminders().moments.find((m) => m.kind === 'eye')?.allowed !== undefined);
        const doc = host.lastReminders();
        const end = T0 + 30 * MIN;
        const weekEnd = Date.parse('2026-03-02T00:00:00Z') + 7 * DAY - HOUR;
        const eye = doc.moments.find((m) => m.kind === 'eye');
        const mindful = doc.moments.find((m) => m.kind === 'mindful');
        assert.equal(eye.at, end + 20 * MIN);
        assert.equal(mindful.at, end + 60 * MIN);
        assert.deepEqual(eye.allowed, [[end, weekEnd]]);
        assert.deepEqual(mindful.allowed, [[end, weekEnd]]);
        assert.equal('allowed' in doc.moments.find((m) => m.kind === 'tears'), false);
        await s.click('#resumeBtn');
        await eventually(() => host.lastReminders().moments.find((m) => m.kind === 'eye').allowed === undefined);
        assert.equal(host.lastReminders().moments.find((m) => m.kind === 'eye').at, T0 + 20 * MIN);
      } finally {
        await s.close();
      }
    }));

  test('the three members follow the others in their order and come back through the host', (t) =>
    withHost(t, async (host) => {
      const s = await openPage(browser(), { serve: host });
      try {
        await s.click('#pauseBtn');
        await s.click('[data-pause="tomorrow"]');
        await s.showTab('settings');
        await s.click('#setWorkHours');
        await eventually(() => JSON.parse(host.readStateFile() ?? '{}').workHoursOn === true);
        const saved = JSON.parse(host.readStateFile());
        assert.deepEqual(Object.keys(saved), STATE_KEYS);
        // the 22nd to the 24th: after the 19, welcomeDone and firstStartAt
        assert.deepEqual(STATE_KEYS.slice(21, 24), ['pauseUntil', 'workHoursOn', 'workHours']);
        assert.equal(saved.pauseUntil, Date.parse('2026-03-03T08:00:00Z'));
        await s.reload();
        await s.showTab('routine');
        assert.equal((await card(s)).status, 'Paused until 08:00 on Tuesday');
        assert.equal(await s.ev(() => document.getElementById('setWorkHours').checked), true);
      } finally {
        await s.close();
      }
    }));
});

test('the pause and the working hours are accessible in English and in Arabic', async () => {
  for (const lang of ['en', 'ar']) {
    await withPage(browser(), { storage: stateWith({ ...QUIET, lang }) }, async (s) => {
      await s.click('#pauseBtn');
      assert.deepEqual(await axeFindings(s.page), [], `${lang}: the choices`);
      await s.click('[data-pause="30"]');
      assert.deepEqual(await axeFindings(s.page), [], `${lang}: paused`);
      await s.showTab('settings');
      await s.click('#workSecond');
      assert.deepEqual(await axeFindings(s.page), [], `${lang}: working hours`);
      assert.equal(await s.ev(() => document.documentElement.dir), lang === 'ar' ? 'rtl' : 'ltr');
    });
  }
});
