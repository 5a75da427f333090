// Accessibility: axe-core on the three views and both dialogs in both
// palettes (and right to left), and the roles and names the markup carries
// for assistive technology.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, withPage, eventually, axeFindings, T0, EN } from './harness.mjs';

const browser = useBrowser();

// Every module on and a cached news item, so every card and the strip show.
const EVERYTHING = {
  eyeOn: true,
  tearsOn: true,
  napsOn: true,
  practiceOn: true,
  breathOn: true,
  reflectOn: true,
  mindfulOn: true,
  newsOn: true,
  nlEmail: 'me@example.org',
  newsCache: { at: T0 - 1000, doc: { items: [{ title: { en: 'Sharper screens' }, body: { en: 'A new contrast test.' }, url: { en: 'https://tools.norvex.example/vision/' } }] } },
};

const report = (findings) =>
  findings.map((f) => `${f.impact} ${f.id}: ${f.help}\n    ${f.nodes.slice(0, 4).join('\n    ')}`).join('\n');

const THEMES = [
  { name: 'light', colorScheme: 'light' },
  { name: 'dark (system)', colorScheme: 'dark' },
  { name: 'dark (toggle)', colorScheme: 'light', toggle: true },
  { name: 'Arabic, light', colorScheme: 'light', lang: 'ar' },
];

for (const theme of THEMES) {
  describe(`axe-core, ${theme.name}`, () => {
    const open = (body) =>
      withPage(browser(), { colorScheme: theme.colorScheme, storage: { ...EVERYTHING, lang: theme.lang ?? 'en' } }, async (s) => {
        if (theme.toggle) await s.click('#themeBtn');
        await s.runFor(1000);
        // the progress bar animates its width; let the transition finish
        await s.ev(() => document.getAnimations().forEach((a) => a.finish()));
        await body(s);
      });

    for (const tab of ['routine', 'clock', 'settings']) {
      test(`the ${tab} view has no serious or critical findings`, () =>
        open(async (s) => {
          await s.showTab(tab);
          if (tab === 'routine') await s.click('#card-naps .card-head button');
          if (tab === 'settings') {
            await s.click('button[data-i18n="nl_subscribe"]');
            await eventually(async () => assert.notEqual(await s.text('nlStatus'), ''));
          }
          const findings = await axeFindings(s.page);
          assert.equal(findings.length, 0, report(findings));
        }));
    }

    test('the eye dialog, counting, has no serious or critical findings', () =>
      open(async (s) => {
        await s.click('#card-eye .card-head button');
        await s.click('#eyeActionBtn');
        await s.runFor(3000);
        const findings = await axeFindings(s.page);
        assert.equal(findings.length, 0, report(findings));
      }));

    test('the mindful dialog has no serious or critical findings', () =>
      open(async (s) => {
        await s.click('#card-mindful .card-head button');
        await s.runFor(200);
        const findings = await axeFindings(s.page);
        assert.equal(findings.length, 0, report(findings));
      }));
  });
}

describe('roles and names', () => {
  test('the tabs are tabs, and exactly the active one is selected', () =>
    withPage(browser(), {}, async (s) => {
      const tabs = () => s.ev(() => [...document.querySelectorAll('.tab')].map((b) => [b.getAttribute('role'), b.getAttribute('aria-selected')]));
      assert.deepEqual(await tabs(), [
        ['tab', 'true'],
        ['tab', 'false'],
        ['tab', 'false'],
      ]);
      await s.showTab('settings');
      assert.deepEqual(await tabs(), [
        ['tab', 'false'],
        ['tab', 'false'],
        ['tab', 'true'],
      ]);
      assert.equal(await s.page.getByRole('tab', { selected: true }).textContent(), EN.tab_settings);
    }));

  test('the wake-up field, the icon-only buttons and both dialogs have accessible names', () =>
    withPage(browser(), { storage: { napsOn: true, mindfulOn: true } }, async (s) => {
      assert.equal(await s.page.getByLabel(EN.woke_at).count(), 1);
      assert.equal(await s.page.getByLabel(EN.woke_at).getAttribute('id'), 'wakeInput');
      for (const sel of ['#themeBtn', '#card-naps .card-head button']) {
        const snap = await s.page.locator(sel).ariaSnapshot();
        assert.match(snap, /button "[^"]*[A-Za-z]{3}[^"]*"/, `${sel} has a name in words: ${snap}`);
      }
      await s.click('#card-eye .card-head button');
      assert.equal(await s.page.getByRole('dialog', { name: EN.eye_prompt_title }).count(), 1);
      await s.page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await s.isOpen('eyeModal'), false));
      await s.click('#card-mindful .card-head button');
      assert.equal(await s.page.getByRole('dialog', { name: EN.mindful_title }).count(), 1);
    }));
});
