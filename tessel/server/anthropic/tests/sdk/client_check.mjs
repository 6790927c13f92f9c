// Drives `tessel serve` with the official Anthropic client library: a tiny random-weight Qwen3
// model with the published Qwen3 tokenizer, served by the tessel binary as a child process.
// Usage: node client_check.mjs <tessel-binary> <tiny-chat-model-writer> <client-folder> <scratch-folder>
// Exits 77 (skipped; 1 in CI) when `./x setup` has not installed the client library or the tokenizer.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { pydanticWeather, satisfies } from "../../../completion/tests/forced_call_schema.mjs";

// 77 tells CTest the check was skipped; in CI (CI=true) a missing piece of the set-up fails.
const missingPiece = ["true", "1"].includes(process.env.CI) ? 1 : 77;

const [tesselBinary, modelWriter, clientFolder, scratch] = process.argv.slice(2);
const clientEntry = path.join(clientFolder, "node_modules/@anthropic-ai/sdk/index.mjs");
const tokenizerFolder = path.join(
  process.env.BRAMBLE_TOKENIZER_CACHE ?? path.join(os.homedir(), ".cache/bramble/tokenizers"), "qwen3");
if (!existsSync(clientEntry)) {
  console.log(`Anthropic client library not installed in ${clientFolder}; run ./x setup`);
  process.exit(missingPiece);
}
if (!existsSync(path.join(tokenizerFolder, "tokenizer.json"))) {
  console.log(`Qwen3 tokenizer files not found in ${tokenizerFolder}; run ./x setup`);
  process.exit(missingPiece);
}
const { default: Anthropic } = await import(clientEntry);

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

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const maxCtx = 1024;

