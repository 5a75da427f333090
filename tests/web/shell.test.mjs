// The document of the routine page: head, header, tabs, views and cards,
// downloads, footer, dialogs, palettes and the theme toggle.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, withPage, eventually, TOOLS_ORIGIN, SERVICE_ORIGIN } from './harness.mjs';

const browser = useBrowser();

// The markup as written, before any script has run.
const markup = (body) => withPage(browser(), { javaScript: false, ready: false, clock: false }, body);

describe('document as written', () => {
  test('head: language, charset, viewport, title and description', () =>
    markup(async (s) => {
      const head = await s.ev(() => ({
        lang: document.documentElement.getAttribute('lang'),
        dir: document.documentElement.getAttribute('dir'),
        charset: document.characterSet,
        viewport: document.querySelector('meta[name="viewport"]')?.content,
        title: document.title,
        description: document.querySelector('meta[name="description"]')?.content,
      }));
      assert.deepEqual(head, {
        lang: 'en',
        dir: 'ltr',
        charset: 'UTF-8',
        viewport: 'width=device-width, initial-scale=1.0',
        title: 'Ovela \u2014 Eye Breaks, Artificial Tears, Naps & Focus Routine | Norvex Tools',
        description:
          'Free local-first 20-20-20 eye breaks, artificial tears, 25-minute naps, guided breathing and clock tools for macOS, Windows, Linux and Web.',
      });
    }));

  test('is self-contained: one inline style, one inline script at the end of the body, no loaded resource', () =>
    markup(async (s) => {
      const r = await s.ev(() => ({
        styles: document.querySelectorAll('style').length,
        inHead: document.head.querySelectorAll('style').length,
        scripts: [...document.scripts].map((x) => ({ src: x.getAttribute('src'), inline: x.textContent.length > 0 })),
        lastIsScript: document.body.lastElementChild?.tagName,
        // the tab icon is a link whose picture is written into its data: address
        external: [...document.querySelectorAll('link, img, iframe, object, embed, video, audio, source, picture')].filter(
          (e) => !(e.tagName === 'LINK' && e.rel === 'icon' && e.getAttribute('href')?.startsWith('data:image/svg+xml,')),
        ).length,
        cssUrls: [...document.querySelectorAll('style')].some((x) => /url\(|@import/.test(x.textContent)),
      }));
      assert.equal(r.styles, 1);
      assert.equal(r.inHead, 1);
      assert.deepEqual(r.scripts, [{ src: null, inline: true }]);
      assert.equal(r.lastIsScript, 'SCRIPT');
      assert.equal(r.external, 0);
      assert.equal(r.cssUrls, false);
    }));

  test('body order: wrap with header, the four notes, tabs, three views, footer; then the two dialogs and the script', () =>
    markup(async (s) => {
      const order = await s.ev(() => ({
        body: [...document.body.children].map((e) => e.id || e.className || e.tagName.toLowerCase()),
        wrap: [...document.querySelector('.wrap').children].map((e) => `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}`),
        tabs: document.querySelector('.wrap > nav.tabs')?.getAttribute('role'),
        views: [...document.querySelectorAll('section.view')].map((v) => [v.id, v.classList.contains('active')]),
        dialogs: [...document.querySelectorAll('dialog')].map((d) => [d.id, d.open]),
      }));
      assert.deepEqual(order.body, ['wrap', 'eyeModal', 'mindfulModal', 'script']);
      assert.deepEqual(order.wrap, [
        'header',
        'div#soundHint',
        'div#hostGone',
        'div#hostStopped',
        'div#otherTab',
        'nav',
        'section#view-routine',
        'section#view-clock',
        'section#view-settings',
        'footer',
      ]);
      assert.equal(order.tabs, 'tablist');
      assert.deepEqual(order.views, [
        ['view-routine', true],
        ['view-clock', false],
        ['view-settings', false],
      ]);
      assert.deepEqual(order.dialogs, [
        ['eyeModal', false],
        ['mindfulModal', false],
      ]);
    }));

  test('header: logo, product name, tagline, vision link, language select, theme and quit buttons', () =>
    markup(async (s) => {
      const h = await s.ev(() => {
        const q = (sel) => document.querySelector(sel);
        const logo = q('header .logo');
        return {
          logo: logo?.textContent.trim(),
          logoHidden: logo?.getAttribute('aria-hidden'),
          h1: q('header h1')?.textContent.trim(),
          tagline: q('header [data-i18n="tagline"]')?.textContent,
          vision: [q('#visionLink')?.textContent, q('#visionLink')?.getAttribute('href'), q('#visionLink')?.classList.contains('ctrl'), q('#visionLink')?.getAttribute('target') ?? '_self'],
          lang: [...q('#langSelect').options].map((o) => [o.value, o.textContent, o.selected]),
          langLabel: q('#langSelect').getAttribute('aria-label') ?? q('#langSelect').labels?.[0]?.textContent,
          selectClass: q('#langSelect').classList.contains('ctrl'),
          theme: [q('#themeBtn')?.textContent.trim(), q('#themeBtn')?.classList.contains('ctrl')],
          quit: [q('#quitBtn')?.textContent.trim(), q('#quitBtn')?.classList.contains('ctrl'), getComputedStyle(q('#quitBtn')).display],
        };
      });
      assert.match(h.logo, /^\u{1F441}/u);
      assert.equal(h.logoHidden, 'true');
      assert.equal(h.h1, 'Ovela');
      assert.equal(h.tagline, 'Calm eye breaks, artificial tears, naps & focus tools');
      assert.deepEqual(h.vision, ['Vision Self-Test', `${TOOLS_ORIGIN}/vision/`, true, '_self']);
      assert.deepEqual(h.lang, [
        ['en', 'English', true],
        ['ca', 'Català', false],
        ['es', 'Español', false],
        ['fr', 'Français', false],
        ['pt', 'Português', false],
        ['zh', '简体中文', false],
        ['ja', '日本語', false],
        ['ar', 'العربية', false],
      ]);
      assert.equal(h.langLabel, 'Language');
      assert.equal(h.selectClass, true);
      assert.deepEqual(h.theme, ['\u25D0', true]);
      assert.deepEqual(h.quit, ['\u23FB Quit', true, 'none']);
    }));

  test('tabs and views', () =>
    markup(async (s) => {
      const tabs = await s.ev(() =>
        [...document.querySelectorAll('.tabs button.tab')].map((b) => [b.dataset.tab, b.dataset.i18n, b.textContent.trim(), b.classList.contains('active')]),
      );
      assert.deepEqual(tabs, [
        ['routine', 'tab_routine', 'Routine', true],
        ['clock', 'tab_clock', 'Clock & Alarm', false],
        ['settings', 'tab_settings', 'Settings', false],
      ]);
    }));

  test('routine cards: ids, badges, titles, subtitles, head buttons and visibility', () =>
    markup(async (s) => {
      const cards = await s.ev(() =>
        [...document.querySelectorAll('#view-routine .grid > article.card')].map((c) => {
          const head = c.querySelector('.card-head');
          const btn = head.querySelector('button');
          return {
            id: c.id,
            shown: getComputedStyle(c).display !== 'none',
            badge: head.querySelector('.badge')?.textContent.trim().codePointAt(0).toString(16),
            titleKey: head.querySelector('.card-title')?.dataset.i18n,
            title: head.querySelector('.card-title')?.textContent,
            sub: [head.querySelector('.card-sub')?.id, head.querySelector('.card-sub')?.textContent],
            button: btn ? [btn.textContent.trim(), btn.dataset.i18n ?? null, btn.classList.contains('primary'), btn.getAttribute('onclick')?.replace(/\s/g, '') ?? null] : null,
          };
        }),
      );
      const fn = (b) => b[3];
      assert.deepEqual(
        cards.map((c) => [c.id, c.shown, c.badge, c.titleKey, c.title, c.sub]),
        [
          ['card-eye', true, '1f441', 'eye_title', 'Eye breaks (20-20-20)', ['eyeSub', 'Next break in 20 min']],
          ['card-tears', true, '1f4a7', 'tears_title', 'Artificial tears', ['tearsSub', '3 doses anchored to wake-up']],
          ['card-naps', false, '1f319', 'naps_title', '25-minute nap', ['napSub', 'Ready']],
          ['card-mindful', false, '1f32c', 'mindful_title', 'Mindful pause', ['mindfulSub', 'Breathing & focus check-in']],
          ['card-practice', false, '1f331', 'practice_title', 'Daily practice', ['practiceSub', 'Pick one habit today']],
        ],
      );
      assert.deepEqual(cards.map((c) => c.button && c.button.slice(0, 3)), [
        ['Now', 'now', true],
        ['Done', 'done', true],
        ['?', null, false],
        ['Now', 'now', true],
        null,
      ]);
      // the handlers, where the markup binds them inline
      for (const [c, want] of [
        [cards[0], 'openEyeModal'],
        [cards[1], 'markTearsDone'],
        [cards[2], 'toggleNapWhy'],
        [cards[3], 'openMindfulModal'],
      ]) {
        if (fn(c.button)) assert.match(fn(c.button), new RegExp(`^${want}\\(`));
      }
    }));

  test('card bodies, downloads section, news strip and footer', () =>
    markup(async (s) => {
      const r = await s.ev(() => {
        const q = (sel) => document.querySelector(sel);
        const t = (id) => document.getElementById(id)?.textContent;
        return {
          eyeCountdown: [t('eyeCountdown'), q('#eyeCountdown').classList.contains('big-num')],
          eyeBar: [getComputedStyle(q('#eyeBar')).width, q('#eyeBar')?.parentElement.className],
          woke: [q('#card-tears [data-i18n="woke_at"]')?.textContent, q('#wakeInput')?.type, q('#wakeInput')?.className],
          nap: [t('napCountdown'), getComputedStyle(q('#napWhyBox')).display, q('#napWhyBox').className, q('#napWhyBox').dataset.i18n, t('napWhyBox').trim()],
          napButtons: [...q('#card-naps').querySelectorAll('.row button')].map((b) => [b.id, b.dataset.i18n, b.textContent.trim()]),
          napHelp: q('#card-naps .card-head button')?.getAttribute('title'),
          mindfulPreview: [t('mindfulPreview'), q('#mindfulPreview')?.className],
          practiceButtons: q('#practiceButtons')?.children.length,
          downloads: {
            cls: q('#downloadsSection')?.className,
            h2: [q('#downloadsSection h2')?.dataset.i18n, q('#downloadsSection h2')?.textContent],
            p: [q('#downloadsSection p')?.dataset.i18n, q('#downloadsSection p')?.textContent],
            links: [...q('#downloadsSection').querySelectorAll('a')].map((a) => [a.className, a.getAttribute('href'), a.textContent.trim()]),
          },
          news: {
            parent: q('#newsStrip')?.closest('section')?.id,
            tag: q('#newsStrip')?.tagName,
            cls: q('#newsStrip')?.className,
            href: q('#newsStrip')?.getAttribute('href'),
            target: q('#newsStrip')?.getAttribute('target'),
            rel: q('#newsStrip')?.getAttribute('rel'),
            shown: getComputedStyle(q('#newsStrip')).display,
            texts: [t('newsTitle'), t('newsBody')],
            beforeDownloads: !!(q('#newsStrip').compareDocumentPosition(q('#downloadsSection')) & Node.DOCUMENT_POSITION_FOLLOWING),
          },
          footer: {
            links: [...q('footer').querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.textContent.trim(), a.getAttribute('target') ?? '_self']),
            text: q('footer').textContent.replace(/\s+/g, ' ').trim(),
          },
        };
      });
      assert.deepEqual(r.eyeCountdown, ['20:00', true]);
      assert.deepEqual(r.eyeBar, ['0px', 'bar']);
      assert.deepEqual(r.woke, ['Woke up at:', 'time', 'ctrl']);
      assert.deepEqual(r.nap, ['25:00', 'none', 'info-box', 'naps_why', '']);
      assert.deepEqual(r.napButtons.map((b) => b.slice(1)), [
        ['start_nap', 'Start nap (25 min)'],
        ['reset', 'Reset'],
      ]);
      assert.equal(r.napButtons[0][0], 'napToggleBtn');
      assert.equal(r.napHelp, 'Why 20-25 min naps?');
      assert.deepEqual(r.mindfulPreview, ['', 'card-sub']);
      assert.equal(r.practiceButtons, 0);
      assert.deepEqual(r.downloads, {
        cls: 'downloads',
        h2: ['dl_title', 'Download Ovela for Desktop'],
        p: ['dl_desc', '100% local, zero account, runs quietly in your menu bar or desktop.'],
        links: [
          ['btn primary', '/ovela/downloads/Ovela-1.1.dmg', '\uF8FF macOS (Universal .dmg)'],
          ['btn', '/ovela/downloads/ovela-windows-amd64.zip', '\u229E Windows (x64 .zip)'],
          ['btn', '/ovela/downloads/ovela-linux-amd64.tar.gz', '\u{1F427} Linux (x64 .tar.gz)'],
        ],
      });
      assert.equal(r.news.parent, 'view-routine');
      assert.equal(r.news.tag, 'A');
      assert.equal(r.news.cls, 'news-strip');
      assert.equal(r.news.href, `${TOOLS_ORIGIN}/vision/`);
      assert.equal(r.news.target, '_blank');
      assert.match(r.news.rel ?? '', /\bnoopener\b|\bnoreferrer\b/);
      assert.equal(r.news.shown, 'none');
      assert.deepEqual(r.news.texts, ['', '']);
      assert.equal(r.news.beforeDownloads, true);
      const toolsHost = new URL(TOOLS_ORIGIN).host;
      const serviceHost = new URL(SERVICE_ORIGIN).host;
      assert.deepEqual(r.footer.links, [
        [`${TOOLS_ORIGIN}/vision/`, 'Vision Self-Test (Snellen 3 m & Pinhole)', '_self'],
        [`${TOOLS_ORIGIN}/`, toolsHost, '_self'],
        [`${SERVICE_ORIGIN}/`, serviceHost, '_self'],
      ]);
      assert.equal(r.footer.text, `Vision Self-Test (Snellen 3 m & Pinhole) \u00B7 ${toolsHost} \u00B7 ${serviceHost}`);
    }));

  test('clock and settings views', () =>
    markup(async (s) => {
      const r = await s.ev(() => {
        const q = (sel) => document.querySelector(sel);
        const t = (id) => document.getElementById(id)?.textContent;
        const clockCards = [...document.querySelectorAll('#view-clock .grid > article.card')];
        return {
          clockTitles: clockCards.map((c) => c.querySelector('.card-title')?.dataset.i18n),
          clock: [t('liveClock'), t('liveDate'), t('utcClock'), q('#utcClock').parentElement.textContent.trim()],
          timer: [t('timerDisplay'), [...clockCards[1].querySelectorAll('button')].map((b) => b.textContent.trim())],
          timerStart: [q('#timerStartBtn').dataset.i18n, q('#timerStartBtn').classList.contains('primary')],
          sw: [t('swDisplay'), q('#swStartBtn').dataset.i18n, q('#swStartBtn').textContent.trim()],
          rows: [...document.querySelectorAll('#view-settings label.setting-row')].map((l) => [
            l.querySelector('[data-i18n]')?.dataset.i18n,
            l.querySelector('input[type="checkbox"]')?.id,
          ]),
          infoBoxInModules: q('#view-settings .info-box[data-i18n="naps_why"]') !== null,
          nl: {
            title: q('#view-settings [data-i18n="nl_title"]')?.textContent,
            email: [q('#nlEmail')?.type, q('#nlEmail')?.className, q('#nlEmail')?.value, !!q('#nlEmail')?.placeholder],
            consent: [q('#nlConsent')?.checked, q('#nlConsent')?.closest('label')?.classList.contains('row'), q('#nlConsent')?.closest('label')?.querySelector('[data-i18n="nl_consent"]')?.textContent],
            privacy: [q('#privacyLink')?.getAttribute('href'), q('#privacyLink')?.getAttribute('target'), q('#privacyLink')?.getAttribute('rel'), q('#privacyLink')?.textContent],
            unsub: [q('#unsubBtn')?.className, getComputedStyle(q('#unsubBtn')).display, q('#unsubBtn')?.textContent.trim()],
            status: [t('nlStatus'), q('#nlStatus')?.className],
          },
        };
      });
      assert.deepEqual(r.clockTitles, ['clock_now', 'timer_title', 'stopwatch_title']);
      assert.deepEqual(r.clock, ['--:--:--', '', '--:--:--', 'UTC: --:--:--']);
      assert.deepEqual(r.timer, ['05:00', ['1 min', '5 min', '10 min', '25 min', 'Start', 'Test sound']]);
      assert.deepEqual(r.timerStart, ['start', true]);
      assert.deepEqual(r.sw, ['00:00.0', 'start', 'Start']);
      assert.deepEqual(r.rows, [
        ['eye_title', 'setEye'],
        ['tears_title', 'setTears'],
        ['naps_title', 'setNaps'],
        ['practice_title', 'setPractice'],
        ['set_breath', 'setBreath'],
        ['set_reflect', 'setReflect'],
        ['set_mindful', 'setMindful'],
        ['set_news', 'setNews'],
        ['set_notify', 'setNotify'],
        ['set_away_break', 'setAwayBreak'],
        ['set_hold_breaks', 'setHoldBreaks'],
        ['set_autostart', 'setAutostart'],
        ['set_work_hours', 'setWorkHours'],
      ]);
      assert.equal(r.infoBoxInModules, true);
      assert.equal(r.nl.title, 'Norvex newsletter');
      assert.deepEqual(r.nl.email, ['email', 'field', '', true]);
      assert.deepEqual(r.nl.consent, [false, true, 'I have read and accept the privacy policy.']);
      assert.equal(r.nl.privacy[0], `${SERVICE_ORIGIN}/en/privacy/`);
      assert.equal(r.nl.privacy[1], '_blank');
      assert.match(r.nl.privacy[2] ?? '', /\bnoopener\b|\bnoreferrer\b/);
      assert.equal(r.nl.privacy[3], 'Privacy policy');
      assert.deepEqual(r.nl.unsub, ['btn danger', 'none', 'Unsubscribe']);
      assert.deepEqual(r.nl.status, ['', 'card-sub']);
    }));

  test('dialogs: headings, ring, boxes and buttons', () =>
    markup(async (s) => {
      const r = await s.ev(() => {
        const q = (sel) => document.querySelector(sel);
        const circles = [...document.querySelectorAll('#eyeModal svg.ring-svg circle')].map((c) => ({
          id: c.id || null,
          cx: c.getAttribute('cx'),
          cy: c.getAttribute('cy'),
          r: c.getAttribute('r'),
          fill: c.getAttribute('fill') ?? getComputedStyle(c).fill,
          sw: c.getAttribute('stroke-width') ?? getComputedStyle(c).strokeWidth,
        }));
        const arc = q('#eyeArc');
        return {
          viewBox: q('#eyeModal svg.ring-svg')?.getAttribute('viewBox'),
          circles,
          arc: [arc?.getAttribute('stroke-dasharray') ?? getComputedStyle(arc).strokeDasharray, arc?.getAttribute('stroke-dashoffset') ?? getComputedStyle(arc).strokeDashoffset, getComputedStyle(arc).strokeLinecap],
          eye: [...q('#eyeModal').querySelectorAll('[data-i18n]')].map((e) => [e.dataset.i18n, e.textContent.trim()]),
          eyeSec: q('#eyeSec')?.textContent,
          eyeHint: [q('#eyeHint')?.textContent, q('#eyeHint')?.className],
          boxes: [q('#modalBreath')?.className, getComputedStyle(q('#modalBreath')).display, q('#modalReflect')?.className, getComputedStyle(q('#modalReflect')).display],
          action: [q('#eyeActionBtn')?.textContent.trim(), q('#eyeActionBtn')?.dataset.i18n ?? null, q('#eyeActionBtn')?.classList.contains('primary')],
          mindful: [...q('#mindfulModal').querySelectorAll('[data-i18n]')].map((e) => [e.dataset.i18n, e.textContent.trim()]),
          mindfulBoxes: [q('#mindfulBreathBox')?.className, q('#mindfulBreathBox')?.textContent, q('#mindfulQuestionBox')?.className, q('#mindfulQuestionBox')?.textContent],
        };
      });
      assert.equal(r.viewBox, '0 0 64 64');
      assert.deepEqual(
        r.circles.map((c) => [c.id, c.cx, c.cy, c.r, c.fill, String(c.sw).replace('px', '')]),
        [
          [null, '32', '32', '27', 'none', '5'],
          ['eyeArc', '32', '32', '27', 'none', '5'],
        ],
      );
      assert.deepEqual(r.arc.map((v) => String(v).replace('px', '')), ['169.65', '169.65', 'round']);
      assert.deepEqual(r.eye, [
        ['eye_prompt_title', 'Rest your eyes'],
        ['eye_prompt_body', 'Look at something about 6 metres away for 20 seconds. Blink deliberately.'],
        ['not_now_5', 'Not now (5 min)'],
      ]);
      assert.equal(r.eyeSec, '20 s');
      assert.deepEqual(r.eyeHint, ['', 'card-sub']);
      assert.deepEqual(r.boxes, ['breath-box', 'none', 'info-box', 'none']);
      assert.deepEqual(r.action, ['Start', null, true]);
      assert.deepEqual(r.mindful, [
        ['mindful_title', 'Mindful pause'],
        ['continue', 'Continue'],
        ['not_now_15', 'Not now (15 min)'],
      ]);
      assert.deepEqual(r.mindfulBoxes, ['breath-box', '', 'info-box', '']);
    }));
});

