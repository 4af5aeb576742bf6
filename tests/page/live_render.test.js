// A streaming reply's live renders in Chromium: at every point of random
// replies the bubble shows exactly what rendering the text so far at once
// gives, and the elements of blocks that did not change stay the same
// elements, so a finished code block's Copy keeps its "Copied!", its focus
// and its click while the reply streams on.
'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setUp, openPage, host, finishRowEntrances } = require('./harness.js');
const { greet } = require('./page_helpers.js');

let env;
before(async () => { env = await setUp(process.argv); });
after(async () => { await env.close(); });

// The same pseudo-random numbers at every run.
function randomNumbers(seed) {
  return () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed; };
}

// Lines a reply is made of: every block kind, opened and closed, half-made
// tables, lone "|" lines, markers inside items, carriage returns, markup
// and characters beyond one UTF-16 unit.
const LINES = [
  'Plain text with **bold**, *it*, `code` and [a link](https://example.org/a?b=1&c=2).',
  'é中文 and 😀 beyond the basic plane ✓', 'more words', '', '', '',
  '```js', '```', '```', '```py', '``` trailing label', 'let a = 1; // <b> & </code>', '    indented code', '``',
  '| a | b |', '|---|:-:|', '| 1 | 2 |', '| 3 |', '|', '| x', 'a | b', '||', '|-|',
  '- item', '* star item', '+ plus', '  - sub item', '    - deeper', '1. one', '2. two', '10. ten',
  '   ```sh', '   echo "<hi>"', '   ```', '  continuation text', '-', '1',
  '> quote', '>', '>> not a quote', '# Heading', '## Sub **bold**', '###', '#### four', '#x',
  '---', '***', '- - -', '___', '===', '#',
  'text\r', '> q\r', '```\r', '\r',
];

function randomReplies(count, seed, maxLines) {
  const next = randomNumbers(seed);
  const replies = [];
  for (let r = 0; r < count; r++) {
    const n = 1 + next() % maxLines;
    const lines = [];
    for (let k = 0; k < n; k++) lines.push(LINES[next() % LINES.length]);
    let text = lines.join('\n');
    if (next() % 3 === 0) text += '\n';
    if (text.trim()) replies.push(text);
  }
  return replies;
}

// Streams each reply into a bubble, one live render at each of the given
// cut points (cuts(reply) -> increasing lengths), and after each render
// compares the bubble, cursor left out, with the whole text so far rendered
// at once; the top-level elements that the whole render kept from the one
// before must be the same elements. Then the end of the reply is compared
// with its final form. Returns the first difference, or null.
async function firstDifference(page, replies, cutMode, seed) {
  return page.evaluate(({ replies, cutMode, seed }) => {
    let state = seed;
    const random = () => { state = (state * 1103515245 + 12345) & 0x7fffffff; return state; };
    const cutsOf = (text) => {
      const cuts = [];
      if (cutMode === 'every') for (let end = 0; end <= text.length; end++) cuts.push(end);
      else for (let end = 0; end < text.length;) { end = Math.min(text.length, end + 1 + random() % 12); cuts.push(end); }
      return cuts;
    };
    const whole = document.createElement('div');
    const shown = (bubble) => {
      const copy = bubble.cloneNode(true);
      for (const cursor of copy.querySelectorAll('.cursor')) cursor.remove();
      return copy.innerHTML;
    };
    for (const reply of replies) {
      window.__host({ type: 'new_chat' });
      window.__host({ type: 'assistant_start' });
      const bubble = currentBubble;
      let before = { html: [], nodes: [] };
      for (const end of cutsOf(reply)) {
        bubble._rawText = reply.slice(0, end);
        lastRenderTime = -1e9;
        liveRender();
        whole.innerHTML = renderMarkdown(bubble._rawText);
        if (shown(bubble) !== whole.innerHTML) return { reply, end, live: shown(bubble), whole: whole.innerHTML };
        const now = { html: Array.from(whole.children, (el) => el.outerHTML), nodes: Array.from(bubble.children) };
        for (let k = 0; k < now.html.length && now.html[k] === before.html[k]; k++) {
          if (now.nodes[k] !== before.nodes[k]) return { reply, end, rebuilt: k, html: now.html[k] };
        }
        before = now;
      }
      window.__host({ type: 'gen_done', stopped: false });
      whole.innerHTML = renderMarkdown(reply);
      finishOpenBlocks(whole);
      if (shown(bubble) !== whole.innerHTML) return { reply, end: 'gen_done', live: shown(bubble), whole: whole.innerHTML };
    }
    return null;
  }, { replies, cutMode, seed });
}

