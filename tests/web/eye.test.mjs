// Eye breaks (the 20-minute countdown and the guided 20-second dialog) and
// the hourly mindful pause.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, withPage, eventually, EN, EN_QUESTIONS } from './harness.mjs';

const browser = useBrowser();
const MIN = 60 * 1000;

const dialog = (s) =>
  s.ev(() => {
    const btn = document.getElementById('eyeActionBtn');
    return {
      open: document.getElementById('eyeModal').open,
      sec: document.getElementById('eyeSec').textContent,
      offset: document.getElementById('eyeArc').getAttribute('stroke-dashoffset') ?? getComputedStyle(document.getElementById('eyeArc')).strokeDashoffset,
      button: btn.textContent.trim(),
      disabled: btn.disabled,
    };
  });
const nowButton = '#card-eye .card-head button';
const postpone = 'button[data-i18n="not_now_5"]';
// the width as a number of percent (the style serialises 100.0% as 100%)
const bar = (s) => s.ev(() => parseFloat(document.getElementById('eyeBar').style.width));

describe('eye breaks', () => {
  test('after 20 minutes: one beep cycle, the dialog not started, the card at 00:00 with a full bar', () =>
    withPage(browser(), {}, async (s) => {
      await s.runFor(20 * MIN - 1000);
      assert.equal(await s.text('eyeCountdown'), '00:01');
      assert.equal(await s.isOpen('eyeModal'), false);
      assert.equal((await s.beeps()).length, 0);
      await s.runFor(1000);
      assert.deepEqual(await dialog(s), { open: true, sec: '20 s', offset: '169.65', button: EN.start, disabled: false });
      assert.equal(await s.ev(() => document.getElementById('eyeModal').matches(':modal')), true);
      assert.equal(await s.text('eyeCountdown'), '00:00');
      assert.equal(await bar(s), 100);
      assert.equal((await s.beeps()).length, 4);
      assert.equal(await s.text('eyeSub'), 'Next break in 20 min');
      // the open dialog holds the countdown
      await s.runFor(10000);
      assert.equal((await s.beeps()).length, 4);
      assert.equal(await s.text('eyeCountdown'), '00:00');
    }));

  test('the 20-second count: label, ring and button follow the wall clock; then "I\'ve done it"', () =>
    withPage(browser(), {}, async (s) => {
      await s.click(nowButton);
      await s.click('#eyeActionBtn');
      await s.runFor(100);
      assert.deepEqual(await dialog(s), { open: true, sec: '20 s', offset: '169.65', button: '20 s', disabled: true });
      await s.runFor(900);
      assert.deepEqual(await dialog(s), { open: true, sec: '19 s', offset: '161.17', button: '19 s', disabled: true });
      await s.runFor(9000);
      assert.deepEqual(await dialog(s), { open: true, sec: '10 s', offset: '84.83', button: '10 s', disabled: true });
      await s.runFor(9900);
      assert.deepEqual(await dialog(s), { open: true, sec: '1 s', offset: '8.48', button: '1 s', disabled: true });
      await s.runFor(100);
      assert.deepEqual(await dialog(s), { open: true, sec: '0 s', offset: '0.00', button: EN.ive_done_it, disabled: false });
      await s.runFor(5000);
      assert.deepEqual(await dialog(s), { open: true, sec: '0 s', offset: '0.00', button: EN.ive_done_it, disabled: false });
    }));

  test('a dialog opened again counts afresh from its own press', () =>
    withPage(browser(), {}, async (s) => {
      await s.click(nowButton);
      await s.click('#eyeActionBtn');
      await s.runFor(100);
      await s.click(postpone);
      await s.click(nowButton);
      assert.deepEqual(await dialog(s), { open: true, sec: '20 s', offset: '169.65', button: EN.start, disabled: false });
      await s.click('#eyeActionBtn');
      await s.runFor(100);
      assert.deepEqual(await dialog(s), { open: true, sec: '20 s', offset: '169.65', button: '20 s', disabled: true });
      await s.runFor(900);
      assert.deepEqual(await dialog(s), { open: true, sec: '19 s', offset: '161.17', button: '19 s', disabled: true });
    }));

  test('the bar moves each second without an animation; a visible jump animates its width over 0.3 s', () =>
    withPage(browser(), {}, async (s) => {
      const barAnimations = () => s.ev(() => document.getElementById('eyeBar').getAnimations().length);
      await s.ev(() => {
        window.__barRuns = [];
        document.getElementById('eyeBar').addEventListener('transitionrun', (e) => window.__barRuns.push(e.propertyName));
      });
      await s.runFor(3000);
      assert.equal(await bar(s), 0.3);
      assert.equal(await barAnimations(), 0);
      await s.click(nowButton);
      await s.click(postpone);
      await s.runFor(1000);
      assert.equal(await bar(s), 75.1);
      assert.equal(await s.ev(() => getComputedStyle(document.getElementById('eyeBar')).transitionDuration), '0.3s');
      await eventually(async () => assert.deepEqual(await s.ev(() => window.__barRuns), ['width']));
      await s.runFor(1000);
      assert.equal(await bar(s), 75.2);
      assert.equal(await barAnimations(), 0);
      assert.deepEqual(await s.ev(() => window.__barRuns), ['width']);
    }));

  test('a press while counting does nothing', () =>
    withPage(browser(), {}, async (s) => {
      await s.click(nowButton);
      await s.click('#eyeActionBtn');
      await s.ev(() => startOrConfirmEye());
      await s.runFor(5000);
      await s.ev(() => startOrConfirmEye());
      assert.equal((await dialog(s)).sec, '15 s');
      assert.equal(await s.storedText(), null);
    }));

  test('confirming restarts the 20 minutes and moves to the next question (3 to 0), saved', () =>
    withPage(browser(), { storage: { reflectionIdx: 3 } }, async (s) => {
      await s.runFor(20 * MIN);
      await s.click('#eyeActionBtn');
      await s.runFor(20000);
      await s.click('#eyeActionBtn');
      assert.equal(await s.isOpen('eyeModal'), false);
      assert.equal(await s.ev(() => eyeLeft), 1200);
      assert.equal((await s.stored()).reflectionIdx, 0);
      assert.equal(await s.ev(() => state.reflectionIdx), 0);
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:59');
      assert.equal(await bar(s), 0.1);
    }));

  for (const phase of ['not started', 'counting', 'done']) {
    test(`postponing (${phase}): next tick 04:59 and a bar of 75.1%, nothing saved`, () =>
      withPage(browser(), { storage: { reflectionIdx: 2 } }, async (s) => {
        await s.runFor(20 * MIN);
        if (phase !== 'not started') await s.click('#eyeActionBtn');
        await s.runFor(phase === 'done' ? 20000 : 3000);
        const before = await s.storedText();
        await s.click(postpone);
        assert.equal(await s.isOpen('eyeModal'), false);
        await s.runFor(1000);
        assert.equal(await s.text('eyeCountdown'), '04:59');
        assert.equal(await bar(s), 75.1);
        assert.equal(await s.storedText(), before);
        assert.equal(await s.ev(() => state.reflectionIdx), 2);
        await s.runFor(299 * 1000);
        assert.equal(await s.isOpen('eyeModal'), true);
        assert.equal((await s.beeps()).length, 8);
      }));
  }

  test('Escape on a dialog the countdown raised: at the next tick another beep cycle and the dialog again, not started', () =>
    withPage(browser(), {}, async (s) => {
      await s.runFor(20 * MIN);
      await s.click('#eyeActionBtn');
      await s.runFor(3000);
      await s.page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await s.isOpen('eyeModal'), false));
      assert.equal((await s.beeps()).length, 4);
      await s.runFor(1000);
      assert.deepEqual(await dialog(s), { open: true, sec: '20 s', offset: '169.65', button: EN.start, disabled: false });
      assert.equal((await s.beeps()).length, 8);
    }));

  test('Escape on a dialog opened with "Now" at 12:34: the next tick shows 12:33', () =>
    withPage(browser(), {}, async (s) => {
      await s.runFor((20 * 60 - 754) * 1000);
      assert.equal(await s.text('eyeCountdown'), '12:34');
      await s.click(nowButton);
      await s.runFor(4000);
      assert.equal(await s.text('eyeCountdown'), '12:34');
      await s.page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await s.isOpen('eyeModal'), false));
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '12:33');
      assert.equal((await s.beeps()).length, 0);
    }));

  test('the breathing guide counts 4 s in and 6 s out from the press', () =>
    withPage(browser(), { storage: { breathOn: true } }, async (s) => {
      await s.click(nowButton);
      const guide = () => s.ev(() => [getComputedStyle(document.getElementById('modalBreath')).display, document.getElementById('modalBreath').textContent]);
      assert.deepEqual(await guide(), ['block', `${EN.inhale} 4 s`]);
      await s.click('#eyeActionBtn');
      for (const [at, want] of [
        [2500, `${EN.inhale} 2 s`],
        [4000, `${EN.exhale} 6 s`],
        [9900, `${EN.exhale} 1 s`],
        [10000, `${EN.inhale} 4 s`],
        [24000, `${EN.exhale} 6 s`],
      ]) {
        const now = await s.ev(() => Date.now() - eyeModalStarted);
        await s.runFor(at - now);
        assert.deepEqual(await guide(), ['block', want], `${at} ms after the press`);
      }
    }));

  const BOXES = [
    { breathOn: false, reflectOn: false, breath: 'none', reflect: 'none' },
    { breathOn: true, reflectOn: false, breath: 'block', reflect: 'none' },
    { breathOn: false, reflectOn: true, breath: 'none', reflect: 'block' },
    { breathOn: true, reflectOn: true, breath: 'block', reflect: 'block' },
  ];
  for (const c of BOXES) {
    test(`breathing ${c.breathOn ? 'on' : 'off'}, reflection ${c.reflectOn ? 'on' : 'off'}: the dialog's boxes`, () =>
      withPage(browser(), { storage: { breathOn: c.breathOn, reflectOn: c.reflectOn, reflectionIdx: 2 } }, async (s) => {
        await s.click(nowButton);
        const r = await s.ev(() => [getComputedStyle(document.getElementById('modalBreath')).display, getComputedStyle(document.getElementById('modalReflect')).display, document.getElementById('modalReflect').textContent]);
        assert.deepEqual(r.slice(0, 2), [c.breath, c.reflect]);
        if (c.reflectOn) assert.equal(r[2], EN_QUESTIONS[2]);
      }));
  }

  test('the question follows the language shown when the dialog opens', () =>
    withPage(browser(), { storage: { reflectOn: true, reflectionIdx: 1, lang: 'pt' } }, async (s) => {
      await s.click(nowButton);
      const q = await s.ev(() => STR.pt.questions[1]);
      assert.equal(await s.text('modalReflect'), q);
      assert.equal(await s.ev(() => document.getElementById('eyeActionBtn').textContent.trim()), await s.ev(() => STR.pt.start));
    }));

  test('setting the wall clock back during the count lengthens it by the same amount', () =>
    withPage(browser(), {}, async (s) => {
      await s.click(nowButton);
      await s.click('#eyeActionBtn');
      await s.runFor(5000);
      const now = await s.ev(() => Date.now());
      await s.page.clock.setSystemTime(now - 10000);
      await s.runFor(100);
      assert.equal((await dialog(s)).sec, '25 s');
      await s.runFor(24800);
      assert.equal((await dialog(s)).disabled, true);
      await s.runFor(100);
      assert.equal((await dialog(s)).button, EN.ive_done_it);
    }));
});

