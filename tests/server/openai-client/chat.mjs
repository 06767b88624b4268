// Runs a whole and a streamed chat completion and the model list against an OpenAI-compatible
// server with the official client library; prints one JSON line with what it received.
// Usage: node chat.mjs BASE_URL PROMPT MAX_TOKENS
import OpenAI from "openai";

const [baseURL, prompt, maxTokens] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "unused", maxRetries: 0, timeout: 120000 });
const request = {
  model: "whatever",
  messages: [{ role: "user", content: prompt }],
  max_tokens: Number(maxTokens),
  temperature: 0,
  seed: 1,
};

const whole = await client.chat.completions.create(request);
let streamed = "";
let streamFinish = null;
let streamUsage = null;
let chunks = 0;
const stream = await client.chat.completions.create({ ...request, stream: true });
for await (const chunk of stream) {
  chunks += 1;
  const choice = chunk.choices[0];
  if (choice?.delta?.content) streamed += choice.delta.content;
  if (choice?.finish_reason) streamFinish = choice.finish_reason;
  if (chunk.usage) streamUsage = chunk.usage;
}
const models = await client.models.list();
console.log(
  JSON.stringify({
    whole: whole.choices[0].message.content,
    whole_finish: whole.choices[0].finish_reason,
    whole_usage: whole.usage,
    model: whole.model,
    streamed,
    stream_finish: streamFinish,
    stream_usage: streamUsage,
    chunks,
    models: models.data.map((m) => m.id),
  }),
);
