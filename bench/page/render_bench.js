// Render figures of the chat page in Chromium (with highlight.js):
//  1. a live render while a reply of mixed markdown with code blocks streams,
//     at 2,000, 8,000 and 32,000 characters: the 95th percentile over the
//     last 2,000 characters before that length, streamed 6 characters a
//     render (20 tokens a second, a render every 80 ms), for the page's
//     render (the open tail only) beside the whole bubble rebuilt from the
//     whole text at each render, as the page once did;
//  2. the render time spent while a 2,048-token reply streams at 20 tokens a
//     second, on a simulated clock: the page's performance.now and animation
//     frames are driven by the benchmark, so 102 s of reply take seconds.
'use strict';
process.env.VELKIN_NODE_MODULES = process.env.VELKIN_NODE_MODULES || require('node:path').resolve(__dirname, '../../node_modules');
const { setUp, openPage } = require('../../tests/page/harness.js');

// About 1,100 characters of the markdown a model writes.
const UNIT = [
  '## Step {n}: setting things up',
  '',
  'First install the **dependencies** and check the `config.toml` file; see [the guide](https://example.org/guide) for *details*.',
  '',
  '```python',
  'def load_{n}(path: str) -> dict:',
  '    with open(path, encoding="utf-8") as f:',
  '        return {k: v for k, v in (line.split("=", 1) for line in f)}',
  '```',
  '',
  '- keep the `cache` warm',
  '- run the tests',
  '  - unit tests first',
  '1. then the **integration** suite',
  '',
  '| Option | Default | Meaning |',
  '|--------|---------|---------|',
  '| `jobs` | 4 | parallel workers |',
  '| `retry` | no | retry failed steps |',
  '',
  '> Note: the first run takes longer, as the _cache_ is empty.',
  '',
  '```js',
  'const total{n} = items.reduce((sum, item) => sum + item.size, 0);',
  'console.log(`total: ${total}`);',
  '```',
  '',
  'That is all for this step.',
  '',
].join('\n');

function mixedText(chars) {
  let text = '';
  for (let n = 1; text.length < chars; n++) text += UNIT.replaceAll('{n}', n);
  return text.slice(0, chars);
}

// Controllable time for the page: performance.now and requestAnimationFrame
// answer to the benchmark; the real clock stays available for measuring.
function simulatedClock() {
  const realNow = performance.now.bind(performance);
  let simNow = 0;
  let frames = [];
  performance.now = () => simNow;
  window.requestAnimationFrame = (cb) => { frames.push(cb); return frames.length; };
  window.__sim = {
    realNow,
    // Advances simulated time in 60 Hz frames; returns real ms spent in frames.
    advance(ms) {
      let spent = 0;
      let renders = 0;
      const end = simNow + ms;
      while (simNow + 1000 / 60 <= end) {
        simNow += 1000 / 60;
        const due = frames;
        frames = [];
        for (const cb of due) {
          const before = realNow();
          const rendersBefore = window.__renders || 0;
          cb(simNow);
          if (window.__renders !== rendersBefore) void document.body.offsetHeight;  // include layout
          spent += realNow() - before;
          renders += (window.__renders || 0) - rendersBefore;
        }
      }
      simNow = end;
      return { spent, renders };
    },
  };
}

