// The nap timer, the live clock, the countdown timer and the stopwatch.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, withPage, EN, T0 } from './harness.mjs';

const browser = useBrowser();
const MIN = 60 * 1000;
const ctxSizes = (beeps) => [...new Set(beeps.map((b) => b.ctx))].map((c) => beeps.filter((b) => b.ctx === c).length);
const label = (s, id) => s.ev((i) => document.getElementById(i).textContent.trim(), id);

describe('nap timer', () => {
  const naps = { storage: { napsOn: true, eyeOn: false } };

  test('a nap runs 25 minutes, then stops with three beep cycles and the start label', () =>
    withPage(browser(), naps, async (s) => {
      await s.click('#napToggleBtn');
      assert.equal(await label(s, 'napToggleBtn'), EN.pause);
      await s.runFor(1000);
      assert.equal(await s.text('napCountdown'), '24:59');
      await s.runFor(25 * MIN - 2000);
      assert.equal(await s.text('napCountdown'), '00:01');
      assert.equal((await s.beeps()).length, 0);
      await s.runFor(1000);
      assert.equal(await s.text('napCountdown'), '00:00');
      assert.equal(await label(s, 'napToggleBtn'), EN.start_nap);
      assert.equal(await s.ev(() => napRunning), false);
      const beeps = await s.beeps();
      assert.deepEqual(ctxSizes(beeps), [12]);
      assert.ok(Math.abs(Math.max(...beeps.map((b) => b.stop)) - 2.84) < 1e-6);
      assert.equal(await s.text('napSub'), 'Ready');
    }));

  test('an ended nap started again ends at the next tick with three more cycles', () =>
    withPage(browser(), naps, async (s) => {
      await s.click('#napToggleBtn');
      await s.runFor(25 * MIN);
      await s.click('#napToggleBtn');
      await s.runFor(1000);
      assert.deepEqual(ctxSizes(await s.beeps()), [12, 12]);
      assert.equal(await label(s, 'napToggleBtn'), EN.start_nap);
    }));

  test('pausing at 12:00 and starting again continues from 12:00; reset returns to 25:00', () =>
    withPage(browser(), naps, async (s) => {
      await s.click('#napToggleBtn');
      await s.runFor(13 * MIN);
      assert.equal(await s.text('napCountdown'), '12:00');
      await s.click('#napToggleBtn');
      assert.equal(await label(s, 'napToggleBtn'), EN.start_nap);
      await s.runFor(MIN);
      assert.equal(await s.text('napCountdown'), '12:00');
      await s.click('#napToggleBtn');
      await s.runFor(1000);
      assert.equal(await s.text('napCountdown'), '11:59');
      await s.click('#card-naps button[data-i18n="reset"]');
      assert.equal(await s.text('napCountdown'), '25:00');
      assert.equal(await label(s, 'napToggleBtn'), EN.start_nap);
      await s.runFor(5000);
      assert.equal(await s.text('napCountdown'), '25:00');
    }));

  test('a nap keeps running while the naps module is off', () =>
    withPage(browser(), naps, async (s) => {
      await s.click('#napToggleBtn');
      await s.showTab('settings');
      await s.click('#setNaps');
      assert.equal(await s.styleDisplay('card-naps'), 'none');
      await s.runFor(25 * MIN);
      assert.deepEqual(ctxSizes(await s.beeps()), [12]);
      assert.equal(await s.text('napCountdown'), '00:00');
    }));

  test('the "?" button shows and hides the reason for short naps', () =>
    withPage(browser(), naps, async (s) => {
      assert.equal(await s.display('napWhyBox'), 'none');
      await s.click('#card-naps .card-head button');
      assert.equal(await s.display('napWhyBox'), 'block');
      assert.equal(await s.text('napWhyBox'), EN.naps_why);
      await s.click('#card-naps .card-head button');
      assert.equal(await s.display('napWhyBox'), 'none');
    }));
});

