// Drives a running `tessel serve` with the official OpenAI client library: the model list, a
// blocking answer and a streamed one.
// Usage: node serve_client_check.mjs <base-url> <model-id> <client-folder>
// Exits 77 (skipped) when `./x setup` has not installed the client library.

import { existsSync } from "node:fs";
import path from "node:path";

const [baseUrl, model, clientFolder] = process.argv.slice(2);
const clientEntry = path.join(clientFolder, "node_modules/openai/index.mjs");
if (!existsSync(clientEntry)) {
  console.log(`OpenAI client library not installed in ${clientFolder}; run ./x setup`);
  process.exit(77);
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

const client = new OpenAI({ baseURL: `${baseUrl}/v1`, apiKey: "unused", maxRetries: 0, timeout: 120000 });
const messages = [{ role: "user", content: "Say something." }];

const models = [];
for await (const m of client.models.list()) models.push(m.id);
check("models: the served model", models.includes(model), JSON.stringify(models));

const answer = await client.chat.completions.create({ model, messages, max_tokens: 8, temperature: 0 });
const choice = answer.choices[0];
check("blocking: answer", answer.object === "chat.completion" && choice.message.role === "assistant" &&
  typeof choice.message.content === "string" && ["stop", "length"].includes(choice.finish_reason),
  JSON.stringify(answer));
check("blocking: usage", answer.usage.completion_tokens > 0, JSON.stringify(answer.usage));

const stream = await client.chat.completions.create({ model, messages, max_tokens: 8, temperature: 0, stream: true });
let text = "";
let finish = null;
for await (const chunk of stream) {
  const delta = chunk.choices[0]?.delta;
  if (delta?.content) text += delta.content;
  if (chunk.choices[0]?.finish_reason) finish = chunk.choices[0].finish_reason;
}
check("stream: finish", ["stop", "length"].includes(finish), String(finish));
check("stream: same text as blocking", text === choice.message.content,
  `${JSON.stringify(text)} vs ${JSON.stringify(choice.message.content)}`);

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
