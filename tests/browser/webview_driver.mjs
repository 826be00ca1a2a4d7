// Drives Debian's chromium, headless: the real code-server's workbench through the workspace
// agent, and one of its webview frames (the page code-server serves for every webview, from the
// workbench's own origin), which the agent's framing rule must let the workbench show.
//
//   node webview_driver.mjs <workbench url> <webview page url>
//
// Prints one line per check ("ok <name>" or "fail <name>: <why>") and exits 1 when any failed.

import {check, failed, launchChromium} from './driver.mjs';

const [workbenchUrl, webviewUrl] = process.argv.slice(2);

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const response = await page.goto(workbenchUrl, {waitUntil: 'load', timeout: 60000});
  check('workbench page', response && response.status() === 200, response && response.status());
  let rendered = true;
  try {
    await page.waitForSelector('.monaco-workbench', {timeout: 60000});
  } catch (error) {
    rendered = false;
  }
  check('workbench renders', rendered);
  // The webview page in a frame of the workbench, as code-server places every webview: a frame
  // the browser refused would hold its error page, of another origin, so no document of ours.
  const framed = await page.evaluate(async (url) => {
    const frame = document.createElement('iframe');
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve));
    frame.src = url;
    document.body.appendChild(frame);
    await loaded;
    try {
      const inner = frame.contentDocument;
      return inner !== null && inner.location.href.startsWith(url.split('?')[0]) &&
             inner.querySelector('html') !== null;
    } catch (error) {
      return false;
    }
  }, new URL(webviewUrl, workbenchUrl).toString());
  check('webview frame shows', framed);
} finally {
  await browser.close();
}
process.exit(failed() > 0 ? 1 : 0);