describe('live clock', () => {
  for (const [lang, zone, local, date] of [
    ['en', 'America/New_York', '05:00:01', 'Monday, March 2, 2026'],
    ['fr', 'Europe/Paris', '11:00:01', 'lundi 2 mars 2026'],
    ['es', 'Asia/Tokyo', '19:00:01', 'lunes, 2 de marzo de 2026'],
  ]) {
    test(`local time, long date (${lang}) and UTC time, every second, whatever the view`, () =>
      withPage(browser(), { timezoneId: zone, storage: { lang } }, async (s) => {
        await s.runFor(1000);
        assert.deepEqual(await s.ev(() => ['liveClock', 'liveDate', 'utcClock'].map((id) => document.getElementById(id).textContent)), [local, date, '10:00:01']);
        await s.runFor(1000);
        assert.equal(await s.text('utcClock'), '10:00:02');
        assert.equal(await s.ev(() => document.querySelector('.view.active').id), 'view-routine');
      }));
  }

  for (const [zone, time] of [
    ['UTC', '2026-03-02T23:59:58Z'],
    ['Asia/Tokyo', '2026-03-02T14:59:58Z'],
  ]) {
    test(`the date line turns at local midnight (${zone})`, () =>
      withPage(browser(), { timezoneId: zone, time }, async (s) => {
        await s.runFor(1000);
        assert.deepEqual(await s.ev(() => ['liveClock', 'liveDate'].map((id) => document.getElementById(id).textContent)), ['23:59:59', 'Monday, March 2, 2026']);
        await s.runFor(1000);
        assert.deepEqual(await s.ev(() => ['liveClock', 'liveDate'].map((id) => document.getElementById(id).textContent)), ['00:00:00', 'Tuesday, March 3, 2026']);
      }));
  }

  test('the date line follows a language change', () =>
    withPage(browser(), { time: T0 }, async (s) => {
      await s.runFor(1000);
      await s.page.selectOption('#langSelect', 'fr');
      await s.runFor(1000);
      assert.equal(await s.text('liveDate'), 'lundi 2 mars 2026');
    }));
});

describe('countdown timer', () => {
  test('the presets load 01:00, 05:00, 10:00 and 25:00 without starting', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('clock');
      for (const [name, want] of [
        ['1 min', '01:00'],
        ['5 min', '05:00'],
        ['10 min', '10:00'],
        ['25 min', '25:00'],
      ]) {
        await s.page.click(`#view-clock button:text-is("${name}")`);
        assert.equal(await s.text('timerDisplay'), want);
        await s.runFor(2000);
        assert.equal(await s.text('timerDisplay'), want);
        assert.equal(await label(s, 'timerStartBtn'), EN.start);
      }
    }));

  test('choosing "10 min" while running stops at 10:00; pressing start counts from 10:00', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('clock');
      await s.click('#timerStartBtn');
      assert.equal(await label(s, 'timerStartBtn'), EN.pause);
      await s.runFor(3000);
      assert.equal(await s.text('timerDisplay'), '04:57');
      await s.page.click('#view-clock button:text-is("10 min")');
      assert.equal(await s.text('timerDisplay'), '10:00');
      assert.equal(await label(s, 'timerStartBtn'), EN.start);
      await s.runFor(2000);
      assert.equal(await s.text('timerDisplay'), '10:00');
      await s.click('#timerStartBtn');
      await s.runFor(1000);
      assert.equal(await s.text('timerDisplay'), '09:59');
      await s.click('#timerStartBtn');
      assert.equal(await label(s, 'timerStartBtn'), EN.start);
      await s.runFor(5000);
      assert.equal(await s.text('timerDisplay'), '09:59');
    }));

  test('the timer ends at 00:00 with three cycles; started again it ends at the next tick with three more', () =>
    withPage(browser(), { storage: { eyeOn: false } }, async (s) => {
      await s.showTab('clock');
      await s.page.click('#view-clock button:text-is("1 min")');
      await s.click('#timerStartBtn');
      await s.runFor(MIN);
      assert.equal(await s.text('timerDisplay'), '00:00');
      assert.equal(await label(s, 'timerStartBtn'), EN.start);
      assert.deepEqual(ctxSizes(await s.beeps()), [12]);
      await s.click('#timerStartBtn');
      await s.runFor(1000);
      assert.equal(await s.text('timerDisplay'), '00:00');
      assert.equal(await label(s, 'timerStartBtn'), EN.start);
      assert.deepEqual(ctxSizes(await s.beeps()), [12, 12]);
    }));
});

