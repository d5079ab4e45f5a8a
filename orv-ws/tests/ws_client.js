// Test client: connects, runs timed actions, records what arrives and prints
// it as one JSON object.
//   node ws_client.js <url> <cookie or "-"> <duration ms> '<actions JSON>'
// actions: [{"at": ms, "send": text} | {"at": ms, "send_size": n} | {"at": ms, "ping": true} |
//           {"at": ms, "send_numbered": {"before": text, "after": text, "count": n}} |
//           {"at": ms, "pause": true} | {"at": ms, "resume": true} |
//           {"at": ms, "close": {"code": n, "reason": text}} | {"until_messages": n} |
//           {"until_frame": {"name": text, "contains": text}}]
// "send_numbered" sends before + i + after for i from 0 to n - 1 at once;
// "pause" stops reading from the socket, "resume" reads on; "until_messages"
// ends the run once n messages have arrived, "until_frame" once a frame of
// that name holding that text has (the duration is then a deadline).
const WebSocket = require('ws');

const [url, cookie, durationText, actionsText] = process.argv.slice(2);
const duration = Number(durationText);
const actions = JSON.parse(actionsText || '[]');
const until = (actions.find((a) => a.until_messages !== undefined) || {}).until_messages;
const untilFrame = (actions.find((a) => a.until_frame !== undefined) || {}).until_frame;
let received = 0;
const events = [];
let t0 = Date.now();
const now = () => Date.now() - t0;
let finished = false;
const done = () => {
  if (finished) return;
  finished = true;
  process.stdout.write(JSON.stringify({ events }) + '\n', () => process.exit(0));
};

// Never outlive a server that went away.
setTimeout(done, duration + 15000);

const headers = cookie && cookie !== '-' ? { Cookie: cookie } : {};
const ws = new WebSocket(url, { headers });
ws.on('unexpected-response', (req, res) => {
  events.push({ t: now(), type: 'refused', status: res.statusCode });
  done();
});
ws.on('error', (e) => events.push({ t: now(), type: 'error', data: String(e.message) }));
ws.on('open', () => {
  t0 = Date.now();
  events.push({ t: 0, type: 'open' });
  for (const a of actions) {
    setTimeout(() => {
      if (ws.readyState !== WebSocket.OPEN) return;
      if (a.send !== undefined) ws.send(a.send);
      if (a.send_size !== undefined) ws.send('x'.repeat(a.send_size));
      if (a.send_numbered !== undefined) {
        const { before, after, count } = a.send_numbered;
        for (let i = 0; i < count; ++i) ws.send(before + i + after);
      }
      if (a.pause) ws._socket.pause();
      if (a.resume) ws._socket.resume();
      if (a.ping) ws.ping();
      if (a.close) ws.close(a.close.code, a.close.reason);
    }, a.at || 0);
  }
  setTimeout(done, duration);
});
ws.on('message', (data, isBinary) => {
  const text = isBinary ? '' : data.toString();
  // Large frames are recorded by size and frame name only.
  const wall = Date.now();
  const name = (text.match(/^\["([^"]*)"/) || [])[1] || '';
  events.push(text.length > 4096 ? { t: now(), wall, type: 'message', size: text.length, name, data: '' }
                                 : { t: now(), wall, type: 'message', data: text });
  ++received;
  if (until !== undefined && received >= until) done();
  if (untilFrame !== undefined && name === untilFrame.name && text.includes(untilFrame.contains)) done();
});
ws.on('pong', () => events.push({ t: now(), type: 'pong' }));
ws.on('close', (code, reason) => {
  events.push({ t: now(), type: 'close', code, reason: reason.toString(), wall: Date.now() });
  done();
});
