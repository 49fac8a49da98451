'use strict';
// Sends requests to a server on 127.0.0.1 with Node's built-in http client,
// one connection per request, with the strict response parser, and prints
// what the client made of each answer as JSON on stdout.
//
//   node node_client.js PORT < requests.json
//
// requests.json: [{"name": ..., "method": ..., "path": ..., "headers": {...}}]
// Output: one object per request, in the same order:
//   {name, statusCode, statusMessage, httpVersion, rawHeaders, complete,
//    body (base64), bytesRead (all bytes that came in on the connection),
//    errors: [{where, code, message}]}
// Any 'error' or 'aborted' event lands in errors; a parse failure shows up
// there with its HPE_* code. No npm packages.

const http = require('http');

function perform(port, request) {
  return new Promise((resolve) => {
    const result = {
      name: request.name,
      statusCode: null,
      statusMessage: null,
      httpVersion: null,
      rawHeaders: [],
      complete: false,
      body: '',
      bytesRead: 0,
      errors: [],
    };
    const chunks = [];
    let settled = false;
    const settle = () => {
      if (settled) return;
      settled = true;
      result.body = Buffer.concat(chunks).toString('base64');
      resolve(result);
    };
    const recordError = (where, error) => {
      result.errors.push({
        where,
        code: error && error.code ? String(error.code) : '',
        message: error && error.message ? String(error.message) : String(error),
      });
    };

    const req = http.request({
      host: '127.0.0.1',
      port,
      method: request.method,
      path: request.path,
      headers: request.headers || {},
      agent: false,
      insecureHTTPParser: false,
    }, (res) => {
      result.statusCode = res.statusCode;
      result.statusMessage = res.statusMessage;
      result.httpVersion = res.httpVersion;
      result.rawHeaders = res.rawHeaders;
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('aborted', () => recordError('response', { code: 'ABORTED', message: 'response aborted' }));
      res.on('error', (error) => recordError('response', error));
      res.on('end', () => { result.complete = res.complete; });
      res.on('close', () => {
        result.complete = res.complete;
        // Errors of the connection may still follow the response's close:
        // wait for the request's own close before reporting.
        setImmediate(() => { if (req.destroyed) settle(); });
      });
    });
    req.on('socket', (socket) => {
      socket.on('close', () => { result.bytesRead = socket.bytesRead; });
    });
    req.on('error', (error) => recordError('request', error));
    req.on('close', () => setImmediate(settle));
    req.setTimeout(60000, () => {
      req.destroy(Object.assign(new Error('no answer within 60 seconds'), { code: 'TIMEOUT' }));
    });
    req.end();
  });
}

async function main() {
  const port = Number(process.argv[2]);
  if (!Number.isInteger(port) || port <= 0 || port > 65535) {
    process.stderr.write('usage: node node_client.js PORT < requests.json\n');
    process.exit(2);
  }
  let input = '';
  for await (const chunk of process.stdin) input += chunk;
  const requests = JSON.parse(input);
  const results = [];
  for (const request of requests) {
    results.push(await perform(port, request));
  }
  process.stdout.write(JSON.stringify(results));
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(2);
});
