// js<->js sanity check of the interop harness: two peer.mjs processes on
// loopback run every command against each other. Prints one line per check and
// "selfcheck: N passed, N failed"; exits non-zero on any failure.
// Usage: node selfcheck.mjs [--bytes N]   (size of the big send/fetch, default 64 MiB)
import './polyfill.mjs'
import { parseArgs } from 'node:util'
import { generateKeyPair, privateKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { startPeer } from './driver.mjs'
// Dependencies of the libp2p packages (pinned through the lock file).
import { CID } from 'multiformats/cid'
import { sha256 } from 'multiformats/hashes/sha2'

const { values: args } = parseArgs({ options: { bytes: { type: 'string', default: String(64 * 1024 * 1024) } } })
const kBigBytes = Number(args.bytes)
const kBigLabel = `${(kBigBytes / 1048576).toFixed(kBigBytes % 1048576 === 0 ? 0 : 2)} MiB`
const kStreamCount = 100
const kRawCodec = 0x55
const kAgentA = 'korvel-selfcheck-a/1.0'
const kTestProtocols = ['/korvel-test/echo/1.0.0', '/korvel-test/sink/1.0.0', '/korvel-test/source/1.0.0', '/korvel-test/abort/1.0.0']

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
function expectOk (reply) {
  expect(reply.ok === true, `reply not ok: ${JSON.stringify(reply)}`)
  return reply
}
async function waitFor (pred, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
}

const started = performance.now()
const key = await generateKeyPair('Ed25519')
const keyHex = Buffer.from(privateKeyToProtobuf(key)).toString('hex')
const listen = ['--listen', '/ip4/127.0.0.1/tcp/0']
const [a, b] = await Promise.all([
  startPeer([...listen, '--key', keyHex, '--agent', kAgentA], { name: 'a' }),
  startPeer(listen, { name: 'b' })
])

try {
  await check('ready: given key sets the peer id, loopback listen addr carries /p2p', () => {
    expect(a.peerId === peerIdFromPrivateKey(key).toString(), `peer id ${a.peerId}`)
    expect(a.addrs.some((s) => s.startsWith('/ip4/127.0.0.1/tcp/') && s.endsWith(`/p2p/${a.peerId}`)), `addrs ${a.addrs}`)
  })

  await check('dial + connect events on both sides + peers', async () => {
    expectOk(await b.call({ cmd: 'dial', addr: a.addrs[0] }))
    await waitFor(() => b.events.some((e) => e.event === 'connect' && e.peer === a.peerId), 'connect on b')
    await waitFor(() => a.events.some((e) => e.event === 'connect' && e.peer === b.peerId), 'connect on a')
    expect(expectOk(await b.call({ cmd: 'peers' })).peers.includes(a.peerId), 'a missing from peers')
  })

  await check('ping', async () => {
    const { rtt } = expectOk(await b.call({ cmd: 'ping', peer: a.peerId }))
    expect(typeof rtt === 'number' && rtt >= 0, `rtt ${rtt}`)
    return `rtt ${rtt} ms`
  })

  await check('identify: agent, protocols, loopback listen addr, observed addr', async () => {
    const id = expectOk(await b.call({ cmd: 'identify', peer: a.peerId }))
    expect(id.agentVersion === kAgentA, `agentVersion ${id.agentVersion}`)
    expect(id.protocolVersion === 'ipfs/0.1.0', `protocolVersion ${id.protocolVersion}`)
    for (const p of [...kTestProtocols, '/ipfs/ping/1.0.0', '/ipfs/id/1.0.0', '/ipfs/id/push/1.0.0']) expect(id.protocols.includes(p), `missing ${p}`)
    expect(id.listenAddrs.some((s) => s.startsWith('/ip4/127.0.0.1/tcp/')), `listenAddrs ${id.listenAddrs}`)
    expect(id.storedAddrs.some((s) => s.startsWith('/ip4/127.0.0.1/tcp/')), `storedAddrs ${id.storedAddrs}`)
    expect(id.observedAddr?.startsWith('/ip4/127.0.0.1/tcp/'), `observedAddr ${id.observedAddr}`)
  })

  await check('echo: lines come back unchanged, both directions', async () => {
    const lines = ['{"a":1}', '{"text":"héllo wörld"}', '{}', JSON.stringify({ big: 'x'.repeat(100000) })]
    expect(JSON.stringify(expectOk(await b.call({ cmd: 'echo', peer: a.peerId, lines })).lines) === JSON.stringify(lines), 'b->a mismatch')
    expect(JSON.stringify(expectOk(await a.call({ cmd: 'echo', peer: b.peerId, lines })).lines) === JSON.stringify(lines), 'a->b mismatch')
  })

  await check(`send ${kBigLabel}: remote sink hash matches`, async () => {
    const r = expectOk(await b.call({ cmd: 'send', peer: a.peerId, bytes: kBigBytes }))
    expect(r.match && r.bytes === kBigBytes, JSON.stringify(r))
    return `${(kBigBytes / 1048576 / (r.ms / 1000)).toFixed(0)} MiB/s`
  })

  await check(`fetch ${kBigLabel}: source hash matches`, async () => {
    const r = expectOk(await b.call({ cmd: 'fetch', peer: a.peerId, bytes: kBigBytes }))
    expect(r.match && r.bytes === kBigBytes, JSON.stringify(r))
    return `${(kBigBytes / 1048576 / (r.ms / 1000)).toFixed(0)} MiB/s`
  })

  await check('send/fetch 0 and 1 byte', async () => {
    for (const bytes of [0, 1]) {
      for (const cmd of ['send', 'fetch']) {
        const r = expectOk(await b.call({ cmd, peer: a.peerId, bytes }))
        expect(r.match && r.bytes === bytes, `${cmd} ${bytes}: ${JSON.stringify(r)}`)
      }
    }
  })

  await check(`${kStreamCount} concurrent echo streams`, async () => {
    expectOk(await b.call({ cmd: 'streams', peer: a.peerId, count: kStreamCount }))
  })

  await check('abort: remote resets mid-stream after sending a prefix', async () => {
    const r = expectOk(await b.call({ cmd: 'abort', peer: a.peerId }))
    expect(r.ended === 'error' && r.bytes === 4096, JSON.stringify(r))
    return `error "${r.error}"`
  })

  await check('errors: bad dial, unknown peer, unknown command', async () => {
    const stranger = peerIdFromPrivateKey(await generateKeyPair('Ed25519')).toString()
    const dial = await b.call({ cmd: 'dial', addr: `/ip4/127.0.0.1/tcp/1/p2p/${stranger}`, timeoutMs: 3000 })
    expect(dial.ok === false && dial.error, JSON.stringify(dial))
    const unknown = await b.call({ cmd: 'identify', peer: stranger })
    expect(unknown.ok === false, JSON.stringify(unknown))
    const bad = await b.call({ cmd: 'nonsense' })
    expect(bad.ok === false && /unknown command/.test(bad.error), JSON.stringify(bad))
  })

  await check('quit: exit 0 and the other side sees disconnect', async () => {
    expect(await a.quit() === 0, 'a exit code')
    await waitFor(() => b.events.some((e) => e.event === 'disconnect' && e.peer === a.peerId), 'disconnect on b')
    expect(expectOk(await b.call({ cmd: 'peers' })).peers.length === 0, 'b still has peers')
  })
} finally {
  await Promise.all([a.quit(), b.quit()])
}

// The DHT and pubsub: c and d run both, e is a plain peer that injects
// hand-built pubsub messages into d.
const [c, d, e] = await Promise.all([
  startPeer([...listen, '--dht', '--pubsub'], { name: 'c' }),
  startPeer([...listen, '--dht', '--pubsub'], { name: 'd' }),
  startPeer(listen, { name: 'e' })
])
const kTopic = 'korvel-selfcheck'
const rawCid = async (text) => CID.createV1(kRawCodec, await sha256.digest(Buffer.from(text))).toString()
const [kCidC, kCidD] = await Promise.all([rawCid('provided by c'), rawCid('provided by d')])
const messagesOf = (peer) => peer.events.filter((ev) => ev.event === 'message')

try {
  await check('dht: each side puts the other in its routing table (server mode, korvel protocol)', async () => {
    expectOk(await c.call({ cmd: 'dial', addr: d.addrs[0] }))
    for (const peer of [c, d]) {
      const deadline = Date.now() + 10000
      for (;;) {
        const table = expectOk(await peer.call({ cmd: 'dht-routing-table' }))
        expect(table.mode === 'server', `mode ${table.mode}`)
        if (table.size >= 1) break
        expect(Date.now() < deadline, 'routing table stayed empty')
        await new Promise((resolve) => setTimeout(resolve, 100))
      }
    }
  })

  await check('dht: put on one side, get on the other, both ways', async () => {
    expectOk(await c.call({ cmd: 'dht-put', key: '/korvel/selfcheck-c', value: 'v12' }))
    expect(expectOk(await d.call({ cmd: 'dht-get', key: '/korvel/selfcheck-c' })).value === 'v12', 'd got another value')
    expectOk(await d.call({ cmd: 'dht-put', key: '/korvel/selfcheck-d', value: 'v7' }))
    const got = expectOk(await c.call({ cmd: 'dht-get', key: '/korvel/selfcheck-d' }))
    expect(got.value === 'v7', JSON.stringify(got))
  })

  await check('dht: a newer higher value replaces the old; invalid values are not stored; unknown keys fail', async () => {
    expectOk(await c.call({ cmd: 'dht-put', key: '/korvel/selfcheck-c', value: 'v100' }))
    const got = expectOk(await d.call({ cmd: 'dht-get', key: '/korvel/selfcheck-c' }))
    expect(got.value === 'v100', JSON.stringify(got))
    // js answers a refused put like an accepted one; the record must just not be there.
    await c.call({ cmd: 'dht-put', key: '/korvel/selfcheck-bad', value: 'x1' })
    const bad = await d.call({ cmd: 'dht-get', key: '/korvel/selfcheck-bad', timeoutMs: 5000 })
    expect(bad.ok === false, JSON.stringify(bad))
    const missing = await d.call({ cmd: 'dht-get', key: '/korvel/selfcheck-missing', timeoutMs: 5000 })
    expect(missing.ok === false, JSON.stringify(missing))
  })

  await check('dht: provide on one side, find providers (with loopback addrs) on the other, both ways', async () => {
    for (const [provider, finder, cid] of [[c, d, kCidC], [d, c, kCidD]]) {
      expectOk(await provider.call({ cmd: 'dht-provide', cid }))
      const { providers } = expectOk(await finder.call({ cmd: 'dht-find-providers', cid, max: 1 }))
      const entry = providers.find((p) => p.id === provider.peerId)
      expect(entry !== undefined, `providers ${JSON.stringify(providers)}`)
      expect(entry.addrs.some((a) => a.startsWith('/ip4/127.0.0.1/tcp/')), `addrs ${entry.addrs}`)
    }
  })

  await check('pubsub: messages flow both ways once each side knows the other subscribed', async () => {
    for (const peer of [c, d]) expectOk(await peer.call({ cmd: 'sub', topic: kTopic }))
    for (const [peer, other] of [[c, d], [d, c]]) {
      const deadline = Date.now() + 10000
      while (!expectOk(await peer.call({ cmd: 'pubsub-peers', topic: kTopic })).peers.includes(other.peerId)) {
        expect(Date.now() < deadline, 'subscription not seen')
        await new Promise((resolve) => setTimeout(resolve, 50))
      }
    }
    expectOk(await c.call({ cmd: 'pub', topic: kTopic, data: 'from c' }))
    await waitFor(() => messagesOf(d).some((m) => m.data === 'from c' && m.from === c.peerId && m.topic === kTopic), 'message on d')
    expectOk(await d.call({ cmd: 'pub', topic: kTopic, data: 'from d' }))
    await waitFor(() => messagesOf(c).some((m) => m.data === 'from d' && m.from === d.peerId), 'message on c')
  })

  await check('pubsub: injected unsigned / badly signed / forged messages are neither delivered nor forwarded', async () => {
    expectOk(await e.call({ cmd: 'dial', addr: d.addrs[0] }))
    const kinds = ['bad-signature', 'unsigned', 'wrong-author']
    for (const kind of kinds) expectOk(await e.call({ cmd: 'pubsub-inject', peer: d.peerId, topic: kTopic, kind, data: `injected ${kind}` }))
    // A valid message on the same path afterwards: proves the injection
    // reaches the router, and that d forwards it to c.
    expectOk(await e.call({ cmd: 'pubsub-inject', peer: d.peerId, topic: kTopic, kind: 'valid', data: 'injected valid' }))
    await waitFor(() => messagesOf(d).some((m) => m.data === 'injected valid' && m.from === e.peerId), 'valid injection on d')
    await waitFor(() => messagesOf(c).some((m) => m.data === 'injected valid' && m.from === e.peerId), 'valid injection forwarded to c')
    await new Promise((resolve) => setTimeout(resolve, 500))
    const leaked = [...messagesOf(c), ...messagesOf(d)].filter((m) => kinds.some((k) => m.data === `injected ${k}`))
    expect(leaked.length === 0, `delivered: ${JSON.stringify(leaked)}`)
  })
} finally {
  await Promise.all([c.quit(), d.quit(), e.quit()])
}

// Circuit relay: r relays, x reserves a slot on r at start, y reaches x
// through r; the relayed connection is limited on both ends.
const r = await startPeer([...listen, '--relay-server'], { name: 'r' })
const relayAddr = r.addrs.find((s) => s.startsWith('/ip4/127.0.0.1/tcp/'))
const [x, y] = await Promise.all([
  startPeer([...listen, '--relay-client', '--listen', `${relayAddr}/p2p-circuit`], { name: 'x' }),
  startPeer([...listen, '--relay-client'], { name: 'y' })
])

try {
  await check('relay: a reservation gives the client a circuit address', async () => {
    const deadline = Date.now() + 10000
    let addrs = []
    while (!(addrs = expectOk(await x.call({ cmd: 'addrs' })).addrs).some((s) => s.includes('/p2p-circuit'))) {
      expect(Date.now() < deadline, `addrs ${addrs}`)
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
  })

  await check('relay: a stream through the circuit, limited on both ends', async () => {
    expectOk(await y.call({ cmd: 'dial', addr: `${relayAddr}/p2p-circuit/p2p/${x.peerId}` }))
    const lines = ['{"through":"relay"}']
    expect(JSON.stringify(expectOk(await y.call({ cmd: 'echo', peer: x.peerId, lines })).lines) === JSON.stringify(lines), 'y->x mismatch')
    expect(JSON.stringify(expectOk(await x.call({ cmd: 'echo', peer: y.peerId, lines })).lines) === JSON.stringify(lines), 'x->y mismatch')
    for (const [peer, other] of [[y, x], [x, y]]) {
      const conns = expectOk(await peer.call({ cmd: 'conns' })).conns.filter((c) => c.peer === other.peerId)
      // js may add a direct connection once identify tells it the address.
      expect(conns.some((c) => c.limited && c.addr.includes('/p2p-circuit')), JSON.stringify(conns))
    }
  })
} finally {
  await Promise.all([r.quit(), x.quit(), y.quit()])
}

console.log(`total ${((performance.now() - started) / 1000).toFixed(1)} s`)
console.log(`selfcheck: ${passed} passed, ${failed} failed`)
process.exit(failed === 0 ? 0 : 1)
