// Daily practice: the habit buttons and the habit picked.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, withPage, eventually, DEFAULT_STATE } from './harness.mjs';

const browser = useBrowser();

const buttons = (s) =>
  s.ev(() => [...document.getElementById('practiceButtons').children].map((b) => [b.tagName, b.className, b.textContent]));

test('with the defaults: three plain buttons in order, none marked', () =>
  withPage(browser(), { storage: { practiceOn: true } }, async (s) => {
    assert.equal(await s.styleDisplay('card-practice'), 'flex');
    assert.deepEqual(await buttons(s), [
      ['BUTTON', 'btn', 'Stretch or walk'],
      ['BUTTON', 'btn', 'Breathing exercise'],
      ['BUTTON', 'btn', 'Read 15 min'],
    ]);
  }));

test('a pick is marked, saved, and still marked after a reload and on the next day', () =>
  withPage(browser(), { storage: { practiceOn: true } }, async (s) => {
    await s.page.click('#practiceButtons button:text-is("Breathing exercise")');
    const want = [
      ['BUTTON', 'btn', 'Stretch or walk'],
      ['BUTTON', 'btn primary', '\u2713 Breathing exercise'],
      ['BUTTON', 'btn', 'Read 15 min'],
    ];
    assert.deepEqual(await buttons(s), want);
    assert.deepEqual(await s.stored(), { ...DEFAULT_STATE, practiceOn: true, practiceDone: 'Breathing exercise' });
    await s.fastForward(26 * 3600 * 1000);
    await s.reload();
    assert.deepEqual(await buttons(s), want);
    await s.page.click('#practiceButtons button:text-is("Read 15 min")');
    assert.deepEqual((await buttons(s)).map((b) => b[1]), ['btn', 'btn', 'btn primary']);
    assert.equal((await s.stored()).practiceDone, 'Read 15 min');
  }));

test('picking the marked habit again changes nothing visible and saves again', () =>
  withPage(browser(), { serve: 'fakeHost', hostState: { status: 200, json: { practiceOn: true, practiceDone: 'Read 15 min' } } }, async (s) => {
    const before = await buttons(s);
    await s.page.click('#practiceButtons button:text-is("\u2713 Read 15 min")');
    await eventually(() => s.puts.length === 1);
    assert.deepEqual(await buttons(s), before);
    assert.equal(JSON.parse(s.puts[0].body).practiceDone, 'Read 15 min');
  }));

const LISTS = [
  { name: 'two habits with the same text are both marked', habits: ['Walk', 'Tea', 'Walk'], done: 'Walk', want: [['btn primary', '\u2713 Walk'], ['btn', 'Tea'], ['btn primary', '\u2713 Walk']] },
  { name: 'a pick that equals no habit marks nothing', habits: ['Walk', 'Tea'], done: 'Swim', want: [['btn', 'Walk'], ['btn', 'Tea']] },
  { name: 'an empty list gives no buttons', habits: [], done: '', want: [] },
  { name: 'a missing list gives no buttons', habits: null, done: '', want: [] },
  {
    name: 'habit texts are set as text, never as markup',
    habits: ['<img src="/x.png" onerror="window.__pwned=1">', '<b>bold</b>'],
    done: '<b>bold</b>',
    want: [['btn', '<img src="/x.png" onerror="window.__pwned=1">'], ['btn primary', '\u2713 <b>bold</b>']],
  },
];
for (const c of LISTS) {
  test(c.name, () =>
    withPage(browser(), { storage: { practiceOn: true, habits: c.habits, practiceDone: c.done } }, async (s) => {
      assert.deepEqual((await buttons(s)).map((b) => b.slice(1)), c.want);
      assert.equal(await s.ev(() => document.querySelectorAll('#practiceButtons img, #practiceButtons b').length), 0);
      assert.equal(await s.ev(() => window.__pwned), undefined);
    }));
}

test('a language switch leaves the habit texts unchanged', () =>
  withPage(browser(), { storage: { practiceOn: true, practiceDone: 'Stretch or walk' } }, async (s) => {
    const before = await buttons(s);
    for (const lang of ['zh', 'ar', 'en']) {
      await s.page.selectOption('#langSelect', lang);
      assert.deepEqual(await buttons(s), before);
    }
  }));