describe('tab switching', () => {
  test('a click makes exactly that tab and its view active; the active tab again changes nothing', () =>
    withPage(browser(), {}, async (s) => {
      const active = () =>
        s.ev(() => ({
          tabs: [...document.querySelectorAll('.tab')].filter((b) => b.classList.contains('active')).map((b) => b.dataset.tab),
          views: [...document.querySelectorAll('.view')].filter((v) => v.classList.contains('active')).map((v) => v.id),
          shown: [...document.querySelectorAll('.view')].filter((v) => getComputedStyle(v).display === 'block').map((v) => v.id),
        }));
      for (const tab of ['clock', 'settings', 'settings', 'routine', 'routine']) {
        const before = await s.storedText();
        await s.showTab(tab);
        assert.deepEqual(await active(), { tabs: [tab], views: [`view-${tab}`], shown: [`view-${tab}`] });
        assert.equal(await s.storedText(), before, 'switching tabs saves nothing');
      }
    }));

  test('a reload returns to the Routine view and the system palette', () =>
    withPage(browser(), { colorScheme: 'dark' }, async (s) => {
      await s.showTab('settings');
      await s.click('#themeBtn');
      await s.click('#themeBtn');
      assert.equal(await s.ev(() => document.documentElement.dataset.theme), 'light');
      await s.reload();
      assert.deepEqual(
        await s.ev(() => [document.documentElement.getAttribute('data-theme'), document.querySelector('.view.active').id, document.querySelector('.tab.active').dataset.tab]),
        [null, 'view-routine', 'routine'],
      );
      assert.equal(await bodyBackground(s), 'rgb(11, 17, 32)');
    }));
});

