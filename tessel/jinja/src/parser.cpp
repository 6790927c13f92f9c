/*
 * Builds the statement and expression tree of a template from its token list by recursive descent.
 * Statement parsing and body parsing call each other for nested blocks, and both hand expressions
 * to a ladder of methods in which each level parses its operands with the next tighter one. The
 * methods share one cursor into the token list and consume what they recognise, so each relies on
 * its caller having left the cursor at the right token. Failures travel up as error results
 * carrying the line of the token under the cursor. Two separate limits, on the parser's recursion
 * and on the height of expression trees, enforce the nesting bound.
 */
#include "parser.h"

#include <set>

#include "lexer.h"
#include "ops.h"

namespace tessel::jinja {
namespace {

// Deepest nesting of brackets, operators and block statements a template may have. Chat
// templates stay within a dozen; the bound keeps compiling and rendering off the stack's end.
constexpr int kMaxNesting = 100;

class Parser {
 public:
  // The list must end in an Eof token: `cur()` does no bounds check, and the top-level loop in
  // `parse_body` finishes only on Eof or an error.
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  JResult<Body> parse_all() {
    std::string stop;
    // With no stop names, a stray `endif` at top level falls through to `parse_statement` and is
    // reported as an unknown statement.
    Body body = TRY(parse_body({}, stop));
    return body;
  }

 private:
  const Token& cur() const { return t_[i_]; }
  // Clamped to the last token, so looking ahead near the end of the template yields that token
  // instead of reading past the list.
  const Token& peek(size_t n = 1) const { return t_[std::min(i_ + n, t_.size() - 1)]; }
  bool is_op(const char* op) const { return cur().type == Tok::Op && cur().value == op; }
  bool is_name(const char* name) const { return cur().type == Tok::Name && cur().value == name; }

  // The line comes from the token under the cursor, so whether a caller advances before or after
  // calling this decides which line is reported.
  JinjaError error(std::string detail) const {
    JinjaError e = JinjaError::make("syntax error", std::move(detail));
    e.line = cur().line;
    return e;
  }
  std::string describe(const Token& t) const {
    switch (t.type) {
      case Tok::BlockEnd: return "end of block";
      case Tok::VarEnd: return "end of variable block";
      case Tok::Eof: return "end of template";
      default: return "'" + t.value + "'";
    }
  }
  // On failure the cursor stays on the offending token, which gives the error its line.
  JResult<void> expect_op(const char* op) {
    if (!is_op(op)) return common::fail(error(std::string("expected '") + op + "', found " + describe(cur())));
    ++i_;
    return {};
  }
  JResult<void> expect_name(const char* name) {
    if (!is_name(name)) return common::fail(error(std::string("expected '") + name + "', found " + describe(cur())));
    ++i_;
    return {};
  }
  // Keywords are Name tokens as well, so this accepts them too: `x.in` parses as an attribute
  // named `in`.
  JResult<std::string> take_name() {
    if (cur().type != Tok::Name) return common::fail(error("expected a name, found " + describe(cur())));
    return t_[i_++].value;
  }
  JResult<void> expect_block_end() {
    if (cur().type != Tok::BlockEnd) return common::fail(error("expected end of block, found " + describe(cur())));
    ++i_;
    return {};
  }

