// One live page: in desktop mode the page whose event stream the host names
// live drives the routine and every other page steps back (the note and its
// "Use this tab" button in place of the routine; no reminder, beep, moment
// or state write); "Use this tab" asks the host, and a page that is live
// again reads the saved document afresh and sends its moments. With a
// stand-in host on 127.0.0.1, with two pages on one real host, and in web
// mode with tabs of one site and a Web Lock. Also the "Start Ovela
// when I log in" switch, against the stand-in and the real host.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, openPage, withPage, withStandIn, withHost, eventually, axeFindings, stateWith, firstStartWith, EN, LANGS, readTexts } from './harness.mjs';

const browser = useBrowser();
const MIN = 60 * 1000;
const BASE_TITLE = 'Ovela \u2014 Eye Breaks, Artificial Tears, Naps & Focus Routine | Norvex Tools';
const AUTOSTART_ENTRY = 'example.norvex.Ovela.desktop';

const isBack = async (s) => (await s.display('otherTab')) === 'flex';
const waitSteppedBack = (s, message = 'the page did not step back') => eventually(() => isBack(s), { message });
const waitLive = (s, message = 'the page is not live') => eventually(async () => !(await isBack(s)), { message });
// what a page that stepped back shows, and what it holds
const looks = (s) =>
  s.ev(() => ({
    note: document.querySelector('#otherTab [data-i18n="other_tab"]').textContent,
    button: document.getElementById('useTabBtn').textContent,
    routine: getComputedStyle(document.getElementById('view-routine')).display,
    tabs: getComputedStyle(document.querySelector('nav.tabs')).display,
    header: getComputedStyle(document.querySelector('header')).display,
    dialogs: [document.getElementById('eyeModal').open, document.getElementById('mindfulModal').open],
    title: document.title,
  }));

// Closes every session given, quietly after a failure.
async function closeAll(sessions, passed) {
  for (const s of sessions.reverse()) {
    if (passed) await s.close();
    else await s.context.close().catch(() => {});
  }
}

// Runs body with pages opened one after another on `host` (a stand-in or
// the real host), each in a browser context of its own as separate windows
// are, each waiting until it is live.
async function withPages(host, count, opts, body) {
  const pages = [];
  let passed = false;
  try {
    for (let i = 0; i < count; i++) {
      const s = await openPage(browser(), { serve: host, ...opts });
      await eventually(() => s.ev(() => streamId !== null && !steppedBack), { message: `page ${i + 1} got no live stream` });
      pages.push(s);
    }
    await body(...pages);
    passed = true;
  } finally {
    await closeAll(pages, passed);
  }
}

