# Writes cases.json: templates with their context and the output Python's jinja2 gives them.
# CASES and ERRORS use jinja2's default environment (no block trimming, lenient undefined, no
# autoescape, loop controls); SANDBOX_CASES and SANDBOX_ERRORS the one Hugging Face transformers
# renders chat templates in: the immutable sandbox with trim_blocks and lstrip_blocks.
# Run with the reference environment's python (it has jinja2 at the pinned version).
import json
import jinja2
import jinja2.sandbox

CASES = [
    # whitespace control and trailing newline
    ("ws_minus", "a  {%- if true -%}  b  {%- endif -%}  c", {}),
    ("ws_keep", "a\n{% if true %}\nb\n{% endif %}\nc\n", {}),
    ("ws_var", "x {{- 1 -}} y {{ 2 }} z", {}),
    ("ws_comment", "a {#- note -#} b{# keep #} c", {}),
    ("trailing_one", "end\n", {}),
    ("trailing_two", "end\n\n", {}),
    ("raw", "{% raw %}{{ not parsed }}{% endraw %}!", {}),
    # values and printing
    ("print_values", "{{ none }}|{{ true }}|{{ 1.0 }}|{{ 2.5e-7 }}|{{ 1e20 }}|{{ [1, 'a', none, false] }}|{{ {'k': 'v'} }}|{{ 'it\\'s' }}", {}),
    ("undefined_lenient", "[{{ missing }}][{{ missing is defined }}][{% for x in missing %}x{% endfor %}][{{ missing ~ 'a' }}]", {}),
    ("none_attr", "[{{ n.x }}]", {"n": None}),
    ("arith", "{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 3 / 2 }} {{ 2 ** 10 }} {{ 'ab' * 2 }} {{ 1 + 2.5 }} {{ [1] + [2] }}", {}),
    ("compare", "{{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ 1 < 2 < 3 }} {{ 'x' in 'xyz' }} {{ 2 not in [1, 3] }} {{ 'k' in {'k': 1} }}", {}),
    ("logic", "{{ 0 or 'fallback' }}|{{ 'a' and 'b' }}|{{ not [] }}|{{ 'y' if false else 'n' }}|[{{ 'y' if false }}]", {}),
    ("precedence", "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 'a' ~ 2 * 3 }} {{ -2 ** 2 }} {{ not 1 == 2 }}", {}),
    # subscripts and slices
    ("index", "{{ xs[0] }} {{ xs[-1] }} [{{ xs[9] }}] {{ d['k'] }} {{ d.k }} [{{ d.nope }}] {{ 'héllo'[1] }}", {"xs": [1, 2, 3], "d": {"k": "v"}}),
    ("slices", "{{ xs[1:] }} {{ xs[:-1] }} {{ xs[::-1] }} {{ xs[::2] }} {{ 'héllo'[1:3] }} {{ 'abc'[::-1] }} {{ xs[5:] }}", {"xs": [1, 2, 3, 4]}),
    # loops
    ("loop_vars", "{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}|{% endfor %}", {}),
    ("loop_prev_next", "{% for x in [1, 2, 3] %}[{{ loop.previtem }}-{{ loop.nextitem }}]{% endfor %}", {}),
    ("loop_cycle", "{% for x in range(4) %}{{ loop.cycle('a', 'b') }}{% endfor %}", {}),
    ("loop_else", "{% for x in [] %}x{% else %}empty{% endfor %}", {}),
    ("loop_filter", "{% for x in range(10) if x is odd %}{{ x }}{{ loop.length }},{% endfor %}", {}),
    ("loop_unpack", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% for k in d %}{{ k }}{% endfor %}", {"d": {"b": 1, "a": 2}}),
    ("loop_scope", "{% set x = 'outer' %}{% for i in [1, 2] %}[{{ x }}]{% set x = i %}{% endfor %}{{ x }}", {}),
    ("loop_controls", "{% for i in range(10) %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 5 %}{% break %}{% endif %}{{ i }}{% endfor %}", {}),
    ("nested_loops", "{% for a in [1, 2] %}{% for b in 'xy' %}{{ a }}{{ b }}{{ loop.index }} {% endfor %}{{ loop.index }};{% endfor %}", {}),
    ("if_scope", "{% if true %}{% set y = 3 %}{% endif %}{{ y }}", {}),
    ("elif", "{% for n in [1, 2, 3] %}{% if n == 1 %}one{% elif n == 2 %}two{% else %}many{% endif %} {% endfor %}", {}),
    # namespace, set
    ("namespace", "{% set ns = namespace(count=0, found=false) %}{% for i in range(3) %}{% set ns.count = ns.count + i %}{% endfor %}{{ ns.count }} {{ ns.found }}", {}),
    ("set_block", "{% set greeting %}Hi {{ name }}!{% endset %}[{{ greeting }}]", {"name": "Bo"}),
    ("set_tuple", "{% set a, b = [1, 2] %}{{ b }}{{ a }}", {}),
    ("with", "{% with x = 5 %}{{ x }}{% endwith %}[{{ x }}]", {}),
    # macros
    ("macro", "{% macro greet(name, punct='!') %}Hello {{ name }}{{ punct }}{% endmacro %}{{ greet('A') }} {{ greet('B', '?') }} {{ greet(name='C', punct='.') }}", {}),
    ("macro_globals", "{% macro show() %}{{ g }}{% endmacro %}{{ show() }}", {"g": "global"}),
    # tests
    ("tests", "{{ 1 is number }}{{ 'a' is string }}{{ {} is mapping }}{{ [] is iterable }}{{ none is none }}{{ 3 is divisibleby 3 }}{{ 4 is even }}{{ x is sameas false }}{{ 1 is integer }}{{ 1.5 is float }}{{ true is boolean }}{{ 'a' is lower }}{{ 2 is gt 1 }}{{ 1 is in [1] }}", {"x": False}),
    ("test_not", "{{ x is not none }} {{ y is not defined }}", {"x": 1}),
    # filters
    ("filters_text", "{{ '  hi  ' | trim }}|{{ 'Hello' | lower }}|{{ 'hello world' | title }}|{{ 'hELLO' | capitalize }}|{{ 'aXbX' | replace('X', '-') }}|{{ 'a&<' | e }}|{{ 'one two  three' | wordcount }}", {}),
    ("filters_list", "{{ [3, 1, 2] | sort }}|{{ ['b', 'A'] | sort }}|{{ [1, 1, 2] | unique | list }}|{{ [1, 2] | reverse | list }}|{{ [1, 2, 3] | first }}{{ [1, 2, 3] | last }}|{{ [1, 2] | join(', ') }}|{{ [1, 2, 3] | sum }}|{{ [4, 2] | min }}{{ [4, 2] | max }}|{{ 'abc' | list }}|{{ xs | length }}|{{ 'héllo' | length }}", {"xs": [1, 2]}),
    ("filters_attr", "{{ users | map(attribute='name') | join(',') }}|{{ users | selectattr('admin') | map(attribute='name') | list }}|{{ users | rejectattr('admin') | list | length }}|{{ users | sort(attribute='name') | map(attribute='name') | join }}|{{ [1, 2, 3, 4] | select('even') | list }}|{{ [1, 2, 3] | reject('odd') | list }}|{{ ['a', 'b'] | map('upper') | join }}", {"users": [{"name": "zed", "admin": True}, {"name": "amy", "admin": False}]}),
    ("filters_default", "[{{ missing | default('d') }}][{{ '' | default('d') }}][{{ '' | default('d', true) }}][{{ none | d('x') }}]", {}),
    ("filters_numbers", "{{ '42' | int }} {{ 'x' | int }} {{ 3.7 | int }} {{ '2.5' | float }} {{ -3 | abs }} {{ 2.567 | round(2) }} {{ 2.5 | round }} {{ 7 | string }}", {}),
    ("filters_dict", "{{ d | items | map('first') | list }}|{{ d | dictsort | map('last') | list }}|{% for k, v in d | dictsort %}{{ k }}{% endfor %}", {"d": {"b": 1, "a": 2}}),
    ("filter_indent", "{{ 'a\nb\n\nc' | indent(2) }}|{{ 'a\nb' | indent(2, true) }}", {}),
    ("filter_block", "{% filter upper %}shout {{ 'it' }}{% endfilter %}", {}),
    ("percent_format", "{{ '%s is %d years (%.2f%%)' % ('Al', 42, 99.5) }}|{{ '%-5s|' | format('ab') }}|{{ '%r' % 'q' }}|{{ '%03d' % 7 }}", {}),
    ("string_escapes", "{{ 'tab\\there' }}|{{ \"q\\\"uote\" }}|{{ 'uni\\u00e9' }}", {}),
    ("dict_literal_braces", "{{ {'a': {'b': 1}}['a']['b'] }}", {}),
    ("attr_method_items", "{% for item in d.items() %}{{ item[0] }}{{ item[1] }}{% endfor %}{{ d.keys() | list }}{{ d.values() | list }}", {"d": {"x": 1, "y": 2}}),
]

