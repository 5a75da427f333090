// The first start's welcome in the Routine view: shown only when nothing is
// saved, with the wake-time field of the tears schedule, gone for good with
// its button; and the same in a plainly started Chromium on the real host,
// clicked as a user clicks, where the first click also turns the sound on.
// (The doses before a first start are in tears.test.mjs.)

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, withPage, eventually, EN } from './harness.mjs';
import { firstMissing, startDisplay, startRealHost, startChromium, tempDir } from './desktop_session.mjs';

const browser = useBrowser();

const welcome = (s) =>
  s.ev(() => {
    const box = document.getElementById('welcome');
    return {
      shown: getComputedStyle(box).display !== 'none',
      texts: [...box.querySelectorAll('[data-i18n]')].map((e) => e.textContent),
      wake: document.getElementById('welcomeWake').value,
    };
  });

describe('the welcome (web mode)', () => {
  test('a first start shows it with the wake field; its button saves that it was seen, and it stays gone after a reload', () =>
    withPage(browser(), {}, async (s) => {
      assert.deepEqual(await welcome(s), {
        shown: true,
        texts: [EN.welcome_title, EN.welcome_body, EN.welcome_wake, EN.welcome_sound, EN.welcome_ok],
        wake: '08:00',
      });
      assert.equal(await s.page.getByLabel(EN.welcome_wake).getAttribute('id'), 'welcomeWake');
      await s.click('#welcomeOkBtn');
      assert.equal((await welcome(s)).shown, false);
      assert.equal((await s.stored()).welcomeDone, true);
      assert.equal(await s.ev(() => document.activeElement.dataset.tab), 'routine', 'focus went on to the Routine tab');
      await s.reload();
      assert.equal((await welcome(s)).shown, false);
    }));

  test('a document saved before the welcome existed shows none', () =>
    withPage(browser(), { storage: { napsOn: true } }, async (s) => {
      assert.equal((await welcome(s)).shown, false);
      assert.equal(await s.ev(() => state.welcomeDone), true);
    }));

  test('a welcome not yet dismissed comes again after a reload', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('settings');
      await s.click('#setNaps');
      await s.reload();
      assert.equal((await welcome(s)).shown, true);
    }));

  test("its wake field sets the wake time, and the tears card's field follows, and the other way round", () =>
    withPage(browser(), {}, async (s) => {
      await s.page.fill('#welcomeWake', '06:30');
      await s.ev(() => document.getElementById('welcomeWake').dispatchEvent(new Event('change')));
      assert.equal((await s.stored()).wakeHHMM, '06:30');
      assert.equal(await s.ev(() => document.getElementById('wakeInput').value), '06:30');
      assert.equal(await s.text('tearsSub'), '12:30', 'the 07:30 dose came before the first start');
      await s.page.fill('#wakeInput', '07:00');
      await s.ev(() => document.getElementById('wakeInput').dispatchEvent(new Event('change')));
      assert.equal((await welcome(s)).wake, '07:00');
    }));
});

// The real host with no saved state and Chromium started plainly on a
// display, the page its only tab: no gesture has ever reached it.
const PROGRAMS = ['ovela-desktop', 'Xvfb', 'chromium'];
const missing = firstMissing(PROGRAMS);
const desk = {};
before(async () => {
  if (missing) return;
  desk.dir = tempDir('welcome');
  desk.display = await startDisplay();
  fs.mkdirSync(path.join(desk.dir, 'host'));
  fs.mkdirSync(path.join(desk.dir, 'browser'));
  desk.host = await startRealHost({ configDir: path.join(desk.dir, 'host') });
  desk.chromium = await startChromium({ display: desk.display.display, dir: path.join(desk.dir, 'browser'), urls: [desk.host.url] });
  desk.tab = await desk.chromium.connect((t) => t.url.startsWith(desk.host.url));
});
after(async () => {
  desk.tab?.close();
  await desk.chromium?.stop();
  await desk.host?.stop();
  await desk.display?.stop();
  if (desk.dir) fs.rmSync(desk.dir, { recursive: true, force: true });
});

// A real click of the mouse on the element `selector`.
async function clickOn(selector) {
  const box = await desk.tab.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, selector);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await desk.tab.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
  }
}

describe('the welcome in a plainly started Chromium on the real host', { skip: missing ? `${missing} is not installed` : false }, () => {
  test('shown at the first start; a click turns the sound on as it says; its button dismisses it for good', async () => {
    const page = () =>
      desk.tab.evaluate(() => ({
        loaded: typeof stateLoaded === 'boolean' && stateLoaded,
        welcome: getComputedStyle(document.getElementById('welcome')).display !== 'none',
        soundHint: getComputedStyle(document.getElementById('soundHint')).display !== 'none',
      }));
    await eventually(async () => (await page()).loaded, { message: 'the page did not start up' });
    assert.deepEqual(await page(), { loaded: true, welcome: true, soundHint: true });
    await clickOn('#welcome p');
    await eventually(async () => !(await page()).soundHint, { message: 'the click did not turn the sound on' });
    await clickOn('#welcomeOkBtn');
    await eventually(async () => !(await page()).welcome, { message: 'the button did not dismiss the welcome' });
    await eventually(() => assert.equal(desk.host.readState()?.welcomeDone, true));
    await desk.tab.send('Page.reload');
    await eventually(async () => (await page()).loaded, { message: 'the page did not start up again' });
    assert.equal((await page()).welcome, false);
  });
});
