// The browser's part of the end-to-end road: Debian's chromium, headless, on the workspace agent
// the app started, then through the card's Open link (in the cloud mode the backend's gateway,
// which reaches the agent through the app's tunnel).
//
//   node road.mjs <agent URL> <project slug> <picture folder> <profile folder>
//
// Prints one JSON line per step ({"step": …, "ok": true|false, …}) and stops at the first step
// that fails; the last line ("hygiene") comes always: the cookie names the browser holds and every
// address it got a 401 for. Exits 0 once every step passed. One browser start.

import {chromium} from 'playwright-core';

const [agent, slug, shots, profile] = process.argv.slice(2);
let failed = false;

function report(step, ok, fields = {}) {
  console.log(JSON.stringify({step, ok, ...fields}));
  if (!ok) failed = true;
}

async function step(name, body) {
  if (failed) return;
  try {
    report(name, true, (await body()) || {});
  } catch (error) {
    report(name, false, {error: String(error && error.message || error)});
  }
}

// From the page: a WebSocket to the project's echo path on the page's own host; a text message,
// then a binary one, each echoed.
async function echo(page) {
  return page.evaluate(async (project) => new Promise((resolve) => {
    const got = [];
    const socket = new WebSocket(`ws://${location.host}/project/${project}/echo`);
    socket.binaryType = 'arraybuffer';
    const timer = setTimeout(() => { socket.close(); resolve({got, error: 'no echo in 10 s'}); },
                             10000);
    socket.onopen = () => socket.send('road echo');
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') {
        got.push(event.data);
        socket.send(new Uint8Array([0, 1, 128, 255]));
        return;
      }
      got.push(Array.from(new Uint8Array(event.data)));
      clearTimeout(timer);
      socket.close();
      resolve({got});
    };
    socket.onerror = () => { clearTimeout(timer); resolve({got, error: 'socket error'}); };
  }), slug);
}

function checkEcho(result) {
  const text = result.got[0];
  const binary = JSON.stringify(result.got[1]);
  if (result.error || text !== 'road echo' || binary !== '[0,1,128,255]') {
    throw new Error(`echo: ${JSON.stringify(result)}`);
  }
  return {text, binary: result.got[1]};
}

const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.ORVANTA_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  locale: 'en-US',
  viewport: {width: 1280, height: 800},
  args: [
    ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ],
});
context.setDefaultTimeout(15000);
const unauthorized = [];
context.on('response', (response) => {
  if (response.status() === 401) unauthorized.push(response.url());
});

try {
  const overview = context.pages()[0] || await context.newPage();
  const card = overview.locator(`.card[data-project-slug="${slug}"]`);
  let openLink = '';

  await step('overview', async () => {
    await overview.goto(`${agent}/?lang=en`);
    await card.waitFor();
    await overview.screenshot({path: `${shots}/road-overview.png`});
    return {lang: await overview.evaluate(() => document.documentElement.lang)};
  });

  await step('start', async () => {
    // The quiet tool check after switching on may still be under way: its missing tools keep
    // the button disabled until the page's next poll.
    await card.locator('button.success').waitFor({timeout: 20000}).catch(async () => {
      const listing = await overview.evaluate(
          async () => (await fetch('/api/overview/projects')).text());
      throw new Error(`no start button: ${listing}`);
    });
    await card.locator('button.success').click();
    await card.locator('a.button.open').waitFor({timeout: 40000});
    const status = await card.locator('[data-role="status"]').textContent();
    if (status !== 'Running') throw new Error(`status ${status}`);
    openLink = await card.locator('a.button.open').getAttribute('href');
    await overview.screenshot({path: `${shots}/road-overview-running.png`});
    return {status, openLink};
  });

  const editor = await context.newPage();
  await step('code-server', async () => {
    const answer = await editor.goto(`${agent}/project/${slug}/`);
    const body = await editor.textContent('body');
    if (!body.includes('fake code-server')) throw new Error(`page: ${body}`);
    await editor.screenshot({path: `${shots}/road-code-server.png`});
    return {url: editor.url(), status: answer.status()};
  });

  await step('echo', async () => checkEcho(await echo(editor)));

  let gateway = null;
  await step('gateway', async () => {
    [gateway] = await Promise.all([context.waitForEvent('page'),
                                   card.locator('a.button.open').click()]);
    await gateway.waitForLoadState('load');
    const body = await gateway.textContent('body');
    if (!body.includes('fake code-server')) throw new Error(`page at ${gateway.url()}: ${body}`);
    await gateway.screenshot({path: `${shots}/road-gateway.png`});
    return {url: gateway.url()};
  });

  await step('gateway echo', async () => checkEcho(await echo(gateway)));
} finally {
  const cookies = (await context.cookies()).map((cookie) => cookie.name);
  report('hygiene', true, {cookies, unauthorized});
  await context.close();
}
process.exit(failed ? 1 : 0);