ERRORS = [
    ("undefined_attr", "{{ missing.x }}", {}),
    ("unknown_filter", "{{ 1 | nosuchfilter }}", {}),
    ("unknown_function", "{{ nosuchfunction() }}", {}),
    ("bad_add", "{{ 'a' + 1 }}", {}),
    ("syntax", "{% if %}", {}),
    ("unclosed", "{% if true %}x", {}),
    ("unknown_tag", "{% frobnicate %}", {}),
    ("ns_assign", "{% set d = {} %}{% set d.x = 1 %}", {}),
    ("include", "{% include 'other.jinja' %}", {}),
]

SANDBOX_CASES = [
    # whitespace: block and comment tags take their line's indentation and the newline after them
    ("trim_lstrip", "{% for x in xs %}\n  {% if x %}\n    [{{ x }}]\n  {% endif %}\n{% endfor %}\nend", {"xs": [1, 0, 2]}),
    ("trim_markers", "a\n  {%+ if true %}b\n{% endif +%}\nc\n   {# note #}\nd\n  {%- if true %} e{% endif %}", {}),
    ("trim_text_before_tag", "x {% if true %}y{% endif %}\n\t{% if true %}z{% endif %}", {}),
    ("trim_comments", "x {# c #}\ny\n  {#- c -#}  z\n{#-#}w", {}),
    ("trim_raw", "{% raw %}\n{{ x }}\n  {% endraw %}\nafter\n  {% raw -%}  r  {%- endraw %}", {}),
    ("trim_not_variables", "  {{ 'v' }}\n{{ 'w' }}\n", {}),
    ("trim_crlf", "a\r\n{% if true %}\r\nb\r\n  {% endif %}\r\nc\rd\r\n", {}),
    ("trim_unicode_space", "a\u00a0 {{- 'b' -}} \u3000c", {}),
    # string methods
    ("str_case", "{{ 'hELLO wORLD'.lower() }}|{{ 'ab'.upper() }}|{{ \"they're bill's x2y\".title() }}|{{ \"they're bill's (x-y)\" | title }}|{{ 'hELLO'.capitalize() }}|{{ 'AbC'.swapcase() }}|{{ 'ÉTÉ'.lower() }}", {}),
    ("str_replace", "{{ 'a/think b/no_think'.replace('/no_think', '').replace('/think', '') }}|{{ 'aaa'.replace('a', 'b', 2) }}|{{ 'ab'.replace('', '-') }}|{{ m.content.replace('\\n', ' ') }}", {"m": {"content": "one\ntwo"}}),
    ("str_split", "{{ 'a<s>b<s>c'.split('<s>') }}|{{ ' a  b '.split() }}|{{ 'a,b,c'.split(',', 1) }}|{{ 'a,b,c'.rsplit(',', 1) }}|{{ ' a b c '.rsplit(none, 1) }}|{{ 'aaa'.rsplit('aa') }}|{{ 'x</think>y</think>z'.split('</think>')[-1] }}|{{ 'l1\nl2\r\nl3'.splitlines() }}|{{ 'a\nb'.splitlines(true) }}|{{ 'a b'.split(maxsplit=0) }}", {}),
    ("str_strip", "[{{ '\n\nhi\n'.lstrip('\n') }}][{{ '  x  '.rstrip() }}][{{ 'xxhixy'.strip('xy') }}][{{ '\u3000x '.strip() }}]", {}),
    ("str_search", "{{ 'hello'.find('l') }} {{ 'hello'.rfind('l') }} {{ 'hello'.find('z') }} {{ 'héllo'.index('l') }} {{ 'héllo'.rindex('l', 0, 4) }} {{ 'hello'.count('l') }} {{ 'abc'.count('') }} {{ 'abc'.startswith(('x', 'a')) }} {{ 'abc'.endswith('bc') }} {{ 'abc'.startswith('b', 1) }} {{ 'abc'.find('', 5) }}", {}),
    ("str_misc", "{{ 'a-b-c'.partition('-')[2] }} {{ 'a-b-c'.rpartition('-')[0] }} {{ 'a'.partition('-')[0] }} {{ 'v1.0'.removeprefix('v') }} {{ 'file.txt'.removesuffix('.txt') }} {{ '-'.join(['a', 'b']) }} {{ ', '.join(d) }} {{ 'ab'.center(7, '*') }} [{{ 'ab'.ljust(4) }}] [{{ 'ab'.rjust(4, '.') }}] {{ '7'.zfill(3) }} {{ '-7'.zfill(4) }} {{ '{} and {name}, {!r}'.format('x', 'q', name='y') }} {{ '{1}{0}{{}}'.format('a', 'b') }}", {"d": {"k1": 1, "k2": 2}}),
    ("str_classes", "{{ '123'.isdigit() }}{{ 'abc'.isalpha() }}{{ 'a1'.isalnum() }}{{ ' \t'.isspace() }}{{ 'abc1'.islower() }}{{ 'ABC'.isupper() }}{{ 'Title Case'.istitle() }}{{ 'Title case'.istitle() }}{{ ''.isalpha() }}{{ 'a b'.isalpha() }}{{ '12'.isdecimal() }}{{ 'é'.isascii() }}", {}),
    ("str_method_as_value", "{{ 'abc'.upper is defined }} {{ ('x'.strip)() }} {{ 'abc'['upper']() }} {{ 'abc'.nosuch is defined }}", {}),
    # maps and lists
    ("dict_methods", "{{ d.get('a') }} {{ d.get('zz') }} {{ d.get('zz', 'dflt') }} {{ d.get('zz') is none }} {{ d.keys() | list }} {{ d.values() | list }} {% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %} {{ d.copy() == d }} {{ d.items() | list | length }}", {"d": {"a": 1, "b": None}}),
    ("dict_method_before_key", "{{ tool.items is defined }} {{ tool['items'] }} {{ tool.type }} {{ tool.update is defined }} {{ tool['update'] }} {{ tool.get('items').type }}", {"tool": {"type": "array", "items": {"type": "string"}, "update": "u"}}),
    ("dict_attribute_filters", "{{ tools | map(attribute='items') | list }} {{ tools | selectattr('items') | list | length }}", {"tools": [{"items": 1}, {"items": 0}]}),
    ("list_methods", "{{ xs.index(2) }} {{ xs.index(1, 1) }} {{ xs.count(1) }} {{ xs.copy() }} {{ xs.append is defined }}", {"xs": [1, 2, 1]}),
    # globals
    ("globals", "{{ dict(a=1, b=2) }} {{ dict([['k', 'v']]) }} {{ dict({'x': 1}, y=2) }} {% set ns = namespace(n=0) %}{% for i in range(3) %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}", {}),
]

