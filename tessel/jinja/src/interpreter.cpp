// Renders a compiled template: scoping as Jinja2 does it (loop bodies and macros get their own
// scope, if-blocks do not), Python semantics for values, lenient undefined names.

#include <limits>
#include <unordered_map>

#include "ast.h"
#include "builtins.h"
#include "methods.h"
#include "ops.h"
#include "parser.h"
#include "tessel/jinja/render_budget.h"
#include "tessel/jinja/environment.h"

namespace tessel::jinja {

// Rendering only reads this tree. Macro values point straight at its statements, so it must stay
// in place while a render runs.
struct CompiledTemplate {
  Body body;
};

// These builders sit outside the unnamed namespace because other sources, the built-in filters
// among them, report errors through them. Line and template name are still empty here;
// Interpreter::at and Environment::render fill them in on the way out.
JinjaError invalid_operation(std::string detail) { return JinjaError::make("invalid operation", std::move(detail)); }
JinjaError unknown_method(std::string detail) { return JinjaError::make("unknown method", std::move(detail)); }
JinjaError too_many_arguments(std::string detail) { return JinjaError::make("too many arguments", std::move(detail)); }

namespace {

// Deepest recursion of a render: nested expressions and statements, and macros calling macros.
// The parser bounds a template's own nesting; this bounds recursion through macro calls.
constexpr int kMaxRenderDepth = 500;

// One level of variables. Plain assignment writes to the innermost level, so a name set in a loop
// body hides an outer one and is gone after the iteration. Parents are plain pointers to scopes on
// the callers' stacks, so a scope must not outlive its parent.
struct Scope {
  std::unordered_map<std::string, Value> vars;
  const Scope* parent = nullptr;

  const Value* lookup(const std::string& name) const {
    for (const Scope* s = this; s; s = s->parent) {
      auto it = s->vars.find(name);
      // A name that holds undefined is still found and hides an outer one. Null means that no
      // level has the name.
      if (it != s->vars.end()) return &it->second;
    }
    return nullptr;
  }
};

// The state of one render. Control goes from run through exec and exec_stmt into eval, and comes
// back to exec when a macro is called. The namespace function and macros capture `this`, so those
// values must not be called once the interpreter is gone.
class Interpreter {
 public:
  explicit Interpreter(const Environment& env) : env_(env) {}

  JResult<std::string> run(const Body& body, const Value& context) {
    // Declared first, so it is in place while globals and context are set up and is destroyed
    // after the scopes below.
    RenderBudget budget;
    // Namespaces are the only values a template can change after making them, so the only
    // way to a cycle (`ns.self = ns`); emptying them when the render ends breaks any cycle.
    struct ClearNamespaces {
      std::vector<std::shared_ptr<ValueMap>>& made;
      // Runs on early error returns too. It is declared before the scopes and so is destroyed
      // after them, when no template code can read a namespace any more.
      ~ClearNamespaces() {
        for (auto& ns : made) ns->entries.clear();
      }
    } clear_namespaces{namespaces_};
    Scope globals;
    install_globals(globals);
    // Later writes win: the environment's globals can replace range, namespace and dict, and the
    // context, one level further in, hides both. A context that is not a map adds no names.
    for (const auto& [name, value] : env_.globals()) globals.vars[name] = value;
    Scope root;
    root.parent = &globals;
    if (context.is_map())
      for (const auto& [k, v] : context.as_map().entries) root.vars[k] = v;
    // Macros use this as their parent scope, so it must be set before the first statement runs.
    root_ = &root;
    std::string out;
    TRY(exec(body, root, out));
    return out;
  }

 private:
  // Tells how a body ended. Break and Continue are passed up as return values through enclosing
  // bodies until exec_for takes them.
  enum class Flow { Normal, Break, Continue };

  static JinjaError at(JinjaError e, int line) {
    if (e.line == 0) e.line = line;
    return e;
  }

