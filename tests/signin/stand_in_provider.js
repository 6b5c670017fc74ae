// A stand-in identity provider for the browser tests: an HTTPS server on 127.0.0.1 with the
// key and certificate named by its first two arguments, on the port named by the third (any
// free port when there is none). It writes "port N" once it listens, then one line per request
// it receives: the method and the request target as the browser sent them. The authorization
// path answers with a page that shows itself and then sends the browser on to the start URL's
// "redirect_uri", as a provider does once the user has signed in; from the page's own origin,
// so the browser knows which site asks to open an external application. Everything else is
// 404. It runs until it is killed.
'use strict';
const fs = require('fs');
const https = require('https');

const [keyFile, certificateFile, port = '0'] = process.argv.slice(2);
// The target as a script literal that cannot end the script element.
const literal = (text) => JSON.stringify(text).replace(/</g, '\\u003c');
const page = (target) => `<!doctype html>
<html><head><meta charset="utf-8"><title>Orvel stand-in identity provider</title></head>
<body style="margin:0;background:#2a7ab0;color:#ffffff;font:32px sans-serif">
<p style="margin:24px">Orvel stand-in identity provider</p>
<script>
// The page is on the screen (its first frame drawn) before the browser leaves for the callback.
requestAnimationFrame(() => requestAnimationFrame(() => location.replace(${literal(target)})));
</script>
</body></html>
`;

const server = https.createServer(
  { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certificateFile) },
  (request, response) => {
    process.stdout.write(`${request.method} ${request.url}\n`);
    const url = new URL(request.url, 'https://stand-in.invalid');
    const target = url.searchParams.get('redirect_uri');
    if (url.pathname !== '/o/oauth2/v2/auth' || target === null) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not here\n');
      return;
    }
    response.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store',
    });
    response.end(page(target));
  });
server.listen(Number(port), '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