const bodyBackground = (s) => s.ev(() => getComputedStyle(document.body).backgroundColor);

describe('palettes and theme toggle', () => {
  const LIGHT_BG = 'rgb(241, 245, 249)';
  const DARK_BG = 'rgb(11, 17, 32)';

  for (const [scheme, presses] of [
    ['light', [['dark', DARK_BG], ['light', LIGHT_BG], ['dark', DARK_BG]]],
    ['dark', [['dark', DARK_BG], ['light', LIGHT_BG], ['dark', DARK_BG]]],
  ]) {
    test(`system prefers ${scheme}: presses alternate, starting from "dark"`, () =>
      withPage(browser(), { colorScheme: scheme }, async (s) => {
        assert.equal(await s.ev(() => document.documentElement.getAttribute('data-theme')), null);
        assert.equal(await bodyBackground(s), scheme === 'dark' ? DARK_BG : LIGHT_BG);
        for (const [attr, bg] of presses) {
          await s.click('#themeBtn');
          assert.equal(await s.ev(() => document.documentElement.getAttribute('data-theme')), attr);
          assert.equal(await bodyBackground(s), bg);
        }
        assert.equal(await s.storedText(), null, 'the theme is never saved');
      }));
  }

  const TOKENS = {
    '--bg': ['#f1f5f9', '#0b1120'],
    '--surface': ['#ffffff', '#131c2e'],
    '--card': ['#f8fafc', '#1a253b'],
    '--border': ['rgba(15, 23, 42, 0.11)', 'rgba(255, 255, 255, 0.11)'],
    '--text': ['#0f172a', '#f1f5f9'],
    '--muted': ['#475569', '#94a3b8'],
    '--teal': ['#0f766e', '#2dd4bf'],
    '--teal-soft': ['rgba(15, 118, 110, 0.11)', 'rgba(45, 212, 191, 0.14)'],
    '--blue': ['#2563eb', '#60a5fa'],
    '--blue-soft': ['rgba(37, 99, 235, 0.11)', 'rgba(96, 165, 250, 0.14)'],
    '--indigo': ['#4f46e5', '#818cf8'],
    '--indigo-soft': ['rgba(79, 70, 229, 0.11)', 'rgba(129, 140, 248, 0.14)'],
    '--green': ['#15803d', '#4ade80'],
    '--green-soft': ['rgba(21, 128, 61, 0.11)', 'rgba(74, 222, 128, 0.14)'],
    '--red': ['#dc2626', '#f87171'],
  };
  const SHADOW = ['0 12px 32px rgba(15, 23, 42, 0.08)', '0 18px 40px rgba(0, 0, 0, 0.45)'];

  // Compares each token by the colour the browser computes from it, so the
  // spelling of the value in the style block does not matter.
  const palette = (s) =>
    s.ev(
      ({ tokens, shadow }) => {
        const probe = document.createElement('div');
        document.body.appendChild(probe);
        const color = (v) => {
          probe.style.color = v;
          return getComputedStyle(probe).color;
        };
        const boxShadow = (v) => {
          probe.style.boxShadow = v;
          return getComputedStyle(probe).boxShadow;
        };
        const out = {};
        for (const [name, [light, dark]] of Object.entries(tokens)) {
          out[name] = { got: color(`var(${name})`), light: color(light), dark: color(dark) };
        }
        out['--shadow'] = { got: boxShadow('var(--shadow)'), light: boxShadow(shadow[0]), dark: boxShadow(shadow[1]) };
        probe.remove();
        return out;
      },
      { tokens: TOKENS, shadow: SHADOW },
    );

  for (const [name, scheme, attr, want] of [
    ['light system, no attribute', 'light', null, 'light'],
    ['light system, data-theme dark', 'light', 'dark', 'dark'],
    ['dark system, no attribute', 'dark', null, 'dark'],
    ['dark system, data-theme light', 'dark', 'light', 'light'],
  ]) {
    test(`colour tokens: ${name} gives the ${want} palette`, () =>
      withPage(browser(), { colorScheme: scheme }, async (s) => {
        if (attr) await s.ev((a) => document.documentElement.setAttribute('data-theme', a), attr);
        const p = await palette(s);
        for (const [token, v] of Object.entries(p)) assert.equal(v.got, v[want], `${token} in the ${want} palette`);
      }));
  }

  // Where the tokens are used, in both palettes.
  const USES = [
    ['body', 'backgroundColor', '--bg'],
    ['body', 'color', '--text'],
    ['header', 'backgroundColor', '--surface'],
    ['#card-eye', 'backgroundColor', '--surface'],
    ['#langSelect', 'backgroundColor', '--card'],
    ['header [data-i18n="tagline"]', 'color', '--muted'],
    ['.tab:not(.active)', 'color', '--muted'],
    ['#eyeSub', 'color', '--muted'],
    ['footer', 'color', '--muted'],
    ['footer a', 'color', '--teal'],
    ['#eyeBar', 'backgroundColor', '--teal'],
    ['#eyeBar', 'parent.backgroundColor', '--border'],
    ['#card-eye .badge', 'color', '--teal'],
    ['#card-eye .badge', 'backgroundColor', '--teal-soft'],
    ['#card-tears .badge', 'color', '--blue'],
    ['#card-tears .badge', 'backgroundColor', '--blue-soft'],
    ['#card-naps .badge', 'color', '--indigo'],
    ['#card-naps .badge', 'backgroundColor', '--indigo-soft'],
    ['#card-practice .badge', 'color', '--green'],
    ['#card-practice .badge', 'backgroundColor', '--green-soft'],
    ['#modalBreath', 'color', '--teal'],
    ['#modalBreath', 'backgroundColor', '--teal-soft'],
    ['#modalReflect', 'backgroundColor', '--indigo-soft'],
    ['#quitBtn', 'color', '--red'],
    ['#unsubBtn', 'color', '--red'],
    ['#eyeModal', 'backgroundColor', '--surface'],
  ];
  for (const scheme of ['light', 'dark']) {
    test(`the tokens are used where they belong (${scheme})`, () =>
      withPage(browser(), { colorScheme: scheme }, async (s) => {
        const got = await s.ev((uses) => {
          const probe = document.createElement('div');
          document.body.appendChild(probe);
          const out = uses.map(([sel, prop, token]) => {
            let el = document.querySelector(sel);
            let p = prop;
            if (p.startsWith('parent.')) {
              el = el.parentElement;
              p = p.slice(7);
            }
            probe.style.color = `var(${token})`;
            return [sel, prop, getComputedStyle(el)[p], getComputedStyle(probe).color];
          });
          probe.remove();
          return out;
        }, USES);
        for (const [sel, prop, value, want] of got) assert.equal(value, want, `${sel} ${prop}`);
      }));
  }

  test('dialog frame and backdrop', () =>
    withPage(browser(), {}, async (s) => {
      await s.click('#card-eye .card-head button');
      const r = await s.ev(() => {
        const d = document.getElementById('eyeModal');
        const st = getComputedStyle(d);
        const bd = getComputedStyle(d, '::backdrop');
        return {
          radius: st.borderTopLeftRadius,
          padding: st.paddingTop,
          shadow: st.boxShadow,
          backdrop: bd.backgroundColor,
          blur: bd.backdropFilter,
          ring: getComputedStyle(document.querySelector('.ring-svg')).transform,
        };
      });
      assert.equal(r.radius, '18px');
      assert.equal(r.padding, '22px');
      assert.equal(r.shadow, 'rgba(0, 0, 0, 0.35) 0px 24px 64px 0px');
      assert.equal(r.backdrop, 'rgba(15, 23, 42, 0.55)');
      assert.equal(r.blur, 'blur(4px)');
      assert.match(r.ring, /^matrix\((6\.\d+e-17|0), -1, 1, (6\.\d+e-17|0), 0, 0\)$/);
    }));

  // The text on --teal: white in the light palette; in the dark palette the
  // dark background colour, since white on #2dd4bf is far below 4.5:1.
  for (const [scheme, attr, want] of [
    ['light', null, 'rgb(255, 255, 255)'],
    ['light', 'dark', 'rgb(11, 17, 32)'],
    ['dark', null, 'rgb(11, 17, 32)'],
    ['dark', 'light', 'rgb(255, 255, 255)'],
  ]) {
    test(`text on teal (active tab, primary buttons): ${scheme} system, data-theme ${attr}`, () =>
      withPage(browser(), { colorScheme: scheme }, async (s) => {
        if (attr) await s.ev((a) => document.documentElement.setAttribute('data-theme', a), attr);
        const r = await s.ev(() => {
          const probe = document.createElement('div');
          document.body.appendChild(probe);
          probe.style.color = 'var(--teal)';
          const teal = getComputedStyle(probe).color;
          probe.remove();
          const tab = document.querySelector('.tab.active');
          const prim = document.querySelector('#card-eye .card-head .btn.primary, #card-eye .card-head button');
          return {
            teal,
            tab: [getComputedStyle(tab).backgroundColor, getComputedStyle(tab).color],
            primary: [getComputedStyle(prim).backgroundColor, getComputedStyle(prim).color],
          };
        });
        assert.deepEqual(r.tab, [r.teal, want]);
        assert.deepEqual(r.primary, [r.teal, want]);
      }));
  }
});