  void install_globals(Scope& globals) {
    globals.vars["range"] = Value::function([](const CallArgs& a) -> JResult<Value> {
      if (a.args.empty() || a.args.size() > 3) return common::fail(invalid_operation("range expects 1 to 3 arguments"));
      for (const auto& v : a.args)
        if (!v.is_int() && !v.is_bool()) return common::fail(invalid_operation("range expects integers"));
      int64_t start = 0, stop, step = 1;
      if (a.args.size() == 1) {
        stop = a.args[0].as_int();
      } else {
        start = a.args[0].as_int();
        stop = a.args[1].as_int();
        if (a.args.size() == 3) step = a.args[2].as_int();
      }
      if (step == 0) return common::fail(invalid_operation("range step cannot be zero"));
      ValueList out;
      // The step's sign picks the end test: range(2, 8, 3) gives 2, 5 and range(5, 0, -2) gives 5,
      // 3, 1. A start already past the stop gives an empty list.
      for (int64_t i = start; step > 0 ? i < stop : i > stop;) {
        // Tested before each append, so a huge range fails early instead of filling memory first.
        if (out.size() > 100000) return common::fail(invalid_operation("range is too large"));
        out.emplace_back(i);
        if (__builtin_add_overflow(i, step, &i)) break;  // past either end of int64 is past stop
      }
      return Value(std::move(out));
    });
    globals.vars["namespace"] = Value::function([this](const CallArgs& a) -> JResult<Value> {
      auto ns = std::make_shared<ValueMap>();
      ns->is_namespace = true;
      // Recorded so that run can empty it when the render ends. A namespace left out of this list
      // could keep a cycle alive.
      namespaces_.push_back(ns);
      for (const auto& v : a.args) {
        if (!v.is_map()) return common::fail(invalid_operation("namespace() takes a map or keyword arguments"));
        // The entries are put into the new map, so later assignments to the namespace leave the
        // source map's own entries alone. Keyword arguments are applied last.
        for (const auto& [k, x] : v.as_map().entries) ns->set(k, x);
      }
      for (const auto& [k, v] : a.kwargs) ns->set(k, v);
      return Value(std::move(ns));
    });
    // dict(), dict(map), dict(pairs) and dict(key=value, ...), as Python takes them.
    globals.vars["dict"] = Value::function([](const CallArgs& a) -> JResult<Value> {
      if (a.args.size() > 1) return common::fail(invalid_operation("dict expected at most 1 argument"));
      auto m = std::make_shared<ValueMap>();
      for (const auto& v : a.args) {
        if (v.is_map()) {
          for (const auto& [k, x] : v.as_map().entries) m->set(k, x);
          continue;
        }
        for (const auto& pair : TRY(iterate(v))) {
          if (!pair.is_list() || pair.as_list().size() != 2)
            return common::fail(invalid_operation("dict() needs a map or a sequence of key and value pairs"));
          // Map keys are strings, so a key of another type is turned into text, as in a dict
          // literal.
          m->set(key_text(pair.as_list()[0]), pair.as_list()[1]);
        }
      }
      for (const auto& [k, v] : a.kwargs) m->set(k, v);
      return Value(std::move(m));
    });
  }

  // Runs statements in order and stops at the first that does not end normally, handing its Flow
  // or error up. Text already appended to `out` stays there; on an error, run returns no text at
  // all.
  JResult<Flow> exec(const Body& body, Scope& scope, std::string& out) {
    for (const auto& stmt : body) {
      auto flow = exec_stmt(*stmt, scope, out);
      if (!flow.ok()) return common::fail(at(std::move(flow).error(), stmt->line));
      if (*flow != Flow::Normal) return *flow;
    }
    return Flow::Normal;
  }

  JResult<void> assign(Scope& scope, const std::vector<std::string>& targets, const Value& value) {
    // A single target takes the value whole, even a list. Several targets unpack it: k, v from a
    // list of "a" and 1 sets k to "a" and v to 1.
    if (targets.size() == 1) {
      scope.vars[targets[0]] = value;
      return {};
    }
    ValueList items = TRY(iterate(value));
    // Counted before anything is written, so a failed unpacking leaves the scope as it was.
    if (items.size() != targets.size())
      return common::fail(invalid_operation("cannot unpack " + std::to_string(items.size()) + " values into " +
                                            std::to_string(targets.size()) + " names"));
    for (size_t i = 0; i < targets.size(); ++i) scope.vars[targets[i]] = items[i];
    return {};
  }