describe('a live render shows what rendering the whole text at once shows', () => {
  async function rendererPage() {
    const { page } = await openPage(env, { hljs: false });
    await greet(page);
    return page;
  }

  it('random replies rendered at every point, one character after another', async () => {
    const page = await rendererPage();
    const replies = randomReplies(60, 7, 9);
    for (let from = 0; from < replies.length; from += 10) {
      assert.equal(await firstDifference(page, replies.slice(from, from + 10), 'every', 1), null);
    }
  });

  it('random replies rendered in random steps, as tokens arrive between frames', async () => {
    const page = await rendererPage();
    const replies = randomReplies(300, 11, 16);
    for (let from = 0; from < replies.length; from += 50) {
      assert.equal(await firstDifference(page, replies.slice(from, from + 50), 'steps', from + 3), null);
    }
  });

  // Each split: a render of the text up to the split, then of the whole.
  it('random replies split in two at every point', async () => {
    const page = await rendererPage();
    const replies = randomReplies(10, 5, 9);
    const splits = replies.flatMap((reply) => Array.from({ length: reply.length + 1 }, (_, end) => ({ reply, end })));
    const difference = await page.evaluate((list) => {
      const whole = document.createElement('div');
      for (const { reply, end } of list) {
        window.__host({ type: 'new_chat' });
        window.__host({ type: 'assistant_start' });
        for (const text of [reply.slice(0, end), reply]) {
          currentBubble._rawText = text;
          lastRenderTime = -1e9;
          lastRenderLen = -1;
          liveRender();
        }
        const bubble = currentBubble;
        bubble.querySelector('.cursor')?.remove();
        whole.innerHTML = renderMarkdown(reply);
        if (bubble.innerHTML !== whole.innerHTML) return { reply, end, live: bubble.innerHTML, whole: whole.innerHTML };
        window.__host({ type: 'gen_done', stopped: false });
      }
      return null;
    }, splits);
    assert.equal(difference, null);
  });

  it('a renderer failure mid-reply shows the rest as typed, and the next render recovers', async () => {
    const page = await rendererPage();
    const view = await page.evaluate(() => {
      window.__host({ type: 'assistant_start' });
      const render = (text) => {
        currentBubble._rawText = text;
        lastRenderTime = -1e9;
        liveRender();
        return currentBubble.innerHTML.replace('<span class="cursor"></span>', '');
      };
      const views = [render('# Title\n\n<b>')];
      const real = renderMarkdown;
      renderMarkdown = () => { throw new Error('renderer bug'); };
      views.push(render('# Title\n\n<b> and more'));
      renderMarkdown = real;
      views.push(render('# Title\n\n<b> and more.'));
      return views;
    });
    assert.deepEqual(view, ['<h1>Title</h1><p>&lt;b&gt;</p>', '<h1>Title</h1><p>&lt;b&gt; and more</p>',
      '<h1>Title</h1><p>&lt;b&gt; and more.</p>']);
  });
});

