'use strict';
/*
 * An S3-compatible server for tests, on loopback: s3rver (pinned in testing/package.json) with
 * what the tests need in front of it.
 *
 *  - Every request must carry a valid AWS Signature Version 4 "Authorization" header for one of
 *    the keys given; the signature is computed here independently of the client (s3rver itself
 *    only looks at the key id). A wrong one is refused with 403 SignatureDoesNotMatch.
 *  - UploadPartCopy (PUT with partNumber, uploadId and x-amz-copy-source) and
 *    AbortMultipartUpload (DELETE with uploadId), which s3rver lacks, are served on its store.
 *  - Requests are recorded, and scripted faults can be injected.
 *
 * Started as `node s3_server.js --directory DIR [--access-key AK --secret-key SK]
 * [--bucket NAME ...] [--tls-key PEM --tls-cert PEM]`, it prints its port as its first line of
 * output, then reads one JSON command per line on standard input and answers one JSON line on
 * standard output; it ends when its input ends. Commands ({"cmd": ...}):
 *
 *   ping
 *   requests         -> {"ok": true, "requests": [{method, bucket, key, query, status}, ...]}
 *   clear_requests
 *   fault            {"method", "key" (optional, exact), "status", "code", "times" (-1: always),
 *                     "delay_ms"}: reply the error (or, with status 0, only wait delay_ms)
 *   clear_faults
 */

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');

function parseArgs(argv) {
  const args = { buckets: [], accessKey: 'S3RVER', secretKey: 'S3RVER' };
  for (let i = 0; i < argv.length; i += 2) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case '--directory': args.directory = value; break;
      case '--access-key': args.accessKey = value; break;
      case '--secret-key': args.secretKey = value; break;
      case '--bucket': args.buckets.push(value); break;
      case '--tls-key': args.tlsKey = fs.readFileSync(value); break;
      case '--tls-cert': args.tlsCert = fs.readFileSync(value); break;
      default: throw new Error('unknown argument ' + argv[i]);
    }
  }
  if (!args.directory) throw new Error('--directory is required');
  if (args.buckets.length === 0) args.buckets.push('bucket');
  return args;
}

const args = parseArgs(process.argv.slice(2));
const secrets = new Map([[args.accessKey, args.secretKey]]);
AWSAccount.DUMMY_ACCOUNT.createKeyPair(args.accessKey, args.secretKey);

const requests = [];
let faults = [];

function errorXml(code, message) {
  return '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>' + code + '</Code><Message>' +
    message + '</Message><RequestId>0</RequestId></Error>';
}

function replyError(ctx, status, code, message) {
  ctx.status = status;
  ctx.type = 'application/xml';
  ctx.body = errorXml(code, message || code);
}

// RFC 3986 encoding as SigV4 wants it: everything but A-Z a-z 0-9 - . _ ~ as %XX.
function uriEncode(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g,
    ch => '%' + ch.charCodeAt(0).toString(16).toUpperCase());
}

function sha256Hex(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}

function hmac(key, text) {
  return crypto.createHmac('sha256', key).update(text, 'utf8').digest();
}

// The signature the request should carry, or an error text.
function checkSignature(req) {
  const auth = req.headers['authorization'] || '';
  const match = new RegExp('^AWS4-HMAC-SHA256 Credential=([^/]+)/(\\d{8})/([^/]+)/([^/]+)/' +
    'aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$').exec(auth);
  if (!match) return 'malformed authorization: ' + auth;
  const [, accessKey, date, region, service, signedHeaders, signature] = match;
  const secret = secrets.get(accessKey);
  if (secret === undefined) return 'unknown access key ' + accessKey;
  const amzDate = req.headers['x-amz-date'] || '';
  if (!amzDate.startsWith(date)) return 'x-amz-date does not match the credential date';
  const names = signedHeaders.split(';');
  for (const required of ['host', 'x-amz-date', 'x-amz-content-sha256']) {
    if (!names.includes(required)) return 'header ' + required + ' is not signed';
  }
  const url = req.url;
  const queryAt = url.indexOf('?');
  const rawPath = queryAt < 0 ? url : url.slice(0, queryAt);
  const rawQuery = queryAt < 0 ? '' : url.slice(queryAt + 1);
  const canonicalUri = rawPath.split('/').map(s => uriEncode(decodeURIComponent(s))).join('/');
  const canonicalQuery = rawQuery.split('&').filter(p => p.length > 0).map(p => {
    const eq = p.indexOf('=');
    const name = decodeURIComponent(eq < 0 ? p : p.slice(0, eq));
    const value = eq < 0 ? '' : decodeURIComponent(p.slice(eq + 1));
    return [uriEncode(name), uriEncode(value)];
  }).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : 1))
    .map(([n, v]) => n + '=' + v).join('&');
  let canonicalHeaders = '';
  for (const name of names) {
    const value = req.headers[name];
    if (value === undefined) return 'signed header ' + name + ' is missing';
    canonicalHeaders += name + ':' + String(value).trim().replace(/\s+/g, ' ') + '\n';
  }
  const canonical = [req.method, canonicalUri, canonicalQuery, canonicalHeaders, signedHeaders,
    req.headers['x-amz-content-sha256']].join('\n');
  const scope = [date, region, service, 'aws4_request'].join('/');
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256Hex(canonical)].join('\n');
  const key = hmac(hmac(hmac(hmac('AWS4' + secret, date), region), service), 'aws4_request');
  const expected = crypto.createHmac('sha256', key).update(toSign, 'utf8').digest('hex');
  return expected === signature ? null : 'signature mismatch, canonical request:\n' + canonical;
}

