// Node.js ends of an exchange on 127.0.0.1, for the tests that run Node under faults.
//
//   node peer.js serve SIZE    an http server answering every request with SIZE bytes
//                              (with Content-Length), after printing "port N"
//   node peer.js ping PORT     connects to PORT, then sends "ping" and waits for its
//                              echo, twice; prints "ms=X" for the second round trip
//
// Every wait is bounded: a stalled exchange ends the program with an error.
"use strict";
const http = require("http");
const net = require("net");

const TIMEOUT_MS = 10000;
setTimeout(() => {
  console.error("no progress");
  process.exit(2);
}, TIMEOUT_MS).unref();

function serve(size) {
  const body = Buffer.alloc(size, "n");
  const server = http.createServer((request, response) => {
    response.writeHead(200, {"Content-Length": body.length});
    response.end(body);
  });
  server.listen(0, "127.0.0.1", () => console.log("port " + server.address().port));
}

function ping(port) {
  const socket = net.connect(port, "127.0.0.1");
  let round = 0;
  let start = 0;
  const send = () => {
    start = process.hrtime.bigint();
    socket.write("ping");
  };
  socket.on("connect", send);
  socket.on("data", () => {
    round += 1;
    if (round < 2) return send();
    console.log("ms=" + Number(process.hrtime.bigint() - start) / 1e6);
    socket.end();
  });
  socket.on("error", (error) => {
    console.error(error.message);
    process.exit(1);
  });
}

const [mode, argument] = process.argv.slice(2);
if (mode === "serve") serve(Number(argument));
else if (mode === "ping") ping(Number(argument));
else {
  console.error("unknown mode " + mode);
  process.exit(2);
}
