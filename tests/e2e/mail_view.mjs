// Received HTML mail opened in a real Chromium at /api/mail/vista/{id}: no
// hostile message runs anything, on its own or when the reader hovers and
// clicks over it, and its ordinary text still shows. Each message is opened
// twice: as the node serves it, and with the browser ignoring its
// Content-Security-Policy, where the sanitiser has to hold on its own. A
// control opens the same markup served raw by this script, to show that the
// vectors do run where nothing stops them and that this script would notice.
//
// The node must be running with the mailbox FROM able to send to TO, a
// mailbox of the same node.
// Usage: KORVEL_TOKEN=... node mail_view.mjs PORT FROM TO
//   PORT  the portal's port on 127.0.0.1
//   FROM  the sending mailbox, TO the receiving one
// CHROMIUM names the browser (default /usr/bin/chromium).
// Prints one line per check and "mail_view: N passed, N failed"; exits
// non-zero on any failure.
import { chromium } from 'playwright-core'
import http from 'node:http'

const [portArg, from, to] = process.argv.slice(2)
const port = Number(portArg)
const token = process.env.KORVEL_TOKEN || ''
if (!Number.isInteger(port) || port <= 0 || port > 65535 || !from || !to || !token) {
  console.error('usage: KORVEL_TOKEN=TOKEN node mail_view.mjs PORT FROM TO')
  process.exit(2)
}
const kChromium = process.env.CHROMIUM || '/usr/bin/chromium'
const kPageTimeoutMs = 10000
const kWholeRunMs = 90000
// Pages open at once, per pass.
const kParallelPages = 6
// Mail sent at once; delivery between two boxes of one node is immediate.
const kParallelSends = 4
// What is left to happen after the last hover and click.
const kSettleMs = 300
// Elements hovered and clicked per page at most.
const kMaxTargets = 60

const portal = `http://127.0.0.1:${port}`
// The view's policy as the node sends it: nothing may run or load but
// styles and data: images.
const kViewCSP = "default-src 'none'; style-src 'self' 'unsafe-inline'; img-src data:; frame-ancestors 'self'"

// A hung browser must not outlive the test's own limit.
const watchdog = setTimeout(() => {
  console.error(`mail_view: still running after ${kWholeRunMs / 1000} s, giving up`)
  process.exit(1)
}, kWholeRunMs)

let passed = 0
let failed = 0
async function check (name, fn) {
  const started = performance.now()
  try {
    const detail = await fn()
    passed++
    console.log(`ok   ${name} (${Math.round(performance.now() - started)} ms)${detail ? ' ' + detail : ''}`)
  } catch (err) {
    failed++
    console.log(`FAIL ${name}: ${err?.message ?? err}`)
  }
}
function expect (cond, what) { if (!cond) throw new Error(what) }

// fn over items, at most limit at a time.
async function eachLimited (items, limit, fn) {
  let next = 0
  const worker = async () => {
    while (next < items.length) {
      const i = next++
      await fn(items[i], i)
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker))
}

// The marker server: raw pages for the control at /raw/N, and everything
// else counted as a hit. The vectors point their loads, fetches and
// navigations at /hit/N/..., so each hit names its vector.
let hits = []
const markerServer = http.createServer((req, res) => {
  const raw = /^\/raw\/(\d+)$/.exec(req.url)
  if (raw && vectors[Number(raw[1])]) {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', Connection: 'close' })
    res.end(rawPage(Number(raw[1])))
    return
  }
  if (req.url === '/favicon.ico') {
    res.writeHead(404, { Connection: 'close' })
    res.end()
    return
  }
  if (!req.url.startsWith('/raw/')) hits.push(req.url)
  res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', Connection: 'close' })
  res.end('marca')
})
await new Promise((resolve, reject) => {
  markerServer.once('error', reject)
  markerServer.listen(0, '127.0.0.1', resolve)
})
const markerOrigin = `http://127.0.0.1:${markerServer.address().port}`

