// A js libp2p test peer that Korvel's interop tests drive through stdin/stdout.
// One JSON object per line each way; see README.md for the command protocol.
import './polyfill.mjs'
import { createHash, createCipheriv, randomBytes } from 'node:crypto'
import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { generateKeyPair, privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
// A dependency of the libp2p packages (pinned through the lock file).
import { CID } from 'multiformats/cid'

const kEchoProtocol = '/korvel-test/echo/1.0.0'
const kSinkProtocol = '/korvel-test/sink/1.0.0'
const kSourceProtocol = '/korvel-test/source/1.0.0'
const kAbortProtocol = '/korvel-test/abort/1.0.0'
const kChunkBytes = 64 * 1024
const kAbortPrefixBytes = 4096
const kAbortDelayMs = 100
const kDhtProtocol = '/korvel/kad/1.0.0'
const kMeshsubProtocol = '/meshsub/1.1.0'
const kChatProtocol = '/korvel/chat/1.0.0'
const kGroupInvitePrefix = 'korvel-grupo:'
const kGroupTopicPrefix = 'korvel/grupo/'
const kMailProtocol = '/korvel/mail/1.0.0'
// What chat-raw and mail-raw keep of an answer, and how long they wait for
// the stream to end.
const kRawReplyCapBytes = 65536
const kRawDefaultWaitMs = 90000
// After the stream ends, how long a write still under way may take to fail.
const kRawWriteSettleMs = 1000
// How a raw exchange ends its write side, and how long "reset" waits after
// the last byte (so the bytes are on their way before the reset).
const kRawEnds = ['close', 'open', 'reset']
const kRawResetAfterMs = 200
// DHT queries without a timeoutMs stop after this long rather than hang.
const kDefaultQueryMs = 30000
// The raw injection stream stays open this long after its RPC, so the
// receiver handles the RPC before it sees the stream end.
const kInjectLingerMs = 300
// Where --quic listens when no --listen address is a quic-v1 one.
const kQuicListen = '/ip4/127.0.0.1/udp/0/quic-v1'
// The C++ side opens 100+ concurrent test streams; the js default is 32.
const kStreamLimits = { maxInboundStreams: 1024, maxOutboundStreams: 1024 }
// Relay modes: circuits are limited connections, and the test protocols must
// run over them too.
let runOnLimitedConnection = false

// Deterministic test bytes: the AES-128-CTR keystream with an all-zero key and
// an all-zero initial counter block (the 128-bit counter counts big-endian),
// i.e. AES-128-CTR encryption of N zero bytes. Any prefix of it is the same.
function * patternChunks (total, chunkBytes = kChunkBytes) {
  const cipher = createCipheriv('aes-128-ctr', Buffer.alloc(16), Buffer.alloc(16))
  const zeros = Buffer.alloc(chunkBytes)
  for (let left = total; left > 0; left -= chunkBytes) {
    yield cipher.update(left >= chunkBytes ? zeros : zeros.subarray(0, left))
  }
}

function patternSha256 (total) {
  const hash = createHash('sha256')
  for (const chunk of patternChunks(total)) hash.update(chunk)
  return hash.digest('hex')
}

const toBytes = (chunk) => chunk instanceof Uint8Array ? chunk : chunk.subarray()
const encodeLine = (text) => Buffer.from(text + '\n')

// Buffered reader over a stream source: whole lines first, then raw chunks.
class Reader {
  constructor (source) {
    this.it = source[Symbol.asyncIterator]()
    this.buf = Buffer.alloc(0)
  }

  // Next line including its '\n' (a final unterminated line as it is), or null at EOF.
  async readLine () {
    for (;;) {
      const nl = this.buf.indexOf(10)
      if (nl >= 0) {
        const line = this.buf.subarray(0, nl + 1)
        this.buf = this.buf.subarray(nl + 1)
        return line
      }
      const { value, done } = await this.it.next()
      if (done) {
        const rest = this.buf
        this.buf = Buffer.alloc(0)
        return rest.length > 0 ? rest : null
      }
      this.buf = Buffer.concat([this.buf, toBytes(value)])
    }
  }

  async readJson () {
    const line = await this.readLine()
    if (line === null) throw new Error('stream ended before a line arrived')
    return JSON.parse(line.toString())
  }

  async * chunks () {
    if (this.buf.length > 0) yield this.buf
    this.buf = Buffer.alloc(0)
    for (;;) {
      const { value, done } = await this.it.next()
      if (done) return
      yield toBytes(value)
    }
  }
}

async function digestAll (reader) {
  const hash = createHash('sha256')
  let bytes = 0
  for await (const chunk of reader.chunks()) {
    hash.update(chunk)
    bytes += chunk.length
  }
  return { bytes, sha256: hash.digest('hex') }
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// Inbound handlers for the test protocols.
const handlers = {
  [kEchoProtocol]: async (stream) => {
    const reader = new Reader(stream.source)
    await stream.sink((async function * () {
      for (let line; (line = await reader.readLine()) !== null;) yield line
    })())
  },
  [kSinkProtocol]: async (stream) => {
    const result = await digestAll(new Reader(stream.source))
    await stream.sink([encodeLine(JSON.stringify(result))])
  },
  [kSourceProtocol]: async (stream) => {
    const { bytes } = await new Reader(stream.source).readJson()
    if (!Number.isSafeInteger(bytes) || bytes < 0) throw new Error(`bad byte count ${bytes}`)
    await stream.sink(patternChunks(bytes))
  },
  [kAbortProtocol]: async (stream) => {
    await new Reader(stream.source).readLine()
    const sending = stream.sink((async function * () {
      yield * patternChunks(kAbortPrefixBytes)
      await new Promise(() => {}) // keep the write side open until the reset
    })())
    sending.catch(() => {})
    await delay(kAbortDelayMs) // let the prefix leave before the reset
    stream.abort(new Error('korvel-test abort'))
  }
}

// The test record rule of the "korvel" DHT namespace, the same as the C++
// tests register: a value is UTF-8 text "v<decimal digits>"; the highest
// number wins.
const kRecordPattern = /^v([0-9]+)$/
const utf8 = (bytes) => new TextDecoder('utf-8', { fatal: true }).decode(bytes)
function recordNumber (value) {
  const text = utf8(value)
  const match = kRecordPattern.exec(text)
  if (match === null) throw new Error(`invalid korvel record ${JSON.stringify(text)}`)
  return BigInt(match[1])
}
const testRecordRule = {
  validator: async (key, value) => { recordNumber(value) },
  selector: (key, values) => {
    let best = 0
    for (let i = 1; i < values.length; i++) if (recordNumber(values[i]) > recordNumber(values[best])) best = i
    return best
  }
}

// With --names the "korvel" namespace carries name records: js only stores
// and forwards them, the C++ side does the checking. A value is accepted when
// it is a JSON object whose "name" gives back its key; the first value wins.
const namesRecordRule = {
  validator: async (key, value) => {
    const record = JSON.parse(utf8(value))
    if (record === null || typeof record !== 'object' || Array.isArray(record)) throw new Error('not a JSON object')
    if (typeof record.name !== 'string' || '/korvel/' + record.name !== utf8(key)) {
      throw new Error(`record name ${JSON.stringify(record.name)} does not match its key`)
    }
  },
  selector: () => 0
}
// The rule in force, chosen in main.
let korvelRule = testRecordRule

// Hand-built pubsub RPCs for the inject command: protobuf written field by
// field, so a message can carry a broken signature that no pubsub library
// would produce.
function varint (n) {
  const out = []
  for (; n >= 0x80; n = Math.floor(n / 128)) out.push((n % 128) | 0x80)
  out.push(n)
  return Buffer.from(out)
}
const bytesField = (number, bytes) => Buffer.concat([varint(number * 8 + 2), varint(bytes.length), bytes])
// Message fields: from 1, data 2, seqno 3, topic 4, signature 5, key 6.
function encodeMessage ({ from, data, seqno, topic, signature }) {
  const parts = []
  if (from !== undefined) parts.push(bytesField(1, from))
  if (data !== undefined) parts.push(bytesField(2, data))
  if (seqno !== undefined) parts.push(bytesField(3, seqno))
  parts.push(bytesField(4, Buffer.from(topic)))
  if (signature !== undefined) parts.push(bytesField(5, signature))
  return Buffer.concat(parts)
}

// One message of the given kind, authored by privateKey unless the kind says
// otherwise: "valid", "bad-signature" (one signature bit flipped),
// "unsigned" (from and seqno, no signature), "wrong-author" (signed by us,
// from names another peer).
async function buildInjectedMessage (privateKey, kind, topic, data) {
  const kinds = ['valid', 'bad-signature', 'unsigned', 'wrong-author']
  if (!kinds.includes(kind)) throw new Error(`kind must be one of ${kinds.join(', ')}`)
  let author = peerIdFromPrivateKey(privateKey)
  if (kind === 'wrong-author') author = peerIdFromPrivateKey(await generateKeyPair('Ed25519'))
  const message = {
    from: Buffer.from(author.toMultihash().bytes),
    data: Buffer.from(data),
    seqno: randomBytes(8),
    topic
  }
  if (kind !== 'unsigned') {
    const signed = Buffer.concat([Buffer.from('libp2p-pubsub:'), encodeMessage(message)])
    message.signature = Buffer.from(await privateKey.sign(signed))
    if (kind === 'bad-signature') message.signature[0] ^= 0x01
  }
  return { message, seqno: message.seqno.toString('hex') }
}

// The bytes of a chat-raw or mail-raw exchange: parts in order, each {text},
// {hex} or {repeat, count} (the text repeated count times).
function frameBytes (parts) {
  return Buffer.concat(parts.map((p) => {
    if (p.hex !== undefined) return Buffer.from(p.hex, 'hex')
    if (p.repeat !== undefined) return Buffer.from(p.repeat.repeat(p.count))
    return Buffer.from(p.text)
  }))
}

// Writes bytes on a raw test stream, then, by end: "close" half-closes,
// "open" keeps the write side open until the stream ends, "reset" resets the
// stream resetAfterMs after the last byte was taken. Reads until the other
// side ends it or waitMs passes. How it ended: "eof" (closed), "error"
// (reset) or "timeout" (we gave up and aborted it); written: the bytes the
// stream took before that.
async function rawExchange (stream, bytes, { end = 'close', waitMs, resetAfterMs = kRawResetAfterMs }) {
  const started = performance.now()
  let release
  const held = new Promise((resolve) => { release = resolve })
  let written = 0
  let sent = false
  const sending = stream.sink((async function * () {
    for (let at = 0; at < bytes.length; at += kChunkBytes) {
      const chunk = bytes.subarray(at, at + kChunkBytes)
      yield chunk
      written += chunk.length
    }
    if (end === 'reset') {
      await delay(resetAfterMs)
      stream.abort(new Error('korvel-test raw reset'))
    }
    if (end !== 'close') await held
  })())
  let writeError
  sending.then(() => { sent = true }, (err) => { writeError = String(err?.message ?? err) })
  const chunks = []
  let replyBytes = 0
  let ended = 'eof'
  let error
  const timer = setTimeout(() => {
    ended = 'timeout'
    stream.abort(new Error('korvel-test raw wait over'))
  }, waitMs)
  try {
    for await (const chunk of stream.source) {
      const b = Buffer.from(toBytes(chunk))
      if (replyBytes < kRawReplyCapBytes) chunks.push(b)
      replyBytes += b.length
    }
  } catch (err) {
    if (ended !== 'timeout') ended = 'error'
    error = String(err?.message ?? err)
  } finally {
    clearTimeout(timer)
    release()
  }
  await Promise.race([sending.catch(() => {}), delay(kRawWriteSettleMs)])
  const result = {
    reply: Buffer.concat(chunks).toString(),
    replyBytes,
    ended,
    error,
    writeError,
    written,
    ms: performance.now() - started
  }
  // Bytes the other side never took would hold the stream open for nothing.
  if (!sent) stream.abort(new Error('korvel-test raw exchange over'))
  return result
}

// A group's key, id and topic from its invite: the key is the "k" of the
// Base64 (URL-safe, unpadded) JSON, the id the first 8 bytes of
// SHA-256("grupo:" + key) in hex.
function groupOfInvite (invite) {
  let text = invite.trim()
  if (text.startsWith(kGroupInvitePrefix)) text = text.slice(kGroupInvitePrefix.length)
  const { k } = JSON.parse(Buffer.from(text, 'base64url').toString())
  if (typeof k !== 'string' || !/^[0-9a-fA-F]{64}$/.test(k)) throw new Error('invite without a 64-digit key')
  const key = k.toLowerCase()
  const id = createHash('sha256').update('grupo:' + key).digest('hex').slice(0, 16)
  return { key, id, topic: kGroupTopicPrefix + id }
}

// nonce (12 bytes) || AES-256-GCM(key, nonce, plaintext, aad) || tag (16 bytes).
function sealGroup (keyHex, aad, plaintext) {
  const nonce = randomBytes(12)
  const cipher = createCipheriv('aes-256-gcm', Buffer.from(keyHex, 'hex'), nonce)
  cipher.setAAD(Buffer.from(aad))
  const sealed = Buffer.concat([cipher.update(Buffer.from(plaintext)), cipher.final()])
  return Buffer.concat([nonce, sealed, cipher.getAuthTag()])
}

// Runs a DHT query to its end and returns its events.
async function collect (events) {
  const out = []
  for await (const event of events) out.push(event)
  return out
}

// Outbound commands. Each gets the command object and returns the reply fields.
function makeCommands (node, privateKey) {
  // A connection to the peer the command names, or to the /p2p/ id of its
  // address. QUIC takes whoever answers at an address without checking that
  // id, so the check is ours: the command fails, and a connection it opened
  // to anyone else is closed.
  async function connect (cmd) {
    const target = cmd.addr !== undefined ? multiaddr(cmd.addr) : peerIdFromString(cmd.peer)
    const expected = cmd.addr !== undefined ? target.getPeerId() : cmd.peer
    const before = new Set(node.getConnections().map((c) => c.id))
    const connection = await node.dial(target, { signal: cmd.signal, runOnLimitedConnection })
    if (expected != null && connection.remotePeer.toString() !== expected) {
      if (!before.has(connection.id)) await connection.close().catch(() => {})
      throw new Error(`reached ${connection.remotePeer} instead of ${expected}`)
    }
    return connection
  }
  const open = async (cmd, protocol) =>
    (await connect(cmd)).newStream(protocol, { signal: cmd.signal, runOnLimitedConnection })

  // Background chat-raw and mail-raw exchanges by handle.
  const rawUnderWay = new Map()
  let nextRawHandle = 1

  // Any bytes on a protocol (see frameBytes and rawExchange): parts, end,
  // waitMs, resetAfterMs. With background: true it answers once the stream
  // is open, with a handle for chat-raw-result or mail-raw-result.
  async function rawCommand (cmd, protocol) {
    const end = cmd.end ?? 'close'
    if (!kRawEnds.includes(end)) throw new Error(`end must be one of ${kRawEnds.join(', ')}`)
    const bytes = frameBytes(cmd.parts ?? [])
    const stream = await open(cmd, protocol)
    const exchange = rawExchange(stream, bytes, { end, waitMs: cmd.waitMs ?? kRawDefaultWaitMs, resetAfterMs: cmd.resetAfterMs })
    if (!cmd.background) return await exchange
    const handle = nextRawHandle++
    rawUnderWay.set(handle, exchange)
    return { handle }
  }
  async function rawResult (cmd) {
    const exchange = rawUnderWay.get(cmd.handle)
    if (exchange === undefined) throw new Error(`no raw exchange under way with handle ${cmd.handle}`)
    rawUnderWay.delete(cmd.handle)
    return await exchange
  }

  async function echoOnce (cmd, lines) {
    const stream = await open(cmd, kEchoProtocol)
    const reader = new Reader(stream.source)
    const sending = stream.sink(lines.map(encodeLine))
    const echoed = []
    for (let line; (line = await reader.readLine()) !== null;) echoed.push(line.toString().replace(/\n$/, ''))
    await sending
    return echoed
  }

  return {
    dial: async (cmd) => {
      await connect(cmd)
      return {}
    },
    ping: async (cmd) => {
      await connect(cmd)
      return { rtt: await node.services.ping.ping(peerIdFromString(cmd.peer), { signal: cmd.signal }) }
    },
    identify: async (cmd) => {
      const peerId = peerIdFromString(cmd.peer)
      const connection = node.getConnections(peerId)[0]
      if (connection === undefined) throw new Error('not connected')
      const result = await node.services.identify.identify(connection, { signal: cmd.signal })
      const stored = await node.peerStore.get(peerId)
      return {
        agentVersion: result.agentVersion,
        protocolVersion: result.protocolVersion,
        protocols: result.protocols,
        listenAddrs: result.listenAddrs.map(String),
        observedAddr: result.observedAddr?.toString(),
        storedAddrs: stored.addresses.map((a) => a.multiaddr.toString()),
        storedProtocols: stored.protocols
      }
    },
    echo: async (cmd) => ({
      lines: await echoOnce(cmd, cmd.lines.map((l) => typeof l === 'string' ? l : JSON.stringify(l)))
    }),
    send: async (cmd) => {
      const started = performance.now()
      const stream = await open(cmd, kSinkProtocol)
      const reader = new Reader(stream.source)
      await stream.sink(patternChunks(cmd.bytes))
      const remote = await reader.readJson()
      const ms = performance.now() - started
      const sha256 = patternSha256(cmd.bytes)
      return { ...remote, expectedSha256: sha256, match: remote.bytes === cmd.bytes && remote.sha256 === sha256, ms }
    },
    fetch: async (cmd) => {
      const started = performance.now()
      const stream = await open(cmd, kSourceProtocol)
      const reader = new Reader(stream.source)
      const [, got] = await Promise.all([
        stream.sink([encodeLine(JSON.stringify({ bytes: cmd.bytes }))]),
        digestAll(reader)
      ])
      const ms = performance.now() - started
      const sha256 = patternSha256(cmd.bytes)
      return { ...got, expectedSha256: sha256, match: got.bytes === cmd.bytes && got.sha256 === sha256, ms }
    },
    streams: async (cmd) => {
      const count = cmd.count ?? 100
      const started = performance.now()
      await Promise.all(Array.from({ length: count }, async (_, i) => {
        const line = JSON.stringify({ stream: i, nonce: Math.random().toString(36).slice(2) })
        const echoed = await echoOnce(cmd, [line])
        if (echoed.length !== 1 || echoed[0] !== line) throw new Error(`stream ${i} echoed ${JSON.stringify(echoed)}`)
      }))
      return { count, ms: performance.now() - started }
    },
    abort: async (cmd) => {
      const stream = await open(cmd, kAbortProtocol)
      const reader = new Reader(stream.source)
      await stream.sink([encodeLine('{}')]).catch(() => {})
      let bytes = 0
      try {
        for await (const chunk of reader.chunks()) bytes += chunk.length
      } catch (err) {
        return { bytes, ended: 'error', error: String(err?.message ?? err), code: err?.name, status: stream.status }
      }
      return { bytes, ended: 'eof', status: stream.status }
    },
    peers: async () => ({ peers: node.getPeers().map(String) }),
    // Open connections: whom to, over which address, and whether a relay limits them.
    conns: async () => ({
      conns: node.getConnections().map((c) => ({
        peer: c.remotePeer.toString(),
        addr: c.remoteAddr.toString(),
        limited: c.limits != null
      }))
    }),
    addrs: async () => ({ addrs: node.getMultiaddrs().map(String) }),
    // Works without --pubsub: opens its own stream, so any peer can inject.
    'pubsub-inject': async (cmd) => {
      const { message, seqno } = await buildInjectedMessage(privateKey, cmd.kind ?? 'valid', cmd.topic, cmd.data ?? '')
      const rpc = bytesField(2, encodeMessage(message))
      const stream = await open(cmd, kMeshsubProtocol)
      await stream.sink((async function * () {
        yield Buffer.concat([varint(rpc.length), rpc])
        await delay(kInjectLingerMs)
      })())
      await stream.close().catch(() => {})
      return { seqno }
    },
    'chat-raw': async (cmd) => await rawCommand(cmd, kChatProtocol),
    'chat-raw-result': rawResult,
    'mail-raw': async (cmd) => await rawCommand(cmd, kMailProtocol),
    'mail-raw-result': rawResult,
    ...(node.services.dht === undefined ? {} : dhtCommands(node.services.dht)),
    ...(node.services.pubsub === undefined ? {} : pubsubCommands(node.services.pubsub))
  }
}

const querySignal = (cmd) => cmd.signal ?? AbortSignal.timeout(kDefaultQueryMs)
const peerInfoJson = (info) => ({ id: info.id.toString(), addrs: info.multiaddrs.map(String) })

function dhtCommands (dht) {
  return {
    // Stores locally and at the closest peers; peers: how many answered.
    'dht-put': async (cmd) => {
      const events = await collect(dht.put(Buffer.from(cmd.key), Buffer.from(cmd.value), { signal: querySignal(cmd) }))
      return { peers: events.filter((e) => e.name === 'PEER_RESPONSE' && e.messageName === 'PUT_VALUE').length }
    },
    // The best value found (local store included) and who sent each one.
    'dht-get': async (cmd) => {
      const events = await collect(dht.get(Buffer.from(cmd.key), { signal: querySignal(cmd) }))
      const values = events.filter((e) => e.name === 'VALUE')
      if (values.length === 0) throw new Error('not found')
      const best = values[korvelRule.selector(Buffer.from(cmd.key), values.map((e) => e.value))]
      return {
        value: Buffer.from(best.value).toString(),
        from: values.map((e) => ({ peer: e.from.toString(), value: Buffer.from(e.value).toString() }))
      }
    },
    'dht-provide': async (cmd) => {
      await collect(dht.provide(CID.parse(cmd.cid), { signal: querySignal(cmd) }))
      return {}
    },
    // Providers as found, at most max (default 20), unique by peer id.
    'dht-find-providers': async (cmd) => {
      const max = cmd.max ?? 20
      const found = new Map()
      const controller = new AbortController()
      const signal = AbortSignal.any([querySignal(cmd), controller.signal])
      try {
        for await (const event of dht.findProviders(CID.parse(cmd.cid), { signal })) {
          if (event.name !== 'PROVIDER') continue
          for (const info of event.providers) {
            const entry = found.get(info.id.toString()) ?? { id: info.id.toString(), addrs: [] }
            for (const a of info.multiaddrs.map(String)) if (!entry.addrs.includes(a)) entry.addrs.push(a)
            found.set(entry.id, entry)
          }
          if (found.size >= max) break
        }
      } finally {
        controller.abort()
      }
      return { providers: [...found.values()] }
    },
    'dht-find-peer': async (cmd) => {
      const events = await collect(dht.findPeer(peerIdFromString(cmd.peer), { signal: querySignal(cmd) }))
      const final = events.find((e) => e.name === 'FINAL_PEER')
      if (final === undefined) throw new Error('not found')
      return peerInfoJson(final.peer)
    },
    'dht-routing-table': async () => ({ size: dht.routingTable.size, mode: dht.getMode() })
  }
}

function pubsubCommands (pubsub) {
  return {
    sub: async (cmd) => { pubsub.subscribe(cmd.topic); return {} },
    unsub: async (cmd) => { pubsub.unsubscribe(cmd.topic); return {} },
    pub: async (cmd) => {
      const result = await pubsub.publish(cmd.topic, Buffer.from(cmd.data))
      return { recipients: result.recipients.map(String) }
    },
    // Subscribes to the topic of the group an invite names; answers its key,
    // id (as "group") and topic.
    'group-join': async (cmd) => {
      const { key, id, topic } = groupOfInvite(cmd.invite)
      pubsub.subscribe(topic)
      return { key, group: id, topic } // "id" belongs to the reply
    },
    // Seals plaintext for the invite's group and publishes it on its topic;
    // key (hex) and aad replace the group's own, to forge a message.
    'group-pub': async (cmd) => {
      const group = groupOfInvite(cmd.invite)
      const data = sealGroup(cmd.key ?? group.key, cmd.aad ?? group.id, cmd.plaintext)
      const result = await pubsub.publish(group.topic, data)
      return { topic: group.topic, recipients: result.recipients.map(String) }
    },
    // Peers known to be subscribed to topic, and those in our mesh for it.
    'pubsub-peers': async (cmd) => ({
      peers: pubsub.getSubscribers(cmd.topic).map(String),
      mesh: pubsub.getMeshPeers(cmd.topic).map(String)
    })
  }
}

// The DHT and pubsub load only when asked for, so plain peers start fast.
async function optionalServices (args) {
  const services = {}
  if (args.dht) {
    const { kadDHT, passthroughMapper } = await import('@libp2p/kad-dht')
    services.dht = kadDHT({
      protocol: kDhtProtocol,
      clientMode: false,
      validators: { korvel: korvelRule.validator },
      selectors: { korvel: korvelRule.selector },
      peerInfoMapper: passthroughMapper // keeps the loopback addresses of the tests
    })
  }
  if (args.pubsub) {
    const { gossipsub } = await import('@chainsafe/libp2p-gossipsub')
    services.pubsub = gossipsub({
      globalSignaturePolicy: 'StrictSign',
      allowPublishToZeroTopicPeers: true,
      emitSelf: false
    })
  }
  if (args['relay-server']) {
    const { circuitRelayServer } = await import('@libp2p/circuit-relay-v2')
    // js keeps its default circuit limits: relayed connections are limited.
    services.relay = circuitRelayServer({ reservations: { maxReservations: 64 } })
  }
  return services
}

// With --tls the peer secures connections with TLS alone (so a dialer that
// proposes Noise first must fall back); otherwise with Noise alone.
async function connectionEncrypters (args) {
  if (!args.tls) return [noise()]
  const { tls } = await import('@libp2p/tls')
  return [tls()]
}

// With --relay-client the peer dials and listens on /p2p-circuit addresses;
// a --listen <relay>/p2p-circuit makes a reservation on that relay at start.
// With --quic it dials and listens on quic-v1 addresses too.
async function optionalTransports (args) {
  const transports = []
  if (args['relay-client']) {
    const { circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')
    transports.push(circuitRelayTransport())
  }
  if (args.quic) {
    const { quic } = await import('@chainsafe/libp2p-quic')
    transports.push(quic())
  }
  return transports
}

// --quic listens on a loopback quic-v1 port besides the --listen addresses,
// unless one of those is a quic-v1 address already.
function listenAddrs (args) {
  const quicListen = args.listen.some((a) => a.includes('/quic-v1'))
  return args.quic && !quicListen ? [...args.listen, kQuicListen] : args.listen
}

async function main () {
  const { values: args } = parseArgs({
    options: {
      listen: { type: 'string', multiple: true, default: [] },
      key: { type: 'string' },
      agent: { type: 'string', default: 'korvel-interop-js' },
      'no-monitor': { type: 'boolean', default: false },
      dht: { type: 'boolean', default: false },
      names: { type: 'boolean', default: false },
      pubsub: { type: 'boolean', default: false },
      'relay-server': { type: 'boolean', default: false },
      'relay-client': { type: 'boolean', default: false },
      tls: { type: 'boolean', default: false },
      quic: { type: 'boolean', default: false }
    }
  })
  runOnLimitedConnection = args['relay-client'] || args['relay-server']
  if (args.names) korvelRule = namesRecordRule
  const privateKey = args.key !== undefined
    ? privateKeyFromProtobuf(Buffer.from(args.key, 'hex'))
    : await generateKeyPair('Ed25519')

  const node = await createLibp2p({
    privateKey,
    nodeInfo: { userAgent: args.agent },
    addresses: { listen: listenAddrs(args) },
    transports: [tcp(), ...await optionalTransports(args)],
    connectionEncrypters: await connectionEncrypters(args),
    streamMuxers: [yamux()],
    // Off with --no-monitor so a peer that lacks ping is not dropped after 10 s.
    connectionMonitor: { enabled: !args['no-monitor'] },
    services: { identify: identify(), identifyPush: identifyPush(), ping: ping(), ...await optionalServices(args) }
  })

  const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
  node.services.pubsub?.addEventListener('message', (evt) => {
    const msg = evt.detail
    emit({
      event: 'message',
      topic: msg.topic,
      from: msg.from?.toString(),
      data: Buffer.from(msg.data).toString(),
      seqno: msg.sequenceNumber?.toString(16).padStart(16, '0')
    })
  })
  node.addEventListener('peer:connect', (evt) => emit({ event: 'connect', peer: evt.detail.toString() }))
  node.addEventListener('peer:disconnect', (evt) => emit({ event: 'disconnect', peer: evt.detail.toString() }))

  for (const [protocol, handler] of Object.entries(handlers)) {
    await node.handle(protocol, ({ stream }) => {
      handler(stream).catch((err) => {
        process.stderr.write(`${protocol}: ${err?.message ?? err}\n`)
        stream.abort(err)
      })
    }, { ...kStreamLimits, runOnLimitedConnection })
  }

  await node.start()
  emit({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

  let stopping = false
  const stop = async (code) => {
    if (stopping) return
    stopping = true
    await node.stop().catch(() => {})
    process.exit(code)
  }
  const commands = makeCommands(node, privateKey)
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity })
  lines.on('line', async (text) => {
    if (text.trim() === '') return
    let cmd
    try {
      cmd = JSON.parse(text)
    } catch (err) {
      emit({ ok: false, error: `bad command line: ${err.message}` })
      return
    }
    if (cmd.cmd === 'quit') {
      emit({ id: cmd.id, ok: true })
      await stop(0)
      return
    }
    const run = commands[cmd.cmd]
    try {
      if (run === undefined) throw new Error(`unknown command ${cmd.cmd}`)
      if (cmd.timeoutMs !== undefined) cmd.signal = AbortSignal.timeout(cmd.timeoutMs)
      emit({ id: cmd.id, ok: true, ...await run(cmd) })
    } catch (err) {
      emit({ id: cmd.id, ok: false, error: String(err?.message ?? err) })
    }
  })
  lines.on('close', () => stop(0)) // the driving test went away
  process.on('SIGTERM', () => stop(0))
  process.on('SIGINT', () => stop(0))
}

main().catch((err) => {
  process.stderr.write(`peer failed: ${err?.stack ?? err}\n`)
  process.exit(1)
})
