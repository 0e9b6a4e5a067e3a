// A dev server that its script leaves running in the background: "node
// server.js --port N [--host H]" answers there and adds its process id to
// "server.pids" in the folder it runs in.
"use strict";
const fs = require("fs");
const http = require("http");

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
fs.appendFileSync("server.pids", process.pid + "\n");
http
  .createServer((req, res) => res.end("backgrounded"))
  .listen(Number(option("--port")), option("--host") || "127.0.0.1");
