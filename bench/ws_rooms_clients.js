// Load for bench_ws_rooms: many clients joining rooms; prints the gaps
// between consecutive "setup_refreshed" frames of every client (ms).
//   node ws_rooms_clients.js <url> <duration ms> '<[[cookie, user, app_user], ...]>'
const WebSocket = require('ws');

const [url, durationText, clientsText] = process.argv.slice(2);
const duration = Number(durationText);
const clients = JSON.parse(clientsText);
const gaps = [];
let joined = 0;
let frames = 0;

for (const [cookie, user, appUser] of clients) {
  const ws = new WebSocket(url, { headers: { Cookie: cookie } });
  let last = null;
  let counting = false;
  ws.on('open', () => {
    ws.send(JSON.stringify(['join', { user_id: user, app_user_id: appUser }]));
  });
  ws.on('message', (data) => {
    const text = data.toString();
    if (text.startsWith('["joined"') && text.includes(`\\"user_id\\":\\"${user}\\"`)) joined++;
    if (!text.startsWith('["setup_refreshed"')) return;
    frames++;
    const t = Number(process.hrtime.bigint()) / 1e6;
    if (counting && last !== null) gaps.push(t - last);
    last = t;
  });
  // Measure once every client had time to join.
  setTimeout(() => { counting = true; last = null; }, 1000);
}
setTimeout(() => {
  process.stdout.write(JSON.stringify({ joined, frames, gaps }) + '\n');
  process.exit(0);
}, duration + 1000);
