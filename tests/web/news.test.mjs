// The news strip: the 7-day gate, the cache in the state document, and
// showing the first item in the current language.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, withPage, eventually, T0, TOOLS_ORIGIN, STATE_KEYS } from './harness.mjs';

const browser = useBrowser();
const DAY = 86400 * 1000;

const ITEM = {
  title: { en: 'Sharper screens', fr: 'Écrans plus nets', ja: '' },
  body: { en: 'A new contrast test.', es: 'Una nueva prueba de contraste.' },
  url: { en: 'https://tools.norvex.example/vision/contrast/', fr: 'https://tools.norvex.example/fr/vision/contrast/' },
};
const DOC = { version: 3, items: [ITEM, { title: { en: 'Second' }, body: { en: 'Ignored' }, url: { en: 'https://x.example/' } }] };

const strip = (s) =>
  s.ev(() => {
    const a = document.getElementById('newsStrip');
    return {
      shown: a.style.display,
      title: document.getElementById('newsTitle').textContent,
      body: document.getElementById('newsBody').textContent,
      href: a.getAttribute('href'),
    };
  });
const cached = (at, doc = DOC) => ({ newsOn: true, newsCache: { at, doc } });

describe('fetching', () => {
  test('news off: no request and the strip hidden', () =>
    withPage(browser(), { news: { json: DOC } }, async (s) => {
      await s.runFor(2000);
      assert.equal(s.news.length, 0);
      assert.equal(await s.display('newsStrip'), 'none');
    }));

  test('news on without a cache: one request to /ovela/news.json, the document cached with its time and shown', () =>
    withPage(browser(), { news: { json: DOC }, storage: { newsOn: true } }, async (s) => {
      await eventually(async () => assert.equal((await strip(s)).shown, 'block'));
      assert.equal(s.news.length, 1);
      assert.equal(s.news[0].method, 'GET');
      assert.deepEqual(await strip(s), { shown: 'block', title: ITEM.title.en, body: ITEM.body.en, href: ITEM.url.en });
      const saved = await s.stored();
      assert.deepEqual(saved.newsCache, { at: T0, doc: DOC });
      assert.deepEqual(Object.keys(saved), STATE_KEYS);
    }));

  test('in desktop mode the page asks the relay route /api/ovela-news', () =>
    withPage(browser(), { serve: 'fakeHost', news: { json: DOC }, hostState: { status: 200, json: { newsOn: true } } }, async (s) => {
      await eventually(async () => assert.equal((await strip(s)).shown, 'block'));
      assert.deepEqual(s.news.map((r) => r.path), ['/api/ovela-news']);
      assert.equal(s.requests.filter((r) => r.path === '/ovela/news.json').length, 0);
      await eventually(() => s.puts.length >= 1);
      assert.deepEqual(JSON.parse(s.puts.at(-1).body).newsCache, { at: T0, doc: DOC });
    }));

  const GATE = [
    ['6 days old: no request, the cached item shown', T0 - 6 * DAY, 0],
    ['just under 7 days old: no request', T0 - 7 * DAY + 1, 0],
    ['7 days old: a request', T0 - 7 * DAY, 1],
    ['30 days old: a request', T0 - 30 * DAY, 1],
    ['from the future (the clock was set back): fresh', T0 + 3 * DAY, 0],
    ['without a time: expired', undefined, 1],
    ['with a time that is not a number: expired', String(T0), 1],
  ];
  for (const [name, at, requests] of GATE) {
    test(`a cache ${name}`, () =>
      withPage(browser(), { news: { json: { items: [{ title: { en: 'Fresh' }, body: {}, url: {} }] } }, storage: cached(at) }, async (s) => {
        if (requests) {
          await eventually(async () => assert.equal((await strip(s)).title, 'Fresh'));
          assert.equal((await s.stored()).newsCache.at, T0);
        } else {
          await s.runFor(2000);
          assert.equal((await strip(s)).title, ITEM.title.en);
          assert.equal(await s.storedText(), JSON.stringify(cached(at)), 'nothing saved');
        }
        assert.equal(s.news.length, requests);
      }));
  }

  const FAILURES = [
    ['status 500', { status: 500, body: 'upstream down' }],
    ['status 502 from the relay', { status: 502, body: 'bad gateway\n' }],
    ['a body that is not JSON', { status: 200, body: '{"items": [' }],
    ['no answer', 'abort'],
  ];
  for (const [name, news] of FAILURES) {
    test(`a failed fetch (${name}) is silent and keeps the old cache on show`, () =>
      withPage(browser(), { news, storage: cached(T0 - 8 * DAY) }, async (s) => {
        await eventually(() => s.news.length === 1);
        await s.runFor(1000);
        assert.deepEqual(await strip(s), { shown: 'block', title: ITEM.title.en, body: ITEM.body.en, href: ITEM.url.en });
        assert.equal(await s.storedText(), JSON.stringify(cached(T0 - 8 * DAY)), 'nothing saved');
        assert.deepEqual(s.pageErrors, []);
      }));
  }

  test('an answer without items is stored with a fresh time; the strip stays hidden and nothing is fetched for 7 days', () =>
    withPage(browser(), { news: { json: { items: [] } }, storage: { newsOn: true } }, async (s) => {
      await eventually(async () => assert.deepEqual((await s.stored())?.newsCache, { at: T0, doc: { items: [] } }));
      assert.equal(await s.display('newsStrip'), 'none');
      await s.showTab('settings');
      await s.click('#setNaps');
      await s.runFor(2000);
      assert.equal(s.news.length, 1);
    }));

  test('the gate runs at start-up and on switch changes only, not on a timer', () =>
    withPage(browser(), { news: { json: DOC }, storage: { ...cached(T0 - 1 * DAY), eyeOn: false } }, async (s) => {
      await s.fastForward(8 * DAY);
      await s.runFor(5000);
      assert.equal(s.news.length, 0);
      await s.showTab('settings');
      await s.click('#setPractice');
      await eventually(() => s.news.length === 1);
    }));

  test('unticking news hides the strip and keeps the cache; ticking it shows the cached item at once', () =>
    withPage(browser(), { news: { json: DOC }, storage: cached(T0 - DAY) }, async (s) => {
      assert.equal((await strip(s)).shown, 'block');
      await s.showTab('settings');
      await s.click('#setNews');
      assert.equal((await strip(s)).shown, 'none');
      assert.deepEqual((await s.stored()).newsCache, { at: T0 - DAY, doc: DOC });
      await s.click('#setNews');
      assert.equal((await strip(s)).shown, 'block');
      await s.runFor(1000);
      assert.equal(s.news.length, 0);
    }));
});