describe('layout', () => {
  test('classes and dimensions of the main blocks', () =>
    withPage(browser(), {}, async (s) => {
      const r = await s.ev(() => {
        const cs = (sel, ...props) => {
          const st = getComputedStyle(document.querySelector(sel));
          return props.map((p) => st[p]);
        };
        return {
          body: cs('body', 'marginTop', 'lineHeight', 'fontFamily'),
          wrap: cs('.wrap', 'maxWidth', 'paddingTop', 'paddingLeft', 'paddingBottom'),
          header: cs('header', 'borderTopLeftRadius', 'paddingTop', 'paddingLeft', 'marginBottom'),
          logo: cs('.logo', 'width', 'height', 'borderTopLeftRadius'),
          card: cs('#card-eye', 'borderTopLeftRadius', 'paddingTop', 'flexDirection', 'rowGap'),
          badge: cs('#card-eye .badge', 'width', 'height', 'borderTopLeftRadius'),
          bigNum: cs('#eyeCountdown', 'fontSize', 'fontWeight', 'fontVariantNumeric'),
          bar: cs('#eyeBar', 'height', 'transitionDuration'),
          tab: cs('.tab', 'borderTopLeftRadius', 'fontSize', 'fontWeight', 'paddingTop', 'paddingLeft'),
          btn: cs('#card-eye .card-head button', 'borderTopLeftRadius', 'fontSize', 'fontWeight', 'paddingTop', 'paddingLeft'),
          grid: cs('#view-routine .grid', 'display', 'columnGap'),
        };
      });
      assert.equal(r.body[0], '0px');
      assert.match(r.body[2], /^-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, system-ui, sans-serif$/);
      assert.deepEqual(r.wrap, ['960px', '20px', '16px', '56px']);
      assert.deepEqual(r.header, ['16px', '12px', '16px', '20px']);
      assert.deepEqual(r.logo, ['38px', '38px', '10px']);
      assert.deepEqual(r.card, ['16px', '16px', 'column', '10px']);
      assert.deepEqual(r.badge, ['34px', '34px', '10px']);
      assert.deepEqual(r.bigNum, ['36px', '700', 'tabular-nums']);
      assert.deepEqual(r.bar, ['6px', '0.3s']);
      assert.deepEqual(r.tab, ['10px', '13.5px', '600', '8px', '14px']);
      assert.deepEqual(r.btn, ['9px', '13px', '600', '7px', '13px']);
      assert.deepEqual(r.grid, ['grid', '14px']);
    }));

  for (const [width, columns] of [
    [1100, 3],
    [620, 2],
    [560, 1],
  ]) {
    test(`card grid at a ${width} px window has ${columns} column(s)`, () =>
      withPage(browser(), { viewport: { width, height: 800 } }, async (s) => {
        const cols = await s.ev(() => getComputedStyle(document.querySelector('#view-routine .grid')).gridTemplateColumns.split(' ').length);
        assert.equal(cols, columns);
      }));
  }

  for (const [width, want] of [
    [1100, 420],
    [400, 368],
  ]) {
    test(`eye dialog in a ${width} px window is ${want} px wide`, () =>
      withPage(browser(), { viewport: { width, height: 800 } }, async (s) => {
        await s.click('#card-eye .card-head button');
        await eventually(() => s.isOpen('eyeModal'));
        const w = await s.ev(() => document.getElementById('eyeModal').getBoundingClientRect().width);
        assert.equal(Math.round(w), want);
      }));
  }
});

test('links that open a new browsing context have no access to their opener', () =>
  withPage(browser(), {}, async (s) => {
    const blank = await s.ev(() => [...document.querySelectorAll('a[target="_blank"]')].map((a) => [a.id, a.getAttribute('rel')]));
    assert.ok(blank.length >= 2);
    for (const [id, rel] of blank) assert.match(rel ?? '', /\bnoopener\b|\bnoreferrer\b/, `link ${id}`);
  }));

test('the header vision link gets the language; the footer vision link never does', () =>
  withPage(browser(), { query: '?lang=ja' }, async (s) => {
    const links = () => s.ev(() => [document.getElementById('visionLink').getAttribute('href'), document.querySelector('footer a').getAttribute('href')]);
    assert.deepEqual(await links(), [`${TOOLS_ORIGIN}/vision/?lang=ja`, `${TOOLS_ORIGIN}/vision/`]);
    await s.page.selectOption('#langSelect', 'pt');
    assert.deepEqual(await links(), [`${TOOLS_ORIGIN}/vision/?lang=pt`, `${TOOLS_ORIGIN}/vision/`]);
  }));

