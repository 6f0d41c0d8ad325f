// Answers the address and text tests' conformance questions with Node's own implementations of
// the WHATWG URL and Encoding standards, MIME type parsing and Unicode case mapping.
// Usage: node --expose-internals node_oracle.mjs QUESTIONS.json > ANSWERS.json
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { MIMEType } from 'node:util';

const require = createRequire(import.meta.url);
let labelToEncoding = null;
try {
  // The label table itself; TextDecoder alone cannot tell an unknown label from an unsupported one.
  labelToEncoding = require('internal/encoding').getEncodingFromLabel;
} catch {
  labelToEncoding = null;
}

const q = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const answers = {};

if (q.endpoints) {
  answers.endpoints = q.endpoints.map((endpoint) => {
    const u = new URL(`http://127.0.0.1:${q.port}/` + endpoint.replace(/^\/+/, ''));
    // What goes on the request line: the address without its origin and fragment ("?" kept
    // for an empty query, which pathname + search would drop).
    return { href: u.href, target: u.href.split("#")[0].slice(u.origin.length) };
  });
}

if (q.resolve) {
  answers.resolve = q.resolve.map(([base, location]) => {
    try {
      const u = new URL(location, base);
      return { href: u.href, scheme: u.protocol.slice(0, -1) };
    } catch {
      return null;
    }
  });
}

if (q.labels) {
  answers.labels = q.labels.map((label) => (labelToEncoding ? labelToEncoding(label) ?? null : null));
  answers.label_table = labelToEncoding !== null;
}

if (q.decode) {
  const decoders = new Map();
  answers.decode = q.decode.map(([encoding, hex]) => {
    let d = decoders.get(encoding);
    if (d === undefined) {
      try {
        d = new TextDecoder(encoding, { ignoreBOM: true });
      } catch {
        d = null;
      }
      decoders.set(encoding, d);
    }
    return d ? d.decode(Buffer.from(hex, 'hex')) : null;
  });
}

if (q.mime) {
  answers.mime = q.mime.map((value) => {
    try {
      return new MIMEType(value).params.get('charset');
    } catch {
      return null;
    }
  });
}

if (q.upper) {
  const found = [];
  for (let cp = 0x80; cp <= 0x10ffff; cp++) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    const upper = String.fromCodePoint(cp).toUpperCase();
    if (/^[\x00-\x7f]+$/.test(upper)) found.push([cp, upper]);
  }
  answers.upper = found;
}

process.stdout.write(JSON.stringify(answers));
