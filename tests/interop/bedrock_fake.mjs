// A stand-in for Bedrock's runtime on loopback that checks each request's
// AWS signature with an independent signer: for POST /model/<id>/converse it
// signs again exactly what arrived (method, path, query, the headers host,
// content-type and x-amz-date, the body) under the credentials it was given
// and compares the result with the Authorization header.
//
//   node bedrock_fake.mjs --access-key-id AKID --secret SECRET [--region eu-west-1] [--max-seconds 300]
//
// stdout: the listening port alone on the first line, then one JSON line per
// request ({"method","path","authorization","matched"}). A good signature
// gets 200 and a converse answer whose text starts with "firma correcta"; a
// bad one 403 {"message":"firma incorrecta: …"}. Exits when stdin closes or
// after --max-seconds.
import http from "node:http";
import { SignatureV4 } from "@smithy/signature-v4";
import { Sha256 } from "@aws-crypto/sha256-js";

const kMaxBodyBytes = 1 << 20;

function parseArgs(argv) {
  const opts = { region: "us-east-1", maxSeconds: 300 };
  for (let i = 0; i < argv.length; i++) {
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`falta el valor de ${argv[i]}`);
      return argv[++i];
    };
    switch (argv[i]) {
      case "--access-key-id": opts.accessKeyId = next(); break;
      case "--secret": opts.secret = next(); break;
      case "--region": opts.region = next(); break;
      case "--max-seconds": opts.maxSeconds = Number(next()); break;
      default: throw new Error(`argumento desconocido: ${argv[i]}`);
    }
  }
  if (!opts.accessKeyId || !opts.secret) throw new Error("hacen falta --access-key-id y --secret");
  return opts;
}

// "20240620T101500Z" as a Date; null when it is not that shape.
function amzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text ?? "");
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// The query as the signer wants it: names to values, percent-escapes
// decoded, "+" left as it is.
function queryOf(raw) {
  const query = {};
  if (!raw) return query;
  for (const pair of raw.split("&")) {
    if (pair === "") continue;
    const eq = pair.indexOf("=");
    const name = decodeURIComponent(eq < 0 ? pair : pair.slice(0, eq));
    const value = eq < 0 ? "" : decodeURIComponent(pair.slice(eq + 1));
    if (name in query) query[name] = [].concat(query[name], value);
    else query[name] = value;
  }
  return query;
}

// The Authorization header this request should carry.
async function expectedAuthorization(opts, req, body) {
  const signingDate = amzDate(req.headers["x-amz-date"]);
  if (!signingDate) return null;
  const raw = req.url;
  const q = raw.indexOf("?");
  const headers = { host: req.headers.host ?? "", "x-amz-date": req.headers["x-amz-date"] };
  if (req.headers["content-type"] !== undefined) headers["content-type"] = req.headers["content-type"];
  const signer = new SignatureV4({
    credentials: { accessKeyId: opts.accessKeyId, secretAccessKey: opts.secret },
    region: opts.region,
    service: "bedrock",
    sha256: Sha256,
    // The path arrives escaped already; the canonical form escapes each
    // segment once more, as the service does.
    uriEscapePath: true,
    // Bedrock does not ask for x-amz-content-sha256: sign without it.
    applyChecksum: false,
  });
  const signed = await signer.sign(
    {
      method: req.method,
      protocol: "http:",
      hostname: "127.0.0.1",
      path: q < 0 ? raw : raw.slice(0, q),
      query: queryOf(q < 0 ? "" : raw.slice(q + 1)),
      headers,
      body,
    },
    { signingDate },
  );
  return signed.headers.authorization ?? signed.headers.Authorization ?? null;
}

function lastUserText(messages) {
  if (!Array.isArray(messages)) return "";
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m?.role !== "user" || !Array.isArray(m.content)) continue;
    return m.content.map((part) => (typeof part?.text === "string" ? part.text : "")).join("");
  }
  return "";
}

function send(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

async function converse(opts, req, res, body, model) {
  const got = req.headers.authorization ?? "";
  let expected = null;
  try {
    expected = await expectedAuthorization(opts, req, body);
  } catch (e) {
    expected = `(no se pudo firmar: ${e.message})`;
  }
  const matched = expected !== null && expected === got;
  console.log(JSON.stringify({ method: req.method, path: req.url, authorization: got, matched }));
  if (!matched) {
    send(res, 403, { message: `firma incorrecta: esperaba «${expected ?? "(sin X-Amz-Date válido)"}» y llegó «${got}»` });
    return;
  }
  let parsed = null;
  try {
    parsed = JSON.parse(body.toString("utf8"));
  } catch {
    send(res, 400, { message: "cuerpo JSON inválido" });
    return;
  }
  const text =
    `firma correcta | modelo=${model} | maxTokens=${parsed?.inferenceConfig?.maxTokens} | ` +
    `texto=${lastUserText(parsed?.messages)}`;
  send(res, 200, {
    output: { message: { role: "assistant", content: [{ text }] } },
    stopReason: "end_turn",
    usage: { inputTokens: 3, outputTokens: 5, totalTokens: 8 },
  });
}

function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`bedrock_fake: ${e.message}`);
    process.exit(2);
  }
  const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    let tooBig = false;
    req.on("data", (c) => {
      size += c.length;
      if (size > kMaxBodyBytes) tooBig = true;
      else chunks.push(c);
    });
    req.on("end", () => {
      if (tooBig) return send(res, 413, { message: "cuerpo demasiado grande" });
      const body = Buffer.concat(chunks);
      const path = req.url.split("?")[0];
      const m = /^\/model\/([^/]+)\/converse$/.exec(path);
      if (req.method !== "POST" || !m) {
        console.log(JSON.stringify({ method: req.method, path: req.url, matched: false }));
        return send(res, 404, { message: `ruta desconocida: ${req.method} ${req.url}` });
      }
      let model;
      try {
        model = decodeURIComponent(m[1]);
      } catch {
        model = m[1];
      }
      converse(opts, req, res, body, model).catch((e) => send(res, 500, { message: String(e) }));
    });
  });
  const stop = () => {
    server.close();
    process.exit(0);
  };
  server.listen(0, "127.0.0.1", () => console.log(String(server.address().port)));
  process.stdin.on("end", stop);
  process.stdin.on("close", stop);
  process.stdin.resume();
  setTimeout(stop, opts.maxSeconds * 1000).unref();
}

main();
