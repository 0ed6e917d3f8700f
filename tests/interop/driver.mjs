// Starts peer.mjs as a child process and talks its line protocol.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

const kPeerScript = fileURLToPath(new URL('./peer.mjs', import.meta.url))
const kReadyTimeoutMs = 15000

export async function startPeer (args = [], { name = 'peer' } = {}) {
  const child = spawn(process.execPath, [kPeerScript, ...args], { stdio: ['pipe', 'pipe', 'inherit'] })
  const pending = new Map()
  const events = []
  let nextId = 1
  let onReady
  const ready = new Promise((resolve, reject) => {
    onReady = resolve
    child.once('exit', (code) => reject(new Error(`${name} exited with ${code} before ready`)))
    setTimeout(() => reject(new Error(`${name} not ready after ${kReadyTimeoutMs} ms`)), kReadyTimeoutMs).unref()
  })
  child.on('exit', (code) => {
    for (const { reject } of pending.values()) reject(new Error(`${name} exited with ${code}`))
    pending.clear()
  })

  createInterface({ input: child.stdout }).on('line', (text) => {
    const msg = JSON.parse(text)
    if (msg.event === 'ready') onReady(msg)
    else if (msg.event !== undefined) events.push(msg)
    else if (pending.has(msg.id)) {
      pending.get(msg.id).resolve(msg)
      pending.delete(msg.id)
    }
  })

  const info = await ready
  return {
    ...info,
    events,
    // Sends one command and resolves with its reply line (ok or not).
    call (cmd, timeoutMs = 60000) {
      const id = nextId++
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          pending.delete(id)
          reject(new Error(`${name}: ${cmd.cmd} got no reply in ${timeoutMs} ms`))
        }, timeoutMs)
        pending.set(id, {
          resolve: (msg) => { clearTimeout(timer); resolve(msg) },
          reject: (err) => { clearTimeout(timer); reject(err) }
        })
        child.stdin.write(JSON.stringify({ id, ...cmd }) + '\n')
      })
    },
    async quit () {
      if (child.exitCode !== null) return child.exitCode
      const exited = new Promise((resolve) => child.once('exit', resolve))
      child.stdin.write(JSON.stringify({ id: nextId++, cmd: 'quit' }) + '\n')
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
      const code = await exited
      clearTimeout(timer)
      return code
    },
    kill () { child.kill('SIGKILL') }
  }
}
