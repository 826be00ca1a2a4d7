// The browser drivers' checks: each prints one line, "ok <name>" or "fail <name>: <why>", and
// failed() counts the failures for the driver's exit status.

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
