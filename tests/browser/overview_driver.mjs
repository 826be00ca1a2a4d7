// Drives Debian's chromium, headless, through the workspace agent's overview page.
//
//   node overview_driver.mjs <agent port> <code-server port> <foreign port>
//
// The agent lists three projects: "shop" (startable through the fake code-server), "hostile"
// (a name made to break out of every escape; it needs a clone, whose start is refused with 409
// while nobody is signed in) and "tools" (Docker missing). Language codes and statuses that name
// what every object inherits ("constructor", "__proto__", …) leave the page whole. <code-server port> is shop's code-server once started; <foreign port> serves a page of
// another origin. Prints one line per check ("ok <name>" or "fail <name>: <why>") and exits 1 when
// any failed. One browser start for all of it.

import {check, failed, launchChromium} from './driver.mjs';

const [agentPort, codeServerPort, foreignPort] = process.argv.slice(2).map(Number);
const agent = `http://127.0.0.1:${agentPort}`;
const hostileName = "O'Neil \"x\" \\ </script><b>\nnew\u2028line javascript:alert(1)";

async function attempt(name, body) {
  try {
    await body();
  } catch (error) {
    check(name, false, String(error && error.stack || error));
  }
}

const browser = await launchChromium(['--host-resolver-rules=MAP rebind.test 127.0.0.1']);

