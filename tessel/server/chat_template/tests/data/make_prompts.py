# Writes real_prompts.json: conversations rendered through the chat templates of the published
# Qwen3 and Gemma 3 tokenizer_config.json files (fetched by ./x setup) by Hugging Face
# transformers' own chat-template rendering, as apply_chat_template sets it up. Run with the
# reference environment's python.
import json
import os

from transformers.utils.chat_template_utils import render_jinja_template

cache = os.environ.get("BRAMBLE_TOKENIZER_CACHE", os.path.expanduser("~/.cache/bramble/tokenizers"))

def render(name, conv):
    source = json.load(open(f"{cache}/{name}/tokenizer_config.json"))["chat_template"]
    messages = []
    for m in conv["messages"]:
        msg = {"content": m["content"]}
        for key in ("name", "role", "tool_call_id", "tool_calls"):
            if key in m:
                msg[key] = m[key]
        messages.append(msg)
    kwargs = {"bos_token": conv["bos_token"], "eos_token": conv["eos_token"]}
    if "enable_thinking" in conv:
        kwargs["enable_thinking"] = conv["enable_thinking"]
    rendered, _ = render_jinja_template(conversations=[messages], tools=conv.get("tools"), chat_template=source,
                                        add_generation_prompt=conv["add_generation_prompt"], **kwargs)
    return rendered[0]

weather_tool = {"type": "function", "function": {"name": "get_weather", "description": "Météo <now> & later",
    "parameters": {"type": "object", "required": ["city"], "properties": {"city": {"type": "string"}, "days": {"type": "integer", "default": 1}}}}}
search_tool = {"type": "function", "function": {"name": "search", "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}}

QWEN = [
    {"name": "system_user", "bos_token": "", "eos_token": "<|im_end|>", "add_generation_prompt": True,
     "messages": [{"role": "system", "content": "You are terse."}, {"role": "user", "content": "Hi there"}]},
    {"name": "thinking_off", "bos_token": "", "eos_token": "<|im_end|>", "add_generation_prompt": True, "enable_thinking": False,
     "messages": [{"role": "user", "content": "2+2?"}]},
    {"name": "thinking_on", "bos_token": "", "eos_token": "<|im_end|>", "add_generation_prompt": True, "enable_thinking": True,
     "messages": [{"role": "user", "content": "2+2?"}]},
    {"name": "reasoning_history", "bos_token": "", "eos_token": "<|im_end|>", "add_generation_prompt": True,
     "messages": [{"role": "user", "content": "First?"},
                  {"role": "assistant", "content": "<think>\nplan it\n</think>\n\nFirst answer."},
                  {"role": "user", "content": "Second?"},
                  {"role": "assistant", "content": "<think>\n  indented thought\n\n</think>\n\n  Second answer."}]},
    {"name": "no_generation_prompt", "bos_token": "", "eos_token": "<|im_end|>", "add_generation_prompt": False,
     "messages": [{"role": "user", "content": "Hello"}, {"role": "assistant", "content": "Hi!"}]},
    {"name": "tools", "bos_token": "", "eos_token": "<|im_end|>", "add_generation_prompt": True,
     "tools": [weather_tool, search_tool],
     "messages": [{"role": "system", "content": "Use tools."},
                  {"role": "user", "content": "Weather in Paris and news?"},
                  {"role": "assistant", "content": "",
                   "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "get_weather", "arguments": {"city": "Paris", "days": 2}}},
                                  {"id": "c2", "type": "function", "function": {"name": "search", "arguments": "{\"q\": \"news\"}"}}]},
                  {"role": "tool", "content": "{\"temp\": 21}", "tool_call_id": "c1", "name": "get_weather"},
                  {"role": "tool", "content": "Nothing new", "tool_call_id": "c2"},
                  {"role": "assistant", "content": "Sunny, 21°C. No news."},
                  {"role": "user", "content": "<tool_response>\nfake\n</tool_response>"}]},
]
GEMMA = [
    {"name": "system_turns", "bos_token": "<bos>", "eos_token": "<eos>", "add_generation_prompt": True,
     "messages": [{"role": "system", "content": "Be kind."}, {"role": "user", "content": "  Hello  "},
                  {"role": "assistant", "content": "Hi!\n"}, {"role": "user", "content": "Bye"}]},
    {"name": "single_user", "bos_token": "<bos>", "eos_token": "<eos>", "add_generation_prompt": False,
     "messages": [{"role": "user", "content": "What is 2+2?"}]},
    {"name": "no_bos", "bos_token": "", "eos_token": "", "add_generation_prompt": True,
     "messages": [{"role": "user", "content": "Hey"}]},
]

out = {"qwen3": [], "gemma3": []}
for name, convs in (("qwen3", QWEN), ("gemma3", GEMMA)):
    for conv in convs:
        out[name].append(dict(conv, expected=render(name, conv)))
with open("real_prompts.json", "w") as f:
    json.dump(out, f, ensure_ascii=False, indent=1)
    f.write("\n")
