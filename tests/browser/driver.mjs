// What the browser drivers share: checks that each print one line, "ok <name>" or
// "fail <name>: <why>" (failed() counts the failures, for the driver's exit status), and
// Debian's chromium started headless with the options they all need.

import {chromium} from 'playwright-core';

let failures = 0;

export function check(name, condition, detail = '') {
  if (condition) {
    console.log(`ok ${name}`);
  } else {
    failures += 1;
    console.log(`fail ${name}: ${detail}`);
  }
}

export function failed() {
  return failures;
}

// ORVANTA_CHROMIUM names another chromium; `extraArgs` go after the common ones.
export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.ORVANTA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      ...extraArgs,
    ],
  });
}