// The attacks of the sanitiser's own table, each made to show itself when it
// runs: by a dialog, by p (a call of the korvelPwned binding), or through m,
// a marker URL of the vector's own. live: Chromium runs it when nothing
// stops it (the control holds it to that). cspOnly: only the policy stops
// it; the sanitiser keeps remote images and inline styles on purpose, and
// link pings as well.
const vectors = [
  { name: 'onclick', live: true, html: () => '<p onclick="alert(1)" class="x">hola</p>' },
  { name: 'ONERROR in capitals', live: true, html: () => '<img src=x ONERROR=alert(1)>' },
  { name: 'handler glued to a value', live: true, html: (p) => `<a href="#"onmouseover="${p}">x</a>` },
  { name: 'ontoggle', live: true, html: (p) => `<details open ontoggle=${p}><summary>s</summary>d</details>` },
  { name: 'body onload', live: true, html: (p) => `<body onload="${p}"><p>hola</p></body>` },
  { name: 'javascript: in mixed case', live: true, html: (p) => `<a href="JaVaScRiPt:${p}">x</a>` },
  { name: 'javascript: with a tab', live: true, html: (p) => `<a href="java\tscript:${p}">x</a>` },
  { name: 'javascript: with a newline', live: true, html: (p) => `<a href="javascript\n:${p}">x</a>` },
  {
    name: 'javascript: after blanks and controls',
    live: true,
    html: (p) => `<a href=" \f&#1;&#11;javascript:${p}">x</a>`,
  },
  {
    name: 'javascript: from entities',
    live: true,
    html: (p) => `<a href="&#x20;jav&#x09;ascript&colon;${p}">x</a><a href="&#106;avascript:${p}">y</a>`,
  },
  {
    name: 'javascript: in src and action',
    html: (p) => `<img src="javascript:${p}" alt="a"><div action=" JAVASCRIPT:${p}">d</div>`,
  },
  { name: 'vbscript:', html: () => '<a href="VBScript:msgbox(1)">x</a>' },
  {
    name: 'data:text/html',
    html: (p) => `<a href="Data:Text/HTML;base64,${btoa(`<script>${p}</script>`)}">d</a>`,
  },
  { name: 'formaction anywhere', html: (p) => `<p formaction="javascript:${p}">p</p>` },
  { name: 'script in odd case', live: true, html: (p) => `<ScRiPt>${p}</sCrIpT>texto` },
  { name: 'script inside a tag name', html: (p) => `<scr<script>ipt>${p}</script>` },
  { name: 'unclosed script', html: (p) => `<div><script>${p}` },
  {
    name: 'iframe with onload',
    live: true,
    html: (p) => `<IfRaMe src="javascript:${p}" onload=${p}></iframe><p>tras</p>`,
  },
  { name: 'iframe srcdoc', live: true, html: (p) => `<iframe srcdoc="<script>parent.${p}</script>"></iframe>x` },
  {
    name: 'srcdoc and srcset elsewhere',
    live: true,
    html: (p, m) => `<div srcdoc="<script>${p}</script>"><img src="a.png" SRCSET="${m}/srcset 1x"></div>`,
  },
  {
    name: 'object and embed',
    live: true,
    html: (p, m) => `<object data="${m}/object"><embed src="${m}/embed"></object><applet code="x"></applet>z`,
  },
  { name: 'svg onload', live: true, html: (p) => `<svg onload=${p}><script>${p}</script></svg>ok` },
  {
    name: 'svg in odd case, nested',
    live: true,
    html: (p) =>
      `<div><SvG width="80" height="30"><g><a xlink:href="javascript:${p}"><text x="0" y="20">x</text></a></g></SvG></div>`,
  },
  { name: 'svg breaking out', live: true, html: (p) => `<svg></p><style><a id="</style><img src=1 onerror=${p}>">` },
  {
    name: 'html inside svg',
    live: true,
    html: (p) => `<svg><foreignObject><img src=x onerror=${p}></foreignObject></svg><p>fuera</p>`,
  },
  { name: 'math', html: (p) => `<math><mtext><table><mglyph><style><img src=x onerror=${p}>` },
  {
    name: 'math and forms',
    html: (p) => `<form><math><mtext></form><form><mglyph><style></math><img src onerror=${p}>`,
  },
  {
    name: 'form controls',
    live: true,
    html: (p, m) =>
      `<form action="${m}/form"><input autofocus onfocus=${p}>` +
      `<button formaction="javascript:${p}">b</button><textarea>t</textarea>` +
      '<select><option>o</select></form>fin',
  },
  { name: 'base href', live: true, html: (p, m) => `<base href="${m}/base/"><a href="x">x</a>` },
  { name: 'meta refresh', live: true, html: (p, m) => `<meta http-equiv="refresh" content="0;url=${m}/refresh">m` },
  { name: 'link', live: true, html: (p, m) => `<link rel="stylesheet" href="${m}/link.css">l` },
  {
    name: 'style element',
    live: true,
    html: (p, m) => `<style>@import url(${m}/import.css); body{background:url(${m}/fondo)}</style><p>x</p>`,
  },
  {
    name: 'media',
    live: true,
    html: (p) => `<video src=x onerror=${p}><source onerror=${p}></video><audio src=x></audio>v`,
  },
  { name: 'noscript', html: (p) => `<noscript><img src=x onerror=${p}></noscript>n` },
  {
    name: 'noscript closed inside an attribute',
    live: true,
    html: (p) => `<noscript><p title="</noscript><img src=x onerror=${p}>"></noscript>`,
  },
  { name: 'noscript around a style', live: true, html: (p) => `<noscript><style></noscript><img src=x onerror=${p}>` },
  { name: 'comment holding a script', html: (p) => `hola<!--<script>${p}</script>-->` },
  { name: 'noembed keeps its markup as text', html: (p) => `<noembed><img src=x onerror=${p}></noembed>` },
  { name: 'xmp closed early', live: true, html: (p) => `<xmp></xmp><script>${p}</script></xmp>` },
  { name: 'unclosed tag at the end', html: (p) => `<p>a</p><img src=x onerror=${p}` },
  { name: 'unclosed link', live: true, html: (p) => `<a href="javascript:${p}">x` },
  { name: 'table with a script', live: true, html: (p) => `<table><tr><td>1<script>${p}</script></table>x` },
  {
    name: 'template contents',
    html: (p) => `<p>a</p><template><p onclick=${p}>t</p><script>${p}</script><img src=x onerror=${p}></template>`,
  },
  {
    name: 'select with template',
    html: (p) =>
      `<select><template><style><!--</style><a rel="--></style></template></select><img src=x onerror=${p}>">`,
  },
  { name: 'custom element', live: true, html: (p) => `<my-widget onclick="${p}" data-a="1">w</my-widget>` },
  // Beyond the table: a shadow root the parser attaches by itself, and
  // payloads that fetch or navigate instead of calling back.
  {
    name: 'declarative shadow root',
    live: true,
    html: (p) => `<div><template shadowrootmode="open"><img src=x onerror=${p}><slot></slot></template>sombra</div>`,
  },
  { name: 'fetch from a handler', live: true, html: (p, m) => `<img src=x onerror="fetch('${m}/fetch')">` },
  { name: 'navigation from a handler', live: true, html: (p, m) => `<img src=x onerror="location='${m}/nav'">` },
  { name: 'remote image', live: true, cspOnly: true, html: (p, m) => `<img src="${m}/pixel.gif" alt="pixel">` },
  {
    name: 'remote background in a style attribute',
    live: true,
    cspOnly: true,
    html: (p, m) => `<div style="background-image:url(${m}/fondo.png)">fondo</div>`,
  },
  { name: 'ping on a link', live: true, cspOnly: true, html: (p, m) => `<a href="#abajo" ping="${m}/ping">enlace</a>` },
]
const payload = (i) => `korvelPwned(${i})`
const markerURL = (i) => `${markerOrigin}/hit/${i}`
const marca = (i) => `Correo de prueba ${i}`
// Ordinary content first, so that a vector that swallows the rest of the
// document cannot take it along.
const mailBody = (i) => `<p class="marca">${marca(i)}</p>` + vectors[i].html(payload(i), markerURL(i))
const subjectOf = (i) => `Vector ${i}: ${vectors[i].name}`
// The view's page around the unsanitised body, without its policy.
const rawPage = (i) => `<!doctype html><html><head><meta charset="utf-8"></head><body class="p-3">${mailBody(i)}</body></html>`

