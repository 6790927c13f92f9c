// Drives tessel's chat endpoint with the official OpenAI client library, against a test server
// over a tiny random-weight Qwen3 model with the published Qwen3 tokenizer.
// Usage: node client_check.mjs <chat-test-server> <client-folder> <scratch-folder>
// Exits 77 (skipped; 1 in CI) when `./x setup` has not installed the client library or the tokenizer.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { pydanticWeather, satisfies } from "../../../completion/tests/forced_call_schema.mjs";

// 77 tells CTest the check was skipped; in CI (CI=true) a missing piece of the set-up fails.
const missingPiece = ["true", "1"].includes(process.env.CI) ? 1 : 77;

const [serverBinary, clientFolder, scratch] = process.argv.slice(2);
const clientEntry = path.join(clientFolder, "node_modules/openai/index.mjs");
const tokenizerFolder = path.join(
  process.env.BRAMBLE_TOKENIZER_CACHE ?? path.join(os.homedir(), ".cache/bramble/tokenizers"), "qwen3");
if (!existsSync(clientEntry)) {
  console.log(`OpenAI client library not installed in ${clientFolder}; run ./x setup`);
  process.exit(missingPiece);
}
if (!existsSync(path.join(tokenizerFolder, "tokenizer.json"))) {
  console.log(`Qwen3 tokenizer files not found in ${tokenizerFolder}; run ./x setup`);
  process.exit(missingPiece);
}
const { default: OpenAI } = await import(clientEntry);