  // Parses statements until a block tag named in `stops`; leaves the tokens after that name.
  JResult<Body> parse_body(const std::set<std::string>& stops, std::string& stop_found) {
    Body body;
    while (true) {
      // The reference stays valid while the cursor moves on, because the token list is not changed
      // during parsing.
      const Token& tok = cur();
      if (tok.type == Tok::Eof) {
        if (!stops.empty()) return common::fail(error("unexpected end of template, expected '" + *stops.begin() + "'"));
        return body;
      }
      if (tok.type == Tok::Text) {
        auto s = std::make_unique<Stmt>();
        s->k = Stmt::K::Text;
        s->line = tok.line;
        s->text = tok.value;
        body.push_back(std::move(s));
        ++i_;
        continue;
      }
      if (tok.type == Tok::VarBegin) {
        ++i_;
        auto s = std::make_unique<Stmt>();
        s->k = Stmt::K::Output;
        s->line = tok.line;
        s->expr = TRY(parse_tuple(true));
        if (cur().type != Tok::VarEnd) return common::fail(error("expected end of variable block, found " + describe(cur())));
        ++i_;
        body.push_back(std::move(s));
        continue;
      }
      if (tok.type != Tok::BlockBegin) return common::fail(error("unexpected " + describe(tok)));
      ++i_;
      if (cur().type != Tok::Name) return common::fail(error("expected a statement name, found " + describe(cur())));
      std::string name = cur().value;
      // Stop names are tested before statement names. The cursor is left after the name but before
      // the end of its tag, because what follows differs: `elif` has a condition, `endmacro` may
      // have a name. The caller must consume the rest.
      if (stops.count(name)) {
        ++i_;
        stop_found = name;
        return body;
      }
      body.push_back(TRY(parse_statement()));
    }
  }

