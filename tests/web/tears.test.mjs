// The artificial-tears schedule: three doses 1, 6 and 11 hours after the
// wake-up time, each covered by a marking up to 3 hours before it. The
// contexts run in Tokyo (UTC+9), so local and UTC days differ.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, withPage, eventually, EN } from './harness.mjs';

const browser = useBrowser();
const ZONE = 'Asia/Tokyo';
// local time on 2 March 2026 in Tokyo, day offsets for the days around it
const at = (hhmm, day = 0, sec = '00') => Date.parse(`2026-03-${String(2 + day).padStart(2, '0')}T${hhmm}:${sec}+09:00`);
const WARN = `\u26A0 ${EN.now}`;
const DONE = `\u2713 ${EN.done}`;

const open = (time, storage, body) => withPage(browser(), { timezoneId: ZONE, time, storage }, body);

describe('the worked examples (wake-up 08:00)', () => {
  const ROWS = [
    ['07:30', null, '09:00'],
    ['09:30', null, WARN],
    ['09:30', at('09:10'), '14:00'],
    ['11:30', at('11:05'), '19:00'],
    ['14:30', at('09:10'), WARN],
    ['15:00', at('14:40'), '19:00'],
    ['17:00', at('16:10'), DONE],
    ['19:30', at('14:40'), WARN],
    ['20:00', at('19:05'), DONE],
    ['20:00', at('22:00', -1), WARN],
    ['00:30 the next day', at('19:05'), '09:00'],
  ];
  for (const [now, marked, want] of ROWS) {
    const time = now.endsWith('next day') ? at(now.slice(0, 5), 1) : at(now);
    test(`at ${now}, last marking ${marked ? new Date(marked).toISOString() : 'never'}: ${want}`, () =>
      open(time, { tearsDoneAt: marked ?? 0 }, async (s) => {
        assert.equal(await s.text('tearsSub'), want, 'as start-up renders it');
        await s.runFor(1000);
        assert.equal(await s.text('tearsSub'), want, 'as the tick renders it');
      }));
  }
});

describe('a first start (nothing saved)', () => {
  // the dose moment the host would get, and whether the title prompts
  const reminded = (s) =>
    s.ev(() => ({
      moment: reminderMoments(reminderCounters(Date.now())).find((m) => m.kind === 'tears')?.at ?? null,
      prompted: document.title.startsWith('\u23F0'),
    }));

  test('the doses before it are not due: no warning, prompt or moment until the next dose, also after a reload', () =>
    open(at('11:00'), undefined, async (s) => {
      assert.equal(await s.text('tearsSub'), '14:00');
      assert.deepEqual(await reminded(s), { moment: at('14:00'), prompted: false });
      // the welcome's button saves the document, first start and all
      await s.click('#welcomeOkBtn');
      await s.page.clock.setSystemTime(at('12:00'));
      await s.reload();
      assert.equal(await s.text('tearsSub'), '14:00');
      assert.deepEqual(await reminded(s), { moment: at('14:00'), prompted: false });
      await s.page.clock.setSystemTime(at('14:00'));
      await s.runFor(1000);
      assert.equal(await s.text('tearsSub'), WARN);
      assert.deepEqual(await reminded(s), { moment: at('14:00'), prompted: true });
    }));

  test('after the last dose of the day the line shows the first of the next day, which then comes as every dose does', () =>
    open(at('20:00'), undefined, async (s) => {
      assert.equal(await s.text('tearsSub'), '09:00');
      assert.deepEqual(await reminded(s), { moment: at('09:00', 1), prompted: false });
      await s.page.clock.setSystemTime(at('09:00', 1));
      await s.runFor(1000);
      assert.equal(await s.text('tearsSub'), WARN);
      assert.deepEqual(await reminded(s), { moment: at('09:00', 1), prompted: true });
    }));
});

