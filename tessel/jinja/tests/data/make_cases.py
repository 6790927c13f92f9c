# Writes cases.json: templates with their context and the output Python's jinja2 gives them
# (default environment: no block trimming, lenient undefined, no autoescape, loop controls).
import json
import jinja2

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

env = jinja2.Environment(extensions=["jinja2.ext.loopcontrols"])
out = []
for name, src, ctx in CASES:
    out.append({"name": name, "template": src, "context": ctx, "expected": env.from_string(src).render(**ctx)})
for name, src, ctx in ERRORS:
    try:
        env.from_string(src).render(**ctx)
        raise SystemExit(f"{name} rendered but should fail")
    except (jinja2.TemplateError, TypeError, ValueError):
        pass
    out.append({"name": name, "template": src, "context": ctx, "error": True})
with open("cases.json", "w") as f:
    f.write("[\n" + ",\n".join(json.dumps(c, ensure_ascii=False) for c in out) + "\n]\n")
