// The state record: defaults, merging the saved document, writing it back
// (local storage, and PUT /api/local-state in desktop mode, one at a time),
// mirroring it into the controls, and quitting the host.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser,
  withPage,
  openPage,
  withHost,
  eventually,
  DEFAULT_STATE,
  firstStart,
  STATE_KEYS,
  stateWith,
  firstStartWith,
  EN,
} from './harness.mjs';

const browser = useBrowser();

const CARDS = {
  eyeOn: 'card-eye',
  tearsOn: 'card-tears',
  napsOn: 'card-naps',
  mindfulOn: 'card-mindful',
  practiceOn: 'card-practice',
};
const SWITCHES = {
  setEye: 'eyeOn',
  setTears: 'tearsOn',
  setNaps: 'napsOn',
  setPractice: 'practiceOn',
  setBreath: 'breathOn',
  setReflect: 'reflectOn',
  setMindful: 'mindfulOn',
  setNews: 'newsOn',
};

const switches = (s) => s.ev((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).checked])), Object.keys(SWITCHES));
const cardDisplays = (s) => s.ev((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).style.display])), Object.values(CARDS));

describe('start-up and merge (web mode)', () => {
  test('first start: the defaults with the detected language, mirrored into the page; nothing written', () =>
    withPage(browser(), { locale: 'es-ES' }, async (s) => {
      assert.deepEqual(await s.state(), { ...DEFAULT_STATE, ...firstStart(), lang: 'es' });
      assert.deepEqual(Object.keys(await s.state()), STATE_KEYS);
      assert.deepEqual(await switches(s), {
        setEye: true,
        setTears: true,
        setNaps: false,
        setPractice: false,
        setBreath: false,
        setReflect: false,
        setMindful: false,
        setNews: false,
      });
      assert.deepEqual(await cardDisplays(s), {
        'card-eye': 'flex',
        'card-tears': 'flex',
        'card-naps': 'none',
        'card-mindful': 'none',
        'card-practice': 'none',
      });
      assert.equal(await s.ev(() => document.getElementById('wakeInput').value), '08:00');
      assert.equal(await s.display('downloadsSection'), 'block');
      assert.equal(await s.display('quitBtn'), 'none');
      await s.runFor(3000);
      assert.equal(await s.storedText(), null, 'nothing is saved before the first change');
      assert.deepEqual(
        s.requests.map((r) => `${r.method} ${r.path}`),
        ['GET /', 'GET /api/info'],
      );
    }));

  const CASES = [
    {
      name: 'a partial document: the other members keep their defaults',
      saved: { napsOn: true, wakeHHMM: '07:15', reflectionIdx: 2 },
      want: { ...DEFAULT_STATE, napsOn: true, wakeHHMM: '07:15', reflectionIdx: 2 },
    },
    {
      name: 'a saved habits list replaces the default list whole',
      saved: { habits: ['Walk'] },
      want: { ...DEFAULT_STATE, habits: ['Walk'] },
    },
    {
      name: 'a saved lang wins over the query parameter and the browser language',
      saved: { lang: 'es' },
      query: '?lang=fr',
      locale: 'ja-JP',
      want: { ...DEFAULT_STATE, lang: 'es' },
    },
    {
      name: 'members beyond the known ones stay in the record, after them, in their saved order',
      saved: { zeta: 1, lang: 'ca', alpha: { x: [1, 2] }, eyeOn: false },
      want: { ...DEFAULT_STATE, lang: 'ca', eyeOn: false, zeta: 1, alpha: { x: [1, 2] } },
    },
    // (with nothing usable saved, a first start)
    { name: 'a saved array leaves the defaults', saved: [1, 2], query: '?lang=pt', want: { ...DEFAULT_STATE, ...firstStart(), lang: 'pt' } },
    { name: 'a saved string leaves the defaults', saved: '"napsOn"', want: { ...DEFAULT_STATE, ...firstStart() } },
    { name: 'a saved number leaves the defaults', saved: '42', want: { ...DEFAULT_STATE, ...firstStart() } },
    { name: 'a saved null leaves the defaults', saved: 'null', want: { ...DEFAULT_STATE, ...firstStart() } },
    { name: 'an unreadable copy leaves the defaults', saved: '{"napsOn": tru', want: { ...DEFAULT_STATE, ...firstStart() } },
    { name: 'an empty saved document is a first start', saved: {}, want: { ...DEFAULT_STATE, ...firstStart() } },
  ];
  for (const c of CASES) {
    test(c.name, () =>
      withPage(browser(), { storage: c.saved, query: c.query, locale: c.locale }, async (s) => {
        const st = await s.state();
        assert.deepEqual(st, c.want);
        assert.deepEqual(Object.keys(st), Object.keys(c.want));
      }));
  }

  test('switches are read by their truth value', () =>
    withPage(
      browser(),
      { storage: { eyeOn: 0, tearsOn: '', napsOn: 'yes', practiceOn: 1, mindfulOn: null, breathOn: 'x', reflectOn: 0, newsOn: false } },
      async (s) => {
        assert.deepEqual(await cardDisplays(s), {
          'card-eye': 'none',
          'card-tears': 'none',
          'card-naps': 'flex',
          'card-mindful': 'none',
          'card-practice': 'flex',
        });
        const sw = await switches(s);
        assert.deepEqual(sw, {
          setEye: false,
          setTears: false,
          setNaps: true,
          setPractice: true,
          setBreath: true,
          setReflect: false,
          setMindful: false,
          setNews: false,
        });
        // a switched-off eye countdown does not run
        await s.runFor(2000);
        assert.equal(await s.text('eyeCountdown'), '20:00');
      },
    ));

  test('extra members are written back after the known ones, in their saved order', () =>
    withPage(browser(), { storage: { zeta: 'z', lang: 'fr', alpha: [true] } }, async (s) => {
      await s.showTab('settings');
      await s.click('#setNaps');
      const text = await s.storedText();
      const doc = JSON.parse(text);
      assert.deepEqual(Object.keys(doc), [...STATE_KEYS, 'zeta', 'alpha']);
      assert.deepEqual(doc, { ...DEFAULT_STATE, lang: 'fr', napsOn: true, zeta: 'z', alpha: [true] });
    }));
});

