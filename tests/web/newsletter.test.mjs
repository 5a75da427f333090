// The newsletter card: the subscribe and unsubscribe payloads, the status
// line and the saved address.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, withPage, eventually, EN, STATE_KEYS } from './harness.mjs';

const browser = useBrowser();
const SUBSCRIBE = '/api/newsletter/subscribe';
const UNSUBSCRIBE = '/api/newsletter/unsubscribe-request';

async function subscribe(s, email, consent = true) {
  await s.showTab('settings');
  await s.page.fill('#nlEmail', email);
  if (consent !== (await s.ev(() => document.getElementById('nlConsent').checked))) await s.click('#nlConsent');
  await s.click('button[data-i18n="nl_subscribe"]');
}
const card = (s) =>
  s.ev(() => ({
    email: document.getElementById('nlEmail').value,
    status: document.getElementById('nlStatus').textContent,
    unsub: document.getElementById('unsubBtn').style.display,
    consent: document.getElementById('nlConsent').checked,
  }));
const body = (req) => ({ keys: Object.keys(JSON.parse(req.body)), doc: JSON.parse(req.body) });

describe('subscribe', () => {
  test('the payload carries the trimmed address as typed; the saved address is lower-cased', () =>
    withPage(browser(), {}, async (s) => {
      await subscribe(s, '  Ana.Lopez@Example.COM \t');
      await eventually(async () => assert.equal((await card(s)).status, EN.nl_done));
      assert.equal(s.newsletter.length, 1);
      const req = s.newsletter[0];
      assert.equal(req.path, SUBSCRIBE);
      assert.equal(req.headers['content-type'], 'application/json');
      assert.deepEqual(body(req), {
        keys: ['email', 'lang', 'source', 'privacy', 'consent', 'website'],
        doc: { email: 'Ana.Lopez@Example.COM', lang: 'en', source: 'ovela', privacy: true, consent: EN.nl_consent, website: '' },
      });
      assert.deepEqual(await card(s), { email: 'ana.lopez@example.com', status: EN.nl_done, unsub: 'inline-flex', consent: true });
      const saved = await s.stored();
      assert.deepEqual(Object.keys(saved), STATE_KEYS);
      assert.equal(saved.nlEmail, 'ana.lopez@example.com');
      assert.equal(saved.nlSubscribed, true);
    }));

  test('the consent sentence and lang are those of the language shown at the press', () =>
    withPage(browser(), { query: '?lang=ca' }, async (s) => {
      await s.page.selectOption('#langSelect', 'ar');
      await subscribe(s, 'x');
      await eventually(() => s.newsletter.length === 1);
      const ar = await s.ev(() => STR.ar);
      assert.deepEqual(body(s.newsletter[0]).doc, { email: 'x', lang: 'ar', source: 'ovela', privacy: true, consent: ar.nl_consent, website: '' });
      await eventually(async () => assert.equal((await card(s)).status, ar.nl_done));
    }));

  test('a saved lang outside the eight goes into the payload with the English consent', () =>
    withPage(browser(), { storage: { lang: 'de' } }, async (s) => {
      await subscribe(s, 'a@b.de');
      await eventually(() => s.newsletter.length === 1);
      assert.deepEqual(body(s.newsletter[0]).doc, { email: 'a@b.de', lang: 'de', source: 'ovela', privacy: true, consent: EN.nl_consent, website: '' });
    }));

  for (const [name, email, consent] of [
    ['an empty address', '', true],
    ['an address of blanks', '   ', true],
    ['no consent', 'a@b.c', false],
  ]) {
    test(`${name}: the failure text and no request`, () =>
      withPage(browser(), {}, async (s) => {
        await subscribe(s, email, consent);
        assert.equal((await card(s)).status, EN.nl_fail);
        await s.runFor(1000);
        assert.equal(s.newsletter.length, 0);
        assert.equal(await s.storedText(), null);
      }));
  }

  for (const [name, answer] of [
    ['status 400', { status: 400, json: { error: 'bad' } }],
    ['status 502 from the relay', { status: 502, body: 'upstream unreachable\n' }],
    ['status 302', { status: 302, body: '' }],
    ['no answer', 'abort'],
  ]) {
    test(`a failed request (${name}): the failure text, nothing saved`, () =>
      withPage(browser(), { newsletter: answer }, async (s) => {
        await subscribe(s, 'Some@One.org');
        await eventually(async () => assert.equal((await card(s)).status, EN.nl_fail));
        assert.equal(s.newsletter.length, 1);
        assert.deepEqual(await card(s), { email: 'Some@One.org', status: EN.nl_fail, unsub: 'none', consent: true });
        assert.equal(await s.storedText(), null);
      }));
  }

  test('any 2xx is a success and its body is not read', () =>
    withPage(browser(), { newsletter: { status: 204, body: '' } }, async (s) => {
      await subscribe(s, 'a@b.c');
      await eventually(async () => assert.equal((await card(s)).status, EN.nl_done));
    }));

  test('consent is not saved: unticked after a reload; the address and the unsubscribe button are', () =>
    withPage(browser(), {}, async (s) => {
      await subscribe(s, 'A@B.C');
      await eventually(async () => assert.equal((await card(s)).status, EN.nl_done));
      await s.reload();
      assert.deepEqual(await card(s), { email: 'a@b.c', status: '', unsub: 'inline-flex', consent: false });
    }));

  test('the buttons stay enabled while a request is pending; each press sends its own request', () => {
    let release;
    const gate = new Promise((r) => (release = r));
    return withPage(browser(), { newsletter: async () => (await gate, { status: 200, json: { ok: true } }) }, async (s) => {
      await subscribe(s, 'a@b.c');
      await eventually(() => s.newsletter.length === 1);
      assert.equal(await s.ev(() => document.querySelector('button[data-i18n="nl_subscribe"]').disabled), false);
      await s.click('button[data-i18n="nl_subscribe"]');
      await eventually(() => s.newsletter.length === 2);
      release();
      await eventually(async () => assert.equal((await card(s)).status, EN.nl_done));
    });
  });

  test('in desktop mode the same paths are posted on the host', () =>
    withPage(browser(), { serve: 'fakeHost' }, async (s) => {
      await subscribe(s, 'a@b.c');
      await eventually(() => s.newsletter.length === 1);
      assert.equal(s.newsletter[0].path, SUBSCRIBE);
      await eventually(() => s.puts.some((p) => JSON.parse(p.body).nlSubscribed === true));
    }));
});

