// What the page leaves out of its start-up, and that it still shows all of
// it when asked: the weekday names of Settings (a date format costs several
// milliseconds), the texts of the languages not shown, a second round trip
// for the host's saved state, and the downloads section on the host's own
// page.
//
// OVELA_BUILD names the build folder (default build); Debian's chromium.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, withPage, withStandIn, eventually, stateWith, LANGS } from './harness.mjs';

const browser = useBrowser();
const QUIET = { tearsOn: false };

// Counts the formats of bare weekday names (what the working days' switches
// show) the page makes, from before its own script runs.
const COUNT_DATE_FORMATS = () => {
  const Native = Intl.DateTimeFormat;
  window.__dateFormats = 0;
  Intl.DateTimeFormat = function (...args) {
    if (JSON.stringify(args[1]) === '{"weekday":"long"}') window.__dateFormats++;
    return new Native(...args);
  };
  Intl.DateTimeFormat.prototype = Native.prototype;
};

const dayNames = (s) => s.ev(() => [...document.querySelectorAll('#workDays .day-name')].map((el) => el.textContent));
// Monday to Sunday in `lang`, as the browser names them (2026-03-02 was a Monday).
const browserDayNames = (s, lang) =>
  s.ev((l) => {
    const f = new Intl.DateTimeFormat(l, { weekday: 'long' });
    return [2, 3, 4, 5, 6, 7, 8].map((d) => f.format(new Date(2026, 2, d)));
  }, lang);

describe('the weekday names of the working days', () => {
  test('start-up makes no format for the working days\' names; Settings shows the names in the language chosen, before or while it is shown', () =>
    withPage(browser(), { storage: stateWith({ ...QUIET, lang: 'fr' }), initScript: COUNT_DATE_FORMATS }, async (s) => {
      assert.equal(await s.ev(() => window.__dateFormats), 0);
      await s.showTab('settings');
      assert.deepEqual(await dayNames(s), await browserDayNames(s, 'fr'));
      for (const lang of LANGS) {
        await s.page.selectOption('#langSelect', lang);
        assert.deepEqual(await dayNames(s), await browserDayNames(s, lang), lang);
      }
      // chosen while another view is shown
      await s.showTab('routine');
      await s.page.selectOption('#langSelect', 'ja');
      await s.showTab('settings');
      assert.deepEqual(await dayNames(s), await browserDayNames(s, 'ja'));
      assert.equal(await s.ev(() => document.documentElement.dir), 'ltr');
      await s.page.selectOption('#langSelect', 'ar');
      assert.equal(await s.ev(() => document.documentElement.dir), 'rtl');
      // the switches still work from the keyboard, their names read from them
      await s.page.focus('#workDays input[data-day="1"]');
      await s.page.keyboard.press('Space');
      assert.equal(await s.ev(() => document.querySelector('#workDays input[data-day="1"]').checked), false);
      assert.equal(
        await s.page.getByRole('checkbox', { name: (await browserDayNames(s, 'ar'))[0], exact: true }).isChecked(),
        false,
      );
    }));
});

// A stand-in host whose GET /api/info answers only once `release()` is
// called, and says `desktop` or not (404).
function heldInfo(desktop) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  return {
    release,
    info: async () => {
      await released;
      return desktop ? { status: 200, value: { arch: 'amd64', desktop: true, os: 'linux', version: '1.1' } } : { status: 404, value: {} };
    },
  };
}

describe('the texts of the other languages', () => {
  // The languages whose texts the page has built so far.
  const built = (s) => s.ev(() => Object.keys(STR).filter((lang) => !Object.getOwnPropertyDescriptor(STR, lang).get));

  test('start-up builds English and the language shown only; another is built when it is chosen, and shows in full', () =>
    withPage(browser(), { storage: stateWith({ ...QUIET, lang: 'fr' }) }, async (s) => {
      assert.deepEqual(await built(s), ['en', 'fr']);
      await s.page.selectOption('#langSelect', 'ja');
      assert.deepEqual((await built(s)).sort(), ['en', 'fr', 'ja']);
      const ja = await s.ev(() => STR.ja);
      assert.equal(await s.ev(() => document.querySelector('[data-i18n="tab_settings"]').textContent), ja.tab_settings);
      assert.equal(await s.ev(() => STR.ja === STR.ja), true, 'built once');
      // every language is still there for whoever reads the table whole
      assert.deepEqual(Object.keys(await s.ev(() => JSON.parse(JSON.stringify(STR)))), LANGS);
    }));
});

describe('start-up from a loopback address', () => {
  test("the host's saved state is asked for together with its info, and taken once the info says desktop", async () => {
    const gate = heldInfo(true);
    await withStandIn({ info: gate.info, hostState: JSON.stringify(stateWith({ ...QUIET, lang: 'fr' })) }, async (host) => {
      const s = await openPage(browser(), { serve: host, ready: false });
      try {
        await eventually(() => (host.requests.includes('GET /api/local-state') ? true : null), {
          timeout: 5000,
          message: 'the page did not ask for the saved state before the info came',
        });
        assert.deepEqual(host.requests.filter((r) => r.startsWith('GET /api/')).sort(), ['GET /api/info', 'GET /api/local-state']);
        assert.equal(await s.ev(() => stateLoaded), false);
        gate.release();
        await s.ready();
        assert.equal(await s.ev(() => state.lang), 'fr');
        assert.equal(await s.ev(() => isDesktop), true);
        assert.equal(host.requests.filter((r) => r === 'GET /api/local-state').length, 1);
      } finally {
        await s.close();
      }
    });
  });

  test('the downloads never show on the host\'s page; on another loopback page they show and its state is not taken', async () => {
    for (const desktop of [true, false]) {
      const gate = heldInfo(desktop);
      await withStandIn({ info: gate.info, hostState: JSON.stringify(stateWith({ ...QUIET, lang: 'fr' })) }, async (host) => {
        const s = await openPage(browser(), { serve: host, ready: false });
        try {
          await eventually(() => s.ev(() => document.readyState === 'complete' || null));
          const box = () => s.ev(() => [getComputedStyle(document.getElementById('downloadsSection')).display, document.getElementById('downloadsSection').offsetHeight]);
          // before the info comes, nothing of it was laid out
          assert.deepEqual(await box(), ['none', 0]);
          gate.release();
          await s.ready();
          if (desktop) {
            assert.deepEqual(await box(), ['none', 0]);
          } else {
            assert.equal((await box())[0], 'block');
            assert.ok((await box())[1] > 0);
            assert.equal(await s.ev(() => isDesktop), false);
            assert.equal(await s.ev(() => state.lang), 'en');
          }
        } finally {
          await s.close();
        }
      });
    }
  });
});