  // Expects the cursor on the statement's name, with the block opening already consumed. A
  // statement with a body reads on through its closing tag, so on success the cursor is just after
  // the whole statement. Since bodies come back here for inner statements, the guard counts block
  // nesting together with expression nesting.
  JResult<std::unique_ptr<Stmt>> parse_statement() {
    Descent descent(*this);
    if (descent.too_deep()) return common::fail(too_deep());
    auto s = std::make_unique<Stmt>();
    s->line = cur().line;
    std::string name = t_[i_++].value;
    std::string stop;
    if (name == "if") {
      s->k = Stmt::K::If;
      ExprPtr cond = TRY(parse_tuple(true));
      TRY_VOID(expect_block_end());
      // Each turn stores the pending condition with its body, then `elif` supplies the next
      // condition. `{% if a %}x{% elif b %}y{% else %}z{% endif %}` gives branches (a, x) and (b,
      // y) and the else body z. Whichever way the loop ends, `endif` was the last name read and
      // its tag end is still to be consumed.
      while (true) {
        Body b = TRY(parse_body({"elif", "else", "endif"}, stop));
        s->branches.emplace_back(std::move(cond), std::move(b));
        if (stop == "elif") {
          cond = TRY(parse_tuple(true));
          TRY_VOID(expect_block_end());
          continue;
        }
        if (stop == "else") {
          TRY_VOID(expect_block_end());
          s->else_body = TRY(parse_body({"endif"}, stop));
        }
        break;
      }
      TRY_VOID(expect_block_end());
      return s;
    }
    if (name == "for") {
      s->k = Stmt::K::For;
      s->targets = TRY(parse_targets());
      TRY_VOID(expect_name("in"));
      // Inline conditions are switched off here. Otherwise, in `for x in xs if x.ok`, the
      // expression parser would take `if x.ok` as part of the iterable instead of leaving it as
      // the loop's filter.
      s->expr = TRY(parse_tuple(false));
      if (is_name("if")) {
        ++i_;
        s->condition = TRY(parse_expression(false));
      }
      if (is_name("recursive")) return common::fail(error("recursive loops are not supported"));
      TRY_VOID(expect_block_end());
      s->body = TRY(parse_body({"else", "endfor"}, stop));
      if (stop == "else") {
        TRY_VOID(expect_block_end());
        s->else_body = TRY(parse_body({"endfor"}, stop));
      }
      TRY_VOID(expect_block_end());
      return s;
    }
    if (name == "set") {
      // `set ns.x = 1` is recognised by the dot after the first name and gives the target `ns`
      // with the attribute `x`. Any other form goes through the target list, as in `set a, b =
      // pair`.
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().value == ".") {
        s->targets.push_back(t_[i_].value);
        i_ += 2;
        s->attribute = TRY(take_name());
      } else {
        s->targets = TRY(parse_targets());
      }
      if (is_op("=")) {
        ++i_;
        s->k = Stmt::K::Set;
        s->expr = TRY(parse_tuple(true));
        TRY_VOID(expect_block_end());
        return s;
      }
      // Without `=` the value is the text up to `endset`, so there must be exactly one plain name
      // to receive it.
      if (s->targets.size() != 1 || !s->attribute.empty()) return common::fail(error("a block set takes one name"));
      s->k = Stmt::K::SetBlock;
      TRY_VOID(expect_block_end());
      s->body = TRY(parse_body({"endset"}, stop));
      TRY_VOID(expect_block_end());
      return s;
    }
    if (name == "macro") {
      s->k = Stmt::K::Macro;
      s->text = TRY(take_name());
      TRY_VOID(expect_op("("));
      // `params` and `defaults` grow in step, with null marking a parameter that has no default:
      // `m(a, b=1)` gives params a, b and defaults null, 1. Code that indexes one by the other
      // depends on this. A trailing comma is accepted, because the loop tests for `)` again after
      // it.
      while (!is_op(")")) {
        s->params.push_back(TRY(take_name()));
        if (is_op("=")) {
          ++i_;
          s->defaults.push_back(TRY(parse_expression(true)));
        } else {
          s->defaults.push_back(nullptr);
        }
        if (!is_op(",")) break;
        ++i_;
      }
      TRY_VOID(expect_op(")"));
      TRY_VOID(expect_block_end());
      s->body = TRY(parse_body({"endmacro"}, stop));
      // A name repeated after `endmacro` is skipped without being compared with the macro's own
      // name.
      if (cur().type == Tok::Name) ++i_;
      TRY_VOID(expect_block_end());
      return s;
    }
    if (name == "break" || name == "continue") {
      s->k = name == "break" ? Stmt::K::Break : Stmt::K::Continue;
      TRY_VOID(expect_block_end());
      return s;
    }
    if (name == "include") {
      s->k = Stmt::K::Include;
      s->expr = TRY(parse_expression(true));
      while (cur().type == Tok::Name) ++i_;  // ignore missing / with context / without context
      TRY_VOID(expect_block_end());
      return s;
    }
    if (name == "with") {
      s->k = Stmt::K::With;
      // The loop may run zero times, so a bare `{% with %}` is valid. Assignments are kept in
      // source order.
      while (cur().type == Tok::Name) {
        std::string target = TRY(take_name());
        TRY_VOID(expect_op("="));
        s->assignments.emplace_back(target, TRY(parse_expression(true)));
        if (!is_op(",")) break;
        ++i_;
      }
      TRY_VOID(expect_block_end());
      s->body = TRY(parse_body({"endwith"}, stop));
      TRY_VOID(expect_block_end());
      return s;
    }
    if (name == "block") {
      s->k = Stmt::K::Inline;
      s->text = TRY(take_name());
      while (cur().type == Tok::Name) ++i_;  // scoped / required
      TRY_VOID(expect_block_end());
      s->body = TRY(parse_body({"endblock"}, stop));
      if (cur().type == Tok::Name) ++i_;
      TRY_VOID(expect_block_end());
      return s;
    }
    if (name == "filter") {
      s->k = Stmt::K::FilterBlock;
      // The filter applies to a placeholder input that the interpreter fills with the body text.
      auto input = std::make_unique<Expr>();
      input->k = Expr::K::Literal;
      input->line = s->line;
      s->expr = TRY(parse_filter_call(std::move(input)));
      TRY_VOID(expect_block_end());
      s->body = TRY(parse_body({"endfilter"}, stop));
      TRY_VOID(expect_block_end());
      return s;
    }
    // These tags still parse: the node records the tag's name and the arguments are skipped
    // unread. Testing for Eof as well keeps the skip from running off the token list when the tag
    // is not closed.
    if (name == "extends" || name == "import" || name == "from") {
      s->k = Stmt::K::Unsupported;
      s->text = name;
      while (cur().type != Tok::BlockEnd && cur().type != Tok::Eof) ++i_;
      TRY_VOID(expect_block_end());
      return s;
    }
    // Steps back onto the statement's name so that the error carries its line and not that of the
    // token after it.
    --i_;
    return common::fail(error("unknown statement " + name));
  }