describe('showing the item', () => {
  test('the current language, else English, for each line and the target; a language change needs no fetch', () =>
    withPage(browser(), { storage: { ...cached(T0 - DAY), lang: 'fr' } }, async (s) => {
      assert.deepEqual(await strip(s), { shown: 'block', title: ITEM.title.fr, body: ITEM.body.en, href: ITEM.url.fr });
      await s.page.selectOption('#langSelect', 'es');
      assert.deepEqual(await strip(s), { shown: 'block', title: ITEM.title.en, body: ITEM.body.es, href: ITEM.url.en });
      await s.page.selectOption('#langSelect', 'ja');
      assert.deepEqual(await strip(s), { shown: 'block', title: ITEM.title.en, body: ITEM.body.en, href: ITEM.url.en }, 'an empty entry counts as absent');
      assert.equal(s.news.length, 0);
    }));

  const ITEMS = [
    {
      name: 'neither the language nor English: an empty line, still shown',
      item: { title: { de: 'Nur deutsch' }, body: { en: 'Body' }, url: { en: 'https://tools.norvex.example/a/' } },
      want: { title: '', body: 'Body', href: 'https://tools.norvex.example/a/' },
    },
    {
      name: 'no members at all: empty lines and the fallback target',
      item: {},
      want: { title: '', body: '', href: `${TOOLS_ORIGIN}/vision/` },
    },
    {
      name: 'an element that is not an object counts as empty maps',
      item: 'headline',
      want: { title: '', body: '', href: `${TOOLS_ORIGIN}/vision/` },
    },
    {
      name: 'entries that are not strings count as absent',
      item: { title: { en: 7 }, body: { en: ['x'] }, url: { en: { href: 'https://a.example/' } } },
      want: { title: '', body: '', href: `${TOOLS_ORIGIN}/vision/` },
    },
    {
      name: 'an http:// target is not applied',
      item: { title: { en: 'T' }, body: { en: 'B' }, url: { en: 'http://tools.norvex.example/plain/' } },
      want: { title: 'T', body: 'B', href: `${TOOLS_ORIGIN}/vision/` },
    },
    {
      name: 'a javascript: target is not applied',
      item: { title: { en: 'T' }, body: { en: 'B' }, url: { en: 'javascript:alert(1)' } },
      want: { title: 'T', body: 'B', href: `${TOOLS_ORIGIN}/vision/` },
    },
    {
      name: 'titles and bodies are text, never markup',
      item: { title: { en: '<b>Bold</b>' }, body: { en: '<img src="/x.png" onerror="window.__pwned=1">' }, url: { en: 'https://a.example/' } },
      want: { title: '<b>Bold</b>', body: '<img src="/x.png" onerror="window.__pwned=1">', href: 'https://a.example/' },
    },
  ];
  for (const c of ITEMS) {
    test(c.name, () =>
      withPage(browser(), { storage: cached(T0 - DAY, { items: [c.item] }) }, async (s) => {
        assert.deepEqual(await strip(s), { shown: 'block', ...c.want });
        assert.equal(await s.ev(() => document.querySelectorAll('#newsStrip b, #newsStrip img').length), 0);
        assert.equal(await s.ev(() => window.__pwned), undefined);
      }));
  }

  test('an http:// target keeps the target of an earlier item', () =>
    withPage(
      browser(),
      { storage: cached(T0 - 8 * DAY), news: { json: { items: [{ title: { en: 'New' }, url: { en: 'http://insecure.example/' } }] } } },
      async (s) => {
        await eventually(async () => assert.equal((await strip(s)).title, 'New'));
        assert.equal((await strip(s)).href, ITEM.url.en);
      },
    ));

  for (const doc of [{}, { items: 'x' }, [1, 2], null]) {
    test(`a document ${JSON.stringify(doc)} has nothing to show`, () =>
      withPage(browser(), { storage: cached(T0 - DAY, doc) }, async (s) => {
        assert.equal((await strip(s)).shown, 'none');
        assert.deepEqual(s.pageErrors, []);
      }));
  }

  test('the strip opens its target in a new browsing context without the opener', () =>
    withPage(browser(), { storage: cached(T0 - DAY) }, async (s) => {
      const a = await s.ev(() => [document.getElementById('newsStrip').target, document.getElementById('newsStrip').rel]);
      assert.equal(a[0], '_blank');
      assert.match(a[1], /\bnoopener\b|\bnoreferrer\b/);
    }));
});