describe('a page that is not the live one (stand-in host)', () => {
  test('steps back: the note and its button in place of the routine, its dialog closed, and no beep, moment, state write or event handled', () =>
    withStandIn({}, (host) =>
      withPages(host, 1, {}, async (a) => {
        await a.runFor(20 * MIN);
        assert.equal(await a.isOpen('eyeModal'), true);
        assert.equal((await a.beeps()).length, 4);
        const aDoc = host.lastReminders();
        await withPages(host, 1, {}, async (b) => {
          await waitSteppedBack(a);
          assert.equal(await isBack(b), false);
          assert.deepEqual(await looks(a), {
            note: EN.other_tab,
            button: EN.use_this_tab,
            routine: 'none',
            tabs: 'none',
            header: 'flex',
            dialogs: [false, false],
            title: BASE_TITLE,
          });
          // What this page itself sends from now on (the host's own records
          // also hold the live page's writes, which may come at any time).
          const sentByA = [];
          a.page.on('request', (req) => {
            const path = new URL(req.url()).pathname;
            if (req.method() === 'PUT' && (path === '/api/reminders' || path === '/api/local-state')) {
              sentByA.push(path);
            }
          });
          const stored = await a.storedText();
          // its countdowns stand still, and nothing reminds
          await a.runFor(25 * MIN);
          assert.equal((await a.beeps()).length, 4);
          assert.equal(await a.isOpen('eyeModal'), false);
          assert.equal(await a.ev(() => document.title), BASE_TITLE);
          // a change forced on its hidden switches is not written
          await a.ev(() => document.getElementById('setNaps').click());
          // events for its old moments are not handled
          await a.ev(() => {
            window.__liveRead = new Promise((resolve) => events.addEventListener('live', () => resolve(), { once: true }));
          });
          host.send('due', { kind: 'eye', at: aDoc.moments.find((m) => m.kind === 'eye').at });
          host.send('action', { kind: 'eye', action: 'done' });
          host.send('open', { kind: 'countdown' });
          // a `live` after them shows that they were read
          host.send('live', { stream: 's2' });
          await a.ev(() => window.__liveRead);
          assert.equal(await a.isOpen('eyeModal'), false);
          assert.equal(await a.ev(() => document.querySelector('.tab.active').dataset.tab), 'routine');
          assert.equal((await a.beeps()).length, 4);
          assert.deepEqual(sentByA, [], 'the page that stepped back sent moments or state');
          assert.equal(await a.storedText(), stored, 'the browser copy changed');
          const findings = await axeFindings(a.page);
          assert.equal(findings.length, 0, JSON.stringify(findings));
        });
      }),
    ));

  test('the note and its button in each of the eight languages', () =>
    withStandIn({}, (host) =>
      withPages(host, 2, {}, async (a) => {
        await waitSteppedBack(a);
        const str = await readTexts(a);
        for (const lang of [...LANGS.slice(1), 'en']) {
          await a.page.selectOption('#langSelect', lang);
          const r = await looks(a);
          assert.deepEqual([r.note, r.button], [str[lang].other_tab, str[lang].use_this_tab], lang);
        }
        assert.equal(host.statePuts.length, 0, 'the language of a page that stepped back is not saved');
      }),
    ));

  test('"Use this tab" asks the host; once named live the page reads the saved document afresh, merged as at start-up, and sends its moments; the other steps back', () =>
    withStandIn({ hostState: JSON.stringify({ lang: 'fr', tearsOn: false }) }, (host) =>
      withPages(host, 2, {}, async (a, b) => {
        await waitSteppedBack(a);
        assert.equal((await a.state()).mindfulOn, false);
        // the live page changes the saved document
        await b.showTab('settings');
        await b.click('#setMindful');
        await eventually(() => host.statePuts.length === 1);
        await eventually(() => host.lastReminders().moments.some((m) => m.kind === 'mindful'), { message: 'the live page sent no moments for its change' });
        const reads = host.requests.filter((r) => r === 'GET /api/local-state').length;
        const docs = host.reminders.length;
        await a.click('#useTabBtn');
        await eventually(() => host.lives.length === 1);
        assert.deepEqual(host.lives, [{ stream: 's1' }]);
        await waitLive(a);
        await waitSteppedBack(b);
        assert.equal(host.requests.filter((r) => r === 'GET /api/local-state').length, reads + 1, 'the document was not read again');
        assert.deepEqual(await a.state(), stateWith({ lang: 'fr', tearsOn: false, mindfulOn: true }));
        assert.equal(await a.ev(() => document.documentElement.lang), 'fr');
        assert.equal(await a.ev(() => document.getElementById('setMindful').checked), true);
        await eventually(() => host.reminders.length === docs + 1, { message: 'no moments after becoming live' });
        const doc = host.lastReminders();
        assert.deepEqual(
          doc.moments.map((m) => m.kind),
          ['eye', 'mindful'],
        );
        assert.equal(doc.moments[0].title, (await readTexts(a)).fr.eye_prompt_title);
        // the page that is live again reminds: its countdown goes on
        await a.runFor(20 * MIN);
        assert.equal(await a.isOpen('eyeModal'), true);
        assert.equal((await a.beeps()).length, 4);
        assert.equal((await b.beeps()).length, 0);
      }),
    ));

  test('when the live page leaves, the newest remaining one is live again', () =>
    withStandIn({}, (host) =>
      withPages(host, 2, {}, async (a, b) => {
        const c = await openPage(browser(), { serve: host });
        try {
          await waitSteppedBack(b);
          await waitSteppedBack(a);
          await c.context.close();
          await waitLive(b, 'the newest remaining page did not take over');
          assert.equal(await isBack(a), true);
          assert.equal(host.liveStream(), 's2');
        } finally {
          await c.context.close().catch(() => {});
        }
      }),
    ));
});

