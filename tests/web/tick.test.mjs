// The tick loop, the time format and the alert sound. The tick counts the
// seconds that passed on the page's monotonic clock, so a late tick (a hidden
// tab, a suspended machine) counts the whole gap once.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, withPage, eventually, T0, frontControl, setFront, tickTimers } from './harness.mjs';

const browser = useBrowser();

test('fmtMMSS', () =>
  withPage(browser(), {}, async (s) => {
    const CASES = [
      [1200, '20:00'],
      [59, '00:59'],
      [59.2, '01:00'],
      [0.1, '00:01'],
      [0, '00:00'],
      [-3, '00:00'],
      [-0.5, '00:00'],
      [61, '01:01'],
      [3599.5, '60:00'],
      [5999, '99:59'],
      [6000, '100:00'],
      [60 * 1000 + 7, '1000:07'],
    ];
    const got = await s.ev((cases) => cases.map(([x]) => fmtMMSS(x)), CASES);
    assert.deepEqual(
      got,
      CASES.map(([, want]) => want),
    );
  }));

// One cycle: four square beeps at 2048 Hz, gain 0.16 held for the whole
// beep, starts 0.12 s apart, each 0.08 s long; cycles 1.2 s apart.
function assertPattern(beeps, cycles, ctx) {
  assert.equal(beeps.length, 4 * cycles, `${4 * cycles} beeps`);
  beeps.forEach((b, n) => {
    const c = Math.floor(n / 4);
    const i = n % 4;
    const start = 1.2 * c + 0.12 * i;
    assert.equal(b.ctx, ctx, 'all beeps of one call share its context');
    assert.equal(b.type, 'square');
    assert.equal(b.frequency, 2048);
    assert.equal(b.gain, 0.16);
    assert.ok(
      b.gainEvents.every((e) => e[0] === 'set' && e[1] === 0.16),
      `no ramp on the gain: ${JSON.stringify(b.gainEvents)}`,
    );
    assert.ok(b.frequencyEvents.every((e) => e[0] === 'set' && e[1] === 2048));
    assert.equal(b.toGainToDestination, true, 'oscillator -> gain -> output');
    assert.ok(Math.abs(b.start - start) < 1e-6, `beep ${n} starts at t0 + ${start}, got ${b.start}`);
    assert.ok(Math.abs(b.stop - (start + 0.08)) < 1e-6, `beep ${n} stops 0.08 s after its start, got ${b.stop}`);
    assert.equal(b.startCalls, 1);
    assert.equal(b.stopCalls, 1);
  });
}

describe('alert sound', () => {
  test('playBeeps(1) and playBeeps(3): the pattern on a new context each, scheduled from its current time', () =>
    withPage(browser(), {}, async (s) => {
      assert.equal(await s.ev(() => playBeeps(1)), undefined);
      let beeps = await s.beeps();
      assertPattern(beeps, 1, 0);
      assert.ok(Math.abs(Math.max(...beeps.map((b) => b.stop)) - 0.44) < 1e-6);
      await s.ev(() => playBeeps(3));
      beeps = (await s.beeps()).filter((b) => b.ctx === 1);
      assertPattern(beeps, 3, 1);
      assert.ok(Math.abs(Math.max(...beeps.map((b) => b.stop)) - 2.84) < 1e-6, 'three cycles end 2.84 s after t0');
      assert.equal(await s.audioContexts(), 2);
      assert.deepEqual(await s.ev(() => window.__ovelaAudio.contexts.map((c) => c.resumed)), [0, 0], 'a suspended context is not resumed');
    }));

  test('a context stays open until its last beep has ended', () =>
    withPage(browser(), {}, async (s) => {
      await s.ev(() => playBeeps(3));
      const states = () => s.ev(() => window.__ovelaAudio.states());
      assert.deepEqual(await states(), ['running']);
      await s.ev(() => window.__ovelaAudio.endUntil(0, 2.76));
      assert.deepEqual(await states(), ['running'], 'closed before the twelfth beep ended');
    }));

  test('the Test sound button plays one cycle', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('clock');
      await s.click('button[data-i18n="test_sound"]');
      assertPattern(await s.beeps(), 1, 0);
    }));

  for (const audio of ['none', 'throw']) {
    test(`without working Web Audio (${audio}) reminders still open and timers still stop`, () =>
      withPage(browser(), { audio, storage: { napsOn: true } }, async (s) => {
        assert.equal(await s.ev(() => playBeeps(3)), undefined);
        await s.click('#napToggleBtn');
        await s.runFor(20 * 60 * 1000);
        assert.equal(await s.isOpen('eyeModal'), true);
        await s.click('button[data-i18n="not_now_5"]');
        await s.runFor(5 * 60 * 1000);
        assert.equal(await s.text('napCountdown'), '00:00');
        assert.equal(await s.ev(() => napRunning), false);
        assert.deepEqual(s.pageErrors, []);
      }));
  }
});

