// The eight languages: the shape and English texts of STR, language
// detection, applying a language to the document, and the language links.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, withPage, LANGS, EN, EN_QUESTIONS, TOOLS_ORIGIN, SERVICE_ORIGIN, readTexts } from './harness.mjs';

const browser = useBrowser();

const SCRIPT_ONLY = ['nl_done', 'nl_unsub_done', 'nl_fail', 'ive_done_it', 'inhale', 'exhale', 'tears_due', 'nap_over', 'timer_over', 'autostart_failed', 'paused_until', 'paused_until_day', 'resume_at', 'resume_at_day', 'min_left', 'no_work_hours', 'today_line', 'today_breaks', 'dur_hm', 'dur_m', 'dur_h', 'history_chart', 'day_eye', 'day_natural', 'day_screen', 'day_mindful', 'day_tears', 'dnd_wait_dnd', 'dnd_wait_fullscreen', 'dnd_wait_call', 'hold_web', 'hold_unavailable'];
const MARKUP_KEYS = Object.keys(EN).filter((k) => !SCRIPT_ONLY.includes(k));
const SLUG = { ca: 'privacitat', es: 'privacidad', fr: 'confidentialite', pt: 'privacidade' };
const privacyURL = (code) => `${SERVICE_ORIGIN}/${code}/${SLUG[code] ?? 'privacy'}/`;
// Sentences that every language words in its own way.
const SENTENCES = ['tagline', 'eye_prompt_body', 'nl_desc', 'nl_consent', 'nl_done', 'nl_unsub_done', 'nl_fail', 'naps_why', 'set_breath', 'set_reflect', 'set_mindful', 'sound_hint', 'host_stopped', 'host_gone', 'tears_due', 'other_tab', 'set_autostart', 'set_away_break', 'away_unavailable', 'paused_until', 'resume_at_day', 'set_work_hours', 'work_note', 'welcome_body', 'welcome_wake', 'welcome_sound', 'away_welcome', 'today_line', 'history_no_screen', 'day_eye', 'dnd_wait_dnd', 'dnd_wait_fullscreen', 'dnd_wait_call', 'set_hold_breaks', 'hold_web', 'hold_unavailable'];


describe('the table of texts', () => {
  test('eight entries in order, each with the same 112 members in the same order, all filled', () =>
    withPage(browser(), {}, async (s) => {
      const str = await readTexts(s);
      assert.deepEqual(Object.keys(str), LANGS);
      const enKeys = Object.keys(str.en);
      assert.equal(enKeys.length, 112);
      assert.equal(enKeys[0], 'dir');
      assert.equal(enKeys[111], 'questions');
      assert.deepEqual([...enKeys.slice(1, 111)].sort(), Object.keys(EN).sort());
      for (const lang of LANGS) {
        const e = str[lang];
        assert.deepEqual(Object.keys(e), enKeys, `members of ${lang}`);
        assert.equal(e.dir, lang === 'ar' ? 'rtl' : 'ltr', `dir of ${lang}`);
        for (const k of Object.keys(EN)) {
          assert.equal(typeof e[k], 'string', `${lang}.${k}`);
          assert.ok(e[k].trim().length > 0, `${lang}.${k} is empty`);
        }
        assert.ok(Array.isArray(e.questions) && e.questions.length === 4, `${lang} has four questions`);
        for (const q of e.questions) assert.ok(typeof q === 'string' && q.trim().length > 0, `${lang} question`);
        assert.match(e.dl_title, /Ovela/, `${lang}.dl_title names the product`);
        assert.match(e.set_news, /Norvex/, `${lang}.set_news names the maker`);
        assert.match(e.nl_title, /Norvex/, `${lang}.nl_title names the maker`);
        assert.match(e.host_stopped, /Ovela/, `${lang}.host_stopped names the product`);
        assert.match(e.host_gone, /Ovela/, `${lang}.host_gone names the product`);
        assert.match(e.other_tab, /Ovela/, `${lang}.other_tab names the product`);
        assert.match(e.set_autostart, /Ovela/, `${lang}.set_autostart names the product`);
      }
    }));

  test('the English entry holds exactly the English texts and questions', () =>
    withPage(browser(), {}, async (s) => {
      const { en } = await readTexts(s);
      for (const [k, v] of Object.entries(EN)) assert.equal(en[k], v, `en.${k}`);
      assert.deepEqual(en.questions, EN_QUESTIONS);
    }));

  test('every other language has its own sentences and questions', () =>
    withPage(browser(), {}, async (s) => {
      const str = await readTexts(s);
      for (const lang of LANGS.filter((l) => l !== 'en')) {
        for (const k of SENTENCES) assert.notEqual(str[lang][k], EN[k], `${lang}.${k} is still English`);
        str[lang].questions.forEach((q, i) => assert.notEqual(q, EN_QUESTIONS[i], `${lang} question ${i} is still English`));
        assert.equal(new Set(str[lang].questions).size, 4, `${lang} questions are four different ones`);
      }
    }));

  test('the markup carries exactly the keys meant for it, and each resolves', () =>
    withPage(browser(), {}, async (s) => {
      const used = await s.ev(() => [...new Set([...document.querySelectorAll('[data-i18n]')].map((e) => e.dataset.i18n))]);
      assert.deepEqual([...used].sort(), [...MARKUP_KEYS].sort());
    }));
});

