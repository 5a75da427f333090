// The page's reminders against the real host binary: the moments it sends and
// the host takes, a hidden tab's reminder brought by the host's event stream,
// and the page after Quit, after the host was killed, and across a restart of
// the host on the same port and folder. No request is routed or stood in for:
// every request reaches the host as the browser sends it.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, eventually, EN, LANGS } from './harness.mjs';
import { NO_TEARS, firstMissing, tempDir, startRealHost, startDisplay, openHiddenPage, openOnHost, reminderPuts, watchPage, seen } from './desktop_session.mjs';

const MIN = 60 * 1000;
const BASE_TITLE = 'Ovela \u2014 Eye Breaks, Artificial Tears, Naps & Focus Routine | Norvex Tools';
const kinds = (doc) => doc.moments.map((m) => m.kind);

let browser;
before(async () => {
  // a name that is not the loopback's resolves to nothing: no request leaves
  browser = await launchBrowser({ args: ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'] });
});
after(async () => {
  await browser?.close();
});

// Runs body with a host on a fresh folder (or `configDir`) and always stops
// it and removes the folder; skips without the host binary.
async function withRealHost(t, body, { configDir, state } = {}) {
  const missing = firstMissing(['ovela-desktop']);
  if (missing) return t.skip(`${missing} is not built`);
  const dir = configDir ?? tempDir('host');
  const host = await startRealHost({ configDir: dir, state });
  try {
    await body(host, dir);
  } finally {
    await host.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function withPageOn(host, opts, body) {
  const s = await openOnHost(browser, host, opts);
  try {
    await body(s);
    assert.deepEqual(s.foreign, [], 'the page asked another origin');
    assert.deepEqual(s.pageErrors, [], 'the page threw');
  } finally {
    await s.close();
  }
}

describe('the moments the real host takes', () => {
  test('sent after hello and once per schedule change, never per tick; the host answers each one 200, in every language', (t) =>
    withRealHost(t, (host) =>
      withPageOn(host, { clock: true }, async (s) => {
        const puts = () => reminderPuts(s.requests);
        await eventually(() => puts().length === 1 && puts()[0].status === 200, { message: 'no accepted reminders document after hello' });
        const t0 = await s.ev(() => Date.now());
        const first = puts()[0].doc;
        assert.equal(first.notify, true);
        assert.deepEqual(kinds(first), ['eye', 'tears']);
        assert.ok(Math.abs(first.moments[0].at - (t0 + 20 * MIN)) <= 1000, 'the eye break 20 minutes ahead');

        // Each step is one schedule change (one document) or none (null):
        // a document sent for a tick shows in the count of the next step.
        const STEPS = [
          ['two minutes of ticks', () => s.page.clock.runFor(2 * MIN), null],
          ['switching the mindful pause on', () => s.page.click('.tab[data-tab="settings"]').then(() => s.page.click('#setMindful')), ['eye', 'mindful', 'tears']],
          ['switching the naps on (no schedule yet)', () => s.page.click('#setNaps'), null],
          ['starting a nap', () => s.page.click('.tab[data-tab="routine"]').then(() => s.page.click('#napToggleBtn')), ['eye', 'mindful', 'tears', 'nap']],
          ['starting the countdown timer', () => s.page.click('.tab[data-tab="clock"]').then(() => s.page.click('#timerStartBtn')), ['eye', 'mindful', 'tears', 'nap', 'countdown']],
          ['a minute of ticks with the nap and the timer running', () => s.page.clock.runFor(MIN), null],
          ['opening the eye dialog with "Now", which holds its countdown', () => s.page.click('.tab[data-tab="routine"]').then(() => s.page.click('#card-eye .card-head button')), ['mindful', 'tears', 'nap', 'countdown']],
          ['postponing the break', () => s.page.click('button[data-i18n="not_now_5"]'), ['eye', 'mindful', 'tears', 'nap', 'countdown']],
        ];
        let count = puts().length;
        for (const [name, act, want] of STEPS) {
          await act();
          if (want === null) continue;
          await eventually(() => puts().length > count, { message: `no document for ${name}` });
          await new Promise((r) => setTimeout(r, 100));
          assert.equal(puts().length, count + 1, `${name} sent more than one document`);
          const put = puts()[count];
          assert.deepEqual(kinds(put.doc), want, name);
          await eventually(() => put.status !== null);
          assert.equal(put.status, 200, `the host refused the document for ${name}`);
          count++;
        }
        // every language's texts, with all five kinds: the host takes them all
        const str = await s.ev(() => JSON.parse(JSON.stringify(STR)));
        for (const lang of [...LANGS.slice(1), 'en']) {
          await s.page.selectOption('#langSelect', lang);
          await eventually(() => puts().length === count + 1 && puts()[count].status !== null, { message: `no answered document for ${lang}` });
          const put = puts()[count++];
          assert.equal(put.status, 200, `the host refused the ${lang} texts`);
          assert.deepEqual(
            put.doc.moments.map((m) => m.title),
            [str[lang].eye_prompt_title, str[lang].mindful_title, str[lang].tears_title, str[lang].nap_over, str[lang].timer_over],
            lang,
          );
        }
        await s.page.click('.tab[data-tab="settings"]');
        await s.page.click('#setNotify');
        await eventually(() => puts().length === count + 1 && puts()[count].status !== null);
        assert.deepEqual([puts()[count].doc.notify, puts()[count].status], [false, 200]);
        await s.page.clock.runFor(MIN);
        await new Promise((r) => setTimeout(r, 200));
        assert.equal(puts().length, count + 1, 'a minute of ticks sent a document');

        // the 200s say something: the same host refuses a document out of
        // its bounds, naming what is wrong
        const refused = await s.ev(async () => {
          const doc = { moments: [{ kind: 'nap', at: Date.now() + 3 * 86400000, title: 'Nap over', body: '' }] };
          const r = await fetch('/api/reminders', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(doc) });
          return { status: r.status, text: await r.text() };
        });
        assert.equal(refused.status, 400);
        assert.match(refused.text, /moments\[0\]\.at/);
      }),
    ));
});

describe('a hidden tab', () => {
  let display = null;
  before(async () => {
    if (!firstMissing(['Xvfb', 'chromium'])) display = await startDisplay();
  });
  after(async () => {
    await display?.stop();
  });

  test('gets its reminder from the host on time: the countdown of a tab left behind another ends at its moment', async (t) => {
    const missing = firstMissing(['Xvfb', 'chromium']);
    if (missing) return t.skip(`${missing} is not installed`);
    await withRealHost(t, async (host, dir) => {
      const p = await openHiddenPage({ display: display.display, dir, host });
      try {
        const { tab } = p;
        assert.deepEqual(await tab.evaluate(() => [document.visibilityState, document.hasFocus(), navigator.userActivation.hasBeenActive]), ['hidden', false, false], 'a background tab nobody clicked');
        await watchPage(tab);
        // The shortest preset is a minute: the page's own preset function
        // with four seconds, and its Start.
        const from = p.requests.length;
        await tab.evaluate(() => {
          setTimerMin(4 / 60);
          toggleTimer();
        });
        const due = await tab.evaluate(() => heldMoment('countdown'));
        assert.ok(Number.isInteger(due), 'the page holds a countdown moment');
        await eventually(() => reminderPuts(p.requests, from).some((r) => r.status === 200 && r.doc.moments.some((m) => m.kind === 'countdown' && m.at === due)), {
          message: 'the host did not take the countdown moment',
        });
        const prompted = `\u23F0 ${EN.timer_over} \u00B7 ${BASE_TITLE}`;
        await eventually(async () => (await seen(tab)).some((e) => e.what === 'title' && e.data === prompted), { timeout: 15000, message: 'the countdown did not end' });
        // (the page's own tick, once a second here, may come first by up to
        // half a second; the host's event comes all the same)
        await eventually(async () => (await seen(tab)).some((e) => e.what === 'due' && e.data.kind === 'countdown'), { message: 'the host sent no due event' });
        const events = await seen(tab);
        const handled = events.find((e) => e.what === 'title' && e.data === prompted).at;
        const stream = events.find((e) => e.what === 'due' && e.data.kind === 'countdown');
        assert.ok(stream, 'the host sent the due event');
        assert.equal(stream.data.at, due, 'for the moment the page sent');
        t.diagnostic(`due -> page handled: ${handled - due} ms; due -> event in the page: ${stream.at - due} ms`);
        // generous bounds: late by a throttled minute fails, a busy machine
        // does not (the page's own tick may count its last second up to half
        // a second early)
        assert.ok(handled - due >= -1000 && handled - due <= 2000, `the page ran its reminder ${handled - due} ms after the moment`);
        assert.ok(stream.at - due >= 0 && stream.at - due <= 2000, `the event came ${stream.at - due} ms after the moment`);
        assert.deepEqual(await tab.evaluate(() => [timerRunning, document.getElementById('timerDisplay').textContent, waitingSince.countdown]), [false, '00:00', due]);
        assert.equal(await tab.evaluate(() => document.visibilityState), 'hidden');
      } finally {
        await p.stop();
      }
    }, { state: NO_TEARS });
  });
});

describe('the host gone', () => {
  // window.close is kept from closing the tab, so that the test sees the page
  // after Quit
  const keepOpen = () => (window.close = () => (window.__closeCalls = (window.__closeCalls ?? 0) + 1));

  test('Quit: the host ends with status 0 and the page says Ovela has stopped, then sends nothing more', (t) =>
    withRealHost(t, (host) =>
      withPageOn(host, { initScript: keepOpen }, async (s) => {
        await s.page.click('.tab[data-tab="settings"]');
        await s.page.click('#setNaps');
        await eventually(() => host.readState()?.napsOn === true, { message: 'the change was not written' });
        const saved = fs.readFileSync(host.stateFile, 'utf8');
        await s.page.click('#quitBtn');
        await eventually(() => s.requests.some((r) => r.method === 'POST' && r.path === '/api/quit' && r.status === 200), { message: 'Quit was not answered' });
        const end = await Promise.race([host.exited, new Promise((r) => setTimeout(() => r('running'), 5000))]);
        assert.deepEqual(end, { code: 0, signal: null }, 'the host did not end cleanly');
        await eventually(() => s.ev(() => window.__closeCalls === 1), { message: 'the page did not close its tab' });
        await eventually(async () => (await s.ev(() => getComputedStyle(document.getElementById('hostStopped')).display)) === 'block');
        assert.equal(await s.ev(() => document.getElementById('hostStopped').textContent), EN.host_stopped);
        assert.equal(await s.ev(() => getComputedStyle(document.getElementById('hostGone')).display), 'none');
        assert.equal(await s.ev(() => events), null, 'the stream is closed');
        assert.equal(await s.ev(() => document.title), BASE_TITLE);
        const sent = s.requests.length;
        await s.ev(() => document.getElementById('setNaps').click());
        await new Promise((r) => setTimeout(r, 1500));
        assert.equal(s.requests.length, sent, 'the stopped page sent a request');
        assert.equal(fs.readFileSync(host.stateFile, 'utf8'), saved);
      }),
    ));

  test('killed: the page says Ovela is not running, keeps every change, and when the host starts again on its port and folder it writes them all and reconnects', (t) =>
    withRealHost(t, async (first, dir) => {
      const port = first.port;
      let again = null;
      try {
        await withPageOn(first, {}, async (s) => {
          await eventually(() => reminderPuts(s.requests).some((r) => r.status === 200));
          await first.kill();
          await eventually(async () => (await s.ev(() => getComputedStyle(document.getElementById('hostGone')).display)) === 'block', {
            timeout: 15000,
            message: 'no note that the host is gone',
          });
          assert.equal(await s.ev(() => document.getElementById('hostGone').textContent), EN.host_gone);
          assert.equal(await s.ev(() => getComputedStyle(document.getElementById('hostStopped')).display), 'none');
          // changes while the host is down
          await s.page.click('.tab[data-tab="settings"]');
          await s.page.click('#setNaps');
          await s.page.selectOption('#langSelect', 'pt');
          await s.page.click('.tab[data-tab="routine"]');
          await s.page.fill('#wakeInput', '07:45');
          await s.page.dispatchEvent('#wakeInput', 'change');
          const kept = await s.ev(() => localStorage.getItem('ovela.web.v1'));
          assert.deepEqual(
            (({ napsOn, lang, wakeHHMM }) => ({ napsOn, lang, wakeHHMM }))(JSON.parse(kept)),
            { napsOn: true, lang: 'pt', wakeHHMM: '07:45' },
            'the browser copy holds the changes',
          );
          assert.notEqual(first.readState()?.lang, 'pt', 'nothing reached the folder while the host was down');
          const pt = await s.ev(() => STR.pt);
          assert.equal(await s.ev(() => document.getElementById('hostGone').textContent), pt.host_gone);

          const from = s.requests.length;
          again = await startRealHost({ configDir: dir, listen: `127.0.0.1:${port}` });
          assert.equal(again.port, port);
          await eventually(() => fs.existsSync(again.stateFile) && fs.readFileSync(again.stateFile, 'utf8') === kept, {
            timeout: 15000,
            message: 'the state file does not hold the changes',
          });
          await eventually(async () => (await s.ev(() => getComputedStyle(document.getElementById('hostGone')).display)) === 'none');
          await eventually(() => s.ev(() => streamId !== null), { message: 'the page did not reconnect' });
          await eventually(() => reminderPuts(s.requests, from).some((r) => r.status === 200), { message: 'no moments for the new host' });
          const put = reminderPuts(s.requests, from).find((r) => r.status === 200);
          assert.equal(put.doc.moments[0].title, pt.eye_prompt_title, 'the moments in the language chosen while the host was down');
          assert.ok(
            s.requests.slice(from).some((r) => r.method === 'PUT' && r.path === '/api/local-state' && r.status === 200),
            'the state was written through the host',
          );
          // and from here on every change is written as before
          await s.page.click('#card-tears .card-head button');
          await eventually(() => (again.readState()?.tearsDoneAt ?? 0) > 0, { message: 'a change after the restart was not written' });
        });
      } finally {
        await again?.stop();
      }
    }));
});