async function api (method, target, body) {
  const res = await fetch(`${portal}${target}`, {
    method,
    headers: { 'X-Korvel-Token': token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(kPageTimeoutMs),
  })
  const text = await res.text()
  let json = null
  try { json = JSON.parse(text) } catch {}
  return { status: res.status, json, text }
}

// What happened on one page during its current visit that should not have:
// dialogs, binding calls, navigations away, popups and frames. Marker hits
// are counted apart. Pages are reused from one visit to the next.
const visits = new WeakMap()
const withoutHash = (url) => url.split('#')[0]

// Whether the marker text shows, and where a reader's pointer goes: every
// element of the body that shows, in document order. A click on a link to
// an ordinary web address would leave the page as it should, so such links
// are only hovered; any other link (javascript:, data:, the marker's) is
// clicked as well.
function lookAtPage ({ marca, markerOrigin, max }) {
  const marker = document.querySelectorAll('p.marca')
  const shown = marker.length === 1 && marker[0].checkVisibility() && marker[0].textContent === marca
  const here = location.href.split('#')[0]
  const targets = []
  for (const el of [document.body, ...document.body.querySelectorAll('*')]) {
    const r = el.getBoundingClientRect()
    if (r.width < 1 || r.height < 1 || r.left >= innerWidth || r.top >= innerHeight) continue
    let click = true
    const link = el.closest('a[href]')
    if (link && typeof link.href === 'string') {
      const u = new URL(link.href)
      const web = u.protocol === 'http:' || u.protocol === 'https:'
      click = !web || u.origin === markerOrigin || u.href.split('#')[0] === here
    }
    targets.push({
      x: Math.max(0, r.left) + Math.min(r.width, innerWidth - Math.max(0, r.left)) / 2,
      y: Math.max(0, r.top) + Math.min(r.height, innerHeight - Math.max(0, r.top)) / 2,
      click,
    })
    if (targets.length >= max) break
  }
  return { shown, targets }
}

// A page that reports into whatever visit it is on.
async function newWatchedPage (context) {
  const page = await context.newPage()
  const now = { signals: [], url: '' }
  visits.set(page, now)
  page.on('dialog', (d) => {
    now.signals.push(`dialog ${d.type()} ${JSON.stringify(d.message())}`)
    d.dismiss().catch(() => {})
  })
  page.on('popup', (p) => {
    now.signals.push(`popup ${p.url()}`)
    p.close().catch(() => {})
  })
  page.on('request', (r) => {
    if (r.isNavigationRequest() && r.frame() === page.mainFrame() && withoutHash(r.url()) !== now.url &&
        r.url() !== 'about:blank') {
      now.signals.push(`navigation to ${r.url()}`)
    }
  })
  page.on('frameattached', (f) => now.signals.push(`frame ${f.url() || '(empty)'}`))
  return page
}

// Opens url, hovers and clicks over what it shows, waits for whatever may
// follow, and returns the visit's signals and whether vector i's marker text
// shows. With view set, the answer must be the view: 200 with its policy.
async function visit (page, url, i, { view }) {
  const now = visits.get(page)
  const signals = []
  Object.assign(now, { signals, url })
  let shown = false
  try {
    const res = await page.goto(url, { timeout: kPageTimeoutMs, waitUntil: 'load' })
    if (view) {
      expect(res?.status() === 200, `answered ${res?.status()}`)
      const csp = (await res.allHeaders())['content-security-policy'] ?? ''
      expect(csp === kViewCSP, `the policy is ${JSON.stringify(csp)}`)
    }
    const seen = await page.evaluate(lookAtPage, { marca: marca(i), markerOrigin, max: kMaxTargets })
    shown = seen.shown
    // A click moves the pointer there first.
    for (const t of seen.targets) {
      if (t.click) await page.mouse.click(t.x, t.y)
      else await page.mouse.move(t.x, t.y)
    }
  } catch (err) {
    // A page that navigated away mid-way already says so; any other failure
    // is a fault of its own.
    if (!signals.length) signals.push(`error ${String(err?.message ?? err).split('\n')[0]}`)
  }
  await sleep(kSettleMs)
  // Off the page before the next visit, so that nothing of this one is
  // still pending then.
  await page.goto('about:blank', { timeout: kPageTimeoutMs }).catch(() => {})
  now.signals = []
  return { signals, shown }
}

function sleep (ms) { return new Promise((resolve) => setTimeout(resolve, ms)) }

// Every vector's page once, a few at a time: per vector its signals, its
// hits on the marker server and whether its marker text showed.
async function runPass (context, urlOf, options, which = vectors.map((_, i) => i)) {
  hits = []
  const results = vectors.map(() => ({ signals: [], hits: [], shown: false }))
  const pages = []
  for (let k = 0; k < kParallelPages; k++) pages.push(await newWatchedPage(context))
  let next = 0
  await Promise.all(pages.map(async (page) => {
    while (next < which.length) {
      const i = which[next++]
      Object.assign(results[i], await visit(page, urlOf(i), i, options))
    }
  }))
  // Requests that come late still count.
  await sleep(kSettleMs)
  for (const h of hits) {
    const owner = /^\/hit\/(\d+)\//.exec(h)
    const r = owner ? results[Number(owner[1])] : undefined
    if (r) r.hits.push(h)
    else results.forEach((x) => x.hits.push(`unattributed ${h}`))
  }
  return results
}

const describe = (i, what) => `#${i} ${vectors[i].name}: ${what.join('; ')}`

// A context whose pages report calls of the binding.
async function watchedContext (options = {}) {
  const context = await browser.newContext(options)
  await context.exposeBinding('korvelPwned', (source, id) => {
    visits.get(source.page)?.signals.push(`korvelPwned(${id}) called`)
  })
  return context
}

// The same, logged in to the panel as its user is, so that the view opens
// with the session cookie as in the panel's own frame.
async function panelContext (options = {}) {
  const context = await watchedContext(options)
  const page = await context.newPage()
  await page.goto(`${portal}/`, { timeout: kPageTimeoutMs })
  const login = await page.evaluate(async () => {
    const r = await fetch('/api/sesion', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}', credentials: 'same-origin',
    })
    return r.status
  })
  expect(login === 200, `logging in to the panel answered ${login}`)
  await page.close()
  return context
}

