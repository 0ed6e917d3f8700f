// The official OpenAI client against a korvel node's OpenAI-compatible
// endpoint: a fixed list of checks, their results printed as one JSON object
// on stdout for the C++ test to judge.
//
//   node openai_client.mjs --base-url http://127.0.0.1:PORT/v1 [--token TOKEN]
//
// The token may come from KORVEL_TOKEN instead. Only fields that do not
// change from run to run are printed (no ids, no times). A check that throws
// something unexpected records {"threw": "..."} and the others still run.
// Exits 0 once the object is printed, 2 on bad arguments.
import OpenAI from "openai";

const kTimeoutMs = 20000;

// Requests and the replies the node's simulated models give are fixed.
const kReplies = [
  { name: "eco", model: "simulado/eco", messages: [
    { role: "system", content: "Responde en español." },
    { role: "user", content: "primero" },
    { role: "assistant", content: "vale" },
    { role: "user", content: "hola mundo" },
  ] },
  { name: "inverso", model: "simulado/inverso", messages: [{ role: "user", content: "hola" }] },
  { name: "inverso_acentos", model: "simulado/inverso", messages: [{ role: "user", content: "¡Olé, niño!" }] },
  { name: "contador", model: "simulado/contador", messages: [{ role: "user", content: "dos palabras" }] },
  // Content as a list of parts, as newer clients send it.
  { name: "partes", model: "simulado/eco", messages: [
    { role: "user", content: [{ type: "text", text: "uno " }, { type: "text", text: "y dos" }] },
  ] },
];
const kStream = { model: "simulado/eco", messages: [{ role: "user", content: "uno dos tres" }] };
// Models that must fail: a mesh model (gone) and a provider without a key
// (the test enables "openai" and gives it none).
const kErrors = [
  { name: "red", model: "red/x" },
  { name: "red_stream", model: "red/x", stream: true },
  { name: "desconocido", model: "nadie-sabe" },
  { name: "sin_clave", model: "openai/gpt-4o-mini" },
];

function parseArgs(argv) {
  const opts = { token: process.env.KORVEL_TOKEN ?? "" };
  for (let i = 0; i < argv.length; i++) {
    if (i + 1 >= argv.length) throw new Error(`falta el valor de ${argv[i]}`);
    if (argv[i] === "--base-url") opts.baseURL = argv[++i];
    else if (argv[i] === "--token") opts.token = argv[++i];
    else throw new Error(`argumento desconocido: ${argv[i]}`);
  }
  if (!opts.baseURL) throw new Error("falta --base-url");
  return opts;
}

// Runs one check; an unexpected throw is a result too.
async function attempt(fn) {
  try {
    return await fn();
  } catch (e) {
    return { threw: `${e?.constructor?.name ?? "Error"}: ${e?.message ?? String(e)}` };
  }
}

async function listModels(client) {
  const ids = [];
  for await (const m of client.models.list()) ids.push({ id: m.id, object: m.object, owned_by: m.owned_by });
  return ids;
}

async function reply(client, c) {
  const r = await client.chat.completions.create({ model: c.model, messages: c.messages });
  const choice = r.choices?.[0];
  return {
    object: r.object,
    model: r.model,
    role: choice?.message?.role,
    content: choice?.message?.content,
    finish_reason: choice?.finish_reason,
    usage: r.usage,
  };
}

async function streamed(client) {
  const stream = await client.chat.completions.create({ ...kStream, stream: true });
  const chunks = [];
  const ids = new Set();
  for await (const chunk of stream) {
    ids.add(chunk.id);
    const choice = chunk.choices?.[0] ?? {};
    chunks.push({
      object: chunk.object,
      model: chunk.model,
      role: choice.delta?.role ?? null,
      content: choice.delta?.content ?? null,
      finish_reason: choice.finish_reason ?? null,
    });
  }
  return {
    count: chunks.length,
    chunks,
    text: chunks.map((c) => c.content ?? "").join(""),
    // Every chunk of one answer names the same completion.
    one_id: ids.size === 1 && !ids.has("") && !ids.has(undefined),
  };
}

async function failure(client, model, stream = false) {
  try {
    const r = await client.chat.completions.create({ model, stream, messages: [{ role: "user", content: "hola" }] });
    if (stream) for await (const chunk of r) void chunk;
    return { failed: false };
  } catch (e) {
    if (!(e instanceof OpenAI.APIError)) throw e;
    return {
      failed: true,
      class: e.constructor.name,
      status: e.status ?? null,
      message: e.message,
      error_message: e.error?.message ?? null,
      type: e.type ?? null,
      code: e.code ?? null,
    };
  }
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`openai_client: ${e.message}`);
    process.exit(2);
  }
  const client = new OpenAI({ baseURL: opts.baseURL, apiKey: opts.token, maxRetries: 0, timeout: kTimeoutMs });
  const out = { base_url: opts.baseURL };
  out.models = await attempt(() => listModels(client));
  out.replies = {};
  for (const c of kReplies) out.replies[c.name] = await attempt(() => reply(client, c));
  out.stream = await attempt(() => streamed(client));
  out.errors = {};
  for (const c of kErrors) out.errors[c.name] = await attempt(() => failure(client, c.model, c.stream));
  // A wrong token: the portal itself refuses, before the AI service.
  const stranger = new OpenAI({ baseURL: opts.baseURL, apiKey: "no-es-el-token", maxRetries: 0, timeout: kTimeoutMs });
  out.errors.token_ajeno = await attempt(() => failure(stranger, "simulado/eco"));
  process.stdout.write(JSON.stringify(out) + "\n");
}

main();