  // Counts the render's recursion for as long as it lives.
  class Descent {
   public:
    explicit Descent(int& depth) : depth_(depth) { ++depth_; }
    // The destructor covers every way out, including the early returns inside TRY, so depth_ is
    // right again after an error.
    ~Descent() { --depth_; }
    // A copy would count down a second time for one count up.
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;
    bool too_deep() const { return depth_ > kMaxRenderDepth; }

   private:
    int& depth_;
  };
  static JinjaError too_deep() {
    return invalid_operation("recursion deeper than " + std::to_string(kMaxRenderDepth) +
                             " levels (a macro that calls itself without end?)");
  }

  JResult<Flow> exec_stmt(const Stmt& s, Scope& scope, std::string& out) {
    Descent descent(depth_);
    if (descent.too_deep()) return common::fail(too_deep());
    // Charged even for a statement that prints nothing, so a loop without output still uses up the
    // budget.
    TRY_VOID(RenderBudget::spend_checked(kStepUnits));
    switch (s.k) {
      case Stmt::K::Text:
        TRY_VOID(RenderBudget::spend_checked(s.text.size()));
        out += s.text;
        return Flow::Normal;
      case Stmt::K::Output: {
        std::string text = TRY(eval(*s.expr, scope)).to_output();
        TRY_VOID(RenderBudget::spend_checked(text.size()));
        out += text;
        return Flow::Normal;
      }
      case Stmt::K::If:
        // Only the first branch that holds runs, and conditions after it are not evaluated.
        // Returning the body's Flow lets a break inside an if reach the loop around it.
        for (const auto& [cond, body] : s.branches)
          if (TRY(eval(*cond, scope)).truthy()) return exec(body, scope, out);
        return exec(s.else_body, scope, out);
      case Stmt::K::For: return exec_for(s, scope, out);
      case Stmt::K::Set: {
        Value v = TRY(eval(*s.expr, scope));
        if (!s.attribute.empty()) {
          // The lookup goes through all outer scopes and the write goes into the shared map, so
          // the change outlasts a loop body's scope. Plain maps are refused, which run relies on
          // when it clears only namespaces to break cycles.
          const Value* target = scope.lookup(s.targets[0]);
          if (!target || !target->is_map() || !target->as_map().is_namespace)
            return common::fail(invalid_operation("cannot assign attribute on non-namespace object"));
          target->as_map().set(s.attribute, std::move(v));
          return Flow::Normal;
        }
        TRY_VOID(assign(scope, s.targets, v));
        return Flow::Normal;
      }
      case Stmt::K::SetBlock: {
        std::string captured;
        // The body prints into its own string, which becomes the variable's value and does not
        // reach `out`.
        TRY(exec(s.body, scope, captured));
        scope.vars[s.targets[0]] = Value(std::move(captured));
        return Flow::Normal;
      }
      // A macro is an ordinary variable of the current scope, so its name exists only once this
      // statement has run.
      case Stmt::K::Macro: scope.vars[s.text] = make_macro(s); return Flow::Normal;
      case Stmt::K::Break: return Flow::Break;
      case Stmt::K::Continue: return Flow::Continue;
      case Stmt::K::Include: {
        // The name is evaluated only for the error text, as this statement always ends in an
        // error.
        Value name = TRY(eval(*s.expr, scope));
        return common::fail(JinjaError::make("template not found", "template " + name.repr() + " does not exist"));
      }
      case Stmt::K::Unsupported:
        return common::fail(JinjaError::make("template not found", "'" + s.text + "' needs a loader, and there is none"));
      case Stmt::K::With: {
        Scope inner;
        inner.parent = &scope;
        // Evaluated in the outer scope, not in `inner`: in `with a = 1, b = a` the b gets the
        // outer a, not 1.
        for (const auto& [name, expr] : s.assignments) inner.vars[name] = TRY(eval(*expr, scope));
        return exec(s.body, inner, out);
      }
      case Stmt::K::Inline: {
        Scope inner;
        inner.parent = &scope;
        TRY(exec(s.body, inner, out));
        return Flow::Normal;
      }
      case Stmt::K::FilterBlock: {
        Scope inner;
        inner.parent = &scope;
        std::string captured;
        TRY(exec(s.body, inner, captured));
        // The captured text is handed over as the filter's input, so the expression's own first
        // operand is never evaluated here. The filter's arguments are evaluated outside the
        // block's scope.
        out += TRY(apply_filter(*s.expr, Value(std::move(captured)), scope)).to_output();
        return Flow::Normal;
      }
    }
    return Flow::Normal;
  }