describe('stopwatch', () => {
  // The times are whole or half seconds, exact in binary, so the tenths do
  // not depend on how the page rounds.
  test('counts tenths while running, holds while paused, resets to 00:00.0', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('clock');
      await s.click('#swStartBtn');
      assert.equal(await label(s, 'swStartBtn'), EN.pause);
      await s.runFor(1500);
      assert.equal(await s.text('swDisplay'), '00:01.5');
      await s.runFor(64000);
      assert.equal(await s.text('swDisplay'), '01:05.5');
      await s.click('#swStartBtn');
      assert.equal(await label(s, 'swStartBtn'), EN.start);
      await s.runFor(10000);
      assert.equal(await s.text('swDisplay'), '01:05.5');
      await s.click('#swStartBtn');
      await s.runFor(500);
      assert.equal(await s.text('swDisplay'), '01:06.0');
      await s.page.locator('article.card', { has: s.page.locator('#swStartBtn') }).locator('button[data-i18n="reset"]').click();
      assert.equal(await s.text('swDisplay'), '00:00.0');
      assert.equal(await label(s, 'swStartBtn'), EN.start);
      assert.deepEqual(await s.ev(() => [swMs, swRunning]), [0, false]);
      await s.runFor(1000);
      assert.equal(await s.text('swDisplay'), '00:00.0');
    }));

  test('shows 01:05.3 after 65.3 s: the tenths are exact, not cut by floating-point error', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('clock');
      await s.click('#swStartBtn');
      await s.runFor(65300);
      assert.equal(await s.text('swDisplay'), '01:05.3');
      await s.runFor(1900);
      assert.equal(await s.text('swDisplay'), '01:07.2');
    }));

  test('shows 100:00.0 after 100 minutes', () =>
    withPage(browser(), { storage: { eyeOn: false } }, async (s) => {
      await s.showTab('clock');
      await s.click('#swStartBtn');
      await s.runFor(100 * MIN);
      assert.equal(await s.text('swDisplay'), '100:00.0');
    }));

  test('adds the monotonic time that passed at its next fast tick, even after a gap, and ignores wall-clock changes', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('clock');
      await s.click('#swStartBtn');
      await s.fastForward(5 * MIN + 4400);
      await s.runFor(100);
      assert.equal(await s.text('swDisplay'), '05:04.5');
      await s.page.clock.setSystemTime(T0 - 3600 * 1000);
      await s.runFor(1000);
      assert.equal(await s.text('swDisplay'), '05:05.5');
    }));
});

describe('running tools and the language', () => {
  test('a language change gives a running tool the pause text and a stopped one the start text of the new language', () =>
    withPage(browser(), { storage: { napsOn: true } }, async (s) => {
      await s.click('#napToggleBtn');
      await s.showTab('clock');
      await s.click('#timerStartBtn');
      await s.page.selectOption('#langSelect', 'es');
      const es = await s.ev(() => STR.es);
      assert.deepEqual([await label(s, 'napToggleBtn'), await label(s, 'timerStartBtn'), await label(s, 'swStartBtn')], [es.pause, es.pause, es.start]);
      await s.click('#swStartBtn');
      await s.click('#timerStartBtn');
      await s.page.selectOption('#langSelect', 'ja');
      const ja = await s.ev(() => STR.ja);
      assert.deepEqual([await label(s, 'napToggleBtn'), await label(s, 'timerStartBtn'), await label(s, 'swStartBtn')], [ja.pause, ja.start, ja.pause]);
    }));
});