// The text of a state document with the known members of `known` in their order,
// then `extra` (member text, as written) at the end.
const documentText = (known, extra) => '{' + STATE_KEYS.map((k) => `${JSON.stringify(k)}:${JSON.stringify(known[k])}`).join(',') + extra + '}';

for (const mode of ['web', 'fakeHost']) {
  test(`extra members named like numbers keep their saved place after the known ones too (${mode} mode)`, () => {
    const saved = '{"zeta":1,"lang":"fr","10":"ten","2":{"1":"b","0":"a"}}';
    const copy = mode === 'web' ? { storage: saved } : { serve: 'fakeHost', hostState: { status: 200, contentType: 'application/json', body: saved } };
    return withPage(browser(), copy, async (s) => {
      await s.showTab('settings');
      await s.click('#setNaps');
      const want = documentText(stateWith({ lang: 'fr', napsOn: true }), ',"zeta":1,"10":"ten","2":{"0":"a","1":"b"}');
      assert.equal(await s.storedText(), want);
      if (mode === 'fakeHost') {
        await eventually(() => s.puts.length === 1);
        assert.equal(s.puts[0].body, want);
      }
    });
  });
}

// Controls are live before start-up has read the saved document; using them
// then must not write the defaults over it.
for (const mode of ['web', 'fakeHost']) {
  test(`a press before start-up has read the saved document saves nothing over it (${mode} mode)`, async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    const saved = stateWith({ lang: 'es', napsOn: true, nlEmail: 'someone@example.org', habits: ['Yoga'] });
    // web mode holds the info answer; desktop mode holds the state answer, after the info answer
    const hold =
      mode === 'web'
        ? { storage: saved, info: async () => (await gate, undefined) }
        : { serve: 'fakeHost', hostState: async () => (await gate, { status: 200, json: saved }) };
    const s = await openPage(browser(), { ...hold, ready: false });
    try {
      if (mode === 'fakeHost') await eventually(() => s.requests.some((r) => r.path === '/api/local-state'));
      await s.click('#card-tears .card-head button');
      await s.ev(() => document.getElementById('setPractice').click());
      await s.page.selectOption('#langSelect', 'fr');
      release();
      await s.ready();
      assert.deepEqual(await s.state(), saved);
      assert.equal(s.puts.length, 0);
      assert.deepEqual(await s.stored(), mode === 'web' ? saved : null);
      // and from now on every change is saved
      await s.click('#card-tears .card-head button');
      assert.equal((await s.stored()).napsOn, true);
      assert.equal((await s.stored()).lang, 'es');
    } finally {
      await s.close();
    }
  });
}

