// A dev server with no packages to install: "node server.js --port N
// [--host H]" answers every request there with a page titled "Plain deck".
"use strict";
const http = require("http");

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const page = "<!doctype html><html><head><title>Plain deck</title></head><body>plain</body></html>";
http
  .createServer((req, res) => {
    // Sent whole with end(): with its Content-Length, not chunked.
    res.setHeader("content-type", "text/html");
    res.end(page);
  })
  .listen(Number(option("--port")), option("--host") || "127.0.0.1");
