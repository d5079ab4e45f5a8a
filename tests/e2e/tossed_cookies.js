// The browser's side of tossed_cookies.py: Chromium's own cookie jar, a page
// of the server and a page of another port or a sibling name that sets a
// session cookie of its own beside the server's.
//
// Usage: node tossed_cookies.js CHROMIUM CASES_JSON
// CASES_JSON: {"server", "ws", "foreign", "sibling", "password", "cases": [{"name", "path", "domain", "value",
// "request"}]}; each case's outcome is printed as one JSON line.
const puppeteer = require("puppeteer-core");

const [chromium, casesText] = process.argv.slice(2);
const run = JSON.parse(casesText);

// The session cookies in the jar, by path and domain.
async function jar(cdp) {
  const { cookies } = await cdp.send("Network.getAllCookies");
  return cookies.filter((c) => c.name === "sessionid").map((c) => ({ path: c.path, domain: c.domain, value: c.value }));
}

// One request of the page, as its own script sends it: the reply's JSON.
function call(page, method, path, body) {
  return page.evaluate(
    async (method, path, body) => {
      const init = { method, credentials: "same-origin", headers: {} };
      if (body !== null) {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      const r = await fetch(path, init);
      const text = await r.text();
      try {
        return JSON.parse(text);
      } catch (e) {
        return { status: r.status, text };
      }
    },
    method,
    path,
    body,
  );
}

// Whether the page's WebSocket to the server opens (true) or is refused.
function upgrade(page, url) {
  return page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url);
        const timer = setTimeout(() => resolve("hang"), 8000);
        ws.onopen = () => {
          clearTimeout(timer);
          ws.close();
          resolve(true);
        };
        ws.onerror = () => {
          clearTimeout(timer);
          resolve(false);
        };
      }),
    url,
  );
}

function code(doc) {
  if (doc && doc.error && typeof doc.error.code === "number") return doc.error.code;
  return doc && doc.status === "success" ? 0 : null;
}

(async () => {
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--no-proxy-server"],
  });
  try {
    for (const c of run.cases) {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      const cdp = await page.createCDPSession();
      const out = { name: c.name };
      const server = `http://${run.server}`;
      await page.goto(`${server}/`);
      const login = await call(page, "POST", "/api/auth/login", { username: "ann", password: run.password });
      out.login = code(login);
      const ann = login && login.data ? login.data.user_id : 0;
      out.first = (await jar(cdp)).map((j) => j.value);
      // The other page sets its cookie at the path of its choice.
      const setter = `http://${c.domain ? run.sibling : run.server.split(":")[0]}:${run.foreign}`;
      const q = new URLSearchParams({ value: c.value, path: c.path, domain: c.domain });
      await page.goto(`${setter}/set?${q}`);
      out.before = await jar(cdp);
      await page.goto(`${server}/`);
      if (c.request === "upgrade") {
        out.reply = await upgrade(page, `ws://${run.ws}/ws/`);
      } else if (c.request === "add") {
        out.reply = code(await call(page, "POST", `/api/app/device/add/${ann}`, { type: "pinch_valve" }));
      } else if (c.request === "logout") {
        out.reply = code(await call(page, "POST", "/api/auth/logout", null));
      } else {
        out.reply = code(await call(page, "GET", c.request, null));
      }
      out.after = await jar(cdp);
      // The next sign-in holds, as ann only, on every route and the upgrade.
      out.relogin = code(await call(page, "POST", "/api/auth/login", { username: "ann", password: run.password }));
      out.signed_in = await jar(cdp);
      out.users = code(await call(page, "GET", "/api/users", null));
      out.add = code(await call(page, "POST", `/api/app/device/add/${ann}`, { type: "pinch_valve" }));
      out.upgrade = await upgrade(page, `ws://${run.ws}/ws/`);
      out.still = (await jar(cdp)).map((j) => j.value);
      out.logout = code(await call(page, "POST", "/api/auth/logout", null));
      out.end = await jar(cdp);
      console.log(JSON.stringify(out));
      await context.close();
    }
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
