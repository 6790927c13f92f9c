// Drives a running `tessel serve` with the official OpenAI client library: chat requests that
// carry a picture (as a data URI, twice) or a WAV clip (as input_audio), and the refusal of a
// picture named by a file path or a web address.
// Usage: node media_client_check.mjs <base-url> <client-folder> <png-file> <wav-file> <model>:<parts> ...
//   <parts> is "image" or "image+audio".
// Exits 77 (skipped) when `./x setup` has not installed the client library.

import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

const [baseUrl, clientFolder, pngFile, wavFile, ...models] = process.argv.slice(2);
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

const client = new OpenAI({ baseURL: `${baseUrl}/v1`, apiKey: "unused", maxRetries: 0, timeout: 300000 });
const picture = `data:image/png;base64,${readFileSync(pngFile).toString("base64")}`;
const clip = readFileSync(wavFile).toString("base64");

function withImage(url) {
  return [{ role: "user", content: [{ type: "text", text: "What is in this picture?" }, { type: "image_url", image_url: { url } }] }];
}

async function answer(name, model, messages) {
  try {
    const reply = await client.chat.completions.create({ model, messages, max_tokens: 4, temperature: 0 });
    const choice = reply.choices[0];
    check(`${name}: answer`, reply.object === "chat.completion" && typeof choice.message.content === "string" &&
      ["stop", "length"].includes(choice.finish_reason) && reply.usage.completion_tokens > 0, JSON.stringify(reply));
  } catch (error) {
    check(`${name}: answer`, false, String(error));
  }
}

async function refused(name, model, messages) {
  try {
    await client.chat.completions.create({ model, messages, max_tokens: 4 });
    check(`${name}: refused`, false, "answered");
  } catch (error) {
    check(`${name}: refused`, error.status === 400 && error.type === "invalid_request_error",
      `${error.status} ${error.type} ${error.message}`);
  }
}

for (const entry of models) {
  const [model, parts] = entry.split(":");
  await answer(`${model} image`, model, withImage(picture));
  await answer(`${model} same image again`, model, withImage(picture));
  if (parts.includes("audio")) {
    await answer(`${model} audio`, model, [{ role: "user", content: [
      { type: "text", text: "What do you hear?" }, { type: "input_audio", input_audio: { data: clip, format: "wav" } }] }]);
  }
  await refused(`${model} file path`, model, withImage(pngFile));
  await refused(`${model} web address`, model, withImage("http://127.0.0.1:9/picture.png"));
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