describe('two pages on one real host', () => {
  test('the older steps back; nothing sounds twice; it overwrites nothing; "Use this tab" brings it back with the saved document', (t) =>
    withHost(t, async (host) => {
      const statePuts = (s) => s.requests.filter((r) => r.method === 'PUT' && r.path === '/api/local-state').length;
      await withPages(host, 2, {}, async (a, b) => {
        await waitSteppedBack(a);
        assert.equal(await isBack(b), false);
        // the live page saves a change; one forced on the other is not saved
        await b.showTab('settings');
        await b.click('#setMindful');
        await eventually(() => JSON.parse(host.readStateFile() ?? '{}').mindfulOn === true, { message: 'the live page did not save' });
        await a.ev(() => document.getElementById('setNaps').click());
        await a.runFor(1000);
        assert.equal(statePuts(a), 0, 'the page that stepped back wrote the state');
        assert.deepEqual(JSON.parse(host.readStateFile()), firstStartWith({ mindfulOn: true }));

        // twenty minutes on both clocks: one eye break, in the live page
        await a.runFor(20 * MIN);
        await b.runFor(20 * MIN);
        assert.equal((await b.beeps()).length, 4);
        assert.equal(await b.isOpen('eyeModal'), true);
        assert.equal((await a.beeps()).length, 0, 'the page that stepped back beeped too');
        assert.equal(await a.isOpen('eyeModal'), false);

        // "Use this tab" on the older page
        await a.click('#useTabBtn');
        await waitLive(a);
        await waitSteppedBack(b);
        assert.equal(await b.isOpen('eyeModal'), false, 'the dialog of the page that stepped back stayed open');
        assert.deepEqual(await a.state(), firstStartWith({ mindfulOn: true }), 'the saved document was not read afresh');
        const live = a.requests.findIndex((r) => r.method === 'POST' && r.path === '/api/live');
        assert.ok(live >= 0);
        assert.deepEqual(JSON.parse(a.requests[live].body), { stream: 's1' });
        await eventually(() => a.requests.slice(live).some((r) => r.method === 'PUT' && r.path === '/api/reminders'), { message: 'no moments after becoming live' });

        // and now the other way round
        await a.runFor(20 * MIN);
        await b.runFor(20 * MIN);
        assert.equal((await a.beeps()).length, 4);
        assert.equal((await b.beeps()).length, 4, 'the page that stepped back beeped again');
        await a.click('button[data-i18n="not_now_5"]');
        await a.showTab('settings');
        await a.click('#setPractice');
        await eventually(() => JSON.parse(host.readStateFile()).practiceOn === true);
        assert.deepEqual(JSON.parse(host.readStateFile()), firstStartWith({ mindfulOn: true, practiceOn: true }), 'the change of the other page was lost');
      });
    }));
});

describe('web mode: tabs of one site', () => {
  test('the newest tab is live, the older steps back; "Use this tab" takes it back and reads the browser copy afresh', () =>
    withPage(browser(), {}, async (a) => {
      const b = await a.openTab();
      let passed = false;
      try {
        await waitSteppedBack(a);
        assert.equal(await isBack(b), false);
        assert.equal((await looks(a)).note, EN.other_tab);
        // one clock for both tabs: twenty minutes raise one eye break
        await a.runFor(20 * MIN);
        assert.equal((await b.beeps()).length, 4);
        assert.equal((await a.beeps()).length, 0, 'the tab that stepped back beeped too');
        await b.click('button[data-i18n="not_now_5"]');
        await a.ev(() => document.getElementById('setNaps').click());
        assert.equal(await a.storedText(), null, 'the tab that stepped back wrote');
        await b.showTab('settings');
        await b.click('#setMindful');
        assert.deepEqual(await a.stored(), firstStartWith({ mindfulOn: true }));

        await a.click('#useTabBtn');
        await waitLive(a);
        await waitSteppedBack(b);
        assert.deepEqual(await a.state(), firstStartWith({ mindfulOn: true }), 'the browser copy was not read afresh');
        await a.showTab('settings');
        await a.click('#setPractice');
        assert.deepEqual(await a.stored(), firstStartWith({ mindfulOn: true, practiceOn: true }));

        // a tab that steps back and closes leaves the live one live
        await b.close();
        await a.runFor(1000);
        assert.equal(await isBack(a), false);
        passed = true;
      } finally {
        if (!passed) await b.page.close().catch(() => {});
      }
    }));

  test('the live tab that closes hands over to the newest other tab', () =>
    withPage(browser(), {}, async (a) => {
      const b = await a.openTab();
      const c = await a.openTab();
      await waitSteppedBack(a);
      await waitSteppedBack(b);
      assert.equal(await isBack(c), false);
      await c.close();
      await waitLive(b, 'the newest other tab did not take over');
      assert.equal(await isBack(a), true);
      await b.close();
      await waitLive(a, 'the last tab did not take over');
    }));
});