describe('applying a language', () => {
  test('each of the eight languages rewrites every keyed element, the root, the select and both links', () =>
    withPage(browser(), {}, async (s) => {
      const str = await readTexts(s);
      for (const lang of [...LANGS.slice(1), 'en']) {
        await s.page.selectOption('#langSelect', lang);
        const r = await s.ev(() => ({
          lang: document.documentElement.getAttribute('lang'),
          dir: document.documentElement.getAttribute('dir'),
          select: document.getElementById('langSelect').value,
          privacy: document.getElementById('privacyLink').getAttribute('href'),
          vision: document.getElementById('visionLink').getAttribute('href'),
          footerVision: document.querySelector('footer a').getAttribute('href'),
          keyed: [...document.querySelectorAll('[data-i18n]')].map((e) => [e.dataset.i18n, e.textContent, e.children.length]),
        }));
        assert.deepEqual(
          { lang: r.lang, dir: r.dir, select: r.select, privacy: r.privacy, vision: r.vision, footerVision: r.footerVision },
          {
            lang,
            dir: lang === 'ar' ? 'rtl' : 'ltr',
            select: lang,
            privacy: privacyURL(lang),
            vision: `${TOOLS_ORIGIN}/vision/?lang=${lang}`,
            footerVision: `${TOOLS_ORIGIN}/vision/`,
          },
        );
        for (const [key, text, children] of r.keyed) {
          assert.equal(text, str[lang][key], `${lang}: element with ${key}`);
          assert.equal(children, 0, `${lang}: element with ${key} holds only its text`);
        }
        assert.equal((await s.stored()).lang, lang, 'the language is saved');
      }
    }));

  const DETECT = [
    { name: 'the query parameter', query: '?lang=fr', locale: 'en-US', want: 'fr' },
    { name: 'an upper-case query parameter is not a code; the browser language decides', query: '?lang=FR', locale: 'de-DE', want: 'en' },
    { name: 'an upper-case query parameter falls back to the browser language', query: '?lang=FR', locale: 'ja-JP', want: 'ja' },
    { name: 'pt-BR', locale: 'pt-BR', want: 'pt' },
    { name: 'zh-TW', locale: 'zh-TW', want: 'zh' },
    { name: 'de-DE falls back to English', locale: 'de-DE', want: 'en' },
    { name: 'ar-EG, right to left', locale: 'ar-EG', want: 'ar' },
    { name: 'an unknown query parameter', query: '?lang=xx', locale: 'ca-ES', want: 'ca' },
    { name: 'a saved lang wins over the query', query: '?lang=fr', storage: { lang: 'es' }, want: 'es' },
  ];
  for (const c of DETECT) {
    test(`start language: ${c.name}`, () =>
      withPage(browser(), { query: c.query, locale: c.locale, storage: c.storage }, async (s) => {
        assert.equal(await s.ev(() => state.lang), c.want);
        assert.deepEqual(await s.ev(() => [document.documentElement.lang, document.documentElement.dir, document.getElementById('langSelect').value]), [
          c.want,
          c.want === 'ar' ? 'rtl' : 'ltr',
          c.want,
        ]);
        const tab = await s.ev(() => document.querySelector('[data-i18n="tab_settings"]').textContent);
        const str = await readTexts(s);
        assert.equal(tab, str[c.want].tab_settings);
      }));
  }

  test('a saved lang outside the eight: English texts and direction, the code itself in the root and the links', () =>
    withPage(browser(), { storage: { lang: 'de' } }, async (s) => {
      const r = await s.ev(() => ({
        lang: document.documentElement.getAttribute('lang'),
        dir: document.documentElement.getAttribute('dir'),
        select: document.getElementById('langSelect').value,
        index: document.getElementById('langSelect').selectedIndex,
        privacy: document.getElementById('privacyLink').getAttribute('href'),
        vision: document.getElementById('visionLink').getAttribute('href'),
        title: document.querySelector('#card-eye .card-title').textContent,
      }));
      assert.deepEqual(r, {
        lang: 'de',
        dir: 'ltr',
        select: '',
        index: -1,
        privacy: `${SERVICE_ORIGIN}/de/privacy/`,
        vision: `${TOOLS_ORIGIN}/vision/?lang=de`,
        title: EN.eye_title,
      });
      await s.runFor(1000);
      assert.equal(await s.text('eyeCountdown'), '19:59');
    }));

  test('in Arabic the fixed left-to-right labels still read as written (1 min, not min 1)', () =>
    withPage(browser(), { storage: { lang: 'ar' } }, async (s) => {
      await s.showTab('clock');
      const order = await s.ev(() =>
        [...document.querySelectorAll('#view-clock button')]
          .filter((b) => /^\d+ min$/.test(b.textContent.trim()))
          .map((b) => {
            const node = [...b.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
            const at = (i) => {
              const r = document.createRange();
              r.setStart(node, i);
              r.setEnd(node, i + 1);
              return r.getBoundingClientRect().left;
            };
            const text = node.textContent;
            return at(text.indexOf('m')) > at(text.search(/\d/));
          }),
      );
      assert.deepEqual(order, [true, true, true, true]);
    }));

  test('in Arabic both breathing guides keep their count as written (4 s, not s 4) and their text', () =>
    withPage(browser(), { storage: { lang: 'ar', breathOn: true } }, async (s) => {
      // whether the unit of the count is drawn right of its number, and the box's text
      const guide = (id) =>
        s.ev((boxId) => {
          const box = document.getElementById(boxId);
          const chars = [];
          const walk = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) for (let i = 0; i < n.data.length; i++) chars.push([n, i]);
          const left = (k) => {
            const r = document.createRange();
            r.setStart(...chars[k]);
            r.setEnd(chars[k][0], chars[k][1] + 1);
            return r.getBoundingClientRect().left;
          };
          const text = box.textContent;
          const unit = text.lastIndexOf('s');
          return [left(unit) > left(unit - 2), text];
        }, id);
      const t = await s.ev(() => STR.ar);
      await s.click('#card-eye .card-head button');
      assert.deepEqual(await guide('modalBreath'), [true, `${t.inhale} 4 s`]);
      await s.click('#eyeActionBtn');
      await s.runFor(5000);
      assert.deepEqual(await guide('modalBreath'), [true, `${t.exhale} 5 s`]);
      await s.click('button[data-i18n="not_now_5"]');
      await s.ev(() => openMindfulModal());
      await s.runFor(100);
      const [drawn, text] = await guide('mindfulBreathBox');
      assert.equal(drawn, true);
      assert.match(text, new RegExp(`^(${t.inhale}|${t.exhale}) \\d s$`));
    }));

  test('markup defaults that differ from English are replaced at start-up', () =>
    withPage(browser(), {}, async (s) => {
      const r = await s.ev(() => ({
        vision: document.getElementById('visionLink').textContent,
        footer: document.querySelector('footer a').textContent,
        naps: document.querySelector('#card-naps .card-title').textContent,
        dl: document.querySelector('#downloadsSection [data-i18n="dl_desc"]').textContent,
        why: [...document.querySelectorAll('[data-i18n="naps_why"]')].map((e) => e.textContent),
      }));
      assert.deepEqual(r, { vision: EN.vision_hub, footer: EN.vision_hub, naps: EN.naps_title, dl: EN.dl_desc, why: [EN.naps_why, EN.naps_why] });
    }));

  test('texts written from script keep their language until written again', () =>
    withPage(browser(), { storage: { reflectOn: true, reflectionIdx: 1 } }, async (s) => {
      await s.showTab('settings');
      await s.click('button[data-i18n="nl_subscribe"]');
      assert.equal(await s.text('nlStatus'), EN.nl_fail);
      await s.page.selectOption('#langSelect', 'es');
      assert.equal(await s.text('nlStatus'), EN.nl_fail);
      await s.showTab('routine');
      await s.click('#card-eye .card-head button');
      assert.equal(await s.text('modalReflect'), (await readTexts(s)).es.questions[1]);
      await s.ev(() => {
        const sel = document.getElementById('langSelect');
        sel.value = 'ja';
        sel.dispatchEvent(new Event('change'));
      });
      assert.equal(await s.text('modalReflect'), (await readTexts(s)).es.questions[1]);
    }));
});
