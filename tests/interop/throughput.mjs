// js<->js throughput baseline: two peer.mjs processes on loopback, one stream,
// N bytes through the sink protocol (hash-checked on both ends).
// Usage: node throughput.mjs [--bytes N] [--direction send|fetch]
// Prints {"bytes":N,"seconds":S,"MBps":X} (MBps = 10^6 bytes per second).
import { parseArgs } from 'node:util'
import { startPeer } from './driver.mjs'

const { values: args } = parseArgs({
  options: {
    bytes: { type: 'string', default: String(1024 * 1024 * 1024) },
    direction: { type: 'string', default: 'send' }
  }
})
const bytes = Number(args.bytes)
if (!Number.isSafeInteger(bytes) || bytes < 0) throw new Error(`bad --bytes ${args.bytes}`)
if (!['send', 'fetch'].includes(args.direction)) throw new Error(`bad --direction ${args.direction}`)

const listen = ['--listen', '/ip4/127.0.0.1/tcp/0']
const [server, client] = await Promise.all([startPeer(listen, { name: 'server' }), startPeer([], { name: 'client' })])
let failed = true
try {
  const dial = await client.call({ cmd: 'dial', addr: server.addrs[0] })
  if (!dial.ok) throw new Error(`dial: ${dial.error}`)
  const r = await client.call({ cmd: args.direction, peer: server.peerId, bytes }, 3600 * 1000)
  if (!r.ok || !r.match) throw new Error(`${args.direction} failed: ${JSON.stringify(r)}`)
  const seconds = r.ms / 1000
  console.log(JSON.stringify({ bytes, seconds: Number(seconds.toFixed(3)), MBps: Number((bytes / 1e6 / seconds).toFixed(1)) }))
  failed = false
} finally {
  await Promise.all([server.quit(), client.quit()])
}
process.exit(failed ? 1 : 0)