  // The parentheses are optional and leave no trace: `(a, b)` and `a, b` give the same list. A
  // name must follow each comma, so a trailing comma is an error.
  JResult<std::vector<std::string>> parse_targets() {
    std::vector<std::string> names;
    bool paren = is_op("(");
    if (paren) ++i_;
    names.push_back(TRY(take_name()));
    while (is_op(",")) {
      ++i_;
      names.push_back(TRY(take_name()));
    }
    if (paren) TRY_VOID(expect_op(")"));
    return names;
  }

  ExprPtr node(Expr::K k, int line) {
    auto e = std::make_unique<Expr>();
    e->k = k;
    e->line = line;
    return e;
  }

  JinjaError too_deep() const {
    return error("the template nests deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  // A parent is one level deeper than its deepest child. Bounding the depth as the tree is
  // built bounds the recursion of everything that walks it later, its destruction included.
  JResult<void> deepen(Expr& parent, const Expr& child) {
    // Operator chains are built by a loop, not by recursion, yet each operator adds a level: `a +
    // b + c` becomes `(a + b) + c`, two levels above its leaves. The `Descent` counter does not
    // see that growth, so a long flat chain is stopped here.
    parent.depth = std::max(parent.depth, child.depth + 1);
    if (parent.depth > kMaxNesting) return common::fail(too_deep());
    return {};
  }
  // A null child is stored too, because positions in `kids` carry meaning: a condition without
  // `else` and an omitted slice bound both keep their slot. The child must be complete when it is
  // adopted, since its depth is read only once and later growth would not reach the parent.
  JResult<void> adopt(Expr& parent, ExprPtr child) {
    if (child) TRY_VOID(deepen(parent, *child));
    parent.kids.push_back(std::move(child));
    return {};
  }

  // Counts the parser's own recursion (brackets, "not" and sign chains, nested statements),
  // which can run deeper than the tree it builds.
  class Descent {
   public:
    // The count goes up even when the limit is exceeded, and the destructor takes it down on every
    // exit, including the early returns on errors. Callers must test `too_deep()` straight after
    // construction.
    explicit Descent(Parser& parser) : parser_(parser) { ++parser_.nesting_; }
    ~Descent() { --parser_.nesting_; }
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;
    // Level 100 passes and level 101 fails. One pair of brackets costs two levels, as both
    // `parse_expression` and `parse_not` count: a plain `{{ x }}` reaches 2, and 49 pairs of
    // parentheses around it reach 100, while a 50th is rejected. Those parentheses add nothing to
    // the tree, so its depth alone would not bound this recursion.
    bool too_deep() const { return parser_.nesting_ > kMaxNesting; }

   private:
    Parser& parser_;
  };

  // An expression, or several separated by commas (a tuple, kept as a list).
  JResult<ExprPtr> parse_tuple(bool with_condition) {
    int line = cur().line;
    ExprPtr first = TRY(parse_expression(with_condition));
    // Without a comma the expression is returned unwrapped, so `(a)` is just a, while `(a,)` is a
    // list of one.
    if (!is_op(",")) return first;
    auto list = node(Expr::K::List, line);
    TRY_VOID(adopt(*list, std::move(first)));
    while (is_op(",")) {
      ++i_;
      // A closing token after a comma means the comma was trailing. Without this check the next
      // expression would be parsed from the closing token and fail.
      if (cur().type == Tok::BlockEnd || cur().type == Tok::VarEnd || is_op(")")) break;
      TRY_VOID(adopt(*list, TRY(parse_expression(with_condition))));
    }
    return list;
  }

  // `with_condition` says whether a following `if` belongs to this expression. The result for `a
  // if c else b` is a Cond node whose children are the value a, the condition c and the
  // alternative b, in that order, with null for a missing `else`.
  JResult<ExprPtr> parse_expression(bool with_condition) {
    Descent descent(*this);
    if (descent.too_deep()) return common::fail(too_deep());
    ExprPtr e = TRY(parse_or());
    if (!with_condition) return e;
    while (is_name("if")) {
      int line = cur().line;
      ++i_;
      ExprPtr cond = TRY(parse_or());
      ExprPtr otherwise;
      if (is_name("else")) {
        ++i_;
        // The alternative takes any further conditions itself, so `a if c else b if d else e`
        // groups as `a if c else (b if d else e)`. The surrounding loop repeats only after a
        // condition that had no `else`.
        otherwise = TRY(parse_expression(true));
      }
      auto c = node(Expr::K::Cond, line);
      TRY_VOID(adopt(*c, std::move(e)));
      TRY_VOID(adopt(*c, std::move(cond)));
      TRY_VOID(adopt(*c, std::move(otherwise)));
      e = std::move(c);
    }
    return e;
  }

  JResult<ExprPtr> parse_or() {
    ExprPtr left = TRY(parse_and());
    while (is_name("or")) {
      auto n = node(Expr::K::Or, cur().line);
      ++i_;
      TRY_VOID(adopt(*n, std::move(left)));
      TRY_VOID(adopt(*n, TRY(parse_and())));
      left = std::move(n);
    }
    return left;
  }

  JResult<ExprPtr> parse_and() {
    ExprPtr left = TRY(parse_not());
    while (is_name("and")) {
      auto n = node(Expr::K::And, cur().line);
      ++i_;
      TRY_VOID(adopt(*n, std::move(left)));
      TRY_VOID(adopt(*n, TRY(parse_not())));
      left = std::move(n);
    }
    return left;
  }

  JResult<ExprPtr> parse_not() {
    Descent descent(*this);
    if (descent.too_deep()) return common::fail(too_deep());
    if (is_name("not")) {
      auto n = node(Expr::K::Not, cur().line);
      ++i_;
      TRY_VOID(adopt(*n, TRY(parse_not())));
      return n;
    }
    // `not` sits above comparisons, so `not a == b` negates the whole comparison.
    return parse_compare();
  }

  // A chain of comparisons becomes one node, not nested ones: `a < b <= c` has children a, b, c
  // and operators `<`, `<=`. There is always one more child than there are operators. A lone
  // operand is returned without a Compare node.
  JResult<ExprPtr> parse_compare() {
    int line = cur().line;
    ExprPtr first = TRY(parse_math1());
    ExprPtr cmp;
    while (true) {
      std::string op;
      if (cur().type == Tok::Op && (cur().value == "==" || cur().value == "!=" || cur().value == "<" ||
                                    cur().value == ">" || cur().value == "<=" || cur().value == ">=")) {
        op = cur().value;
        ++i_;
      } else if (is_name("in")) {
        op = "in";
        ++i_;
      } else if (is_name("not") && peek().type == Tok::Name && peek().value == "in") {
        op = "notin";
        i_ += 2;
      } else {
        break;
      }
      if (!cmp) {
        cmp = node(Expr::K::Compare, line);
        TRY_VOID(adopt(*cmp, std::move(first)));
      }
      cmp->ops.push_back(op);
      TRY_VOID(adopt(*cmp, TRY(parse_math1())));
    }
    return cmp ? std::move(cmp) : std::move(first);
  }

  // Parses one precedence level of left-associative operators: `next` parses the operands at the
  // tighter level, and each match wraps what has been built so far as the left child. So `1 - 2 -
  // 3` groups as `(1 - 2) - 3`.
  JResult<ExprPtr> binary_level(JResult<ExprPtr> (Parser::*next)(), std::initializer_list<const char*> ops) {
    ExprPtr left = TRY((this->*next)());
    while (true) {
      const char* matched = nullptr;
      for (const char* op : ops)
        if (is_op(op)) matched = op;
      if (!matched) return left;
      auto n = node(Expr::K::Binary, cur().line);
      n->name = matched;
      ++i_;
      TRY_VOID(adopt(*n, std::move(left)));
      TRY_VOID(adopt(*n, TRY((this->*next)())));
      left = std::move(n);
    }
  }
  JResult<ExprPtr> parse_math1() { return binary_level(&Parser::parse_concat, {"+", "-"}); }
  // Concatenation binds tighter than `+` and `-` but looser than `*`: `a + b ~ c * d` groups as `a
  // + (b ~ (c * d))`.
  JResult<ExprPtr> parse_concat() { return binary_level(&Parser::parse_math2, {"~"}); }
  JResult<ExprPtr> parse_math2() { return binary_level(&Parser::parse_pow, {"*", "/", "//", "%"}); }
  // Powers group from the left, unlike Python's: `2 ** 3 ** 2` is `(2 ** 3) ** 2`. A sign binds
  // tighter still, so `-2 ** 2` is `(-2) ** 2`.
  JResult<ExprPtr> parse_pow() { return binary_level(&Parser::parse_unary, {"**"}); }

  JResult<ExprPtr> parse_unary() {
    if (is_op("-") || is_op("+")) {
      auto n = node(is_op("-") ? Expr::K::Neg : Expr::K::Pos, cur().line);
      ++i_;
      // The operand is parsed without its filters so that they apply to the signed value: `-x|abs`
      // means `(-x)|abs`. Calling `parse_unary` here would attach the filter to x first.
      TRY_VOID(adopt(*n, TRY(parse_unary_no_filter())));
      return parse_filters(std::move(n));
    }
    ExprPtr e = TRY(parse_primary());
    e = TRY(parse_postfix(std::move(e)));
    return parse_filters(std::move(e));
  }

  JResult<ExprPtr> parse_unary_no_filter() {
    Descent descent(*this);
    if (descent.too_deep()) return common::fail(too_deep());
    if (is_op("-") || is_op("+")) {
      auto n = node(is_op("-") ? Expr::K::Neg : Expr::K::Pos, cur().line);
      ++i_;
      TRY_VOID(adopt(*n, TRY(parse_unary_no_filter())));
      return n;
    }
    ExprPtr e = TRY(parse_primary());
    return parse_postfix(std::move(e));
  }

  JResult<ExprPtr> parse_primary() {
    const Token& tok = cur();
    int line = tok.line;
    if (tok.type == Tok::Name) {
      ++i_;
      auto lit = [&](Value v) {
        auto n = node(Expr::K::Literal, line);
        n->literal = std::move(v);
        return n;
      };
      if (tok.value == "true" || tok.value == "True") return lit(Value(true));
      if (tok.value == "false" || tok.value == "False") return lit(Value(false));
      if (tok.value == "none" || tok.value == "None") return lit(Value::none());
      auto n = node(Expr::K::Name, line);
      n->name = tok.value;
      return n;
    }
    if (tok.type == Tok::String) {
      std::string s;
      while (cur().type == Tok::String) s += t_[i_++].value;  // adjacent literals join
      auto n = node(Expr::K::Literal, line);
      n->literal = Value(std::move(s));
      return n;
    }
    if (tok.type == Tok::Int || tok.type == Tok::Float) {
      ++i_;
      auto n = node(Expr::K::Literal, line);
      // `stoll` and `stod` report values out of range by throwing. The exception is turned into a
      // syntax error here, so 9223372036854775808, one more than a 64-bit integer holds, fails the
      // parse like any other bad input.
      try {
        n->literal = tok.type == Tok::Int ? Value(static_cast<int64_t>(std::stoll(tok.value))) : Value(std::stod(tok.value));
      } catch (const std::exception&) {
        return common::fail(error("number out of range: " + tok.value));
      }
      return n;
    }
    if (is_op("(")) {
      ++i_;
      // `()` is an empty list and must be caught before `parse_tuple`, which needs at least one
      // expression.
      if (is_op(")")) {
        ++i_;
        return node(Expr::K::List, line);
      }
      ExprPtr e = TRY(parse_tuple(true));
      TRY_VOID(expect_op(")"));
      return e;
    }
    if (is_op("[")) {
      ++i_;
      auto n = node(Expr::K::List, line);
      while (!is_op("]")) {
        TRY_VOID(adopt(*n, TRY(parse_expression(true))));
        if (!is_op(",")) break;
        ++i_;
      }
      TRY_VOID(expect_op("]"));
      return n;
    }
    if (is_op("{")) {
      ++i_;
      auto n = node(Expr::K::Dict, line);
      // Keys and values alternate in `kids`: `{'a': 1, 'b': 2}` has four children, and entry n has
      // its key at 2n and its value at 2n + 1. Duplicate keys are all kept at this stage.
      while (!is_op("}")) {
        TRY_VOID(adopt(*n, TRY(parse_expression(true))));
        TRY_VOID(expect_op(":"));
        TRY_VOID(adopt(*n, TRY(parse_expression(true))));
        if (!is_op(",")) break;
        ++i_;
      }
      TRY_VOID(expect_op("}"));
      return n;
    }
    return common::fail(error("unexpected " + describe(tok)));
  }

  JResult<ExprPtr> parse_postfix(ExprPtr e) {
    while (true) {
      int line = cur().line;
      if (is_op(".")) {
        ++i_;
        if (cur().type == Tok::Int) {
          auto n = node(Expr::K::Item, line);
          auto key = node(Expr::K::Literal, line);
          // A number after a dot becomes the same kind of node as a subscript, so `xs.0` is built
          // like `xs[0]`.
          key->literal = integer_key(t_[i_++].value);
          TRY_VOID(adopt(*n, std::move(e)));
          TRY_VOID(adopt(*n, std::move(key)));
          e = std::move(n);
          continue;
        }
        auto n = node(Expr::K::Attr, line);
        n->name = TRY(take_name());
        TRY_VOID(adopt(*n, std::move(e)));
        e = std::move(n);
      } else if (is_op("[")) {
        ++i_;
        ExprPtr parts[3];
        bool is_slice = false;
        // Reads up to three parts separated by colons, leaving omitted ones null. `x[i]` stops
        // after the first part with no colon seen, so it is a plain subscript; `x[1:]` gives 1,
        // null, null; `x[::2]` gives null, null, 2. A third colon is not consumed, so the check
        // for `]` rejects it.
        for (int part = 0; part < 3; ++part) {
          if (!is_op(":") && !is_op("]")) parts[part] = TRY(parse_expression(true));
          if (is_op(":") && part < 2) {
            is_slice = true;
            ++i_;
            continue;
          }
          break;
        }
        TRY_VOID(expect_op("]"));
        if (is_slice) {
          auto n = node(Expr::K::Slice, line);
          TRY_VOID(adopt(*n, std::move(e)));
          // All three parts are adopted, null or not, so a Slice node has four children: the
          // object, start, stop and step.
          for (auto& p : parts) TRY_VOID(adopt(*n, std::move(p)));
          e = std::move(n);
        } else {
          // Reached for `x[]`, where neither an index nor a colon was found.
          if (!parts[0]) return common::fail(error("expected a subscript"));
          auto n = node(Expr::K::Item, line);
          TRY_VOID(adopt(*n, std::move(e)));
          TRY_VOID(adopt(*n, std::move(parts[0])));
          e = std::move(n);
        }
      } else if (is_op("(")) {
        auto n = node(Expr::K::Call, line);
        TRY_VOID(adopt(*n, std::move(e)));
        TRY_VOID(parse_call_args(*n));
        e = std::move(n);
      } else {
        return e;
      }
    }
  }

  // Appends to a node that already holds its first child: the callee of a call, or the input of a
  // filter or test. Positional arguments follow it in `kids`, so argument n is at index n + 1.
  JResult<void> parse_call_args(Expr& call) {
    TRY_VOID(expect_op("("));
    while (!is_op(")")) {
      // Two tokens are needed to tell `f(a=1)` from `f(a)`, as both start with a name.
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().value == "=") {
        std::string key = t_[i_].value;
        i_ += 2;
        ExprPtr value = TRY(parse_expression(true));
        // Keyword values are stored outside `kids`, so `adopt` does not see them. Their depth has
        // to be counted here, before the move empties the pointer, or nesting through keyword
        // arguments would escape the limit.
        TRY_VOID(deepen(call, *value));
        call.kwargs.emplace_back(key, std::move(value));
      } else {
        if (!call.kwargs.empty()) return common::fail(error("positional argument after keyword argument"));
        TRY_VOID(adopt(call, TRY(parse_expression(true))));
      }
      if (!is_op(",")) break;
      ++i_;
    }
    return expect_op(")");
  }

  JResult<ExprPtr> parse_filter_call(ExprPtr input) {
    auto n = node(Expr::K::Filter, cur().line);
    n->name = TRY(take_name());
    TRY_VOID(adopt(*n, std::move(input)));
    if (is_op("(")) TRY_VOID(parse_call_args(*n));
    return n;
  }

  // Applies filters and tests from left to right, each wrapping the result so far: `x|a|b` passes
  // the output of a to b. Since this runs at the unary level, `a + b|f` filters only b, and `a ==
  // b is t` tests only b. A dot or subscript is not handled here, so reaching into a filtered
  // value takes parentheses, as in `(x|f).name`.
  JResult<ExprPtr> parse_filters(ExprPtr e) {
    while (true) {
      if (is_op("|")) {
        ++i_;
        e = TRY(parse_filter_call(std::move(e)));
      } else if (is_name("is")) {
        auto n = node(Expr::K::Test, cur().line);
        ++i_;
        if (is_name("not")) {
          n->negated = true;
          ++i_;
        }
        n->name = TRY(take_name());
        TRY_VOID(adopt(*n, std::move(e)));
        if (is_op("(")) {
          TRY_VOID(parse_call_args(*n));
        } else if ((cur().type == Tok::Name || cur().type == Tok::String || cur().type == Tok::Int ||
                    cur().type == Tok::Float || is_op("[") || is_op("{")) &&
                   !(is_name("else") || is_name("or") || is_name("and") || is_name("if") || is_name("not") ||
                     is_name("in") || is_name("is"))) {
          // A test may take one argument without parentheses, as in `x is divisibleby 3`. The
          // names excluded above continue the surrounding expression: in `x is defined and y`,
          // `and` must not be read as the argument. Filters are left out of the argument, so a
          // following `|` applies to the test's result.
          ExprPtr arg = TRY(parse_primary());
          TRY_VOID(adopt(*n, TRY(parse_postfix(std::move(arg)))));
        }
        e = std::move(n);
      } else if (is_op("(")) {
        // Calls the result of a filter or test: in `x|f(1)(2)` the first parentheses belong to f
        // and the second call what it returns.
        auto n = node(Expr::K::Call, cur().line);
        TRY_VOID(adopt(*n, std::move(e)));
        TRY_VOID(parse_call_args(*n));
        e = std::move(n);
      } else {
        return e;
      }
    }
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  // Current recursion level, changed only by `Descent`. It is shared by statements and
  // expressions, so an expression inside deeply nested blocks has fewer levels left.
  int nesting_ = 0;
};

}  // namespace

// A lexer error is returned before any parsing starts. The options affect only how the source is
// split into tokens; the parser itself does not see them.
JResult<Body> parse_template(std::string_view source, const EnvironmentOptions& options) {
  auto tokens = TRY(lex(source, options));
  return Parser(std::move(tokens)).parse_all();
}

}  // namespace tessel::jinja
