// Reads the differential corpus written by differential_test.cpp and prints,
// for each case, one line: the JSON array [href, hostname, pathname,
// base hostname, Unicode hostname, Unicode base hostname] of
// `new URL(input, base)` (the base's null without a base; the Unicode forms
// from url.domainToUnicode), or null when the constructor throws.
// File layout per case: u32 LE input length, input bytes, u8 has-base flag,
// and when set, u32 LE base length and base bytes. Bytes are decoded as
// UTF-8 with replacement, as the C++ side does.
'use strict';
const fs = require('fs');
const { domainToUnicode } = require('url');
const data = fs.readFileSync(process.argv[2]);
let at = 0;
function field() {
  const length = data.readUInt32LE(at);
  at += 4;
  const text = data.toString('utf8', at, at + length);
  at += length;
  return text;
}
const out = [];
while (at < data.length) {
  const input = field();
  const hasBase = data[at++] === 1;
  const base = hasBase ? field() : undefined;
  let result = null;
  try {
    const url = hasBase ? new URL(input, base) : new URL(input);
    const baseHostname = hasBase ? new URL(base).hostname : null;
    result = [
      url.href,
      url.hostname,
      url.pathname,
      baseHostname,
      domainToUnicode(url.hostname),
      hasBase ? domainToUnicode(baseHostname) : null,
    ];
  } catch (e) {
    result = null;
  }
  out.push(JSON.stringify(result));
}
process.stdout.write(out.join('\n') + '\n');