test('a saved "__proto__" member is kept as a plain member and written back', () =>
  withPage(browser(), { storage: '{"__proto__":{"napsOn":true,"polluted":1},"tearsOn":false}' }, async (s) => {
    assert.equal(await s.ev(() => state.napsOn), false, 'the member is not the prototype');
    assert.equal(await s.ev(() => ({}).polluted), undefined);
    await s.showTab('settings');
    await s.click('#setMindful');
    const text = await s.storedText();
    assert.ok(text.endsWith(',"__proto__":{"napsOn":true,"polluted":1}}'), text);
    assert.deepEqual(Object.keys(JSON.parse(text)), [...STATE_KEYS, '__proto__']);
  }));

test('with local storage disabled in web mode the page starts from the defaults and runs', () =>
  withPage(
    browser(),
    {
      locale: 'fr-FR',
      initScript: () =>
        Object.defineProperty(window, 'localStorage', {
          get() {
            throw new DOMException('storage disabled', 'SecurityError');
          },
        }),
    },
    async (s) => {
      assert.deepEqual(await s.state(), firstStartWith({ lang: 'fr' }));
      await s.showTab('settings');
      await s.click('#setNaps');
      assert.equal(await s.styleDisplay('card-naps'), 'flex');
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:59');
    },
  ));

describe('module switches', () => {
  test('each switch sets its member, saves the whole record and shows or hides its card', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('settings');
      let want = { ...DEFAULT_STATE, ...firstStart() };
      for (const [id, member] of Object.entries(SWITCHES)) {
        await s.click(`#${id}`);
        want = { ...want, [member]: !want[member] };
        const text = await s.storedText();
        assert.deepEqual(Object.keys(JSON.parse(text)), STATE_KEYS, `member order after ${id}`);
        assert.deepEqual({ ...JSON.parse(text), newsCache: null }, want, `saved record after ${id}`);
        const cards = await cardDisplays(s);
        for (const [m, card] of Object.entries(CARDS)) assert.equal(cards[card], want[m] ? 'flex' : 'none', `${card} after ${id}`);
      }
    }));

  test('a click on the row text toggles the switch too', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('settings');
      await s.page.click('label.setting-row:has(#setPractice) [data-i18n="practice_title"]');
      assert.equal(await s.ev(() => document.getElementById('setPractice').checked), true);
      assert.equal((await s.stored()).practiceOn, true);
      assert.equal(await s.styleDisplay('card-practice'), 'flex');
    }));

  test('changing a switch puts the saved address back into the e-mail field', () =>
    withPage(browser(), { storage: { nlEmail: 'saved@example.org' } }, async (s) => {
      await s.showTab('settings');
      assert.equal(await s.ev(() => document.getElementById('nlEmail').value), 'saved@example.org');
      await s.page.fill('#nlEmail', 'typed@example.org');
      await s.click('#setMindful');
      assert.equal(await s.ev(() => document.getElementById('nlEmail').value), 'saved@example.org');
    }));

  test('unticking tears only hides its card; unticking eye breaks pauses the countdown, which resumes', () =>
    withPage(browser(), {}, async (s) => {
      await s.runFor(5000);
      assert.equal(await s.text('eyeCountdown'), '19:55');
      await s.showTab('settings');
      await s.click('#setTears');
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:54');
      assert.equal(await s.styleDisplay('card-tears'), 'none');
      await s.click('#setEye');
      await s.runFor(30000);
      assert.equal(await s.styleDisplay('card-eye'), 'none');
      assert.equal(await s.text('eyeCountdown'), '19:54');
      await s.click('#setEye');
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:53');
    }));

  test('two tabs open: the older steps back and writes nothing, so the newer one decides the next load', () =>
    withPage(browser(), {}, async (s) => {
      const other = await s.openTab();
      await eventually(async () => (await s.display('otherTab')) === 'flex', { message: 'the older tab did not step back' });
      // a change forced on the older tab, whose switches are hidden now
      await s.ev(() => document.getElementById('setNaps').click());
      assert.equal(await s.storedText(), null, 'the older tab wrote');
      await other.showTab('settings');
      await other.click('#setPractice');
      // another tab's write reaches this one's view of the storage a moment later
      await eventually(async () => assert.deepEqual(await s.stored(), firstStartWith({ practiceOn: true })));
      await other.close();
      await s.reload();
      assert.deepEqual(await s.state(), firstStartWith({ practiceOn: true }));
    }));

  test('a reload restarts the counters; only the state document survives', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('settings');
      await s.click('#setNaps');
      await s.showTab('routine');
      await s.click('#napToggleBtn');
      await s.runFor(10000);
      assert.equal(await s.text('eyeCountdown'), '19:50');
      assert.equal(await s.text('napCountdown'), '24:50');
      await s.reload();
      assert.equal(await s.text('eyeCountdown'), '20:00');
      assert.equal(await s.text('napCountdown'), '25:00');
      assert.equal(await s.styleDisplay('card-naps'), 'flex');
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:59');
      assert.equal(await s.text('napCountdown'), '25:00');
    }));
});