try {
  const context = await browser.newContext({locale: 'de-DE'});
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });

  await attempt('language from the address, kept for the next visit', async () => {
    await page.goto(`${agent}/?lang=fr`);
    const lang = await page.evaluate(() => document.documentElement.lang);
    const stored = await page.evaluate(() => localStorage.getItem('rd-overview-lang'));
    await page.goto(`${agent}/`);
    const again = await page.evaluate(() => document.documentElement.lang);
    check('language from the address, kept for the next visit',
          lang === 'fr' && stored === 'fr' && again === 'fr', `${lang} ${stored} ${again}`);
  });

  await attempt('the browser language without a stored choice', async () => {
    const dutch = await browser.newContext({locale: 'nl-BE'});
    const other = await dutch.newPage();
    await other.goto(`${agent}/`);
    const title = await other.textContent('#page-title');
    const lang = await other.evaluate(() => document.documentElement.lang);
    check('the browser language without a stored choice', lang === 'nl' && title !== '',
          `${lang} ${title}`);
    await dutch.close();
  });

  // Names every object inherits: no language, no status text, whether they come in the address,
  // the browser's storage or an answer. The page stays whole and keeps polling.
  const hostileCodes = ['constructor', '__proto__', 'toString', 'hasOwnProperty', 'valueOf'];
  // What the page says: its language, titles, stored choice, shop's status and the message line.
  const pageState = (target) => target.evaluate(() => ({
    lang: document.documentElement.lang, title: document.title,
    heading: document.getElementById('page-title').textContent,
    stored: localStorage.getItem('rd-overview-lang'),
    status: document.querySelector('.card[data-project-slug="shop"] [data-role="status"]').textContent,
    message: document.getElementById('message').textContent}));
  await attempt('hostile language codes fall back to a real language', async () => {
    const english = await browser.newContext({locale: 'en-US'});
    const other = await english.newPage();
    const errors = [];
    other.on('pageerror', (error) => errors.push(String(error)));
    const seen = [];
    for (const code of hostileCodes) {
      const polled = other.waitForResponse((response) => response.url().endsWith('/api/overview/projects'));
      await other.goto(`${agent}/?lang=${encodeURIComponent(code)}`);
      await polled;
      seen.push(await pageState(other));
    }
    // Stored by an older page: passed over, and replaced.
    for (const code of hostileCodes) {
      await other.evaluate((value) => localStorage.setItem('rd-overview-lang', value), code);
      await other.goto(`${agent}/`);
      seen.push(await pageState(other));
    }
    await english.close();
    check('hostile language codes fall back to a real language',
          errors.length === 0 && seen.every((s) => s.lang === 'en' && s.title === 'Remote development' &&
              s.heading === 'Remote development' && s.stored === 'en' && s.status === 'Stopped' &&
              s.message === ''),
          JSON.stringify({errors, seen}));
  });

  await attempt('hostile statuses are shown as they are', async () => {
    const other = await context.newPage();
    await other.goto(`${agent}/?lang=en`);
    const shown = await other.evaluate((codes) => codes.map((code) => {
      applyProjects([{projectId: '42', projectSlug: 'shop', projectName: 'Shop', status: code,
                      missingDependencies: [], needsClone: false, remoteUrl: ''}]);
      return document.querySelector('.card[data-project-slug="shop"] [data-role="status"]').textContent;
    }), hostileCodes);
    await other.close();
    check('hostile statuses are shown as they are',
          JSON.stringify(shown) === JSON.stringify(hostileCodes), JSON.stringify(shown));
  });

  await page.goto(`${agent}/?lang=en`);

  await attempt('hostile names are text and reach the handlers intact', async () => {
    const card = page.locator('.card[data-project-slug="hostile"]');
    const shown = await card.locator('h2').textContent();
    const injected = await page.evaluate(() => document.querySelectorAll('b').length);
    check('hostile names are text and reach the handlers intact',
          shown === hostileName && injected === 0 && dialogs.length === 0,
          JSON.stringify({shown, injected, dialogs}));
  });

  // Two polls of the listing on `target` answered.
  const twoPolls = async (target) => {
    for (let poll = 0; poll < 2; poll += 1) {
      await target.waitForResponse((response) => response.url().endsWith('/api/overview/projects'),
                                   {timeout: 6000});
    }
  };

  await attempt('a refused start keeps its text over the polls', async () => {
    await page.locator('.card[data-project-slug="hostile"] button').click();
    await page.waitForFunction(() => document.getElementById('message').classList.contains('error'));
    const text = await page.textContent('#message');
    await twoPolls(page);
    const after = await page.textContent('#message');
    check('a refused start keeps its text over the polls',
          text.includes('not signed in') && after === text, JSON.stringify({text, after}));
  });

  await attempt('missing tools open the dialog with the hints', async () => {
    await page.locator('.card[data-project-slug="tools"] button.start-disabled').click();
    await page.waitForSelector('#missingOverlay.open');
    const items = await page.locator('#missingToolList li').allTextContents();
    const title = await page.textContent('#missingTitle');
    await page.click('#missingClose');
    const closed = await page.evaluate(
        () => !document.getElementById('missingOverlay').classList.contains('open'));
    check('missing tools open the dialog with the hints',
          title === 'Missing tools' && items.length === 1 && items[0].startsWith('Docker') &&
              items[0].includes('Devtools') && closed,
          JSON.stringify({title, items, closed}));
  });

  await attempt('start gives a running card with Open and Stop', async () => {
    const shop = page.locator('.card[data-project-slug="shop"]');
    await shop.locator('button.success').click();
    // The user acted: the refused start's text is gone.
    const cleared = await page.textContent('#message');
    await shop.locator('button.danger').waitFor({timeout: 20000});
    const open = await shop.locator('a.button.open').getAttribute('href');
    const status = await shop.locator('[data-role="status"]').textContent();
    check('start gives a running card with Open and Stop',
          status === 'Running' && /^https?:\/\//.test(open) && cleared === '',
          `${status} ${open} ${JSON.stringify(cleared)}`);
  });

  await attempt('a WebSocket through the agent echoes', async () => {
    const echoed = await page.evaluate(async () => new Promise((resolve) => {
      const socket = new WebSocket(`ws://${location.host}/project/shop/stable-1`);
      socket.onopen = () => socket.send('ping');
      socket.onmessage = (event) => { resolve(event.data); socket.close(); };
      socket.onerror = () => resolve('error');
    }));
    check('a WebSocket through the agent echoes', echoed === 'ping', echoed);
  });

  await attempt('the page and its pictures', async () => {
    const icons = await page.evaluate(() => [...document.querySelectorAll('img.session-host-icon')]
        .map((image) => image.naturalWidth));
    const favicon = await page.evaluate(() => {
      const link = document.querySelector('link[rel="icon"]');
      return new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve(image.naturalWidth);
        image.onerror = () => resolve(0);
        image.src = link.href;
      });
    });
    check('the page and its pictures', icons.length === 1 && icons[0] === 96 && favicon === 160,
          JSON.stringify({icons, favicon}));
  });

  await attempt('another origin can neither drive the agent nor open its sockets', async () => {
    const foreign = await context.newPage();
    await foreign.goto(`http://localhost:${foreignPort}/`);
    const result = await foreign.evaluate(async (target) => {
      await fetch(`${target}/api/agent/projects/shop/stop`, {method: 'POST', mode: 'no-cors'})
          .catch(() => {});
      const socket = await new Promise((resolve) => {
        const ws = new WebSocket(`${target.replace('http', 'ws')}/project/shop/stable-1`);
        ws.onopen = () => resolve('open');
        ws.onerror = () => resolve('refused');
      });
      return socket;
    }, agent);
    await foreign.close();
    const listing = await (await fetch(`${agent}/api/overview/projects`)).json();
    const shop = listing.projects.find((row) => row.projectSlug === 'shop');
    check('another origin can neither drive the agent nor open its sockets',
          result === 'refused' && shop.status === 'running', `${result} ${shop.status}`);
  });

  await attempt('rebind.test reaches neither the agent nor code-server', async () => {
    const other = await context.newPage();
    // An empty error answer ends the navigation with an error page; the status still comes.
    const statusOf = async (url) => {
      let status = 0;
      const listener = (response) => { if (response.url() === url) status = response.status(); };
      other.on('response', listener);
      await other.goto(url).catch(() => {});
      other.off('response', listener);
      return status;
    };
    const toAgent = await statusOf(`http://rebind.test:${agentPort}/health`);
    const toCodeServer = await statusOf(`http://rebind.test:${codeServerPort}/`);
    await other.close();
    check('rebind.test reaches neither the agent nor code-server',
          toAgent === 403 && toCodeServer === 401, `${toAgent} ${toCodeServer}`);
  });

  await attempt('stop gives the start button back', async () => {
    const shop = page.locator('.card[data-project-slug="shop"]');
    await shop.locator('button.danger').click();
    await shop.locator('button.success').waitFor({timeout: 20000});
    const links = await shop.locator('a.button.open').count();
    check('stop gives the start button back', links === 0, `${links}`);
  });

  await attempt("a refused start's text goes when a project changes", async () => {
    await page.locator('.card[data-project-slug="hostile"] button').click();
    await page.waitForFunction(() => document.getElementById('message').classList.contains('error'));
    // Another page (another browser) starts shop: the next poll sees it and clears the line.
    const started = await page.evaluate(async () => (await fetch('/api/agent/projects/shop/start', {
      method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({projectId: '42'})})).status);
    await page.waitForFunction(() => document.getElementById('message').textContent === '',
                               null, {timeout: 6000});
    const shop = page.locator('.card[data-project-slug="shop"]');
    await shop.locator('button.danger').waitFor({timeout: 6000});
    const stopped = await page.evaluate(async () => (await fetch('/api/agent/projects/shop/stop', {
      method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({projectId: '42'})})).status);
    check("a refused start's text goes when a project changes", started === 200 && stopped === 200,
          `${started} ${stopped}`);
  });
} finally {
  await browser.close();
}
process.exit(failed() > 0 ? 1 : 0);
