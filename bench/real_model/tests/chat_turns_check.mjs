// A six-turn chat through the official OpenAI client, every turn asked of two `tessel serve`s on
// the same weights: one that keeps its prompt cache and one that keeps none, whose answer is the
// prompt's fresh prefill. Prints one JSON line per turn: both answers (their tokens with their
// top-5 log-probabilities), the prompt's and the answer's sizes, and the warm server's resident
// memory after it.
// Usage: node chat_turns_check.mjs <warm-url> <cold-url> <model-id> <openai-client-folder>
// Exits 77 (skipped) when `./x setup` has not installed the client library.

import { existsSync } from "node:fs";
import path from "node:path";

const [warmBase, coldBase, model, openaiFolder] = process.argv.slice(2);
const entry = path.join(openaiFolder, "node_modules/openai/index.mjs");
if (!existsSync(entry)) {
  console.log(`client library not installed (${entry}); run ./x setup`);
  process.exit(77);
}
const { default: OpenAI } = await import(entry);
const client = (base) => new OpenAI({ baseURL: `${base}/v1`, apiKey: "unused", maxRetries: 0, timeout: 1800000 });
const warm = client(warmBase);
const cold = client(coldBase);

const persona =
  "You are Bramble, a private household assistant that lives on this computer. You answer questions about the " +
  "household's letters, bills, manuals and notes, and you help with planning, drafting and arithmetic. Cite the " +
  "document a fact came from in parentheses. Use ISO dates and exact amounts as written. When the records do not " +
  "hold an answer, say so plainly; never invent a document, an amount or a date. Keep answers short: a looked-up " +
  "fact is one or two sentences, and written work is as long as it honestly needs to be. Resolve relative dates " +
  "against today's date, and give a date you worked out in ISO form as well. Never change the user's notes or " +
  "settings unless they asked you to in this conversation; a statement of fact is not such a request. " +
  "Tools you may call: " +
  JSON.stringify([
    { name: "search_documents", description: "Search the household's documents", parameters: { query: "string", limit: "integer" } },
    { name: "get_document", description: "Read one document", parameters: { document_id: "integer", offset: "integer" } },
    { name: "search_facts", description: "Find dates, amounts and parties", parameters: { key: "string", kind: "string" } },
    { name: "save_note", description: "Write a new Markdown note", parameters: { name: "string", text: "string" } },
    { name: "revise_note", description: "Change or delete a note", parameters: { name: "string", action: "string" } },
    { name: "remember", description: "Record a lasting instruction", parameters: { instruction: "string" } },
    { name: "update_setting", description: "Change one setting", parameters: { setting: "string", value: "string" } },
    { name: "search_web", description: "Search the open web or read a page", parameters: { query: "string", url: "string" } },
  ]);
const questions = [
  "When is the boiler due for its next service?",
  "Draft a two-line note to the neighbours about the hedge on Saturday.",
  "What should I plant along the south fence this spring?",
  "How much heating oil did we buy last winter?",
  "Make a short shopping list for a vegetable soup.",
  "What did the insurance letter say about the excess?",
];

const rss = async () => {
  const text = await (await fetch(`${warmBase}/metrics`)).text();
  const line = text.split("\n").find((l) => l.startsWith("tessel_process_rss_bytes "));
  return line ? Number(line.split(" ")[1]) : -1;
};
const ask = async (c, messages) => {
  const answer = await c.chat.completions.create({
    model, messages, max_tokens: 24, temperature: 0, logprobs: true, top_logprobs: 5,
  });
  const choice = answer.choices[0];
  return {
    content: choice.message.content ?? "",
    tokens: (choice.logprobs?.content ?? []).map((t) => ({
      token: t.token, logprob: t.logprob, top: t.top_logprobs.map((a) => [a.token, a.logprob]),
    })),
    prompt_tokens: answer.usage?.prompt_tokens ?? -1,
    completion_tokens: answer.usage?.completion_tokens ?? -1,
    finish_reason: choice.finish_reason,
  };
};

// Answers in sentences, long enough that the server keeps the rows of each for the next turn.
const asked = (question) => `${question} Answer in two full sentences, without naming a tool.`;
const messages = [{ role: "system", content: persona }];
for (let turn = 1; turn <= questions.length; ++turn) {
  messages.push({ role: "user", content: asked(questions[turn - 1]) });
  const got = await ask(warm, messages);
  const fresh = await ask(cold, messages);
  console.log(JSON.stringify({ turn, warm: got, cold: fresh, rss: await rss() }));
  messages.push({ role: "assistant", content: got.content });
}