describe('desktop mode against a stand-in host', () => {
  test('the info record switches to desktop mode: quit shown, downloads hidden, the host copy read', () =>
    withPage(browser(), { serve: 'fakeHost', hostState: { status: 200, json: { napsOn: true } }, storage: { tearsOn: false } }, async (s) => {
      assert.equal(await s.ev(() => isDesktop), true);
      assert.equal(await s.styleDisplay('quitBtn'), 'inline-flex');
      assert.equal(await s.styleDisplay('downloadsSection'), 'none');
      assert.deepEqual(await s.state(), { ...DEFAULT_STATE, napsOn: true });
      await s.runFor(2000);
      assert.equal(s.puts.length, 0, 'nothing is written before the first change');
    }));

  test('an empty object from the host wins over a non-empty browser copy', () =>
    withPage(browser(), { serve: 'fakeHost', storage: { napsOn: true, lang: 'fr' } }, async (s) => {
      assert.deepEqual(await s.state(), { ...DEFAULT_STATE, ...firstStart() });
    }));

  for (const [name, hostState] of [
    ['fails', { status: 500, body: 'reading state: boom\n' }],
    ['answers a body that is not JSON', { status: 200, body: 'not json' }],
    ['cannot be reached', 'abort'],
  ]) {
    test(`when GET /api/local-state ${name}, the browser copy is used`, () =>
      withPage(browser(), { serve: 'fakeHost', hostState, storage: { napsOn: true } }, async (s) => {
        assert.equal(await s.ev(() => isDesktop), true);
        assert.deepEqual(await s.state(), { ...DEFAULT_STATE, napsOn: true });
      }));
  }

  for (const [name, info] of [
    ['desktop false', { status: 200, json: { arch: 'amd64', desktop: false, os: 'linux', version: '1.1' } }],
    ['a body that is not JSON', { status: 200, body: '<html>' }],
    ['status 500 with desktop true', { status: 500, json: { desktop: true } }],
    ['no answer', 'abort'],
  ]) {
    test(`an info answer with ${name} leaves web mode`, () =>
      withPage(browser(), { serve: 'fakeHost', info, storage: { napsOn: true } }, async (s) => {
        assert.equal(await s.ev(() => isDesktop), false);
        assert.notEqual(await s.styleDisplay('quitBtn'), 'inline-flex');
        assert.equal(await s.display('downloadsSection'), 'block');
        assert.deepEqual(await s.state(), { ...DEFAULT_STATE, napsOn: true });
        assert.equal(s.requests.filter((r) => r.path === '/api/local-state').length, 0);
      }));
  }

  test('a desktop member that is not the value true leaves web mode', () =>
    withPage(browser(), { serve: 'fakeHost', info: { status: 200, json: { desktop: 'true' } } }, async (s) => {
      assert.equal(await s.ev(() => isDesktop), false);
    }));

  test('with local storage disabled the page starts from the host copy and still sends every change', () =>
    withPage(
      browser(),
      {
        serve: 'fakeHost',
        hostState: { status: 200, json: { napsOn: true } },
        initScript: () =>
          Object.defineProperty(window, 'localStorage', {
            get() {
              throw new DOMException('storage disabled', 'SecurityError');
            },
          }),
      },
      async (s) => {
        assert.deepEqual(await s.state(), stateWith({ napsOn: true }));
        await s.showTab('settings');
        await s.click('#setPractice');
        await eventually(() => s.puts.length === 1);
        assert.deepEqual(JSON.parse(s.puts[0].body), stateWith({ napsOn: true, practiceOn: true }));
        await s.runFor(1000);
        assert.equal(await s.text('eyeCountdown'), '19:59');
      },
    ));

  test('every change sends the whole record with PUT, as JSON, the same text as the browser copy', () =>
    withPage(browser(), { serve: 'fakeHost' }, async (s) => {
      await s.showTab('settings');
      await s.click('#setReflect');
      await eventually(() => s.puts.length === 1);
      const put = s.puts[0];
      assert.equal(put.headers['content-type'], 'application/json');
      assert.equal(put.body, await s.storedText());
      assert.deepEqual(Object.keys(JSON.parse(put.body)), STATE_KEYS);
      assert.deepEqual(JSON.parse(put.body), firstStartWith({ reflectOn: true }));
    }));

  test('one PUT at a time: while one is in flight only the newest document waits, and is sent when it answers', () => {
    let release;
    const gate = new Promise((r) => (release = r));
    let held = 0;
    return withPage(
      browser(),
      {
        serve: 'fakeHost',
        put: async () => {
          if (held++ === 0) await gate;
          return { status: 200, json: { ok: true } };
        },
      },
      async (s) => {
        await s.showTab('settings');
        await s.click('#setNaps');
        await eventually(() => s.puts.length === 1);
        await s.click('#setPractice');
        await s.click('#setMindful');
        await s.click('#setBreath');
        // give the page every chance to send more while the first is held
        await s.runFor(3000);
        assert.equal(s.puts.length, 1, 'a second PUT went out while the first was in flight');
        release();
        await eventually(() => s.puts.length === 2);
        const newest = firstStartWith({ napsOn: true, practiceOn: true, mindfulOn: true, breathOn: true });
        assert.deepEqual(JSON.parse(s.puts[1].body), newest);
        assert.deepEqual(JSON.parse(s.puts[0].body), firstStartWith({ napsOn: true }));
        await s.runFor(3000);
        assert.equal(s.puts.length, 2, 'nothing more to send once the newest is written');
        // and the queue goes on working afterwards
        await s.click('#setBreath');
        await eventually(() => s.puts.length === 3);
        assert.deepEqual(JSON.parse(s.puts[2].body), { ...newest, breathOn: false });
      },
    );
  });

  test('a refused or failed PUT is silent; the next change is still sent', () => {
    let n = 0;
    return withPage(browser(), { serve: 'fakeHost', put: () => (n++ === 0 ? 'abort' : { status: 400, body: 'state payload must be valid JSON\n' }) }, async (s) => {
      await s.showTab('settings');
      await s.click('#setNaps');
      await eventually(() => s.puts.length === 1);
      await s.click('#setNaps');
      await eventually(() => s.puts.length === 2);
      await s.click('#setNaps');
      await eventually(() => s.puts.length === 3);
      assert.deepEqual(JSON.parse(s.puts[2].body), firstStartWith({ napsOn: true }));
      assert.deepEqual(s.pageErrors, []);
    });
  });

  for (const [name, quit] of [
    ['answers', undefined],
    ['fails', 'abort'],
  ]) {
    test(`Quit posts /api/quit and asks the window to close when the host ${name}`, () =>
      withPage(browser(), { serve: 'fakeHost', quit }, async (s) => {
        await s.ev(() => {
          window.__closeCalls = 0;
          window.close = () => window.__closeCalls++;
        });
        await s.click('#quitBtn');
        await eventually(() => s.ev(() => window.__closeCalls === 1));
        const posts = s.requests.filter((r) => r.path === '/api/quit');
        assert.equal(posts.length, 1);
        assert.equal(posts[0].method, 'POST');
        assert.ok(!posts[0].body, 'the quit request has no body');
      }));
  }
});