describe('marking and the wake-up time', () => {
  test('no marking all day, at 20:00: one press of Done completes the day, saved', () =>
    open(at('20:00'), { tearsOn: true }, async (s) => {
      assert.equal(await s.text('tearsSub'), WARN);
      await s.click('#card-tears .card-head button');
      assert.equal(await s.text('tearsSub'), DONE);
      assert.equal((await s.stored()).tearsDoneAt, at('20:00'));
      assert.equal(await s.ev(() => state.tearsDoneAt), at('20:00'));
    }));

  test('a marking at 16:00 completes the default day before the 19:00 dose has come', () =>
    open(at('16:00'), { tearsDoneAt: at('09:05') }, async (s) => {
      assert.equal(await s.text('tearsSub'), WARN);
      await s.click('#card-tears .card-head button');
      assert.equal(await s.text('tearsSub'), DONE);
    }));

  test('wake-up 00:30 is half past midnight: doses at 01:30, 06:30 and 11:30', () =>
    open(at('00:45'), { wakeHHMM: '00:30' }, async (s) => {
      assert.equal(await s.text('tearsSub'), '01:30');
      await s.page.clock.setSystemTime(at('01:40'));
      await s.runFor(1000);
      assert.equal(await s.text('tearsSub'), WARN);
      await s.click('#card-tears .card-head button');
      assert.equal(await s.text('tearsSub'), '06:30');
      await s.page.clock.setSystemTime(at('07:00'));
      await s.runFor(1000);
      assert.equal(await s.text('tearsSub'), WARN);
      await s.click('#card-tears .card-head button');
      assert.equal(await s.text('tearsSub'), '11:30');
    }));

  test('wake-up 14:00: after a marking at 20:10 the line shows 01:00 until midnight, then 15:00', () =>
    open(at('23:59', 0, '58'), { wakeHHMM: '14:00', tearsDoneAt: at('20:10') }, async (s) => {
      assert.equal(await s.text('tearsSub'), '01:00');
      await s.runFor(1000);
      assert.equal(await s.text('tearsSub'), '01:00');
      await s.runFor(2000);
      assert.equal(await s.text('tearsSub'), '15:00');
      await s.page.clock.setSystemTime(at('01:30', 1));
      await s.runFor(1000);
      assert.equal(await s.text('tearsSub'), '15:00', 'the 01:00 dose of the evening before never becomes due');
    }));

  test('wake-up 01:00 and a marking at 23:00 the evening before: at 01:30 the 02:00 dose is covered', () =>
    open(at('01:30', 1), { wakeHHMM: '01:00', tearsDoneAt: at('23:00') }, async (s) => {
      assert.equal(await s.text('tearsSub'), '07:00');
    }));

  test('changing the wake field reschedules and saves; emptying it stores 08:00 and leaves the field empty', () =>
    open(at('10:30'), { wakeHHMM: '10:00' }, async (s) => {
      assert.equal(await s.ev(() => document.getElementById('wakeInput').value), '10:00');
      assert.equal(await s.text('tearsSub'), '11:00');
      await s.page.fill('#wakeInput', '06:45');
      await s.ev(() => document.getElementById('wakeInput').dispatchEvent(new Event('change')));
      await eventually(async () => assert.equal((await s.stored())?.wakeHHMM, '06:45'));
      assert.equal(await s.text('tearsSub'), WARN);
      await s.ev(() => {
        const el = document.getElementById('wakeInput');
        el.value = '';
        el.dispatchEvent(new Event('change'));
      });
      assert.equal((await s.stored()).wakeHHMM, '08:00');
      assert.equal(await s.ev(() => document.getElementById('wakeInput').value), '');
      assert.equal(await s.text('tearsSub'), WARN);
      await s.click('#card-tears .card-head button');
      assert.equal(await s.text('tearsSub'), '14:00', 'the schedule follows 08:00');
    }));

  const WAKE_TEXTS = [
    ['07:05', '08:05'],
    ['', '09:00'],
    ['ab:cd', '09:00'],
    ['10', '11:00'],
    [' 6 : 15 ', '07:15'],
    [':45', '09:45'],
    [' :45', '09:45'],
    ['06:xx', '07:00'],
    ['05:30:59', '06:30'],
    ['03:00', '04:00'],
    ['0:00', '01:00'],
    ['00:00', '01:00'],
  ];
  for (const [wake, first] of WAKE_TEXTS) {
    test(`wake text ${JSON.stringify(wake)} gives a first dose at ${first}`, () =>
      open(at('00:20'), { wakeHHMM: wake }, async (s) => {
        assert.equal(await s.text('tearsSub'), first);
      }));
  }

  test('the doses are hours of elapsed time: across the spring clock change their clock time moves', () =>
    withPage(browser(), { timezoneId: 'Europe/Berlin', time: Date.parse('2026-03-29T01:30:00+01:00'), storage: { wakeHHMM: '01:00' } }, async (s) => {
      // 01:00 CET + 1 h is 03:00 CEST; + 6 h is 08:00 CEST
      assert.equal(await s.text('tearsSub'), '03:00');
      await s.click('#card-tears .card-head button');
      assert.equal(await s.text('tearsSub'), '08:00');
    }));

  test('a language switch changes the warning and completion words from the next tick on', () =>
    open(at('09:30'), { tearsOn: true }, async (s) => {
      await s.page.selectOption('#langSelect', 'ja');
      await s.runFor(1000);
      const ja = await s.ev(() => STR.ja);
      assert.equal(await s.text('tearsSub'), `\u26A0 ${ja.now}`);
      await s.click('#card-tears .card-head button');
      await s.page.clock.setSystemTime(at('17:00'));
      await s.click('#card-tears .card-head button');
      assert.equal(await s.text('tearsSub'), `\u2713 ${ja.done}`);
    }));

  test('the line is recomputed every tick while the card is hidden', () =>
    open(at('08:59', 0, '58'), { tearsOn: false }, async (s) => {
      assert.equal(await s.styleDisplay('card-tears'), 'none');
      assert.equal(await s.text('tearsSub'), '09:00');
      await s.runFor(2000);
      assert.equal(await s.text('tearsSub'), WARN);
    }));
});