describe('mindful pause', () => {
  const mindful = (s) =>
    s.ev(() => ({
      open: document.getElementById('mindfulModal').open,
      breath: document.getElementById('mindfulBreathBox').textContent,
      question: document.getElementById('mindfulQuestionBox').textContent,
    }));

  test('off by default: no card and no pause after an hour', () =>
    withPage(browser(), { storage: { eyeOn: false } }, async (s) => {
      assert.equal(await s.styleDisplay('card-mindful'), 'none');
      await s.runFor(61 * MIN);
      assert.equal(await s.isOpen('mindfulModal'), false);
      assert.equal((await s.beeps()).length, 0);
    }));

  test('every 60 minutes: one beep cycle and the dialog with the guide from the clock and the question', () =>
    withPage(browser(), { storage: { mindfulOn: true, eyeOn: false, reflectionIdx: 1 } }, async (s) => {
      assert.equal(await s.styleDisplay('card-mindful'), 'flex');
      await s.runFor(60 * MIN - 1000);
      assert.equal(await s.isOpen('mindfulModal'), false);
      await s.runFor(1000);
      assert.equal(await s.isOpen('mindfulModal'), true);
      assert.equal((await s.beeps()).length, 4);
      await s.runFor(100);
      // opened at 11:00:00: the seconds end in 0
      assert.deepEqual(await mindful(s), { open: true, breath: `${EN.inhale} 4 s`, question: EN_QUESTIONS[1] });
      await s.runFor(7000);
      assert.equal((await mindful(s)).breath, `${EN.exhale} 3 s`);
    }));

  test('the guide follows the time of day: opened when the seconds end in 7 it says breathe out, 3 s', () =>
    withPage(browser(), { storage: { mindfulOn: true } }, async (s) => {
      await s.runFor(7000);
      await s.click('#card-mindful .card-head button');
      await s.runFor(100);
      assert.equal((await mindful(s)).breath, `${EN.exhale} 3 s`);
      await s.runFor(2900);
      assert.equal((await mindful(s)).breath, `${EN.inhale} 4 s`);
    }));

  test('shows both its guide and its question whatever the eye-dialog switches say', () =>
    withPage(browser(), { storage: { mindfulOn: true, breathOn: false, reflectOn: false, reflectionIdx: 3 } }, async (s) => {
      await s.click('#card-mindful .card-head button');
      await s.runFor(100);
      const m = await mindful(s);
      assert.equal(m.question, EN_QUESTIONS[3]);
      assert.match(m.breath, /^Breathe (in…|out slowly…) \d s$/);
      assert.deepEqual(
        await s.ev(() => ['mindfulBreathBox', 'mindfulQuestionBox'].map((id) => getComputedStyle(document.getElementById(id)).display)),
        ['block', 'block'],
      );
    }));

  test('Continue: the next pause in 60 minutes, the next question, saved', () =>
    withPage(browser(), { storage: { mindfulOn: true, eyeOn: false, reflectionIdx: 3 } }, async (s) => {
      await s.runFor(60 * MIN);
      await s.click('button[data-i18n="continue"]');
      assert.equal(await s.isOpen('mindfulModal'), false);
      assert.equal((await s.stored()).reflectionIdx, 0);
      await s.runFor(60 * MIN - 1000);
      assert.equal(await s.isOpen('mindfulModal'), false);
      await s.runFor(1000);
      assert.equal(await s.isOpen('mindfulModal'), true);
      assert.equal(await s.text('mindfulQuestionBox'), EN_QUESTIONS[0]);
    }));

  test('Not now: the next pause in 15 minutes, nothing saved', () =>
    withPage(browser(), { storage: { mindfulOn: true, eyeOn: false, reflectionIdx: 1 } }, async (s) => {
      await s.runFor(60 * MIN);
      const before = await s.storedText();
      await s.click('button[data-i18n="not_now_15"]');
      assert.equal(await s.isOpen('mindfulModal'), false);
      assert.equal(await s.storedText(), before);
      await s.runFor(15 * MIN - 1000);
      assert.equal(await s.isOpen('mindfulModal'), false);
      await s.runFor(1000);
      assert.equal(await s.isOpen('mindfulModal'), true);
      assert.equal(await s.text('mindfulQuestionBox'), EN_QUESTIONS[1]);
    }));

  test('Escape: at zero the next tick sounds and reopens; opened with "Now" the countdown resumes', () =>
    withPage(browser(), { storage: { mindfulOn: true, eyeOn: false } }, async (s) => {
      await s.runFor(10 * MIN);
      await s.click('#card-mindful .card-head button');
      await s.runFor(5 * MIN);
      await s.page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await s.isOpen('mindfulModal'), false));
      assert.equal(await s.ev(() => mindfulLeft), 50 * 60);
      await s.runFor(50 * MIN);
      assert.equal(await s.isOpen('mindfulModal'), true);
      await s.page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await s.isOpen('mindfulModal'), false));
      await s.runFor(1000);
      assert.equal(await s.isOpen('mindfulModal'), true);
      assert.equal((await s.beeps()).length, 8);
    }));

  test('the eye and mindful countdowns reaching zero in one tick: two patterns, the mindful dialog on top', () =>
    withPage(browser(), { storage: { mindfulOn: true } }, async (s) => {
      await s.fastForward(60 * MIN);
      await eventually(() => s.isOpen('mindfulModal'));
      assert.equal(await s.isOpen('eyeModal'), true);
      const beeps = await s.beeps();
      assert.deepEqual([...new Set(beeps.map((b) => b.ctx))].map((c) => beeps.filter((b) => b.ctx === c).length), [4, 4]);
      const top = await s.ev(() => {
        const d = document.getElementById('mindfulModal').getBoundingClientRect();
        return document.elementFromPoint(d.left + d.width / 2, d.top + d.height / 2)?.closest('dialog')?.id;
      });
      assert.equal(top, 'mindfulModal');
    }));

  test('each countdown runs on while the other dialog is open', () =>
    withPage(browser(), { storage: { mindfulOn: true } }, async (s) => {
      await s.click(nowButton);
      await s.runFor(10000);
      assert.equal(await s.ev(() => mindfulLeft), 3590);
      await s.page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await s.isOpen('eyeModal'), false));
      await s.click('#card-mindful .card-head button');
      await s.runFor(10000);
      assert.equal(await s.text('eyeCountdown'), '19:50');
    }));
});

