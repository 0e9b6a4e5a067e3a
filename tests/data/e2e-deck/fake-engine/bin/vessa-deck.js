#!/usr/bin/env node
// A stand-in for the deck engine's dev server in tests: "vessa-deck dev
// --port N --host H" serves one purple page there, notes its process id in
// "dev-server.pid" and every request it answers in "served.log", both in the
// folder it runs in.
"use strict";
const fs = require("fs");
const http = require("http");

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
if (args[0] !== "dev" || !option("--port")) {
  console.error("usage: vessa-deck dev --port N [--host H]");
  process.exit(64);
}
const port = Number(option("--port"));
const host = option("--host") || "127.0.0.1";
const page =
  "<!doctype html><html><head><title>Fake deck</title>" +
  "<style>html,body{margin:0;height:100%;background:#7b2d8b}</style></head><body></body></html>";

fs.writeFileSync("dev-server.pid", String(process.pid));
http
  .createServer((req, res) => {
    fs.appendFileSync("served.log", req.url + "\n");
    res.writeHead(200, { "content-type": "text/html" });
    res.end(page);
  })
  .listen(port, host, () => console.log(`fake deck ready at http://${host}:${port}/`));
