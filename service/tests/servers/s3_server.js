// The S3-compatible server of the remote-store tests:
//   node s3_server.js PORT DIRECTORY ACCESS_KEY SECRET_KEY BUCKET...
// s3rver keeps the objects; it does not check signature version 4, so this front does:
// every request must carry a valid AWS SigV4 Authorization header for the one key pair,
// else it is answered 403 SignatureDoesNotMatch or InvalidAccessKeyId as S3 does.
// With S3_LIST_PAGE=N in the environment, a listing that asks for no page size is answered N
// keys a page (S3 answers at most 1,000 and may answer fewer), so that paging shows with a few.
// Prints "ready" once it listens.
'use strict';
const crypto = require('crypto');
const http = require('http');
const S3rver = require('s3rver');

const [port, directory, accessKey, secretKey, ...buckets] = process.argv.slice(2);
const pageSize = Number(process.env.S3_LIST_PAGE || 0);

function hmac(key, text) {
  return crypto.createHmac('sha256', key).update(text, 'utf8').digest();
}
function sha256hex(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}
function rfc3986(s) {
  return encodeURIComponent(s).replace(/[!'()*]/g, c => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function s3Error(res, status, code, message) {
  res.writeHead(status, { 'Content-Type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${message}</Message></Error>`);
}

// Checks the Authorization header; returns an error code or null.
function verify(req) {
  const auth = req.headers['authorization'] || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return 'AccessDenied';
  const [, key, date, region, signedHeaders, signature] = m;
  if (key !== accessKey) return 'InvalidAccessKeyId';
  const amzDate = req.headers['x-amz-date'] || '';
  const payload = req.headers['x-amz-content-sha256'];
  if (!payload) return 'InvalidRequest';
  const url = new URL(req.url, 'http://x');
  const query = [...url.searchParams.entries()]
    .map(([k, v]) => [rfc3986(k), rfc3986(v)])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : 1))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
  const names = signedHeaders.split(';');
  const headers = names.map(n => `${n}:${String(req.headers[n] || '').trim().replace(/ +/g, ' ')}\n`).join('');
  const canonical = [req.method, url.pathname, query, headers, signedHeaders, payload].join('\n');
  const scope = `${date}/${region}/s3/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256hex(canonical)].join('\n');
  let k = hmac('AWS4' + secretKey, date);
  k = hmac(k, region);
  k = hmac(k, 's3');
  k = hmac(k, 'aws4_request');
  const expected = crypto.createHmac('sha256', k).update(toSign, 'utf8').digest('hex');
  return expected === signature ? null : 'SignatureDoesNotMatch';
}

async function main() {
  const inner = new S3rver({
    address: '127.0.0.1', port: 0, directory, silent: true,
    configureBuckets: buckets.map(name => ({ name })),
  });
  const { port: innerPort } = await inner.run();
  const front = http.createServer((req, res) => {
    const error = verify(req);
    if (error) {
      req.resume();
      s3Error(res, error === 'InvalidRequest' ? 400 : 403, error, 'Refused by the test server');
      return;
    }
    // s3rver knows only its own key pair; the request was checked above.
    const headers = { ...req.headers };
    delete headers['authorization'];
    let path = req.url;
    const url = new URL(req.url, 'http://x');
    if (pageSize && req.method === 'GET' && url.searchParams.has('list-type') && !url.searchParams.has('max-keys')) {
      path += (url.search ? '&' : '?') + 'max-keys=' + pageSize;
    }
    const up = http.request({ host: '127.0.0.1', port: innerPort, method: req.method, path, headers }, r => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => { res.destroy(); });
    req.pipe(up);
  });
  front.listen(Number(port), '127.0.0.1', () => console.log('ready'));
}

main().catch(e => { console.error(e); process.exit(1); });