async function startServer() {
  const folder = mkdtempSync(path.join(scratch, "anthropic-sdk-"));
  const model = path.join(folder, "tiny-qwen3");
  const written = spawnSync(modelWriter, [tokenizerFolder, model], { encoding: "utf8" });
  if (written.status !== 0) throw new Error(`model folder not written: ${written.stderr}`);
  const home = path.join(folder, "home");
  mkdirSync(home);
  const env = { NO_COLOR: "1", TESSEL_HOME: home };
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.startsWith("TESSEL_") && key !== "NO_COLOR") env[key] = value;
  }
  const port = await freePort();
  // Without reasoning the tiny model's answers are text, which stop sequences apply to.
  const args = ["serve", "--model", model, "--port", String(port), "--max-ctx", String(maxCtx), "--enable-thinking", "false"];
  const child = spawn(tesselBinary, args,
    { env, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  process.on("exit", () => child.kill("SIGKILL"));
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 120000;
  while (true) {
    if (child.exitCode !== null) throw new Error(`tessel serve exited with ${child.exitCode}: ${err.slice(-2000)}`);
    if (Date.now() > deadline) throw new Error(`tessel serve did not answer /health: ${err.slice(-2000)}`);
    try {
      if ((await fetch(`${url}/health`)).status === 200) break;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return { child, url, err: () => err };
}

// The tokens of the prompt the chat template makes of `messages`, as the chat completions
// route counts them: the same template and tokenizer render the same conversation.
async function promptTokens(url, model, messages) {
  const res = await fetch(`${url}/v1/chat/completions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ model, messages, max_tokens: 1, temperature: 0 }),
  });
  return (await res.json()).usage?.prompt_tokens;
}

const { child, url, err } = await startServer();
try {
  const client = new Anthropic({ baseURL: url, apiKey: "unused", maxRetries: 0, timeout: 120000 });
  const model = "tiny-qwen3";
  const messages = [{ role: "user", content: "Say something." }];

  // A blocking message.
  const reply = await client.messages.create({ model, messages, max_tokens: 8, temperature: 0 });
  check("blocking: id", typeof reply.id === "string" && reply.id.startsWith("msg_"), reply.id);
  check("blocking: message", reply.type === "message" && reply.role === "assistant" && reply.model === model,
    JSON.stringify(reply));
  const textBlock = reply.content.find((b) => b.type === "text");
  check("blocking: text block", textBlock !== undefined && typeof textBlock.text === "string", JSON.stringify(reply.content));
  check("blocking: stop", reply.stop_reason === "max_tokens" && reply.stop_sequence === null, reply.stop_reason);
  const prompt = await promptTokens(url, model, messages);
  check("blocking: input tokens", reply.usage.input_tokens === prompt, `${reply.usage.input_tokens} vs ${prompt}`);
  check("blocking: output tokens", reply.usage.output_tokens === 8, JSON.stringify(reply.usage));

  // The same request streamed: events in the protocol's order, the same message at the end.
  const stream = client.messages.stream({ model, messages, max_tokens: 8, temperature: 0 });
  let streamedText = "";
  stream.on("text", (piece) => { streamedText += piece; });
  const names = [];
  let started = null;
  for await (const event of stream) {
    names.push(event.type);
    if (event.type === "message_start") started = event.message;
  }
  const final = await stream.finalMessage();
  // The client library keeps ping events to itself.
  check("stream: starts", names[0] === "message_start" && !names.includes("ping"), names.join(","));
  check("stream: ends", names.at(-2) === "message_delta" && names.at(-1) === "message_stop", names.join(","));
  let open = false;
  let order = true;
  for (const name of names.slice(1, -2)) {
    if (name === "content_block_start") { order &&= !open; open = true; }
    if (name === "content_block_delta") order &&= open;
    if (name === "content_block_stop") { order &&= open; open = false; }
  }
  check("stream: blocks open, fill and close in order", order && !open, names.join(","));
  check("stream: input tokens at the start", started?.usage?.input_tokens === prompt,
    JSON.stringify(started?.usage));
  check("stream: its text as it came", streamedText === (final.content.find((b) => b.type === "text")?.text ?? ""),
    JSON.stringify(streamedText));
  check("stream: final message equals the blocking reply",
    JSON.stringify(final.content) === JSON.stringify(reply.content) && final.stop_reason === reply.stop_reason &&
      final.usage.output_tokens === reply.usage.output_tokens,
    `${JSON.stringify(final)} vs ${JSON.stringify(reply)}`);

  // A stop sequence taken from the answer (past its leading white space, where one is): the
  // answer ends before its first occurrence.
  const text = textBlock?.text ?? "";
  const chars = [...text];
  const visible = chars.findIndex((c) => c.trim() !== "");
  const from = visible >= 0 && visible + 2 <= chars.length ? visible : 2;
  if (chars.length >= from + 2) {
    const stop = chars.slice(from, from + 2).join("");
    const cut = await client.messages.create({ model, messages, max_tokens: 8, temperature: 0, stop_sequences: [stop] });
    const cutText = cut.content.find((b) => b.type === "text")?.text;
    check("stop: reason", cut.stop_reason === "stop_sequence" && cut.stop_sequence === stop, JSON.stringify(cut));
    check("stop: text", cutText === text.slice(0, text.indexOf(stop)), `${JSON.stringify(cutText)} of ${JSON.stringify(text)}`);
  } else {
    check("stop: an answer to take a stop sequence from", false, JSON.stringify(reply.content));
  }

  // A forced tool call, then the turn that answers it.
  const tools = [{
    name: "get_weather",
    description: "Current weather of a city",
    input_schema: {
      type: "object",
      properties: { city: { type: "string", enum: ["Oslo", "Paris"] } },
      required: ["city"],
      additionalProperties: false,
    },
  }];
  const ask = [{ role: "user", content: "Weather in Oslo?" }];
  const called = await client.messages.create({
    model, messages: ask, tools, tool_choice: { type: "tool", name: "get_weather" }, max_tokens: 64, temperature: 0,
  });
  const uses = called.content.filter((b) => b.type === "tool_use");
  check("tools: stop reason", called.stop_reason === "tool_use", JSON.stringify(called));
  check("tools: one call", uses.length === 1 && uses[0].name === "get_weather" && typeof uses[0].id === "string",
    JSON.stringify(called.content));
  if (uses.length === 1) {
    const input = uses[0].input;
    check("tools: input fits the schema", ["Oslo", "Paris"].includes(input?.city) && Object.keys(input).length === 1,
      JSON.stringify(input));
    const answered = await client.messages.create({
      model, max_tokens: 8, temperature: 0, tools,
      messages: [...ask, { role: "assistant", content: called.content },
        { role: "user", content: [{ type: "tool_result", tool_use_id: uses[0].id, content: "Sunny, 21 degrees" }] }],
    });
    check("tools: the result turn is answered", answered.type === "message" && answered.content.length >= 1,
      JSON.stringify(answered));
  }

  // A forced call of a tool whose parameters refer to definitions of their own.
  // Without a logit bias to keep white space away, the tiny model spends many tokens on it.
  const pydantic = await client.messages.create({
    model, messages: ask, max_tokens: 512, temperature: 0,
    tools: [{ name: "weather_query", description: "Weather at a place", input_schema: pydanticWeather }],
    tool_choice: { type: "any" },
  });
  const pydanticUses = pydantic.content.filter((b) => b.type === "tool_use");
  check("tools with $defs: one call", pydantic.stop_reason === "tool_use" && pydanticUses.length === 1 &&
    pydanticUses[0].name === "weather_query", JSON.stringify(pydantic));
  if (pydanticUses.length === 1) {
    check("tools with $defs: input valid against the schema", satisfies(pydanticUses[0].input, pydanticWeather),
      JSON.stringify(pydanticUses[0].input));
  }

  // Refusals reach the client as its typed errors.
  async function refusal(name, params, ErrorClass, status, type) {
    try {
      await client.messages.create({ model, messages, max_tokens: 8, ...params });
      check(name, false, "no error");
    } catch (e) {
      check(name, e instanceof ErrorClass && e.status === status && e.error?.error?.type === type,
        `${e?.constructor?.name} ${e?.status} ${JSON.stringify(e?.error)}`);
    }
  }
  await refusal("errors: temperature", { temperature: 1.5 }, Anthropic.BadRequestError, 400, "invalid_request_error");
  await refusal("errors: unknown model", { model: "no-such-model" }, Anthropic.NotFoundError, 404, "not_found_error");
  await refusal("errors: thinking budget out of range", { thinking: { type: "enabled", budget_tokens: 1.8e19 } },
    Anthropic.BadRequestError, 400, "invalid_request_error");
  await refusal("errors: prompt over the context",
    { messages: [{ role: "user", content: "word ".repeat(2 * maxCtx) }] }, Anthropic.BadRequestError, 400,
    "context_length_exceeded");
} catch (e) {
  check("client check ran to its end", false, `${e?.stack ?? e}\n${err().slice(-3000)}`);
} finally {
  child.kill("SIGTERM");
  await new Promise((resolve) => {
    if (child.exitCode !== null) resolve();
    child.once("exit", resolve);
    setTimeout(() => { child.kill("SIGKILL"); resolve(); }, 60000).unref();
  });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