SANDBOX_ERRORS = [
    ("list_append", "{{ xs.append(3) }}", {"xs": [1]}),
    ("dict_update", "{% set d = {} %}{{ d.update({'a': 1}) }}", {}),
    ("dict_pop", "{{ {'a': 1}.pop('a') }}", {}),
    ("split_empty", "{{ 'a'.split('') }}", {}),
    ("unknown_str_method", "{{ 'a'.nosuch() }}", {}),
    ("format_mixed_fields", "{{ '{}{0}'.format(1) }}", {}),
    ("list_index_missing", "{{ [1].index(5) }}", {}),
    ("join_non_string", "{{ 'x'.join([1, 2]) }}", {}),
    ("startswith_no_arg", "{{ 'abc'.startswith() }}", {}),
    ("strip_non_string", "{{ 'abc'.strip(1) }}", {}),
]

def render_cases(env, cases, errors, extra):
    out = []
    for name, src, ctx in cases:
        out.append({"name": name, "template": src, "context": ctx, "expected": env.from_string(src).render(**ctx), **extra})
    for name, src, ctx in errors:
        try:
            env.from_string(src).render(**ctx)
            raise SystemExit(f"{name} rendered but should fail")
        except (jinja2.TemplateError, TypeError, ValueError):
            pass
        out.append({"name": name, "template": src, "context": ctx, "error": True, **extra})
    return out

env = jinja2.Environment(extensions=["jinja2.ext.loopcontrols"])
sandbox = jinja2.sandbox.ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"])
out = render_cases(env, CASES, ERRORS, {}) + render_cases(sandbox, SANDBOX_CASES, SANDBOX_ERRORS, {"trim_blocks": True, "lstrip_blocks": True})
with open("cases.json", "w") as f:
    f.write("[\n" + ",\n".join(json.dumps(c, ensure_ascii=False) for c in out) + "\n]\n")