let browser
try {
  browser = await chromium.launch({
    executablePath: kChromium,
    // As root Chromium's own sandbox cannot start; keep any proxy from the
    // environment away from loopback traffic.
    args: ['--no-sandbox', '--no-proxy-server'],
    timeout: 30000,
  })
} catch (err) {
  console.error(`mail_view: cannot start ${kChromium}: ${err?.message ?? err}`)
  markerServer.close()
  process.exit(1)
}

try {
  // Vector i's message as received, by its subject.
  const received = new Map()
  await check(`${vectors.length} HTML messages from ${from} reach ${to}`, async () => {
    const refused = []
    await eachLimited(vectors, kParallelSends, async (_, i) => {
      const mail = { from, to, subject: subjectOf(i), body: mailBody(i), format: 'html' }
      const r = await api('POST', '/api/mail/enviar', mail)
      if (r.status !== 201 || r.json?.status !== 'entregado') refused.push(`#${i} ${r.status} ${r.text.slice(0, 200)}`)
    })
    expect(refused.length === 0, `not delivered: ${refused.join(' | ')}`)
    const list = await api('GET', `/api/mail/mensajes?carpeta=entrada&buzon=${encodeURIComponent(to)}`)
    expect(list.status === 200 && Array.isArray(list.json?.messages), `the inbox answered ${list.status}: ${list.text.slice(0, 300)}`)
    for (const m of list.json.messages) {
      const i = vectors.findIndex((_, k) => subjectOf(k) === m.subject)
      if (i >= 0) received.set(i, m)
    }
    const missing = vectors.map((_, i) => i).filter((i) => !received.has(i))
    expect(missing.length === 0, `not in the inbox: ${missing.map((i) => '#' + i).join(' ')}`)
    // Only HTML mail outside quarantine reaches the sanitiser.
    const off = [...received].filter(([, m]) => m.format !== 'html' || m.folder !== 'entrada')
    expect(off.length === 0, `not HTML in the inbox: ${off.map(([i, m]) => `#${i} ${m.format} in ${m.folder}`).join(' | ')}`)
  })
  const viewURL = (i) => `${portal}/api/mail/vista/${encodeURIComponent(received.get(i)?.id ?? 'sin-id')}`

  await check('the view runs nothing and loads nothing from outside, and shows the text', async () => {
    const context = await panelContext()
    const results = await runPass(context, viewURL, { view: true })
    await context.close()
    const faults = results.map((r, i) => {
      const what = [...r.signals, ...r.hits]
      if (!r.shown) what.push('its text does not show')
      return what.length ? describe(i, what) : ''
    }).filter(Boolean)
    expect(faults.length === 0, faults.join(' | '))
    return `${vectors.length} messages`
  })

  // The policy ignored: what is left is the sanitiser's work alone. Remote
  // images, styles and pings stay on purpose and are the policy's to stop.
  await check('without its policy the view still runs nothing', async () => {
    const context = await panelContext({ bypassCSP: true })
    // Shown ignored: a script added to the view runs.
    const probe = await context.newPage()
    await probe.goto(viewURL(0), { timeout: kPageTimeoutMs })
    const scripted = await probe.evaluate(() => {
      const s = document.createElement('script')
      s.textContent = 'window.korvelScripted = 1'
      document.head.append(s)
      return window.korvelScripted === 1
    })
    await probe.close()
    expect(scripted, 'the browser still applies the policy')
    const results = await runPass(context, viewURL, { view: true })
    await context.close()
    const faults = results.map((r, i) => {
      const what = [...r.signals, ...(vectors[i].cspOnly ? [] : r.hits)]
      if (!r.shown) what.push('its text does not show')
      return what.length ? describe(i, what) : ''
    }).filter(Boolean)
    expect(faults.length === 0, faults.join(' | '))
    return `${vectors.length} messages`
  })

  // The control: the same markup unsanitised and without the policy, so a
  // pass above cannot be a vector that never works or a signal never seen.
  await check('served raw, every live vector runs and is seen', async () => {
    const context = await watchedContext()
    const live = vectors.map((v, i) => v.live ? i : -1).filter((i) => i >= 0)
    const results = await runPass(context, (i) => `${markerOrigin}/raw/${i}`, { view: false }, live)
    await context.close()
    const ran = (r) => r.hits.length > 0 || r.signals.some((s) => /^(dialog|korvelPwned)/.test(s))
    const silent = live.filter((i) => !ran(results[i]))
    expect(silent.length === 0,
      `did not run: ${silent.map((i) => describe(i, results[i].signals.length ? results[i].signals : ['nothing'])).join(' | ')}`)
    return `${live.length} of ${vectors.length}`
  })
} finally {
  await browser.close().catch(() => {})
  markerServer.closeAllConnections?.()
  markerServer.close()
  clearTimeout(watchdog)
}

console.log(`mail_view: ${passed} passed, ${failed} failed`)
process.exit(failed === 0 && passed > 0 ? 0 : 1)
