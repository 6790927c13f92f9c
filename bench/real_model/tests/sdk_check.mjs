// The official OpenAI and Anthropic clients against `tessel serve` on published weights: a
// sensible answer, a forced tool call with valid arguments, a JSON-schema answer and a streamed
// answer. Usage: node sdk_check.mjs <base-url> <model-id> <openai-client-folder> <anthropic-client-folder>
// Exits 77 (skipped) when `./x setup` has not installed a client library.

import { existsSync } from "node:fs";
import path from "node:path";

const [base, model, openaiFolder, anthropicFolder] = process.argv.slice(2);
const openaiEntry = path.join(openaiFolder, "node_modules/openai/index.mjs");
const anthropicEntry = path.join(anthropicFolder, "node_modules/@anthropic-ai/sdk/index.mjs");
for (const entry of [openaiEntry, anthropicEntry]) {
  if (!existsSync(entry)) {
    console.log(`client library not installed (${entry}); run ./x setup`);
    process.exit(77);
  }
}
const { default: OpenAI } = await import(openaiEntry);
const { default: Anthropic } = await import(anthropicEntry);

let failed = 0;
function check(name, ok, detail = "") {
  if (!ok) {
    failed++;
    console.log(`FAIL ${name} ${detail}`);
  }
}

const question = [{ role: "user", content: "What is the capital of France?" }];
const weatherAsk = [{ role: "user", content: "What is the weather in Paris?" }];
const cityParameters = { type: "object", properties: { city: { type: "string" } }, required: ["city"] };

const openai = new OpenAI({ baseURL: `${base}/v1`, apiKey: "unused", maxRetries: 0, timeout: 300000 });

const answer = await openai.chat.completions.create({ model, messages: question, max_tokens: 48, temperature: 0 });
const text = answer.choices[0].message.content ?? "";
check("openai: a sensible answer", /Paris/.test(text), JSON.stringify(answer));
check("openai: the answer ends by itself", answer.choices[0].finish_reason === "stop", answer.choices[0].finish_reason);

// The tool leaves additionalProperties unsaid, as most clients' tools do.
const called = await openai.chat.completions.create({
  model, messages: weatherAsk, max_tokens: 96, temperature: 0,
  tools: [{ type: "function", function: { name: "get_weather", description: "The weather of a city", parameters: cityParameters } }],
  tool_choice: { type: "function", function: { name: "get_weather" } },
});
const call = called.choices[0].message.tool_calls?.[0];
check("openai: forced tool call ends as a call", called.choices[0].finish_reason === "tool_calls", JSON.stringify(called));
if (call) {
  let args = null;
  try { args = JSON.parse(call.function.arguments); } catch { /* checked below */ }
  check("openai: the call names the tool", call.function.name === "get_weather", JSON.stringify(call));
  check("openai: arguments fit the parameters", typeof args?.city === "string" && Object.keys(args).length === 1,
    call.function.arguments);
  check("openai: arguments answer the question", /Paris/.test(args?.city ?? ""), call.function.arguments);
}

const schema = {
  type: "object",
  properties: { name: { type: "string" }, age: { type: "integer" } },
  required: ["name", "age"],
  additionalProperties: false,
};
const structured = await openai.chat.completions.create({
  model, max_tokens: 64, temperature: 0,
  messages: [{ role: "user", content: "Give the name and age of a fictional person." }],
  response_format: { type: "json_schema", json_schema: { name: "person", strict: true, schema } },
});
let person = null;
try { person = JSON.parse(structured.choices[0].message.content); } catch { /* checked below */ }
check("openai: JSON-schema answer", typeof person?.name === "string" && Number.isInteger(person?.age) &&
  Object.keys(person).length === 2, JSON.stringify(structured));

const stream = await openai.chat.completions.create({ model, messages: question, max_tokens: 48, temperature: 0, stream: true });
let streamed = "";
let finish = null;
for await (const chunk of stream) {
  streamed += chunk.choices[0]?.delta?.content ?? "";
  finish = chunk.choices[0]?.finish_reason ?? finish;
}
check("openai: streamed answer", streamed === text && finish === "stop", `${JSON.stringify(streamed)} ${finish}`);

const anthropic = new Anthropic({ baseURL: base, apiKey: "unused", maxRetries: 0, timeout: 300000 });
const reply = await anthropic.messages.create({ model, messages: question, max_tokens: 48, temperature: 0 });
const replyText = reply.content.filter((b) => b.type === "text").map((b) => b.text).join("");
check("anthropic: a sensible answer", /Paris/.test(replyText) && reply.stop_reason === "end_turn", JSON.stringify(reply));

const used = await anthropic.messages.create({
  model, messages: weatherAsk, max_tokens: 96, temperature: 0,
  tools: [{ name: "get_weather", description: "The weather of a city", input_schema: cityParameters }],
  tool_choice: { type: "tool", name: "get_weather" },
});
const uses = used.content.filter((b) => b.type === "tool_use");
check("anthropic: forced tool call", used.stop_reason === "tool_use" && uses.length === 1 && uses[0].name === "get_weather",
  JSON.stringify(used));
if (uses.length === 1) {
  check("anthropic: input fits the schema", typeof uses[0].input?.city === "string" &&
    Object.keys(uses[0].input).length === 1 && /Paris/.test(uses[0].input.city), JSON.stringify(uses[0].input));
}

const messageStream = anthropic.messages.stream({ model, messages: question, max_tokens: 48, temperature: 0 });
let pieces = "";
messageStream.on("text", (piece) => { pieces += piece; });
const final = await messageStream.finalMessage();
check("anthropic: streamed answer", pieces === replyText && final.stop_reason === "end_turn", `${JSON.stringify(pieces)}`);

if (failed > 0) process.exit(1);
console.log("all client checks passed");