describe('finished blocks keep their elements while the reply streams', () => {
  function stubClipboard(page) {
    return page.evaluate(() => {
      window.__clipboard = [];
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: {
        writeText(text) { window.__clipboard.push(text); return Promise.resolve(); },
      } });
    });
  }
  async function streamingPage() {
    const { page } = await openPage(env, { clock: true });
    await stubClipboard(page);
    await greet(page);
    return page;
  }
  const liveTokens = async (page, ...texts) => {
    for (const text of texts) {
      await host(page, { type: 'token', text });
      await page.clock.runFor(100);
    }
  };
  const clipboard = (page) => page.evaluate(() => window.__clipboard.slice());
  const copyButton = (page, selector) => page.evaluate((sel) => {
    const btn = document.querySelector(sel);
    return { text: btn.textContent, copied: btn.classList.contains('copied'), same: btn === window.__button, focused: document.activeElement === btn };
  }, selector);
  const keepButton = (page, selector) => page.evaluate((sel) => { window.__button = document.querySelector(sel); }, selector);

  // Where a finished block stands: as a block of its own, and inside a list
  // item that the reply goes on writing.
  const places = [
    ['a block of its own', 'Run:\n```sh\nmake <all> && echo ok\n```\n', '.copy-btn', 'make <all> && echo ok',
      ['Then ', 'more ', 'text.\n\n', '- a list\n', '- that grows']],
    ['a block inside a list item the reply still writes', '1. Install:\n   ```sh\n   pip install "<x>"\n   ```\n',
      'li .copy-btn', 'pip install "<x>"', ['   and wait.\n', '2. Run ', 'it', '\n3. Done']],
  ];
  for (const [name, opening, selector, code, more] of places) {
    it(name + ': "Copied!" stays for its 2000 ms while renders come', async () => {
      const page = await streamingPage();
      await host(page, { type: 'assistant_start' });
      await liveTokens(page, opening);
      await finishRowEntrances(page);
      await keepButton(page, selector);
      await page.click(selector);
      await liveTokens(page, ...more);
      assert.deepEqual(await clipboard(page), [code]);
      assert.deepEqual(await copyButton(page, selector), { text: 'Copied!', copied: true, same: true, focused: true });
      await page.clock.runFor(2000);
      assert.deepEqual(await copyButton(page, selector), { text: 'Copy', copied: false, same: true, focused: true });
    });

    it(name + ': reached with Tab it keeps the focus, and Enter copies', async () => {
      const page = await streamingPage();
      await host(page, { type: 'assistant_start' });
      await liveTokens(page, opening);
      await keepButton(page, selector);
      await page.focus('#theme-btn');
      await page.evaluate(() => document.activeElement.blur());
      for (let n = 0; n < 20 && !(await copyButton(page, selector)).focused; n++) await page.keyboard.press('Tab');
      await liveTokens(page, ...more);
      assert.deepEqual(await copyButton(page, selector), { text: 'Copy', copied: false, same: true, focused: true });
      await page.keyboard.press('Enter');
      await page.clock.runFor(1);
      assert.deepEqual(await clipboard(page), [code]);
      assert.equal((await copyButton(page, selector)).text, 'Copied!');
    });
  }

  it('Copy is an ordinary click: pressed, dragged away and released, it copies nothing', async () => {
    const page = await streamingPage();
    await host(page, { type: 'assistant_start' });
    await liveTokens(page, '```sh\nls\n```\n');
    await finishRowEntrances(page);
    const box = await page.locator('.copy-btn').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y + 80);
    await page.mouse.up();
    await page.clock.runFor(1);
    assert.deepEqual(await clipboard(page), []);
    assert.equal(await page.textContent('.copy-btn'), 'Copy');
  });

  // Following the reply would move an earlier reply's button from under
  // the pointer between press and release, and the click would be lost.
  it('while a press lasts the view holds still, so the click reaches the button', async () => {
    const page = await streamingPage();
    await host(page, { type: 'assistant_start' }, { type: 'token', text: 'line\n\n'.repeat(30) + 'Earlier:\n```py\nprint("<x>")\n```' },
      { type: 'gen_done', stopped: false }, { type: 'assistant_start' });
    await liveTokens(page, 'Now ');
    await finishRowEntrances(page);
    const box = await page.locator('.copy-btn').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await liveTokens(page, 'a\n\n', 'b\n\n');
    assert.equal((await page.locator('.copy-btn').boundingBox()).y, box.y);
    await page.mouse.up();
    await page.clock.runFor(1);
    assert.deepEqual(await clipboard(page), ['print("<x>")']);

    // Released, the reader near the bottom follows the reply again.
    await liveTokens(page, 'c\n\n'.repeat(8));
    assert.equal(await page.evaluate(() => {
      const el = document.getElementById('messages-outer');
      return el.scrollHeight - el.scrollTop - el.clientHeight;
    }), 0);
  });
});