  JResult<Flow> exec_for(const Stmt& s, Scope& scope, std::string& out) {
    Value iterable = TRY(eval(*s.expr, scope));
    ValueList items = TRY(iterate(iterable));
    // Filtering comes before the loop, so the loop variables count only the kept items: 1, 2, 3, 4
    // filtered to the odd ones gives a length of 2. The probe scope has no `loop` of its own, so a
    // condition that names it sees the enclosing loop's.
    if (s.condition) {
      ValueList kept;
      for (auto& item : items) {
        Scope probe;
        probe.parent = &scope;
        TRY_VOID(assign(probe, s.targets, item));
        if (TRY(eval(*s.condition, probe)).truthy()) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    // The else body also runs when the loop had items but its condition dropped all of them.
    if (items.empty()) {
      Scope inner;
      inner.parent = &scope;
      TRY(exec(s.else_body, inner, out));
      return Flow::Normal;
    }
    const int64_t n = static_cast<int64_t>(items.size());
    for (int64_t i = 0; i < n; ++i) {
      TRY_VOID(RenderBudget::spend_checked(kIterationUnits));
      // A fresh scope for each iteration: what one pass sets, the next does not see. Carrying a
      // value over takes a namespace.
      Scope inner;
      inner.parent = &scope;
      TRY_VOID(assign(inner, s.targets, items[static_cast<size_t>(i)]));
      auto loop = std::make_shared<ValueMap>();
      // With 3 items and i = 1, index is 2, revindex is 2 and revindex0 is 1, and neither first
      // nor last holds. The neighbour items are undefined at the ends.
      loop->entries = {
          {"index", Value(i + 1)},
          {"index0", Value(i)},
          {"revindex", Value(n - i)},
          {"revindex0", Value(n - i - 1)},
          {"first", Value(i == 0)},
          {"last", Value(i == n - 1)},
          {"length", Value(n)},
          {"depth", Value(1)},
          {"depth0", Value(0)},
          {"previtem", i > 0 ? items[static_cast<size_t>(i - 1)] : Value()},
          {"nextitem", i + 1 < n ? items[static_cast<size_t>(i + 1)] : Value()},
          {"cycle", Value::function([i](const CallArgs& a) -> JResult<Value> {
             if (a.args.empty()) return common::fail(invalid_operation("loop.cycle needs at least one argument"));
             // In the fifth iteration i is 4, so with three arguments 4 % 3 = 1 picks the second.
             // The check above keeps the divisor from being zero.
             return a.args[static_cast<size_t>(i) % a.args.size()];
           })},
      };
      // Set after the targets, so it replaces a target that is itself named loop.
      inner.vars["loop"] = Value(std::move(loop));
      Flow flow = TRY(exec(s.body, inner, out));
      // Continue needs no code, since exec has already left the body and the next iteration simply
      // starts.
      if (flow == Flow::Break) break;
    }
    return Flow::Normal;
  }

  // Returns a callable that binds its arguments, runs the body into a string and returns that
  // string. It keeps a pointer to the statement, not a copy.
  Value make_macro(const Stmt& s) {
    const Stmt* def = &s;
    return Value::function([this, def](const CallArgs& a) -> JResult<Value> {
      Scope local;
      // The parent is the top-level scope, not the caller's. A macro sees globals, context and
      // top-level names as they are when it is called, but no loop variables or locals of its
      // caller. A top-level macro finds its own name this way and can recurse.
      local.parent = root_;
      size_t n = def->params.size();
      ValueList extra;
      for (size_t i = 0; i < a.args.size(); ++i) {
        if (i < n) local.vars[def->params[i]] = a.args[i];
        else extra.push_back(a.args[i]);
      }
      auto extra_kwargs = std::make_shared<ValueMap>();
      for (const auto& [k, v] : a.kwargs) {
        bool is_param = false;
        for (size_t i = 0; i < n; ++i) {
          if (def->params[i] != k) continue;
          // A parameter whose index is below the number of positional arguments already has its
          // value, so the keyword would be a second one.
          if (i < a.args.size()) return common::fail(invalid_operation("macro '" + def->text + "' got '" + k + "' twice"));
          local.vars[k] = v;
          is_param = true;
        }
        if (!is_param) extra_kwargs->set(k, v);
      }
      for (size_t i = 0; i < n; ++i) {
        // Asks whether the parameter was passed, not whether it is defined: an argument that is
        // undefined does not bring in the default.
        if (local.vars.count(def->params[i])) continue;
        // Defaults are evaluated at each call, from left to right in the macro's own scope, so one
        // can use an earlier parameter: with parameters a and b=a, a call with 1 sets both to 1.
        local.vars[def->params[i]] = def->defaults[i] ? TRY(eval(*def->defaults[i], local)) : Value();
      }
      local.vars["varargs"] = Value(std::move(extra));
      local.vars["kwargs"] = Value(std::move(extra_kwargs));
      std::string out;
      TRY(exec(def->body, local, out));
      return Value(std::move(out));
    });
  }

  // `first` skips the operands that are not arguments. Callers pass 1, as operand 0 is the callee
  // or the input value.
  JResult<CallArgs> eval_args(const Expr& e, size_t first, Scope& scope) {
    CallArgs args;
    for (size_t i = first; i < e.kids.size(); ++i) args.args.push_back(TRY(eval(*e.kids[i], scope)));
    for (const auto& [k, v] : e.kwargs) args.kwargs.emplace_back(k, TRY(eval(*v, scope)));
    return args;
  }

  // The name is resolved before the arguments are evaluated, so an unknown filter is reported even
  // when an argument would fail too.
  JResult<Value> apply_filter(const Expr& e, Value input, Scope& scope) {
    const FilterFn* filter = env_.find_filter(e.name);
    if (!filter) return common::fail(JinjaError::make("unknown filter", "filter " + e.name + " is unknown"));
    CallArgs args = TRY(eval_args(e, 1, scope));
    return (*filter)(input, args);
  }

  JResult<Value> eval(const Expr& e, Scope& scope) {
    Descent descent(depth_);
    if (descent.too_deep()) return common::fail(too_deep());
    TRY_VOID(RenderBudget::spend_checked(kStepUnits));
    auto v = eval_inner(e, scope);
    // Value constructors spend from the budget but cannot return an error, so overspending shows
    // up only here, after the step.
    if (v.ok()) TRY_VOID(RenderBudget::check());  // what the step built or printed
    if (!v.ok()) return common::fail(at(std::move(v).error(), e.line));
    return v;
  }

  // `receiver.name(args)`: a method of the receiver's type first, as Python looks it up, then
  // a function the map holds under that name (a macro in a namespace, loop.cycle).
  JResult<Value> call_method(const Value& receiver, const std::string& name, const CallArgs& args) {
    if (receiver.is_undefined())
      return common::fail(JinjaError::make("undefined value", "cannot call method '" + name + "' of an undefined value"));
    if (MethodFn method = find_method(receiver, name)) return method(receiver, args);
    // Comes before the map's own entries, so a function stored under a mutating method's name is
    // refused as well.
    if (is_mutating_method(receiver, name)) return common::fail(unsafe_method(receiver, name));
    if (receiver.is_map())
      if (const Value* member = receiver.as_map().find(name); member && member->is_callable()) return member->as_function()(args);
    return common::fail(unknown_method(std::string(receiver.type_name()) + " has no method named " + name));
  }

  JResult<Value> eval_inner(const Expr& e, Scope& scope) {
    switch (e.k) {
      case Expr::K::Literal: return e.literal;
      case Expr::K::Name: {
        const Value* v = scope.lookup(e.name);
        // An unknown name is undefined, not an error. What is then done with it decides whether
        // the render fails.
        return v ? *v : Value();
      }
      case Expr::K::Attr: return get_attr(TRY(eval(*e.kids[0], scope)), e.name);
      case Expr::K::Item: {
        Value obj = TRY(eval(*e.kids[0], scope));
        return get_item(obj, TRY(eval(*e.kids[1], scope)));
      }
      case Expr::K::Slice: {
        Value obj = TRY(eval(*e.kids[0], scope));
        // Absent parts stay undefined, which lets slice tell a missing bound from a given one.
        Value parts[3];
        for (int i = 0; i < 3; ++i)
          if (e.kids[1 + i]) parts[i] = TRY(eval(*e.kids[1 + i], scope));
        return slice(obj, parts[0], parts[1], parts[2]);
      }
      case Expr::K::Call: {
        const Expr& callee = *e.kids[0];
        // Arguments are evaluated before the receiver or callee, so an error in an argument is the
        // one reported.
        CallArgs args = TRY(eval_args(e, 1, scope));
        // A call on an attribute skips get_attr, because call_method needs the receiver itself to
        // find the method and run it on.
        if (callee.k == Expr::K::Attr) {
          Value receiver = TRY(eval(*callee.kids[0], scope));
          return call_method(receiver, callee.name, args);
        }
        Value fn = TRY(eval(callee, scope));
        if (fn.is_callable()) return fn.as_function()(args);
        if (callee.k == Expr::K::Name && fn.is_undefined())
          return common::fail(JinjaError::make("unknown function", callee.name + " is unknown"));
        return common::fail(invalid_operation(std::string(fn.type_name()) + " is not callable"));
      }
      case Expr::K::Filter: return apply_filter(e, TRY(eval(*e.kids[0], scope)), scope);
      case Expr::K::Test: {
        const TestFn* test = env_.find_test(e.name);
        if (!test) return common::fail(JinjaError::make("unknown test", "test " + e.name + " is unknown"));
        Value input = TRY(eval(*e.kids[0], scope));
        CallArgs args = TRY(eval_args(e, 1, scope));
        bool result = TRY((*test)(input, args));
        // Comparing with `negated` flips the answer for "is not": a test that holds gives true !=
        // true, which is false.
        return Value(result != e.negated);
      }
      case Expr::K::Neg: {
        Value v = TRY(eval(*e.kids[0], scope));
        if (v.is_float()) return Value(-v.as_double());
        if (v.is_number()) {
          // The lowest 64-bit integer cannot be negated without overflow.
          if (v.as_int() == std::numeric_limits<int64_t>::min()) return common::fail(integer_overflow("unary -"));
          return Value(-v.as_int());
        }
        return common::fail(invalid_operation(std::string("cannot negate ") + v.type_name()));
      }
      case Expr::K::Pos: {
        Value v = TRY(eval(*e.kids[0], scope));
        if (!v.is_number()) return common::fail(invalid_operation(std::string("cannot apply + to ") + v.type_name()));
        // As in Python, + turns a boolean into an integer: +true is 1.
        return v.is_bool() ? Value(v.as_int()) : v;
      }
      case Expr::K::Binary: {
        Value a = TRY(eval(*e.kids[0], scope));
        Value b = TRY(eval(*e.kids[1], scope));
        return binary_op(e.name, a, b);
      }
      case Expr::K::And: {
        Value a = TRY(eval(*e.kids[0], scope));
        // As in Python, the result is the deciding operand, not a boolean: 0 and x gives 0, and
        // below, "" or "x" gives "x". The second operand is evaluated only when the first does not
        // decide.
        if (!a.truthy()) return a;
        return eval(*e.kids[1], scope);
      }
      case Expr::K::Or: {
        Value a = TRY(eval(*e.kids[0], scope));
        if (a.truthy()) return a;
        return eval(*e.kids[1], scope);
      }
      case Expr::K::Not: return Value(!TRY(eval(*e.kids[0], scope)).truthy());
      case Expr::K::Compare: {
        Value left = TRY(eval(*e.kids[0], scope));
        // A chain compares neighbours and evaluates each operand at most once. In 1 < 3 < 2 the
        // first pair holds, 3 moves to the left, 3 < 2 fails and the result is false. Operands
        // after a failed pair are not evaluated. The last branch serves "not in".
        for (size_t i = 0; i < e.ops.size(); ++i) {
          Value right = TRY(eval(*e.kids[i + 1], scope));
          const std::string& op = e.ops[i];
          bool ok;
          if (op == "==") ok = left.equals(right);
          else if (op == "!=") ok = !left.equals(right);
          else if (op == "<") ok = TRY(less_than(left, right));
          else if (op == ">") ok = TRY(less_than(right, left));
          else if (op == "<=") ok = !TRY(less_than(right, left));
          else if (op == ">=") ok = !TRY(less_than(left, right));
          else if (op == "in") ok = TRY(contains(right, left));
          else ok = !TRY(contains(right, left));
          if (!ok) return Value(false);
          left = std::move(right);
        }
        return Value(true);
      }
      case Expr::K::Cond: {
        // The condition is operand 1 and the value for true is operand 0, the order in which `a if
        // c else b` is written. Without an else part a false condition gives undefined.
        if (TRY(eval(*e.kids[1], scope)).truthy()) return eval(*e.kids[0], scope);
        if (e.kids[2]) return eval(*e.kids[2], scope);
        return Value();
      }
      case Expr::K::List: {
        ValueList out;
        for (const auto& k : e.kids) out.push_back(TRY(eval(*k, scope)));
        return Value(std::move(out));
      }
      case Expr::K::Dict: {
        auto m = std::make_shared<ValueMap>();
        // Operands alternate between key and value, so two entries are four operands, read at i =
        // 0 and i = 2.
        for (size_t i = 0; i + 1 < e.kids.size(); i += 2) {
          Value k = TRY(eval(*e.kids[i], scope));
          m->set(key_text(k), TRY(eval(*e.kids[i + 1], scope)));
        }
        return Value(std::move(m));
      }
    }
    return Value();
  }

  const Environment& env_;
  // Points at a local of run, so it is valid only while run is executing.
  const Scope* root_ = nullptr;
  // One counter for statements, expressions and macro calls together, so mixed recursion meets the
  // same limit.
  int depth_ = 0;
  std::vector<std::shared_ptr<ValueMap>> namespaces_;  // made by this render
};

}  // namespace

// The built-ins go in first, so add_filter can replace one by name. They keep this object's
// address, so an environment must not be moved to another place.
Environment::Environment(EnvironmentOptions options) : options_(options) { register_builtins(filters_, tests_, *this); }
Environment::~Environment() = default;

JResult<void> Environment::add_template(std::string name, std::string_view source) {
  auto body = parse_template(source, options_);
  // A failed parse returns before templates_ is touched, so an earlier template of the same name
  // stays usable.
  if (!body.ok()) {
    JinjaError e = std::move(body).error();
    e.template_name = name;
    return common::fail(std::move(e));
  }
  auto t = std::make_shared<CompiledTemplate>();
  t->body = std::move(body).value();
  templates_[std::move(name)] = std::move(t);
  return {};
}

void Environment::add_filter(std::string name, FilterFn filter) { filters_[std::move(name)] = std::move(filter); }
void Environment::add_global(std::string name, Value value) { globals_[std::move(name)] = std::move(value); }

bool Environment::has_template(std::string_view name) const { return templates_.find(name) != templates_.end(); }

// Returns a pointer into the table, not a copy, and null for an unknown name, which callers turn
// into an error of their own.
const FilterFn* Environment::find_filter(std::string_view name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : &it->second;
}

const TestFn* Environment::find_test(std::string_view name) const {
  auto it = tests_.find(name);
  return it == tests_.end() ? nullptr : &it->second;
}

JResult<std::string> Environment::render(std::string_view name, const Value& context) const {
  auto it = templates_.find(name);
  if (it == templates_.end())
    return common::fail(JinjaError::make("template not found", "template \"" + std::string(name) + "\" does not exist"));
  // Each call gets its own interpreter, so depth, namespaces and scopes are not shared between
  // renders.
  auto out = Interpreter(*this).run(it->second->body, context);
  if (!out.ok()) {
    JinjaError e = std::move(out).error();
    // The interpreter does not know the template's name, so it is added here to the line that was
    // set on the way up.
    e.template_name = std::string(name);
    return common::fail(std::move(e));
  }
  return out;
}

}  // namespace tessel::jinja
