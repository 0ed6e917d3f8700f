// js<->js check of peer.mjs over QUIC: two --quic peers reach each other on
// quic-v1 addresses and run the stream commands, and a dial whose /p2p/ id
// names someone other than the peer at that address fails. Prints one line per
// check and "selfcheck-quic: N passed, N failed"; exits non-zero on any failure.
// Usage: node selfcheck_quic.mjs [--bytes N]   (size of the big send/fetch, default 64 MiB)
import './polyfill.mjs'
import { parseArgs } from 'node:util'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { startPeer } from './driver.mjs'

const { values: args } = parseArgs({ options: { bytes: { type: 'string', default: String(64 * 1024 * 1024) } } })
const kBigBytes = Number(args.bytes)
const kStreamCount = 100
const kQuicPrefix = '/ip4/127.0.0.1/udp/'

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
const quicAddr = (peer) => peer.addrs.find((a) => a.startsWith(kQuicPrefix) && a.includes('/quic-v1/p2p/'))

// a listens on TCP and QUIC (as the C++ tests start it), b on QUIC only, c
// only dials.
const [a, b, c] = await Promise.all([
  startPeer(['--quic', '--listen', '/ip4/127.0.0.1/tcp/0', '--agent', 'selfcheck-quic-a/1.0'], { name: 'a' }),
  startPeer(['--quic'], { name: 'b' }),
  startPeer(['--quic', '--listen', '/ip4/127.0.0.1/udp/0/quic-v1'], { name: 'c' })
])

try {
  await check('ready: --quic adds a loopback quic-v1 address beside the --listen ones', () => {
    expect(quicAddr(a)?.endsWith(`/p2p/${a.peerId}`), `a addrs ${a.addrs}`)
    expect(a.addrs.some((s) => s.includes('/tcp/')), `a addrs ${a.addrs}`)
    expect(b.addrs.length === 1 && quicAddr(b) !== undefined, `b addrs ${b.addrs}`)
    // A quic-v1 --listen address is the only one: no second port.
    expect(c.addrs.length === 1 && quicAddr(c) !== undefined, `c addrs ${c.addrs}`)
  })

  await check('dial over quic-v1: the connection runs on the QUIC address', async () => {
    expectOk(await b.call({ cmd: 'dial', addr: quicAddr(a) }))
    const { conns } = expectOk(await b.call({ cmd: 'conns' }))
    expect(conns.length === 1 && conns[0].peer === a.peerId && conns[0].addr.includes('/quic-v1'), JSON.stringify(conns))
  })

  await check('ping and identify both ways', async () => {
    for (const [from, to] of [[b, a], [a, b]]) {
      const { rtt } = expectOk(await from.call({ cmd: 'ping', peer: to.peerId }))
      expect(rtt >= 0, `rtt ${rtt}`)
    }
    const id = expectOk(await b.call({ cmd: 'identify', peer: a.peerId }))
    expect(id.agentVersion === 'selfcheck-quic-a/1.0', `agentVersion ${id.agentVersion}`)
    expect(id.listenAddrs.some((s) => s.includes('/quic-v1')), `listenAddrs ${id.listenAddrs}`)
    expect(id.observedAddr?.includes('/quic-v1'), `observedAddr ${id.observedAddr}`)
  })

  await check('echo both ways', async () => {
    const lines = ['{"a":1}', '{"texto":"ñandú"}', 'x'.repeat(100000)]
    for (const [from, to] of [[b, a], [a, b]]) {
      const back = expectOk(await from.call({ cmd: 'echo', peer: to.peerId, lines })).lines
      expect(JSON.stringify(back) === JSON.stringify(lines), `${JSON.stringify(back).slice(0, 200)}`)
    }
  })

  await check(`${kStreamCount} concurrent echo streams`, async () => {
    expectOk(await b.call({ cmd: 'streams', peer: a.peerId, count: kStreamCount }))
  })

  await check('send and fetch with hash check, 0 bytes and big', async () => {
    for (const bytes of [0, kBigBytes]) {
      for (const cmd of ['send', 'fetch']) {
        const r = expectOk(await b.call({ cmd, peer: a.peerId, bytes }, 180000))
        expect(r.match && r.bytes === bytes, `${cmd} ${bytes}: ${JSON.stringify(r)}`)
      }
    }
  })

  // js reads a QUIC stream reset as a plain end of stream, and a reset may
  // drop data still in flight, so this only shows the stream ends.
  await check('abort: the stream ends after at most the prefix', async () => {
    const r = expectOk(await b.call({ cmd: 'abort', peer: a.peerId }))
    expect(r.bytes <= 4096, JSON.stringify(r))
    return `${r.bytes} bytes, ${r.ended}`
  })

  await check('a dial whose /p2p/ id is not the peer at that address fails and leaves no connection', async () => {
    const stranger = peerIdFromPrivateKey(await generateKeyPair('Ed25519')).toString()
    const wrong = quicAddr(a).replace(a.peerId, stranger)
    const r = await c.call({ cmd: 'dial', addr: wrong, timeoutMs: 5000 })
    expect(r.ok === false && r.error.includes(a.peerId) && r.error.includes(stranger), JSON.stringify(r))
    const { conns } = expectOk(await c.call({ cmd: 'conns' }))
    expect(conns.length === 0, JSON.stringify(conns))
    // The right id still works afterwards.
    expectOk(await c.call({ cmd: 'dial', addr: quicAddr(a), timeoutMs: 5000 }))
  })
} finally {
  await Promise.all([a.quit(), b.quit(), c.quit()])
}

console.log(`selfcheck-quic: ${passed} passed, ${failed} failed`)
process.exit(failed === 0 ? 0 : 1)
