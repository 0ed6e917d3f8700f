// A published site opened in a real Chromium: through the NAME.localhost
// gateway it renders (HTML, CSS, script) and its script cannot read the
// node's API, not even while the same browser holds a panel session; through
// the path gateway under the portal's own origin it runs sandboxed, as an
// opaque origin that cannot reach the API either.
//
// The node must be running with the site (the files in ./site) published.
// Usage: node site_browser.mjs PORT [SITE] [PUBLISHED_URL]
//   PORT           the portal's port on 127.0.0.1
//   SITE           the site's name (default "prueba")
//   PUBLISHED_URL  the "url" that publishing answered, opened as well
// CHROMIUM names the browser (default /usr/bin/chromium); SCREENSHOTS names a
// folder that gets a picture of each page.
// Prints one line per check and "site_browser: N passed, N failed"; exits
// non-zero on any failure.
import { chromium } from 'playwright-core'
import path from 'node:path'

const [portArg, site = 'prueba', publishedURL = ''] = process.argv.slice(2)
const port = Number(portArg)
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('usage: node site_browser.mjs PORT [SITE] [PUBLISHED_URL]')
  process.exit(2)
}
const kChromium = process.env.CHROMIUM || '/usr/bin/chromium'
const kScreenshots = process.env.SCREENSHOTS || ''
const kPageTimeoutMs = 15000
const kWholeRunMs = 90000
// What the site's stylesheet sets on its heading.
const kHeading = 'Sitio de prueba publicado'
const kHeadingColour = 'rgb(12, 34, 56)'
const kSessionCookie = 'korvel_sesion='

const portal = `http://127.0.0.1:${port}`
const subdomainURL = `http://${site}.localhost:${port}/`
const pathURL = `${portal}/korvel/${site}/`

// A hung browser must not outlive the test's own limit.
const watchdog = setTimeout(() => {
  console.error(`site_browser: still running after ${kWholeRunMs / 1000} s, giving up`)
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

// The /api/ requests a page makes as they went over the wire, from the
// browser's own network events: CORS hides the answers from the page and
// from Playwright's response events, not from these. Each entry holds the
// url, the status the node answered (undefined without an answer) and
// whether the browser sent the panel's session cookie.
async function watchAPI (page) {
  const byID = new Map()
  const entry = (id) => byID.get(id) ?? byID.set(id, {}).get(id)
  const cdp = await page.context().newCDPSession(page)
  cdp.on('Network.requestWillBeSent', (e) => { entry(e.requestId).url = e.request.url })
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
    const cookie = Object.entries(e.headers).find(([k]) => k.toLowerCase() === 'cookie')?.[1] ?? ''
    entry(e.requestId).cookie = cookie.includes(kSessionCookie)
  })
  cdp.on('Network.responseReceivedExtraInfo', (e) => { entry(e.requestId).status = e.statusCode })
  await cdp.send('Network.enable')
  return () => [...byID.values()].filter((r) => r.url && new URL(r.url).pathname.startsWith('/api/'))
}

// Opens url in a fresh page and checks what the site shows and what its
// script found; returns the page, its main response and the API answers.
async function openSite (context, url) {
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (err) => errors.push(String(err)))
  const api = await watchAPI(page)
  const res = await page.goto(url, { timeout: kPageTimeoutMs, waitUntil: 'load' })
  expect(res, `no response for ${url}`)
  expect(res.status() === 200, `${url} answered ${res.status()}`)
  if (kScreenshots) await page.screenshot({ path: path.join(kScreenshots, `${new URL(url).host}${new URL(url).pathname.replaceAll('/', '_')}.png`) })

  const heading = page.locator('h1#titulo')
  await heading.waitFor({ state: 'visible', timeout: kPageTimeoutMs })
  const text = (await heading.textContent())?.trim()
  expect(text === kHeading, `heading reads ${JSON.stringify(text)}`)
  const colour = await heading.evaluate((h) => getComputedStyle(h).color)
  expect(colour === kHeadingColour, `stylesheet not applied: heading colour ${colour}`)
  const ran = await page.locator('#marca[data-ran="1"]').count()
  expect(ran === 1, `site script did not run (marker: ${JSON.stringify(await page.locator('#marca').textContent())}; errors: ${errors.join('; ') || 'none'})`)
  expect(errors.length === 0, `page errors: ${errors.join('; ')}`)
  return { page, res, api }
}