describe("the keyboard's way through a break", () => {
  // what has the focus: an element's id or text key, or "page"
  const focused = (s) =>
    s.ev(() => {
      const a = document.activeElement;
      return a === null || a === document.body ? 'page' : a.id || a.dataset.i18n || a.tagName.toLowerCase();
    });
  const raised = async (s) => {
    await s.runFor(20 * MIN);
    assert.equal(await focused(s), 'eyeActionBtn', 'the dialog opens with the focus on Start');
    await s.page.keyboard.press('Enter');
    await s.runFor(1000);
  };

  test('Enter on Start keeps the focus in the dialog; the count ends with it on "I\'ve done it", and Enter confirms', () =>
    withPage(browser(), { storage: { tearsOn: false } }, async (s) => {
      await raised(s);
      assert.equal((await dialog(s)).disabled, true);
      assert.equal(await focused(s), 'eyeModal', 'the focus fell out of the dialog');
      await s.page.keyboard.press('Enter');
      await s.runFor(19000);
      assert.deepEqual(await dialog(s), { open: true, sec: '0 s', offset: '0.00', button: EN.ive_done_it, disabled: false });
      assert.equal(await focused(s), 'eyeActionBtn');
      await s.page.keyboard.press('Enter');
      assert.equal(await s.isOpen('eyeModal'), false);
      assert.equal(await s.ev(() => eyeLeft), 1200);
    }));

  for (const keys of [['Tab', 'Enter'], ['Tab', 'Space'], ['Shift+Tab', 'Enter'], ['Tab', 'Tab', 'Enter'], ['Space']]) {
    test(`after the count, ${keys.join(' then ')} does not postpone the finished break`, () =>
      withPage(browser(), { storage: { tearsOn: false } }, async (s) => {
        await raised(s);
        await s.runFor(19000);
        for (const key of keys) await s.page.keyboard.press(key);
        assert.notEqual(await s.ev(() => eyeLeft), 5 * 60, 'postponed');
      }));
  }

  test('a click on "Not now" still postpones a finished break, and the next break starts with "Not now" on the way again', () =>
    withPage(browser(), { storage: { tearsOn: false } }, async (s) => {
      await raised(s);
      await s.runFor(19000);
      await s.click(postpone);
      assert.equal(await s.ev(() => eyeLeft), 5 * 60);
      await s.runFor(5 * MIN);
      assert.equal(await focused(s), 'eyeActionBtn');
      await s.page.keyboard.press('Tab');
      assert.equal(await focused(s), 'eyeLaterBtn');
    }));

  test('the mindful dialog opens with the focus on "Continue", and Enter continues', () =>
    withPage(browser(), { storage: { eyeOn: false, tearsOn: false, mindfulOn: true } }, async (s) => {
      await s.runFor(60 * MIN);
      assert.equal(await s.isOpen('mindfulModal'), true);
      assert.equal(await focused(s), 'continue');
      await s.page.keyboard.press('Enter');
      assert.equal(await s.isOpen('mindfulModal'), false);
      assert.equal(await s.ev(() => mindfulLeft), 60 * 60);
    }));
});
