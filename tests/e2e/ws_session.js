// One WebSocket connection driven line by line from stdin:
//   {"send": text}            a text frame
//   {"bad_utf8": true}        a text frame that is not UTF-8
//   {"raw": hex}              bytes written straight to the socket
//   {"close": code}           a close frame
// Every event is printed as one JSON line.
//   node ws_session.js <url> <cookie or "-">
const WebSocket = require('ws');
const readline = require('readline');

const [url, cookie] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const headers = cookie && cookie !== '-' ? { Cookie: cookie } : {};
const ws = new WebSocket(url, { headers });

ws.on('unexpected-response', (req, res) => {
  out({ type: 'refused', status: res.statusCode });
  process.exit(0);
});
// Lines read before the connection opens wait for it.
const early = [];
ws.on('open', () => {
  out({ type: 'open' });
  early.splice(0).forEach(act);
});
ws.on('error', (e) => out({ type: 'error', data: String(e.message) }));
ws.on('message', (data, isBinary) => out({ type: 'message', data: isBinary ? null : data.toString() }));
ws.on('close', (code, reason) => {
  out({ type: 'close', code, reason: reason.toString() });
  process.exit(0);
});

function act(a) {
  if (ws.readyState !== WebSocket.OPEN) return;
  if (a.send !== undefined) ws.send(a.send);
  if (a.bad_utf8) ws.send(Buffer.from([0x5b, 0xff, 0xfe, 0x5d]), { binary: false });
  if (a.raw !== undefined) ws._socket.write(Buffer.from(a.raw, 'hex'));
  if (a.close !== undefined) ws.close(a.close);
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const a = JSON.parse(line);
  if (ws.readyState === WebSocket.CONNECTING) early.push(a);
  else act(a);
}).on('close', () => setTimeout(() => process.exit(0), 50));
