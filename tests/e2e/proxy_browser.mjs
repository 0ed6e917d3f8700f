// A node as the browser's proxy, in a real Chromium set up the way a user
// sets it up: only with the portal's auto-config script. A mesh name opens
// through the node, which fetches the site from the node that publishes it;
// a name outside the mesh never reaches the node; https:// to a mesh name is
// refused instead of being tunnelled anywhere.
//
// The proxy node must be running and connected to the node that publishes
// the site (the files in ./site).
// Usage: node proxy_browser.mjs PORT SITE OWNER_PEER
//   PORT        the proxy node's portal port on 127.0.0.1
//   SITE        the site's name, opened as http://SITE.korvel/
//   OWNER_PEER  the peer ID of the node that publishes it
// CHROMIUM names the browser (default /usr/bin/chromium); SCREENSHOTS names a
// folder that gets a picture of the page.
// Prints one line per check and "proxy_browser: N passed, N failed"; exits
// non-zero on any failure.
import { chromium } from 'playwright-core'
import http from 'node:http'
import path from 'node:path'

const [portArg, site, ownerPeer] = process.argv.slice(2)
const port = Number(portArg)
if (!Number.isInteger(port) || port <= 0 || port > 65535 || !site || !ownerPeer) {
  console.error('usage: node proxy_browser.mjs PORT SITE OWNER_PEER')
  process.exit(2)
}
const kChromium = process.env.CHROMIUM || '/usr/bin/chromium'
const kScreenshots = process.env.SCREENSHOTS || ''
// A page fetched from another node over the mesh, name lookup included.
const kPageTimeoutMs = 30000
const kWholeRunMs = 150000
// What the site's stylesheet sets on its heading, and what its script writes.
const kHeading = 'Sitio de prueba publicado'
const kHeadingColour = 'rgb(12, 34, 56)'
const kScriptRan = 'script ejecutado'
// A name outside the mesh, which the browser resolves to a server of this
// script's own: only a request sent DIRECT can reach it.
const kOutsideHost = 'ejemplo.com'
const kOutsideBody = 'respuesta directa, sin pasar por Korvel'

const portal = `http://127.0.0.1:${port}`
const pacURL = `${portal}/proxy.pac`
const siteURL = `http://${site}.korvel/`

