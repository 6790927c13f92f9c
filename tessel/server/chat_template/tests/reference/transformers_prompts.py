# Renders conversations through published chat templates with Hugging Face transformers, the way
# a user of that library gets their prompts: apply_chat_template on the model's own tokenizer
# (text and token ids), or, for a model whose tokenizer is not fetched, transformers' template
# rendering with the special tokens its tokenizer_config.json names.
#
# usage: transformers_prompts.py REQUEST.json ANSWER.json
# The request names a moment (strftime_now() reads it), a download cache, the templates (a local
# folder, or a hub repository and the files to fetch from it) and the conversations. The answer
# gives each template's folder and, per conversation, the text and ids, or the error.
import datetime
import json
import sys

import huggingface_hub
import transformers
import transformers.utils.chat_template_utils as chat_template_utils

SPECIAL_TOKENS = ("bos_token", "eos_token", "unk_token", "pad_token", "sep_token", "cls_token", "mask_token")


def fix_clock(moment):
    class FixedClock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime.datetime.fromtimestamp(moment, tz)

    chat_template_utils.datetime = FixedClock


def fetch(repo, files, cache_dir):
    folder = None
    for name in files:
        optional = name.endswith("?")
        try:
            path = huggingface_hub.hf_hub_download(repo, name.rstrip("?"), cache_dir=cache_dir)
        except huggingface_hub.errors.EntryNotFoundError:
            if optional:
                continue
            raise
        folder = path[: -len(name.rstrip("?"))].rstrip("/")
    return folder


def token_text(value):
    return value.get("content") if isinstance(value, dict) else value


def template_kwargs(conversation):
    kwargs = {}
    if "enable_thinking" in conversation:
        kwargs["enable_thinking"] = conversation["enable_thinking"]
    return kwargs


def render_with_tokenizer(tokenizer, conversation):
    args = dict(tools=conversation.get("tools"), add_generation_prompt=conversation["add_generation_prompt"],
                **template_kwargs(conversation))
    text = tokenizer.apply_chat_template(conversation["messages"], tokenize=False, **args)
    ids = tokenizer.apply_chat_template(conversation["messages"], tokenize=True, return_dict=True, **args)["input_ids"]
    return {"text": text, "ids": list(ids)}


def render_with_config(config, conversation):
    special = {k: token_text(config[k]) for k in SPECIAL_TOKENS if config.get(k) is not None}
    rendered, _ = chat_template_utils.render_jinja_template(
        conversations=[conversation["messages"]], tools=conversation.get("tools"), chat_template=config["chat_template"],
        add_generation_prompt=conversation["add_generation_prompt"], **special, **template_kwargs(conversation))
    return {"text": rendered[0]}


def main():
    request = json.load(open(sys.argv[1]))
    fix_clock(request["moment"])
    answer = {"transformers": transformers.__version__, "templates": []}
    for template in request["templates"]:
        folder = template.get("folder") or fetch(template["repo"], template["files"], request["cache_dir"])
        with_ids = template.get("ids", True)
        if with_ids:
            tokenizer = transformers.AutoTokenizer.from_pretrained(folder)
        else:
            config = json.load(open(folder + "/tokenizer_config.json"))
        renders = []
        for conversation in request["conversations"]:
            try:
                out = render_with_tokenizer(tokenizer, conversation) if with_ids else render_with_config(config, conversation)
            except Exception as e:  # the template refuses the conversation: ours must fail as well
                out = {"error": f"{type(e).__name__}: {e}"}
            renders.append({"conversation": conversation["name"], **out})
        answer["templates"].append({"name": template["name"], "folder": folder, "ids": with_ids, "renders": renders})
    json.dump(answer, open(sys.argv[2], "w"), ensure_ascii=False)


if __name__ == "__main__":
    main()