describe('tick', () => {
  test('before the first tick the clocks are blank; one second after start-up everything has moved once', () =>
    withPage(browser(), {}, async (s) => {
      const view = () => s.ev(() => ['liveClock', 'liveDate', 'utcClock', 'eyeCountdown'].map((id) => document.getElementById(id).textContent));
      assert.deepEqual(await view(), ['--:--:--', '', '--:--:--', '20:00']);
      await s.runFor(999);
      assert.deepEqual(await view(), ['--:--:--', '', '--:--:--', '20:00']);
      await s.runFor(1);
      assert.deepEqual(await view(), ['10:00:01', 'Monday, March 2, 2026', '10:00:01', '19:59']);
      assert.equal(await s.ev(() => document.getElementById('eyeBar').style.width), '0.1%');
      await s.runFor(599 * 1000);
      assert.equal(await s.text('eyeCountdown'), '10:00');
      assert.equal(await s.ev(() => document.getElementById('eyeBar').style.width), '50%', 'written 50.0%, which the style serialises as 50%');
    }));

  // Every DOM write of the page from now on, as "id of the nearest element
  // with an id, kind of change", without repeats; read and cleared by writes().
  const watchWrites = (s) =>
    s.ev(() => {
      window.__writes = [];
      const owner = (node) => {
        let el = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
        while (el && !el.id) el = el.parentElement;
        return el ? el.id : '(document)';
      };
      new MutationObserver((records) => {
        for (const r of records) window.__writes.push(`${owner(r.target)} ${r.type}${r.attributeName ? ' ' + r.attributeName : ''}`);
      }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    });
  const writes = (s) =>
    s.ev(() => {
      const seen = [...new Set(window.__writes)].sort();
      window.__writes = [];
      return seen;
    });

  test('a second on the Routine view rewrites only the texts that change, in place; the fast ticks between write nothing', () =>
    withPage(browser(), { storage: { napsOn: true, practiceOn: true, mindfulOn: true } }, async (s) => {
      await s.runFor(1000);
      await watchWrites(s);
      await s.runFor(900);
      assert.deepEqual(await writes(s), []);
      // the long date keeps its text within the day; the tears line keeps its
      // text; the bar (in steps of 0.1 %) moves in five seconds of six
      await s.runFor(2000);
      assert.deepEqual(await writes(s), ['eyeBar attributes style', 'eyeCountdown characterData', 'liveClock characterData', 'utcClock characterData']);
      await s.runFor(1000);
      assert.deepEqual(await writes(s), ['eyeCountdown characterData', 'liveClock characterData', 'utcClock characterData']);
    }));

  // The page's repeating timers by the function they call, from the fake clock.
  const intervals = (s) =>
    s.ev(() => [...window.__pwClock.controller._timers.values()].filter((t) => t.type === 'Interval').map((t) => `${t.func.name} ${t.delay}`).sort());

  test('the 100 ms timer runs only while the stopwatch runs or a dialog counts', () =>
    withPage(browser(), { storage: { mindfulOn: true, breathOn: true } }, async (s) => {
      const idle = ['tick 1000'];
      const fast = ['tick 1000', 'tickFast 100'];
      await s.runFor(1000);
      assert.deepEqual(await intervals(s), idle, 'nothing draws: no fast timer');
      // the stopwatch: running, paused, running, reset
      await s.showTab('clock');
      await s.click('#swStartBtn');
      assert.deepEqual(await intervals(s), fast);
      await s.runFor(1000);
      assert.equal(await s.text('swDisplay'), '00:01.0');
      await s.click('#swStartBtn');
      assert.deepEqual(await intervals(s), idle);
      await s.click('#swStartBtn');
      assert.deepEqual(await intervals(s), fast);
      await s.click('button[data-action="resetSW"]');
      assert.deepEqual(await intervals(s), idle);
      // the eye dialog: open but not counting, counting, closed
      await s.showTab('routine');
      await s.click('#card-eye .card-head button');
      assert.deepEqual(await intervals(s), idle, 'an eye dialog that waits for Start draws nothing');
      await s.click('#eyeActionBtn');
      assert.deepEqual(await intervals(s), fast);
      await s.runFor(20000);
      assert.equal(await s.text('eyeActionBtn'), "I've done it");
      await s.click('#eyeActionBtn');
      await eventually(async () => assert.deepEqual(await intervals(s), idle));
      // the mindful dialog's breathing guide, until it closes by Escape
      await s.ev(() => openMindfulModal());
      assert.deepEqual(await intervals(s), fast);
      await s.runFor(300);
      assert.match(await s.text('mindfulBreathBox'), /^Breathe (in…|out slowly…) \d s$/);
      await s.page.keyboard.press('Escape');
      await eventually(async () => assert.deepEqual(await intervals(s), idle));
      // the stopwatch goes on under an eye dialog that ends
      await s.showTab('clock');
      await s.click('#swStartBtn');
      await s.ev(() => openEyeModal());
      await s.click('#eyeActionBtn');
      await s.click('button[data-i18n="not_now_5"]');
      await s.runFor(200);
      assert.deepEqual(await intervals(s), fast);
      assert.deepEqual(s.pageErrors, []);
    }));

  test('the counting eye dialog is drawn once a second, not at every fast tick', () =>
    withPage(browser(), { storage: { breathOn: true } }, async (s) => {
      await s.click('#card-eye .card-head button');
      await s.click('#eyeActionBtn');
      await s.runFor(100);
      await watchWrites(s);
      await s.runFor(800);
      assert.deepEqual(await writes(s), []);
      await s.runFor(100);
      assert.deepEqual(await writes(s), [
        'eyeActionBtn characterData',
        'eyeArc attributes stroke-dashoffset',
        'eyeSec characterData',
        'liveClock characterData',
        'liveDate childList',
        'modalBreath characterData',
        'utcClock characterData',
      ]);
      assert.equal(await s.text('eyeSec'), '19 s');
    }));

  test('a long jump counts the whole gap once: the eye reminder fires once, the nap and the timer end once', () =>
    withPage(browser(), { storage: { napsOn: true } }, async (s) => {
      await s.click('#napToggleBtn');
      await s.showTab('clock');
      await s.click('#timerStartBtn');
      await s.fastForward(3 * 3600 * 1000);
      await eventually(() => s.isOpen('eyeModal'));
      const beeps = await s.beeps();
      // one eye cycle, three nap cycles, three timer cycles, each on its own context
      assert.deepEqual(
        [...new Set(beeps.map((b) => b.ctx))].map((c) => beeps.filter((b) => b.ctx === c).length),
        [4, 12, 12],
      );
      assert.deepEqual(await s.ev(() => [eyeLeft, napLeft, timerLeft, napRunning, timerRunning]), [0, 0, 0, false, false]);
      assert.deepEqual(await s.ev(() => ['eyeCountdown', 'napCountdown', 'timerDisplay'].map((id) => document.getElementById(id).textContent)), ['00:00', '00:00', '00:00']);
      // the open dialog holds the eye countdown: no further beeps
      await s.runFor(5000);
      assert.equal((await s.beeps()).length, 28);
    }));

  for (const [gap, want] of [
    [450000, '12:30'],
    [450400, '12:30'],
    [450600, '12:29'],
  ]) {
    test(`a gap of ${gap / 1000} s counts to the nearest second and carries the rest (${want})`, () =>
      withPage(browser(), {}, async (s) => {
        await s.fastForward(gap);
        await eventually(async () => assert.equal(await s.text('eyeCountdown'), want));
        // later ticks count one second each and the fraction is carried, so
        // the count never drifts from the time that has passed
        await s.runFor(60000);
        const counted = 1200 - (await s.ev(() => eyeLeft));
        const elapsed = (gap + 60000) / 1000;
        assert.ok(Math.abs(counted - elapsed) <= 1, `counted ${counted} s of ${elapsed} s`);
      }));
  }

  for (const [late, want] of [
    [400, '19:59'],
    [500, '19:59'],
    [600, '19:58'],
  ]) {
    test(`a first tick ${late} ms late counts ${want === '19:59' ? 'one second' : 'two seconds'}`, () =>
      withPage(browser(), {}, async (s) => {
        await s.fastForward(1000 + late);
        await eventually(async () => assert.equal(await s.text('eyeCountdown'), want));
      }));
  }

  test('ticks that come 1.4 s apart (a throttled tab) count the time that passed, not the ticks', () =>
    withPage(browser(), {}, async (s) => {
      for (let i = 0; i < 10; i++) await s.fastForward(1400);
      // 14 s passed; counting 1 per tick, or dropping the fraction each time, gives 10
      const counted = 1200 - (await s.ev(() => eyeLeft));
      assert.ok(counted === 14 || counted === 13, `counted ${counted} s of 14 s`);
    }));

  test('a guard that is closed counts nothing: the countdown resumes from its frozen value after any gap', () =>
    withPage(browser(), {}, async (s) => {
      await s.runFor(1000);
      await s.showTab('settings');
      await s.click('#setEye');
      await s.fastForward(10 * 60 * 1000);
      await s.runFor(3000);
      await s.click('#setEye');
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:58');
      // the open dialog is a closed guard too
      await s.showTab('routine');
      await s.click('#card-eye .card-head button');
      await s.fastForward(30 * 60 * 1000);
      await s.page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await s.isOpen('eyeModal'), false));
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:57');
    }));

  test('the countdowns follow the monotonic clock, not the wall clock', () =>
    withPage(browser(), {}, async (s) => {
      await s.runFor(1000);
      await s.page.clock.setSystemTime(T0 + 1000 + 3600 * 1000);
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:58');
      await s.page.clock.setSystemTime(T0 - 3600 * 1000);
      await s.runFor(2000);
      assert.equal(await s.text('eyeCountdown'), '19:56');
    }));

  test('a date format the browser rejects does not stop the tick; the date falls back to English', () =>
    withPage(browser(), { storage: { lang: 'en_US!!' } }, async (s) => {
      await s.runFor(1000);
      assert.deepEqual(
        await s.ev(() => ['liveClock', 'liveDate', 'utcClock', 'eyeCountdown'].map((id) => document.getElementById(id).textContent)),
        ['10:00:01', 'Monday, March 2, 2026', '10:00:01', '19:59'],
      );
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:58');
    }));

  test('an eye reminder and the end of the countdown timer in the same tick play both patterns', () =>
    withPage(browser(), {}, async (s) => {
      await s.click('#card-eye .card-head button');
      await s.click('button[data-i18n="not_now_5"]');
      await s.showTab('clock');
      await s.click('#timerStartBtn');
      await s.runFor(300 * 1000);
      assert.equal(await s.isOpen('eyeModal'), true);
      const beeps = await s.beeps();
      assert.deepEqual(
        [...new Set(beeps.map((b) => b.ctx))].map((c) => beeps.filter((b) => b.ctx === c).length),
        [4, 12],
      );
    }));

  const countdown = (s) => s.ev(() => [document.getElementById('eyeCountdown').textContent, document.getElementById('eyeBar').style.width]);
  const barMotion = (s) =>
    s.ev(() => {
      const bar = document.getElementById('eyeBar');
      return { transition: bar.style.transition, animations: bar.getAnimations().length };
    });

  test('visible but not in front for a minute, the eye countdown shows whole minutes and changes once a minute', () =>
    withPage(browser(), { initScript: frontControl }, async (s) => {
      await s.runFor(1000);
      await setFront(s, { focus: false }, 'blur');
      await s.runFor(59000);
      assert.deepEqual(await countdown(s), ['19:00', '5%'], 'minutes and seconds for the first minute');
      await s.runFor(1000);
      assert.deepEqual(await countdown(s), ['19 min', '5%'], '18:59 left, rounded up');
      assert.deepEqual(await tickTimers(s), ['Timeout 59000'], 'the tick comes at the next minute only');
      await watchWrites(s);
      await s.runFor(58000);
      assert.deepEqual(await writes(s), [], 'nothing of the page changes within the minute, not even the clocks of the view not shown');
      await s.runFor(1000);
      assert.deepEqual(await countdown(s), ['18 min', '10%']);
      assert.deepEqual(await barMotion(s), { transition: 'none', animations: 0 }, 'the minute step is drawn at once');
      // in front again: minutes and seconds at once
      await s.runFor(30000);
      await setFront(s, { focus: true }, 'focus');
      assert.deepEqual(await countdown(s), ['17:30', '12.5%']);
      assert.deepEqual(await tickTimers(s), ['Interval 1000']);
      assert.equal(await s.text('liveClock'), '10:02:30');
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '17:29');
      // hidden, then visible without focus: the minute starts anew
      await setFront(s, { visible: false, focus: false }, 'visibilitychange');
      await s.runFor(5000);
      await setFront(s, { visible: true }, 'visibilitychange');
      await s.runFor(59000);
      assert.equal(await s.text('eyeCountdown'), '16:25');
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '17 min');
      // the clocks, when shown, still count their seconds
      await s.showTab('clock');
      assert.equal(await s.text('liveClock'), '10:03:36');
      await s.runFor(1000);
      assert.equal(await s.text('liveClock'), '10:03:37');
      await s.showTab('routine');
      // the last minute in minutes and seconds, and the break on time
      // a countdown set anew (as the host's schedule does) is followed from its second
      await s.ev(() => {
        eyeLeft = 62;
        remindersChanged();
      });
      await s.runFor(2000);
      assert.deepEqual(await countdown(s), ['01:00', '95%']);
      assert.deepEqual(await tickTimers(s), ['Interval 1000'], 'every second in the last minute');
      await s.runFor(59000);
      assert.equal(await s.isOpen('eyeModal'), false);
      assert.equal(await s.text('eyeCountdown'), '00:01');
      await s.runFor(1000);
      assert.equal(await s.isOpen('eyeModal'), true, 'the break comes at its second');
      assert.equal((await s.beeps()).length, 4);
      assert.deepEqual(s.pageErrors, []);
    }));

  test('behind another window the mindful pause still comes at its second, and a pause ends at its own', () =>
    withPage(browser(), { initScript: frontControl, storage: { eyeOn: false, mindfulOn: true } }, async (s) => {
      await setFront(s, { focus: false }, 'blur');
      await s.runFor(30 * 60 * 1000);
      assert.deepEqual(await tickTimers(s), ['Timeout 60000'], 'one tick a minute');
      // paused until 10:45:30, set as the menu does
      await s.ev(() => pauseBreaks('30'));
      await s.ev(() => (state.pauseUntil = Date.parse('2026-03-02T10:45:30Z')));
      await s.runFor(15 * 60 * 1000 + 29000);
      assert.equal(await s.styleDisplay('resumeBtn'), '');
      await s.runFor(1000);
      assert.equal(await s.styleDisplay('resumeBtn'), 'none', 'the pause ends at its second');
      // the mindful pause comes a full hour after the pause ended, on time
      await s.runFor(3599 * 1000);
      assert.equal(await s.isOpen('mindfulModal'), false);
      await s.runFor(1000);
      assert.equal(await s.isOpen('mindfulModal'), true);
      assert.deepEqual(s.pageErrors, []);
    }));

  test('whole minutes in every language', () =>
    withPage(browser(), {}, async (s) => {
      const got = await s.ev(() => Object.keys(STR).map((lang) => [lang, fmtCountdown(1139, true, STR[lang]), fmtCountdown(1139, false, STR[lang]), fmtCountdown(60, true, STR[lang])]));
      assert.deepEqual(got, [
        ['en', '19 min', '18:59', '01:00'],
        ['ca', '19 min', '18:59', '01:00'],
        ['es', '19 min', '18:59', '01:00'],
        ['fr', '19 min', '18:59', '01:00'],
        ['pt', '19 min', '18:59', '01:00'],
        ['zh', '19 分钟', '18:59', '01:00'],
        ['ja', '19 分', '18:59', '01:00'],
        ['ar', '19 دقيقة', '18:59', '01:00'],
      ]);
    }));
});
