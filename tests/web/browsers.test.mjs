// The page in the browsers users have: each test runs in Debian's chromium and
// in Debian's firefox-esr, each started plainly on a private display, never
// clicked but by trusted input (see browsers.mjs). What is checked here is what
// the browser decides: start-up in desktop mode, a first start's welcome, the
// eight languages and right-to-left, the themes, the eye-break dialog in real
// time and by the keyboard, an event reaching a tab behind another, the sound
// hint and the autoplay policy, one live page among tabs (the host's streams in
// desktop mode, a Web Lock in web mode), the time input, and Quit. The page's
// own logic on the fake clock is the other files' business.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { BROWSERS, browserMissing, startBrowser, startSoundServer } from './browsers.mjs';
import { EN, LANGS, contrast, eventually, hostBinaryPresent, pageHtml, readTexts, startDisplay, startHost, startStandIn } from './harness.mjs';
import { NO_TEARS, firstMissing, tempDir } from './desktop_session.mjs';

// The real host on a fresh folder whose routine has no tear doses (they fall
// due at hours of the local day).
async function startQuietHost() {
  const configDir = tempDir('browsers-host');
  fs.mkdirSync(path.join(configDir, 'Ovela'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(configDir, 'Ovela', 'state.json'), JSON.stringify(NO_TEARS));
  const host = await startHost({ configDir });
  const stop = host.stop;
  host.stop = async () => {
    const r = await stop();
    fs.rmSync(configDir, { recursive: true, force: true });
    return r;
  };
  return host;
}

// A web site that serves the built page and nothing else: web mode.
async function startWebSite() {
  const html = pageHtml();
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && new URL(req.url, 'http://x').pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(html);
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('404 page not found\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    stop: () => new Promise((resolve) => server.close(resolve) && server.closeAllConnections()),
  };
}

// A week of the host's history, the largest count 9.
const historyDay = (date, taken, due, screenMs) => ({
  date,
  eye: { completed: taken, postponed: 0, natural: 0, due },
  mindful: { completed: 0, postponed: 0 },
  tears: { done: 0 },
  screenMs,
  longestMs: screenMs,
});
const HISTORY_WEEK = [
  historyDay('2026-02-24', 5, 6, 4 * 3600000),
  historyDay('2026-02-25', 9, 9, 8 * 3600000),
  historyDay('2026-02-26', 0, 0, 0),
  historyDay('2026-02-27', 3, 5, 2 * 3600000),
  historyDay('2026-02-28', 1, 0, 1200000),
  historyDay('2026-03-01', 0, 0, 0),
  historyDay('2026-03-02', 6, 9, 3 * 3600000),
];

const missing = (name) => browserMissing(name) ?? firstMissing(['Xvfb', 'pulseaudio', 'xdotool']) ?? (hostBinaryPresent() ? null : 'ovela-desktop');

// Where every program is installed (CI sets OVELA_REQUIRE_DESKTOP=1), a
// missing one is a broken machine: the browser's tests fail.
const required = process.env.OVELA_REQUIRE_DESKTOP === '1';

for (const name of BROWSERS) {
  const lack = missing(name);
  describe(name, { skip: lack && !required ? `${lack} is not installed` : false }, () => {
    if (lack) {
      test('has the programs it needs', () => assert.fail(`${lack} is not installed, and $OVELA_REQUIRE_DESKTOP is 1`));
      return;
    }
    const bench = {};
    before(async () => {
      bench.dir = tempDir(`browsers-${name}`);
      bench.display = await startDisplay();
      bench.sound = await startSoundServer(bench.dir);
    });
    after(async () => {
      await bench.sound?.stop();
      await bench.display?.stop();
      if (bench.dir) fs.rmSync(bench.dir, { recursive: true, force: true });
    });

    // Runs body(browser, tab) with the browser started on `url` (the page's
    // tab in front, started up) and always stops it.
    let runs = 0;
    async function withBrowser(url, opts, body) {
      const dir = path.join(bench.dir, `run-${++runs}`);
      fs.mkdirSync(dir);
      const browser = await startBrowser(name, { display: bench.display.display, dir, url, env: bench.sound.env, ...opts });
      try {
        const tab = await browser.tab(url);
        await tab.ready();
        await body(browser, tab);
      } finally {
        await browser.stop();
      }
    }

    const looks = (tab) =>
      tab.ev(() => ({
        note: document.getElementById('otherTab').style.display === 'flex',
        quit: getComputedStyle(document.getElementById('quitBtn')).display !== 'none',
        downloads: getComputedStyle(document.getElementById('downloadsSection')).display,
      }));
    const waitSteppedBack = (tab, message) => eventually(async () => (await looks(tab)).note, { timeout: 10000, message: `${name}: ${message}` });
    const waitLive = (tab, message) => eventually(async () => !(await looks(tab)).note, { timeout: 10000, message: `${name}: ${message}` });

    test('desktop mode: the page starts on the host with its Quit button and without the downloads, in every language, right-to-left in Arabic', async () => {
      const host = await startQuietHost();
      try {
        await withBrowser(host.url, {}, async (browser, tab) => {
          assert.deepEqual(await looks(tab), { note: false, quit: true, downloads: 'none' });
          const str = await readTexts(tab);
          for (const lang of LANGS) {
            await tab.ev((l) => {
              const select = document.getElementById('langSelect');
              select.value = l;
              select.dispatchEvent(new Event('change'));
            }, lang);
            const seen = await tab.ev(() => {
              const tabs = [...document.querySelectorAll('.tab')].map((b) => b.getBoundingClientRect().left);
              return {
                lang: document.documentElement.lang,
                dir: getComputedStyle(document.body).direction,
                routine: document.querySelector('.tab[data-tab="routine"]').textContent,
                eye: document.querySelector('[data-i18n="eye_title"]').textContent,
                firstTabOnTheRight: tabs[0] > tabs[tabs.length - 1],
              };
            });
            const rtl = lang === 'ar';
            assert.deepEqual(
              seen,
              { lang, dir: rtl ? 'rtl' : 'ltr', routine: str[lang].tab_routine, eye: str[lang].eye_title, firstTabOnTheRight: rtl },
              `${name}: ${lang}`,
            );
          }
        });
      } finally {
        await host.stop();
      }
    });

    test('the theme button turns the page dark and back to light', async () => {
      const site = await startWebSite();
      try {
        await withBrowser(site.url, {}, async (browser, tab) => {
          const look = () => tab.ev(() => ({ theme: document.documentElement.dataset.theme ?? null, bg: getComputedStyle(document.body).backgroundColor }));
          const light = await look();
          await tab.click('#themeBtn');
          const dark = await look();
          assert.equal(dark.theme, 'dark', `${name}: the first click`);
          assert.notEqual(dark.bg, light.bg, `${name}: the dark palette has its own background`);
          await tab.click('#themeBtn');
          assert.deepEqual(await look(), { theme: 'light', bg: light.bg }, `${name}: back to light`);
        });
      } finally {
        await site.stop();
      }
    });

    test('the eye-break dialog: "Now", "Start", twenty seconds of real time, "I\'ve done it", and the countdown starts again', async () => {
      const host = await startQuietHost();
      try {
        await withBrowser(host.url, {}, async (browser, tab) => {
          await tab.click('#card-eye button[data-action="openEyeModal"]');
          assert.equal(await tab.ev(() => document.getElementById('eyeModal').open), true, `${name}: "Now" opened no dialog`);
          assert.equal(await tab.text('eyeActionBtn'), EN.start);
          await tab.click('#eyeActionBtn');
          await eventually(async () => (await tab.text('eyeSec')) !== '20 s', { timeout: 5000, message: `${name}: the count did not start` });
          await eventually(async () => (await tab.text('eyeActionBtn')) === EN.ive_done_it, { timeout: 30000, message: `${name}: the count did not end` });
          assert.equal(await tab.text('eyeSec'), '0 s');
          await tab.click('#eyeActionBtn');
          assert.equal(await tab.ev(() => document.getElementById('eyeModal').open), false, `${name}: "I've done it" left the dialog open`);
          // a second may have gone by since
          assert.match(await tab.text('eyeCountdown'), /^(20:00|19:59)$/);
        });
      } finally {
        await host.stop();
      }
    });

    test('the eye-break dialog by the keyboard: Enter starts, the focus stays in the dialog, "I\'ve done it" takes it at the end, and Tab then Enter does not postpone', async () => {
      const host = await startQuietHost();
      try {
        await withBrowser(host.url, {}, async (browser, tab) => {
          const focus = () =>
            tab.ev(() => {
              const a = document.activeElement;
              return { id: a?.id ?? null, inDialog: document.getElementById('eyeModal').contains(a) };
            });
          await tab.click('#card-eye button[data-action="openEyeModal"]');
          assert.deepEqual(await focus(), { id: 'eyeActionBtn', inDialog: true }, `${name}: the dialog opened without the focus on Start`);
          await tab.page.keyboard.press('Enter');
          await eventually(async () => (await tab.ev(() => document.getElementById('eyeActionBtn').disabled)) === true, { timeout: 5000, message: `${name}: Enter did not start the count` });
          assert.equal((await focus()).inDialog, true, `${name}: the focus fell out of the counting dialog`);
          await eventually(async () => (await tab.text('eyeActionBtn')) === EN.ive_done_it, { timeout: 30000, message: `${name}: the count did not end` });
          await eventually(async () => (await focus()).id === 'eyeActionBtn', { timeout: 2000, message: `${name}: "I've done it" did not take the focus` });
          await tab.page.keyboard.press('Tab');
          await tab.page.keyboard.press('Enter');
          assert.notEqual(await tab.ev(() => eyeLeft), 5 * 60, `${name}: Tab then Enter postponed the finished break`);
        });
      } finally {
        await host.stop();
      }
    });

    test('a first start shows the welcome in the Routine view; a click on its button dismisses it for good', async () => {
      const configDir = tempDir('browsers-first');
      const host = await startHost({ configDir });
      try {
        await withBrowser(host.url, {}, async (browser, tab) => {
          const seen = () =>
            tab.ev(() => ({
              welcome: getComputedStyle(document.getElementById('welcome')).display !== 'none',
              title: document.querySelector('[data-i18n="welcome_title"]').textContent,
            }));
          assert.deepEqual(await seen(), { welcome: true, title: EN.welcome_title }, `${name}: the first start`);
          await tab.click('#welcomeOkBtn');
          await eventually(async () => !(await seen()).welcome, { message: `${name}: the button did not dismiss the welcome` });
          await tab.reload();
          assert.equal((await seen()).welcome, false, `${name}: the welcome came back after a reload`);
        });
      } finally {
        await host.stop();
        fs.rmSync(configDir, { recursive: true, force: true });
      }
    });

    test("a tab behind another gets its reminder through the host's event stream at once", async () => {
      const host = await startStandIn({ hostState: JSON.stringify(NO_TEARS) });
      try {
        await withBrowser(host.url, {}, async (browser, tab) => {
          await eventually(() => tab.ev(() => heldMoment('eye') !== undefined), { message: `${name}: the page sent no eye moment` });
          await browser.newTab('about:blank');
          await eventually(async () => (await tab.ev(() => document.visibilityState)) === 'hidden', { message: `${name}: the page's tab is not hidden` });
          const at = await tab.ev(() => heldMoment('eye'));
          const sent = Date.now();
          host.sendToLive('due', { kind: 'eye', at });
          await eventually(() => tab.ev(() => document.getElementById('eyeModal').open), { timeout: 5000, message: `${name}: the hidden tab opened no dialog` });
          assert.ok(Date.now() - sent < 5000);
          assert.ok((await tab.ev(() => document.title)).startsWith(`⏰ ${EN.eye_prompt_title}`), `${name}: the title`);
        });
      } finally {
        await host.stop();
      }
    });

    test('the history chart: bars as high as their counts, the days in reading order and by the arrow keys, mirrored in Arabic, readable dark', async () => {
      const host = await startStandIn({ hostState: JSON.stringify(NO_TEARS), history: (n) => ({ days: HISTORY_WEEK.slice(-n) }) });
      try {
        await withBrowser(host.url, {}, async (browser, tab) => {
          await eventually(() => tab.ev(() => document.querySelectorAll('#historyChart .h-day').length === 7), { message: `${name}: no chart of the host's week` });
          const drawn = () =>
            tab.ev(() =>
              [...document.querySelectorAll('#historyChart .h-day')].map((g) => ({
                date: g.dataset.date,
                taken: g.querySelector('.h-taken').getBoundingClientRect().height,
                left: g.querySelector('.h-hit').getBoundingClientRect().left,
              })),
            );
          const checkBars = (cols, rtl) => {
            // a scale of 10 breaks: each break the same height, as drawn
            const unit = cols[1].taken / 9;
            assert.ok(unit > 5, `${name}: a break is ${unit} px`);
            HISTORY_WEEK.forEach((d, i) => assert.ok(Math.abs(cols[i].taken - unit * (d.eye.completed + d.eye.natural)) < 1, `${name}: ${d.date} is ${cols[i].taken} px`));
            for (let i = 1; i < cols.length; i++) assert.equal(cols[i].left > cols[i - 1].left, !rtl, `${name}: ${cols[i].date} after the day before (rtl: ${rtl})`);
          };
          const focusedDay = () => tab.ev(() => document.activeElement?.dataset?.date ?? null);
          checkBars(await drawn(), false);
          await tab.ev(() => document.querySelector('#historyChart .h-day[tabindex="0"]').focus());
          await tab.page.keyboard.press('ArrowLeft');
          assert.equal(await focusedDay(), '2026-03-01', `${name}: the left arrow`);

          await tab.ev(() => {
            const select = document.getElementById('langSelect');
            select.value = 'ar';
            select.dispatchEvent(new Event('change'));
          });
          checkBars(await drawn(), true);
          await tab.ev(() => document.querySelector('#historyChart .h-day[data-date="2026-03-01"]').focus());
          await tab.page.keyboard.press('ArrowLeft');
          assert.equal(await focusedDay(), '2026-03-02', `${name}: in Arabic the left arrow goes to the later day`);

          await tab.click('#themeBtn');
          const colours = await tab.ev(() => {
            const cs = (sel) => getComputedStyle(document.querySelector(sel));
            return { card: cs('#historySection').backgroundColor, taken: cs('.h-taken').fill, due: cs('.h-due').stroke, screen: cs('.h-screen').fill, label: cs('#historyChart text').fill };
          });
          for (const [k, least] of [['taken', 3], ['due', 3], ['screen', 3], ['label', 4.5]]) {
            const ratio = contrast(colours[k], colours.card);
            assert.ok(ratio >= least, `${name}: dark ${k} ${colours[k]} on ${colours.card}: ${ratio.toFixed(2)}`);
          }
        });
      } finally {
        await host.stop();
      }
    });

    test('do-not-disturb: the eye card says why breaks wait, a break due meanwhile waits and comes at its end, and the Settings switch takes a trusted click; in web mode it is disabled', async () => {
      const host = await startStandIn({ hostState: JSON.stringify(NO_TEARS), dnd: { on: false, reason: '', watched: true } });
      try {
        await withBrowser(host.url, {}, async (browser, tab) => {
          const line = () => tab.text('breakStatus');
          for (const [reason, key] of [['fullscreen', 'dnd_wait_fullscreen'], ['call', 'dnd_wait_call'], ['dnd', 'dnd_wait_dnd']]) {
            host.dnd(true, reason);
            await eventually(async () => (await line()) === EN[key], { timeout: 5000, message: `${name}: no line for ${reason}` });
          }
          // the eye countdown two seconds from 0, as after 19:58 of the routine
          await tab.ev(() => {
            eyeLeft = 2;
            remindersChanged();
          });
          await eventually(async () => (await tab.text('eyeCountdown')) === '00:00', { timeout: 5000, message: `${name}: the countdown did not reach 0` });
          await new Promise((resolve) => setTimeout(resolve, 1500));
          assert.equal(await tab.ev(() => document.getElementById('eyeModal').open), false, `${name}: a dialog while the user must not be disturbed`);
          host.dnd(false);
          await eventually(() => tab.ev(() => document.getElementById('eyeModal').open), { timeout: 5000, message: `${name}: no dialog at the end` });
          assert.equal(await line(), '');
          await tab.ev(() => document.getElementById('eyeModal').close());

          await tab.click('.tab[data-tab="settings"]');
          assert.deepEqual(await tab.ev(() => [document.getElementById('setHoldBreaks').checked, document.getElementById('setHoldBreaks').disabled]), [true, false]);
          const count = host.reminders.length;
          await tab.click('#setHoldBreaks');
          await eventually(() => host.reminders.length > count && host.lastReminders().holdBreaks === false, { timeout: 5000, message: `${name}: the host did not hear the switch` });
          assert.equal(JSON.parse(host.statePuts.at(-1)).holdBreaks, false);
        });
      } finally {
        await host.stop();
      }
      const site = await startWebSite();
      try {
        await withBrowser(site.url, {}, async (browser, tab) => {
          await tab.click('.tab[data-tab="settings"]');
          const r = await tab.ev(() => ({
            checked: document.getElementById('setHoldBreaks').checked,
            disabled: document.getElementById('setHoldBreaks').disabled,
            note: document.getElementById('holdNote').textContent,
            shown: getComputedStyle(document.getElementById('holdNote')).display !== 'none',
          }));
          assert.deepEqual(r, { checked: false, disabled: true, note: EN.hold_web, shown: true }, name);
          await tab.click('#setHoldBreaks');
          assert.equal(await tab.ev(() => document.getElementById('setHoldBreaks').checked), false, `${name}: the disabled switch moved`);
        });
      } finally {
        await site.stop();
      }
    });

    test('the sound hint: shown while the browser holds the sound back; the first trusted click turns it on and does what it says', async () => {
      const site = await startWebSite();
      try {
        await withBrowser(site.url, {}, async (browser, tab) => {
          assert.equal(await tab.display('soundHint'), 'block', `${name}: no hint before a click`);
          await tab.ev(() => testBeep());
          assert.equal(await tab.display('soundHint'), 'block', `${name}: a beep without a click hid the hint`);
          // the first click on a control, where it was when the user aimed
          await tab.click('.tab[data-tab="clock"]');
          assert.equal(await tab.display('soundHint'), 'none', `${name}: the click left the hint`);
          assert.equal(await tab.ev(() => document.querySelector('.tab.active').dataset.tab), 'clock', `${name}: the first click was lost`);
          await tab.click('#timerStartBtn');
          assert.equal(await tab.ev(() => timerRunning), true, `${name}: the second click`);
        });
      } finally {
        await site.stop();
      }
    });

    test('the sound hint goes by itself when the browser lets the page sound without a click', async () => {
      const site = await startWebSite();
      try {
        await withBrowser(site.url, { autoplay: true }, async (browser, tab) => {
          assert.equal(await tab.ev(() => navigator.userActivation.hasBeenActive), false);
          await tab.ev(() => testBeep());
          await eventually(async () => (await tab.display('soundHint')) === 'none', { timeout: 10000, message: `${name}: the hint stayed while the sound played` });
        });
      } finally {
        await site.stop();
      }
    });

    test('desktop mode, two tabs: the older steps back; "Use this tab" brings it back and the other steps back', async () => {
      const host = await startQuietHost();
      try {
        await withBrowser(host.url, {}, async (browser, a) => {
          // A second history entry: the browser keeps the tab's script from
          // closing it, so it stays and shows the notice.
          await a.ev(() => history.pushState(null, '', location.href));
          const b = await browser.newTab(host.url);
          await b.ready();
          await b.ev(() => history.pushState(null, '', location.href));
          await waitSteppedBack(a, 'the older tab did not step back');
          assert.equal((await looks(b)).note, false);
          await a.front();
          await a.click('#useTabBtn');
          await waitLive(a, '"Use this tab" did not bring the tab back');
          await waitSteppedBack(b, 'the newer tab did not step back');
        });
      } finally {
        await host.stop();
      }
    });

    test('desktop mode, a tab of one history entry (as the host opens it) closes itself when it steps back', async () => {
      const host = await startQuietHost();
      try {
        await withBrowser(host.url, {}, async (browser) => {
          const b = await browser.newTab(host.url);
          await b.ready();
          await eventually(async () => (await browser.tabs()).length === 1, { timeout: 10000, message: `${name}: the older tab stayed` });
          assert.equal((await looks(b)).note, false);
        });
      } finally {
        await host.stop();
      }
    });

    test('web mode: the state stays in local storage; a new tab is live; closing the live tab makes the other one live', async () => {
      const site = await startWebSite();
      try {
        await withBrowser(site.url, {}, async (browser, a) => {
          await a.click('.tab[data-tab="settings"]');
          await a.click('#setNaps');
          assert.equal((await a.ev(() => JSON.parse(localStorage.getItem('ovela.web.v1')))).napsOn, true, `${name}: not stored`);
          await a.reload();
          assert.equal(await a.ev(() => state.napsOn), true, `${name}: not read back`);

          const b = await browser.newTab(site.url);
          await b.ready();
          await waitSteppedBack(a, 'the older tab did not step back');
          await b.click('.tab[data-tab="settings"]');
          await b.click('#setMindful');
          // closed as a user closes it, with the keys
          await browser.keys('ctrl+w');
          await eventually(async () => (await browser.tabs()).length === 1, { message: `${name}: Ctrl+W closed no tab` });
          await waitLive(a, 'no tab is live after the live one closed');
          assert.equal(await a.ev(() => state.mindfulOn), true, `${name}: the tab that took over did not read the browser copy afresh`);

          // "Use this tab" in a tab that waits
          const c = await browser.newTab(site.url);
          await c.ready();
          await waitSteppedBack(a, 'the older tab did not step back for the third');
          await a.front();
          await a.click('#useTabBtn');
          await waitLive(a, '"Use this tab" did not take it back');
          await waitSteppedBack(c, 'the newer tab did not step back');
        });
      } finally {
        await site.stop();
      }
    });

    test('the wake time typed into the time input moves the tear doses', async () => {
      const site = await startWebSite();
      try {
        await withBrowser(site.url, {}, async (browser, tab) => {
          // the hour's field, then the hour, the minutes and the half of the day
          await tab.click('#wakeInput', { fromLeft: 14 });
          await tab.type('0730A');
          await tab.click('.tab[data-tab="routine"]');
          await eventually(async () => (await tab.ev(() => state.wakeHHMM)) === '07:30', { timeout: 5000, message: `${name}: the typed time` });
          assert.equal((await tab.ev(() => JSON.parse(localStorage.getItem('ovela.web.v1')))).wakeHHMM, '07:30');
        });
      } finally {
        await site.stop();
      }
    });

    test('Quit stops the host and the page says so', async () => {
      const host = await startQuietHost();
      try {
        // a tab with a second history entry, which the page cannot close
        await withBrowser(host.url, {}, async (browser, first) => {
          await first.page.goto(`${host.url}?lang=en`);
          const tab = await browser.tab(`${host.url}?lang=en`);
          await tab.ready();
          await tab.click('#quitBtn');
          const { code } = await host.exited;
          assert.equal(code, 0);
          await eventually(async () => (await tab.display('hostStopped')) === 'block', { message: `${name}: the page did not say it stopped` });
          assert.equal(await tab.text('hostStopped'), EN.host_stopped);
          assert.equal(await tab.ev(() => document.getElementById('quitBtn').disabled), true);
        });
      } finally {
        await host.stop();
      }
    });
  });
}
