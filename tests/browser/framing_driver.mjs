// Drives Debian's chromium, headless: who may frame the workspace agent's pages.
//
//   node framing_driver.mjs <agent port> <foreign port>
//
// <foreign port> serves a page of another origin that frames the agent's overview ("/") or a
// project's page ("/project"); the agent's project "shop" serves /framer, which frames its own
// /inner. Prints one line per check ("ok <name>" or "fail <name>: <why>") and exits 1 when any
// failed.

import {check, failed, launchChromium} from './driver.mjs';

const [agentPort, foreignPort] = process.argv.slice(2).map(Number);
const agent = `http://127.0.0.1:${agentPort}`;
const foreign = `http://localhost:${foreignPort}`;

// Whether the page's one frame shows an element matching `selector` (a refused frame shows the
// browser's error page instead).
async function frameShows(page, selector) {
  await page.waitForLoadState('load');
  const frame = page.frames().find((each) => each !== page.mainFrame());
  if (!frame) return {shown: false, url: 'no frame'};
  await frame.waitForLoadState('load').catch(() => {});
  const shown = await frame.evaluate((s) => !!document.querySelector(s), selector).catch(() => false);
  return {shown, url: frame.url()};
}

const browser = await launchChromium();

try {
  const page = await (await browser.newContext()).newPage();
  for (const [name, path, selector] of [
    ['another origin cannot frame the overview', '/', '#page-title'],
    ['another origin cannot frame a project page', '/project', '#inner'],
  ]) {
    try {
      await page.goto(`${foreign}${path}`);
      const result = await frameShows(page, selector);
      check(name, !result.shown, `the frame showed the page (${result.url})`);
    } catch (error) {
      check(name, false, String(error && error.stack || error));
    }
  }
  try {
    await page.goto(`${agent}/project/shop/framer`);
    const result = await frameShows(page, '#inner');
    check('the agent frames its own pages', result.shown, `the frame was refused (${result.url})`);
  } catch (error) {
    check('the agent frames its own pages', false, String(error && error.stack || error));
  }
} finally {
  await browser.close();
}
process.exit(failed() > 0 ? 1 : 0);