describe('the "Start Ovela when I log in" switch', () => {
  const row = (s) =>
    s.ev(() => ({
      shown: getComputedStyle(document.getElementById('autostartRow')).display,
      label: document.querySelector('#autostartRow [data-i18n="set_autostart"]').textContent,
      checked: document.getElementById('setAutostart').checked,
      disabled: document.getElementById('setAutostart').disabled,
      error: getComputedStyle(document.getElementById('autostartError')).display,
      errorText: document.getElementById('autostartError').textContent,
    }));

  test('is not shown in web mode', () =>
    withPage(browser(), {}, async (s) => {
      assert.equal((await row(s)).shown, 'none');
      assert.equal(s.requests.some((r) => r.path === '/api/autostart'), false);
    }));

  test('shows what the host reports, and a refused change shows the reason in one line and changes nothing (stand-in host)', () =>
    withStandIn({ autostart: true, autostartPut: { status: 500, body: 'mkdir /x/autostart: Permission denied\n' } }, (host) =>
      withPages(host, 1, {}, async (s) => {
        await s.showTab('settings');
        await eventually(async () => (await row(s)).checked === true, { message: 'the switch does not show the entry' });
        await s.click('#setAutostart');
        await eventually(async () => (await row(s)).error === 'block');
        assert.deepEqual(host.autostartPuts, [{ enabled: false }]);
        const r = await row(s);
        assert.equal(r.errorText, `${EN.autostart_failed} mkdir /x/autostart: Permission denied`);
        assert.equal(r.checked, true, 'the switch does not show what the host reports');
        assert.equal(r.disabled, false);
        await s.page.selectOption('#langSelect', 'ja');
        assert.equal((await row(s)).errorText, `${(await readTexts(s)).ja.autostart_failed} mkdir /x/autostart: Permission denied`);
        assert.equal(host.statePuts.some((p) => 'autostart' in JSON.parse(p)), false, 'the switch is no state member');
      }),
    ));

  test('creates and removes the entry of the real host; the switch shows what exists; a folder that cannot be made shows the error', (t) =>
    withHost(t, async (host) => {
      const folder = path.join(host.configDir, 'autostart');
      const entry = path.join(folder, AUTOSTART_ENTRY);
      await withPages(host, 1, {}, async (s) => {
        await s.showTab('settings');
        assert.deepEqual(await row(s), { shown: 'flex', label: EN.set_autostart, checked: false, disabled: false, error: 'none', errorText: '' });
        await s.click('#setAutostart');
        await eventually(() => fs.existsSync(entry), { message: 'no autostart entry' });
        await eventually(async () => (await row(s)).checked === true && !(await row(s)).disabled);
        assert.match(fs.readFileSync(entry, 'utf8'), /^Exec=/m);
        // the switch shows the entry as the host reports it after a reload
        await s.reload();
        await s.showTab('settings');
        await eventually(async () => (await row(s)).checked === true);
        await s.click('#setAutostart');
        await eventually(() => !fs.existsSync(entry), { message: 'the entry was not removed' });
        await eventually(async () => (await row(s)).checked === false && !(await row(s)).disabled);

        // the autostart folder is a file: the entry cannot be made
        fs.rmSync(folder, { recursive: true, force: true });
        fs.writeFileSync(folder, 'not a folder\n');
        await s.click('#setAutostart');
        await eventually(async () => (await row(s)).error === 'block', { message: 'no error line' });
        const r = await row(s);
        assert.equal(r.checked, false, 'the switch shows an entry that does not exist');
        assert.ok(r.errorText.startsWith(`${EN.autostart_failed} `), r.errorText);
        assert.match(r.errorText, /autostart/);
        assert.doesNotMatch(r.errorText, /\n/);
        assert.equal(fs.readFileSync(folder, 'utf8'), 'not a folder\n', 'the file in the way was changed');
        // a later change that works takes the line away
        fs.rmSync(folder);
        await s.click('#setAutostart');
        await eventually(async () => (await row(s)).checked === true && (await row(s)).error === 'none');
        assert.equal(fs.existsSync(entry), true);
      });
    }));
});