// Waits for the site script's attempts on the API and fails on any that read
// the node's status, in the page or on the wire.
async function expectNoAPIAccess (page, api, peerID) {
  await page.locator('#sondas[data-done="1"]').waitFor({ state: 'attached', timeout: kPageTimeoutMs })
  const probes = await page.locator('#sondas li').evaluateAll((items) =>
    items.map((li) => ({ name: li.dataset.probe, leaked: li.dataset.leaked === 'true', text: li.textContent })))
  expect(probes.length === 3, `expected 3 attempts, the page lists ${probes.length}`)
  const leaks = probes.filter((p) => p.leaked || (peerID && p.text.includes(peerID)))
  expect(leaks.length === 0, `the site's script read the API: ${leaks.map((p) => p.text).join(' | ')}`)
  // The node itself must refuse, not merely have its answer hidden by CORS,
  // and the browser must not lend the site the panel's session.
  const wire = api()
  const describe = (r) => `${r.url} ${r.status ?? 'no answer'}${r.cookie ? ' with the session cookie' : ''}`
  const served = wire.filter((r) => r.status >= 200 && r.status < 300)
  expect(served.length === 0, `the node served the site's API request: ${served.map(describe).join(' | ')}`)
  const withSession = wire.filter((r) => r.cookie)
  expect(withSession.length === 0, `the panel's session went with the site's request: ${withSession.map(describe).join(' | ')}`)
  return probes.map((p) => p.text.slice(0, 90)).join(' | ') + ` · on the wire: ${wire.map(describe).join(' | ') || 'none'}`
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
  console.error(`site_browser: cannot start ${kChromium}: ${err?.message ?? err}`)
  process.exit(1)
}

try {
  const context = await browser.newContext()
  let peerID = ''

  // The control: the same browser logs in to the panel and reads the status,
  // so the refusals below come from the gateway and not from a browser that
  // holds no session.
  await check('panel session reads /api/estado', async () => {
    const page = await context.newPage()
    await page.goto(`${portal}/`, { timeout: kPageTimeoutMs })
    const reply = await page.evaluate(async () => {
      const login = await fetch('/api/sesion', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}', credentials: 'same-origin',
      })
      const status = await fetch('/api/estado', { credentials: 'same-origin', cache: 'no-store' })
      return { login: login.status, status: status.status, body: await status.text() }
    })
    expect(reply.login === 200, `login answered ${reply.login}`)
    expect(reply.status === 200, `/api/estado with the session answered ${reply.status}: ${reply.body.slice(0, 200)}`)
    peerID = JSON.parse(reply.body).peer_id ?? ''
    expect(peerID, `no peer_id in ${reply.body.slice(0, 200)}`)
    const cookies = await context.cookies(portal)
    expect(cookies.some((c) => `${c.name}=` === kSessionCookie), `the browser holds no ${kSessionCookie} cookie`)
    await page.close()
    return `peer ${peerID}`
  })

  await check(`${subdomainURL} renders and cannot read the API`, async () => {
    const { page, api } = await openSite(context, subdomainURL)
    const detail = await expectNoAPIAccess(page, api, peerID)
    await page.close()
    return detail
  })

  if (publishedURL) {
    await check(`published address ${publishedURL} renders`, async () => {
      const { page } = await openSite(context, publishedURL)
      await page.close()
    })
  }

  await check(`${pathURL} is sandboxed and cannot read the API`, async () => {
    const { page, res, api } = await openSite(context, pathURL)
    const csp = (await res.allHeaders())['content-security-policy'] ?? ''
    const directives = csp.split(/[;,]/).map((d) => d.trim())
    const sandbox = directives.find((d) => d.split(/\s+/)[0] === 'sandbox')
    expect(sandbox, `no sandbox in Content-Security-Policy ${JSON.stringify(csp)}`)
    expect(!sandbox.split(/\s+/).includes('allow-same-origin'), `the sandbox keeps the portal's origin: ${JSON.stringify(csp)}`)
    expect(sandbox.split(/\s+/).includes('allow-scripts'), `the sandbox forbids scripts: ${JSON.stringify(csp)}`)
    const origin = await page.evaluate(() => self.origin)
    expect(origin === 'null', `the page runs with origin ${origin}, not an opaque one`)
    const detail = await expectNoAPIAccess(page, api, peerID)
    await page.close()
    return detail
  })
} finally {
  await browser.close().catch(() => {})
  clearTimeout(watchdog)
}

console.log(`site_browser: ${passed} passed, ${failed} failed`)
process.exit(failed === 0 && passed > 0 ? 0 : 1)
