// A package install that never ends: npm runs this before it installs
// anything. It notes its process id in "install.pid" and waits; SIGTERM ends
// it, as it ends any Node.js program that does not handle it.
"use strict";
require("fs").writeFileSync("install.pid", String(process.pid));
setInterval(() => {}, 1000);