async function main() {
  const env = await setUp(process.argv);
  try {
    const { page } = await openPage(env, { initScripts: [simulatedClock] });
    if (await page.evaluate(() => typeof hljs) !== 'object') throw new Error('highlight.min.js did not load');
    await page.evaluate(() => {
      const real = renderSafely;
      window.__renders = 0;
      renderSafely = function (text, where, blocks) { if (where === 'liveRender') window.__renders++; return real(text, where, blocks); };
      window.__host({ type: 'load_done' });
    });

    console.log('chat page, Chromium ' + env.browser.version() + ', highlight.js loaded');
    console.log('live render while a reply streams (render + DOM + highlight pass + layout), 95th percentile:');
    for (const chars of [2000, 8000, 32000]) {
      const text = mixedText(chars);
      const result = await page.evaluate((t) => {
        const WINDOW = 2000;   // characters measured before the length
        const STEP = 6;        // characters a render at 20 tokens a second
        const p95 = (list) => list.slice().sort((a, b) => a - b)[Math.ceil(list.length * 0.95) - 1];
        const timed = (render) => {
          const before = window.__sim.realNow();
          render();
          void document.body.offsetHeight;
          return window.__sim.realNow() - before;
        };
        const renderAt = (length) => {
          currentBubble._rawText = t.slice(0, length);
          lastRenderTime = -1e9;
          liveRender();
        };
        // The live render as the page once made it: the whole text, every element rebuilt.
        const wholeBubble = (length) => {
          currentBubble._rawText = t.slice(0, length);
          currentBubble.innerHTML = renderSafely(currentBubble._rawText, 'liveRender');
          currentBubble.classList.add('rendered');
          highlightBubble(currentBubble, true);
          const last = currentBubble.lastElementChild;
          (last && CURSOR_HOSTS.includes(last.tagName) ? last : currentBubble).appendChild(currentCursor);
        };
        const from = Math.max(0, t.length - WINDOW);
        const tail = [];
        window.__host({ type: 'assistant_start' });
        for (let length = 0; length < from; length += 500) renderAt(length);
        for (let length = from; length <= t.length; length += STEP) tail.push(timed(() => renderAt(length)));
        window.__host({ type: 'gen_done', stopped: false });
        const whole = [];
        window.__host({ type: 'assistant_start' });
        for (let length = from; length <= t.length; length += STEP * 5) whole.push(timed(() => wholeBubble(length)));
        window.__host({ type: 'gen_done', stopped: false });
        window.__host({ type: 'new_chat' });
        return { tail: p95(tail), nTail: tail.length, whole: p95(whole), nWhole: whole.length };
      }, text);
      console.log('  ' + String(chars).padStart(6) + ' chars: open tail ' + result.tail.toFixed(2) + ' ms (' + result.nTail + ' renders)' +
        '; whole bubble ' + result.whole.toFixed(2) + ' ms (' + result.nWhole + ' renders)');
    }

    // 2,048 tokens at 20 a second: one token, then 50 ms of simulated frames.
    const tokens = [];
    const reply = mixedText(8192);
    for (let i = 0; i < 2048; i++) tokens.push(reply.slice(i * 4, i * 4 + 4));
    const stream = await page.evaluate((pieces) => {
      window.__host({ type: 'new_chat' });
      window.__host({ type: 'assistant_start' });
      window.__renders = 0;
      let spent = 0;
      let renders = 0;
      const wallBefore = window.__sim.realNow();
      for (const text of pieces) {
        window.__host({ type: 'token', text });
        const frame = window.__sim.advance(50);
        spent += frame.spent;
        renders += frame.renders;
      }
      const before = window.__sim.realNow();
      window.__host({ type: 'gen_done', stopped: false });
      void document.body.offsetHeight;
      const finalMs = window.__sim.realNow() - before;
      return { spent, renders, finalMs, wall: window.__sim.realNow() - wallBefore };
    }, tokens);
    console.log('streaming 2,048 tokens (8,192 chars) at 20 tokens/s (102.4 s simulated):');
    console.log('  live renders: ' + stream.renders + ', time in them: ' + stream.spent.toFixed(0) + ' ms' +
      ' (' + (stream.spent / stream.renders).toFixed(2) + ' ms each, ' + (100 * stream.spent / 102400).toFixed(2) + '% of the reply\'s duration)');
    console.log('  final render: ' + stream.finalMs.toFixed(2) + ' ms; total render time: ' + (stream.spent + stream.finalMs).toFixed(0) + ' ms');
  } finally {
    await env.close();
  }
}

main().catch((err) => { console.error(err); process.exit(1); });