describe('desktop mode against the host binary', () => {
  test('first start reads {} from the host and writes nothing; a change writes the whole record to the state file', (t) =>
    withHost(t, async (host) => {
      const s = await openPage(browser(), { serve: host, storage: { napsOn: true, lang: 'ja' } });
      try {
        assert.equal(await s.ev(() => isDesktop), true);
        assert.equal(await s.styleDisplay('quitBtn'), 'inline-flex');
        assert.equal(await s.styleDisplay('downloadsSection'), 'none');
        assert.deepEqual(await s.state(), { ...DEFAULT_STATE, ...firstStart() }, "the host's {} wins over the browser copy");
        await s.runFor(2000);
        assert.equal(s.puts.length, 0);
        assert.equal(host.readStateFile(), null);

        await s.showTab('settings');
        await s.click('#setNaps');
        await s.click('#setReflect');
        const want = firstStartWith({ napsOn: true, reflectOn: true });
        const text = await eventually(() => {
          const t = host.readStateFile();
          assert.ok(t !== null, 'no state file yet');
          assert.deepEqual(JSON.parse(t), want);
          return t;
        });
        assert.deepEqual(Object.keys(JSON.parse(text)), STATE_KEYS);
        assert.equal(text, await s.storedText(), 'the file holds the bytes the page sent');
        const got = await fetch(new URL('api/local-state', host.url));
        assert.equal(got.status, 200);
        assert.equal(await got.text(), text);
      } finally {
        await s.close();
      }
    }));

  test('rapid changes end with the newest record in the state file', (t) =>
    withHost(t, async (host) => {
      const s = await openPage(browser(), { serve: host });
      try {
        await s.showTab('settings');
        for (const id of ['setNaps', 'setPractice', 'setBreath', 'setReflect', 'setMindful', 'setTears', 'setNaps', 'setEye']) await s.click(`#${id}`);
        const want = firstStartWith({ practiceOn: true, breathOn: true, reflectOn: true, mindfulOn: true, tearsOn: false, eyeOn: false });
        await eventually(() => assert.deepEqual(JSON.parse(host.readStateFile() ?? '{}'), want));
        await s.runFor(2000);
        assert.deepEqual(JSON.parse(host.readStateFile()), want);
        assert.ok(s.puts.length >= 2 && s.puts.length <= 8, `${s.puts.length} PUTs`);
      } finally {
        await s.close();
      }
    }));

  test('a new browser profile reads the saved record back from the host', (t) =>
    withHost(t, async (host) => {
      const s = await openPage(browser(), { serve: host });
      try {
        await s.showTab('settings');
        await s.click('#setMindful');
        await s.ev(() => document.getElementById('langSelect').value);
        await s.page.selectOption('#langSelect', 'fr');
        await eventually(() => assert.deepEqual(JSON.parse(host.readStateFile() ?? '{}'), firstStartWith({ lang: 'fr', mindfulOn: true })));
      } finally {
        await s.close();
      }
      const again = await openPage(browser(), { serve: host, storage: null });
      try {
        assert.deepEqual(await again.state(), firstStartWith({ lang: 'fr', mindfulOn: true }));
        assert.equal(await again.styleDisplay('card-mindful'), 'flex');
        assert.equal(await again.ev(() => document.documentElement.lang), 'fr');
      } finally {
        await again.close();
      }
    }));

  test('extra members of the saved file survive a change', (t) =>
    withHost(t, async (host) => {
      const saved = '{"later":{"v":2},"lang":"pt","tearsDoneAt":5}';
      const put = await fetch(new URL('api/local-state', host.url), { method: 'PUT', body: saved });
      assert.equal(put.status, 200);
      const s = await openPage(browser(), { serve: host });
      try {
        await s.showTab('settings');
        await s.click('#setPractice');
        await eventually(() => {
          const doc = JSON.parse(host.readStateFile());
          assert.deepEqual(Object.keys(doc), [...STATE_KEYS, 'later']);
          assert.deepEqual(doc, { ...stateWith({ lang: 'pt', tearsDoneAt: 5, practiceOn: true }), later: { v: 2 } });
        });
      } finally {
        await s.close();
      }
    }));

  test('Quit stops the host', (t) =>
    withHost(t, async (host) => {
      const s = await openPage(browser(), { serve: host });
      try {
        await s.ev(() => {
          window.close = () => (window.__closed = true);
        });
        await s.click('#quitBtn');
        const r = await Promise.race([host.exited, new Promise((res) => setTimeout(() => res('still running'), 8000))]);
        assert.deepEqual(r, { code: 0, signal: null });
        await eventually(() => s.ev(() => window.__closed === true));
        assert.equal(s.quits.length, 1);
        // the window stayed: it says that Ovela has stopped, and neither
        // reminds nor writes any more
        assert.equal(await s.display('hostStopped'), 'block');
        assert.equal(await s.text('hostStopped'), EN.host_stopped);
        assert.equal(await s.display('view-routine'), 'none');
        const countdown = await s.text('eyeCountdown');
        await s.ev(() => document.getElementById('setNaps').click());
        await s.runFor(25 * 60 * 1000);
        assert.equal(await s.text('eyeCountdown'), countdown);
        assert.equal(await s.isOpen('eyeModal'), false);
        assert.equal((await s.beeps()).length, 0);
        assert.equal(await s.storedText(), null);
        assert.equal(s.puts.length, 0);
        assert.deepEqual(s.pageErrors, []);
      } finally {
        await s.close();
      }
    }));
});