// A hung browser must not outlive the test's own limit.
const watchdog = setTimeout(() => {
  console.error(`proxy_browser: still running after ${kWholeRunMs / 1000} s, giving up`)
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

// The server behind kOutsideHost; it counts what reaches it.
const outside = { requests: [] }
const outsideServer = http.createServer((req, res) => {
  outside.requests.push(`${req.method} ${req.url} Host: ${req.headers.host}`)
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', Connection: 'close' })
  res.end(`<!doctype html><title>fuera</title><p id="fuera">${kOutsideBody}</p>`)
})
await new Promise((resolve, reject) => {
  outsideServer.once('error', reject)
  outsideServer.listen(0, '127.0.0.1', resolve)
})
const outsidePort = outsideServer.address().port

let browser
try {
  browser = await chromium.launch({
    executablePath: kChromium,
    // As root Chromium's own sandbox cannot start. The auto-config script is
    // the only proxy setting, as in a user's browser; the resolver rule
    // stands in for the Internet's DNS for the one outside name.
    args: [
      '--no-sandbox',
      `--proxy-pac-url=${pacURL}`,
      `--host-resolver-rules=MAP ${kOutsideHost} 127.0.0.1:${outsidePort}`,
    ],
    timeout: 30000,
  })
} catch (err) {
  console.error(`proxy_browser: cannot start ${kChromium}: ${err?.message ?? err}`)
  outsideServer.close()
  process.exit(1)
}

try {
  const context = await browser.newContext()

  await check(`${pacURL} is an auto-config script naming this portal`, async () => {
    const res = await fetch(pacURL, { cache: 'no-store' })
    const body = await res.text()
    expect(res.status === 200, `answered ${res.status}: ${body.slice(0, 200)}`)
    const type = res.headers.get('content-type') ?? ''
    expect(type.startsWith('application/x-ns-proxy-autoconfig'), `Content-Type ${JSON.stringify(type)}`)
    expect(body.includes(`"PROXY 127.0.0.1:${port}; DIRECT"`), `the script does not send mesh names to ${portal}`)
    expect(body.includes('function FindProxyForURL('), 'no FindProxyForURL in the script')
    return `${body.length} bytes`
  })

  await check(`${siteURL} renders through the proxy, fetched from the publishing node`, async () => {
    const page = await context.newPage()
    const errors = []
    page.on('pageerror', (err) => errors.push(String(err)))
    const res = await page.goto(siteURL, { timeout: kPageTimeoutMs, waitUntil: 'load' })
    expect(res, `no response for ${siteURL}`)
    expect(res.status() === 200, `${siteURL} answered ${res.status()}: ${(await res.text()).slice(0, 300)}`)
    if (kScreenshots) await page.screenshot({ path: path.join(kScreenshots, `${site}.korvel.png`) })
    // The browser talked to the proxy node, and the proxy node to the owner.
    const server = await res.serverAddr()
    expect(server?.port === port, `the page came from ${JSON.stringify(server)}, not from the proxy on port ${port}`)
    const host = (await res.allHeaders())['x-korvel-host'] ?? ''
    expect(host === ownerPeer, `X-Korvel-Host ${JSON.stringify(host)}, expected the publishing node ${ownerPeer}`)

    const heading = page.locator('h1#titulo')
    await heading.waitFor({ state: 'visible', timeout: kPageTimeoutMs })
    const text = (await heading.textContent())?.trim()
    expect(text === kHeading, `heading reads ${JSON.stringify(text)}`)
    const colour = await heading.evaluate((h) => getComputedStyle(h).color)
    expect(colour === kHeadingColour, `stylesheet not applied: heading colour ${colour}`)
    const marker = (await page.locator('#marca').textContent())?.trim()
    expect(marker === kScriptRan, `site script did not run (marker: ${JSON.stringify(marker)}; errors: ${errors.join('; ') || 'none'})`)
    expect(errors.length === 0, `page errors: ${errors.join('; ')}`)

    // Under a mesh name the site's own /api/ is the site's, not the node's.
    await page.locator('#sondas[data-done="1"]').waitFor({ state: 'attached', timeout: kPageTimeoutMs })
    const probes = await page.locator('#sondas li').evaluateAll((items) =>
      items.map((li) => ({ leaked: li.dataset.leaked === 'true', text: li.textContent })))
    expect(probes.length === 3, `expected 3 attempts on the API, the page lists ${probes.length}`)
    const leaks = probes.filter((p) => p.leaked)
    expect(leaks.length === 0, `the site's script read the node's API: ${leaks.map((p) => p.text).join(' | ')}`)
    await page.close()
    return `served by ${server.ipAddress}:${server.port}`
  })

  await check(`http://${kOutsideHost}/ goes DIRECT, not to the proxy`, async () => {
    const page = await context.newPage()
    const before = outside.requests.length
    const res = await page.goto(`http://${kOutsideHost}/`, { timeout: kPageTimeoutMs, waitUntil: 'load' })
    expect(res, 'no response')
    const server = await res.serverAddr()
    expect(server?.port === outsidePort,
      `answered by ${JSON.stringify(server)} with ${res.status()} ${(await res.text()).slice(0, 200)}, not by the outside server`)
    const text = (await page.locator('#fuera').textContent())?.trim()
    expect(text === kOutsideBody, `the page reads ${JSON.stringify(text)}`)
    const reached = outside.requests.slice(before)
    // A request the proxy had passed on would not be in origin form here.
    expect(reached.some((r) => r.startsWith('GET / Host: ejemplo.com')), `the outside server saw ${JSON.stringify(reached)}`)
    await page.close()
  })

  await check(`https://${site}.korvel/ is refused, not tunnelled`, async () => {
    const page = await context.newPage()
    let reason = ''
    try {
      const res = await page.goto(`https://${site}.korvel/`, { timeout: kPageTimeoutMs, waitUntil: 'load' })
      reason = `answered ${res?.status()}`
    } catch (err) {
      reason = String(err?.message ?? err)
    }
    // The proxy answers the CONNECT with an error, which Chromium reports as
    // a failed tunnel.
    expect(reason.includes('ERR_TUNNEL_CONNECTION_FAILED'), `the browser reports ${reason.split('\n')[0]}`)
    await page.close()
  })
} finally {
  await browser.close().catch(() => {})
  outsideServer.close()
  clearTimeout(watchdog)
}

console.log(`proxy_browser: ${passed} passed, ${failed} failed`)
process.exit(failed === 0 && passed > 0 ? 0 : 1)