let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${name} ${detail}`);
  }
}

async function startServer() {
  const folder = mkdtempSync(path.join(scratch, "openai-sdk-"));
  const child = spawn(serverBinary, [tokenizerFolder, folder], { stdio: ["pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    child.once("exit", (code) => reject(new Error(`server exited with ${code}: ${err.slice(-2000)}`)));
  });
  return { child, url, folder };
}

// A model with random weights favours white space; inside JSON the constraint allows it
// anywhere, so the checks that need a finished JSON value bias white-space-only tokens away.
function whitespaceBias() {
  const vocab = JSON.parse(readFileSync(path.join(tokenizerFolder, "tokenizer.json"), "utf8")).model.vocab;
  const bias = {};
  for (const [piece, id] of Object.entries(vocab)) {
    if (piece.length > 0 && [...piece].every((c) => "ĠĊĉčČ".includes(c))) bias[String(id)] = -100;
  }
  return bias;
}

const { child, url, folder } = await startServer();
try {
  const client = new OpenAI({ baseURL: `${url}/v1`, apiKey: "unused", maxRetries: 0, timeout: 120000 });
  const model = "tiny-qwen3";
  const messages = [{ role: "user", content: "Say something." }];

  // A blocking answer.
  const answer = await client.chat.completions.create({
    model, messages, max_tokens: 8, temperature: 0, enable_thinking: false,
  });
  const choice = answer.choices[0];
  check("blocking: object", answer.object === "chat.completion", JSON.stringify(answer));
  check("blocking: id", answer.id.startsWith("chatcmpl-"), answer.id);
  check("blocking: message", choice.message.role === "assistant" && typeof choice.message.content === "string",
    JSON.stringify(choice));
  check("blocking: finish", ["stop", "length"].includes(choice.finish_reason), choice.finish_reason);
  check("blocking: usage", answer.usage.completion_tokens > 0 &&
    answer.usage.total_tokens === answer.usage.prompt_tokens + answer.usage.completion_tokens,
    JSON.stringify(answer.usage));

  // A stream, with the usage chunk at its end.
  const stream = await client.chat.completions.create({
    model, messages, max_tokens: 8, temperature: 0, enable_thinking: false, stream: true,
    stream_options: { include_usage: true },
  });
  let text = "";
  let roles = 0;
  let finish = null;
  let usage = null;
  let chunks = 0;
  for await (const chunk of stream) {
    chunks++;
    if (chunk.usage) usage = chunk.usage;
    const delta = chunk.choices[0]?.delta;
    if (!delta) continue;
    if (delta.role) roles++;
    if (delta.content) text += delta.content;
    if (chunk.choices[0].finish_reason) finish = chunk.choices[0].finish_reason;
  }
  check("stream: one role chunk", roles === 1, String(roles));
  check("stream: finish", ["stop", "length"].includes(finish), String(finish));
  check("stream: usage", usage !== null && usage.completion_tokens > 0, JSON.stringify(usage));
  check("stream: same text as blocking", text === choice.message.content,
    `${JSON.stringify(text)} vs ${JSON.stringify(choice.message.content)}`);
  check("stream: chunks", chunks >= 3, String(chunks));

  // A tool call: the tool choice holds the output to one call of the declared tool.
  const bias = whitespaceBias();
  const tools = [{
    type: "function",
    function: {
      name: "get_weather",
      description: "Current weather of a city",
      parameters: {
        type: "object",
        properties: { city: { type: "string", enum: ["Oslo", "Paris"] } },
        required: ["city"],
        additionalProperties: false,
      },
    },
  }];
  // With thinking on (the model's default): a forced call closes the reasoning at once.
  const called = await client.chat.completions.create({
    model, messages: [{ role: "user", content: "Weather in Oslo?" }], tools, tool_choice: "required",
    max_tokens: 64, logit_bias: bias,
  });
  const calls = called.choices[0].message.tool_calls ?? [];
  check("tools: finish", called.choices[0].finish_reason === "tool_calls", JSON.stringify(called.choices[0]));
  check("tools: one call", calls.length === 1 && calls[0].type === "function" && calls[0].id.startsWith("call_"),
    JSON.stringify(calls));
  if (calls.length === 1) {
    const args = JSON.parse(calls[0].function.arguments);
    check("tools: name and arguments", calls[0].function.name === "get_weather" &&
      ["Oslo", "Paris"].includes(args.city) && Object.keys(args).length === 1, JSON.stringify(calls[0]));
  }

  // A forced call of a tool whose parameters refer to definitions of their own.
  const pydantic = await client.chat.completions.create({
    model, messages: [{ role: "user", content: "Weather in Oslo?" }], max_tokens: 96, logit_bias: bias,
    tools: [{ type: "function", function: { name: "weather_query", parameters: pydanticWeather } }],
    tool_choice: { type: "function", function: { name: "weather_query" } },
  });
  const pydanticCalls = pydantic.choices[0].message.tool_calls ?? [];
  check("tools with $defs: one call", pydantic.choices[0].finish_reason === "tool_calls" &&
    pydanticCalls.length === 1 && pydanticCalls[0].function.name === "weather_query", JSON.stringify(pydantic.choices[0]));
  if (pydanticCalls.length === 1) {
    let args = null;
    try { args = JSON.parse(pydanticCalls[0].function.arguments); } catch { /* checked below */ }
    check("tools with $defs: arguments valid against the schema", args !== null && satisfies(args, pydanticWeather),
      pydanticCalls[0].function.arguments);
  }

  // JSON-schema output that parses and validates.
  const schema = {
    type: "object",
    properties: { answer: { type: "string", enum: ["yes", "no"] }, sure: { type: "boolean" } },
    required: ["answer", "sure"],
    additionalProperties: false,
  };
  // With thinking on: the reasoning gets at most half the output limit, the JSON the rest.
  const structured = await client.chat.completions.create({
    model, messages, max_tokens: 64, temperature: 0, logit_bias: bias,
    response_format: { type: "json_schema", json_schema: { name: "verdict", strict: true, schema } },
  });
  let value = null;
  try {
    value = JSON.parse(structured.choices[0].message.content);
  } catch (e) {
    check("json_schema: parses", false, structured.choices[0].message.content);
  }
  if (value !== null) {
    check("json_schema: validates", ["yes", "no"].includes(value.answer) && typeof value.sure === "boolean" &&
      Object.keys(value).length === 2, JSON.stringify(value));
  }
  check("json_schema: finished", structured.choices[0].finish_reason === "stop", structured.choices[0].finish_reason);

  // Log-probabilities of every generated token with their alternatives.
  const scored = await client.chat.completions.create({
    model, messages, max_tokens: 5, temperature: 0, enable_thinking: false, logprobs: true, top_logprobs: 3,
  });
  const entries = scored.choices[0].logprobs?.content ?? [];
  check("logprobs: one entry per token", entries.length === scored.usage.completion_tokens,
    `${entries.length} vs ${scored.usage.completion_tokens}`);
  check("logprobs: entries", entries.length > 0 && entries.every((e) =>
    typeof e.token === "string" && e.logprob <= 0 && Array.isArray(e.bytes) && e.top_logprobs.length === 3 &&
    e.top_logprobs[0].logprob >= e.top_logprobs[2].logprob), JSON.stringify(entries[0]));

  // What current clients send in place of max_tokens.
  const capped = await client.chat.completions.create({
    model, messages, max_completion_tokens: 3, temperature: 0, enable_thinking: false,
  });
  check("max_completion_tokens", capped.usage.completion_tokens <= 3, JSON.stringify(capped.usage));

  // A refusal reaches the client as its error type.
  let refusal = null;
  try {
    await client.chat.completions.create({ model: "no-such-model", messages });
  } catch (e) {
    refusal = e;
  }
  check("errors: not found", refusal instanceof OpenAI.NotFoundError && refusal.status === 404 &&
    refusal.error?.type === "not_found_error", String(refusal));
  refusal = null;
  try {
    await client.chat.completions.create({ model, messages, logit_bias: { "5": 1e23 } });
  } catch (e) {
    refusal = e;
  }
  check("errors: logit_bias out of range", refusal instanceof OpenAI.BadRequestError && refusal.status === 400 &&
    refusal.error?.type === "invalid_request_error", String(refusal));
} finally {
  child.kill("SIGTERM");
  await new Promise((resolve) => child.on("exit", resolve));
  rmSync(folder, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
