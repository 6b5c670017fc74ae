// Reads a JSON array of URL strings on standard input and answers, for each, how a WHATWG URL
// parser (the one browsers follow) reads it, or null when it refuses it.
'use strict';
const chunks = [];
process.stdin.on('data', (chunk) => chunks.push(chunk));
process.stdin.on('end', () => {
  const urls = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  const readings = urls.map((text) => {
    try {
      const url = new URL(text);
      return {
        protocol: url.protocol,
        username: url.username,
        password: url.password,
        hostname: url.hostname,
        port: url.port,
        pathname: url.pathname,
        hash: url.hash,
      };
    } catch (error) {
      return null;
    }
  });
  process.stdout.write(JSON.stringify(readings));
});
