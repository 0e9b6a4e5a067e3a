// A dev server that first prints 2,000 lines of 64 KiB each (the line count
// a deck's log keeps), then "chatty ready", then answers on "--port N".
"use strict";
const http = require("http");

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const line = "x".repeat(64 * 1024) + "\n";
// Writes to a pipe are synchronous on Linux: all of it is out before the
// server listens.
for (let i = 0; i < 2000; ++i) process.stdout.write(line);
process.stdout.write("chatty ready\n");
http
  .createServer((req, res) => res.end("chatty"))
  .listen(Number(option("--port")), option("--host") || "127.0.0.1");
