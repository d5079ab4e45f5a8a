// Load for bench_ws_rooms: many clients joining rooms. Prints "ready" once
// all have joined, then the gaps between consecutive "setup_refreshed"
// frames of every client (ms) over the measured window.
//   node ws_rooms_clients.js <url> <duration ms> '<[[cookie, user, app_user], ...]>'
const WebSocket = require('ws');

const [url, durationText, clientsText] = process.argv.slice(2);
const duration = Number(durationText);
const clients = JSON.parse(clientsText);
const gaps = [];
let joined = 0;
let frames = 0;
const starts = [];

for (const [cookie, user, appUser] of clients) {
  const ws = new WebSocket(url, { headers: { Cookie: cookie } });
  let last = null;
  let counting = false;
  let isJoined = false;
  ws.on('error', () => {});
  ws.on('open', () => {
    ws.send(JSON.stringify(['join', { user_id: user, app_user_id: appUser }]));
  });
  ws.on('message', (data) => {
    const text = data.toString();
    if (!isJoined && text.startsWith('["joined"') && text.includes(`\\"user_id\\":\\"${user}\\"`)) {
      isJoined = true;
      joined++;
    }
    if (!text.startsWith('["setup_refreshed"')) return;
    frames++;
    const t = Number(process.hrtime.bigint()) / 1e6;
    if (counting && last !== null) gaps.push(t - last);
    last = t;
  });
  starts.push(() => { counting = true; last = null; });
}
// Measure once every client has joined (or after 10 s).
const begin = () => {
  for (const s of starts) s();
  process.stdout.write('ready\n');
  setTimeout(() => {
    // Exit once the pipe has taken the whole text.
    process.stdout.write(JSON.stringify({ joined, frames, gaps }) + '\n', () => process.exit(0));
  }, duration);
};
const started = Date.now();
const poll = setInterval(() => {
  if (joined >= clients.length || Date.now() - started > 10000) {
    clearInterval(poll);
    setTimeout(begin, 500);
  }
}, 20);