// "/bucket/key..." -> [bucket, key]
function splitPath(req) {
  const queryAt = req.url.indexOf('?');
  const rawPath = queryAt < 0 ? req.url : req.url.slice(0, queryAt);
  const parts = rawPath.split('/').slice(1).map(decodeURIComponent);
  return [parts[0] || '', parts.slice(1).join('/')];
}

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: args.directory,
  configureBuckets: args.buckets.map(name => ({ name, configs: [] })),
  key: args.tlsKey,
  cert: args.tlsCert,
});
const store = server.store;

async function uploadDirectory(bucket, uploadId) {
  const directory = path.join(store.getResourcePath(bucket, undefined, 'uploads'), uploadId);
  try {
    await fs.promises.access(path.join(directory, 'key'));
    return directory;
  } catch (err) {
    return null;
  }
}

async function uploadPartCopy(ctx, bucket) {
  if (!(await uploadDirectory(bucket, ctx.query.uploadId))) {
    return replyError(ctx, 404, 'NoSuchUpload', 'The specified upload does not exist.');
  }
  let source = decodeURIComponent(ctx.get('x-amz-copy-source'));
  if (source.startsWith('/')) source = source.slice(1);
  const slash = source.indexOf('/');
  const srcBucket = source.slice(0, slash);
  const srcKey = source.slice(slash + 1);
  const range = /^bytes=(\d+)-(\d+)$/.exec(ctx.get('x-amz-copy-source-range') || '');
  const options = range ? { start: Number(range[1]), end: Number(range[2]) } : undefined;
  const object = await store.getObject(srcBucket, srcKey, options);
  if (!object) return replyError(ctx, 404, 'NoSuchKey', 'The specified key does not exist.');
  if (!object.content) return replyError(ctx, 416, 'InvalidRange', 'The range is not satisfiable');
  const { md5 } = await store.putPart(bucket, ctx.query.uploadId, ctx.query.partNumber,
    object.content);
  ctx.type = 'application/xml';
  ctx.body = '<?xml version="1.0" encoding="UTF-8"?>\n<CopyPartResult><LastModified>' +
    new Date().toISOString() + '</LastModified><ETag>&quot;' + md5 +
    '&quot;</ETag></CopyPartResult>';
}

async function abortUpload(ctx, bucket) {
  const directory = await uploadDirectory(bucket, ctx.query.uploadId);
  if (!directory) {
    return replyError(ctx, 404, 'NoSuchUpload', 'The specified upload does not exist.');
  }
  await fs.promises.rm(directory, { recursive: true, force: true });
  ctx.status = 204;
}

async function front(ctx, next) {
  const [bucket, key] = splitPath(ctx.req);
  const record = { method: ctx.method, bucket, key, query: ctx.querystring, status: 0 };
  requests.push(record);
  try {
    const problem = checkSignature(ctx.req);
    if (problem) {
      return replyError(ctx, 403, 'SignatureDoesNotMatch', problem.replace(/[<>&]/g, ' '));
    }
    const fault = faults.find(f => f.times !== 0 && (!f.method || f.method === ctx.method) &&
      (f.key === undefined || f.key === key));
    if (fault) {
      if (fault.times > 0) fault.times -= 1;
      if (fault.delay_ms) await new Promise(resolve => setTimeout(resolve, fault.delay_ms));
      if (fault.status) return replyError(ctx, fault.status, fault.code || 'InternalError');
    }
    if (ctx.method === 'PUT' && ctx.query.uploadId !== undefined &&
        ctx.get('x-amz-copy-source')) {
      return await uploadPartCopy(ctx, bucket);
    }
    if (ctx.method === 'DELETE' && ctx.query.uploadId !== undefined) {
      return await abortUpload(ctx, bucket);
    }
    return await next();
  } finally {
    record.status = ctx.status;
  }
}

// Ahead of every middleware s3rver installed.
server.middleware.unshift(front);

function answer(reply) {
  process.stdout.write(JSON.stringify(reply) + '\n');
}

function command(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch (err) {
    return answer({ ok: false, error: 'bad json' });
  }
  switch (request.cmd) {
    case 'ping': return answer({ ok: true });
    case 'requests': return answer({ ok: true, requests });
    case 'clear_requests': requests.length = 0; return answer({ ok: true });
    case 'fault':
      faults.push({
        method: request.method, key: request.key, status: request.status || 0,
        code: request.code, times: request.times === undefined ? 1 : request.times,
        delay_ms: request.delay_ms || 0,
      });
      return answer({ ok: true });
    case 'clear_faults': faults = []; return answer({ ok: true });
    default: return answer({ ok: false, error: 'unknown command' });
  }
}

server.run().then(address => {
  process.stdout.write(address.port + '\n');
  const input = readline.createInterface({ input: process.stdin });
  input.on('line', command);
  input.on('close', () => process.exit(0));
}, err => {
  process.stderr.write('s3 server failed to start: ' + err.stack + '\n');
  process.exit(1);
});