describe('unsubscribe', () => {
  const saved = { storage: { nlEmail: 'kept@example.org', nlSubscribed: true, lang: 'fr' } };

  test('an empty field sends the saved address; the address and button stay', () =>
    withPage(browser(), saved, async (s) => {
      await s.showTab('settings');
      assert.equal((await card(s)).unsub, 'inline-flex');
      await s.page.fill('#nlEmail', '');
      await s.click('#unsubBtn');
      const fr = await s.ev(() => STR.fr);
      await eventually(async () => assert.equal((await card(s)).status, fr.nl_unsub_done));
      assert.equal(s.newsletter.length, 1);
      assert.equal(s.newsletter[0].path, UNSUBSCRIBE);
      assert.equal(s.newsletter[0].headers['content-type'], 'application/json');
      assert.deepEqual(body(s.newsletter[0]), { keys: ['email', 'lang', 'website'], doc: { email: 'kept@example.org', lang: 'fr', website: '' } });
      assert.deepEqual(await card(s), { email: 'kept@example.org', status: fr.nl_unsub_done, unsub: 'inline-flex', consent: false });
      const st = await s.stored();
      assert.equal(st.nlSubscribed, false);
      assert.equal(st.nlEmail, 'kept@example.org');
    }));

  test('a different typed address is sent trimmed as typed; afterwards the field shows the saved one', () =>
    withPage(browser(), saved, async (s) => {
      await s.showTab('settings');
      await s.page.fill('#nlEmail', ' Other@Example.org ');
      await s.click('#unsubBtn');
      await eventually(() => s.newsletter.length === 1);
      assert.equal(JSON.parse(s.newsletter[0].body).email, 'Other@Example.org');
      await eventually(async () => assert.equal((await card(s)).email, 'kept@example.org'));
    }));

  test('a failed request gives the failure text and changes nothing', () =>
    withPage(browser(), { ...saved, newsletter: { status: 500 } }, async (s) => {
      await s.showTab('settings');
      await s.click('#unsubBtn');
      const fr = await s.ev(() => STR.fr);
      await eventually(async () => assert.equal((await card(s)).status, fr.nl_fail));
      assert.equal(await s.storedText(), JSON.stringify(saved.storage), 'the saved copy is untouched');
    }));

  test('with no address at all nothing happens', () =>
    withPage(browser(), {}, async (s) => {
      await s.showTab('settings');
      await s.ev(() => (document.getElementById('nlStatus').textContent = 'earlier'));
      await s.ev(() => unsubscribeNL());
      await s.runFor(1000);
      assert.equal(s.newsletter.length, 0);
      assert.equal((await card(s)).status, 'earlier');
    }));

  test('the status line is not translated by a language change', () =>
    withPage(browser(), saved, async (s) => {
      await s.showTab('settings');
      await s.click('#unsubBtn');
      const fr = await s.ev(() => STR.fr);
      await eventually(async () => assert.equal((await card(s)).status, fr.nl_unsub_done));
      await s.page.selectOption('#langSelect', 'en');
      assert.equal((await card(s)).status, fr.nl_unsub_done);
    }));
});
