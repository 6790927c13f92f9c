#pragma once
// Syntax tree of a compiled template.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/jinja/value.h"

namespace tessel::jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class K { Literal, Name, Attr, Item, Slice, Call, Filter, Test, Neg, Pos, Binary, And, Or, Not, Compare, Cond, List, Dict };
  K k;
  int line = 0;
  Value literal;
  std::string name;                 // variable, attribute, filter or test name; binary operator
  std::vector<ExprPtr> kids;        // operands; may hold nullptr for absent slice parts
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  std::vector<std::string> ops;     // comparison chain operators
  bool negated = false;             // "is not"
  int depth = 1;                    // levels of this subtree (a leaf is 1); bounded by the parser
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
  enum class K { Text, Output, If, For, Set, SetBlock, Macro, Break, Continue, Include, With, Inline, FilterBlock, Unsupported };
  K k;
  int line = 0;
  std::string text;                                   // text; macro name; unsupported tag name
  ExprPtr expr;                                       // output, loop iterable, set value, filter call
  std::vector<std::pair<ExprPtr, Body>> branches;     // if / elif
  Body body, else_body;
  std::vector<std::string> targets;                   // loop or set names
  std::string attribute;                              // set ns.attribute
  ExprPtr condition;                                  // loop filter
  std::vector<std::string> params;                    // macro parameters
  std::vector<ExprPtr> defaults;                      // macro defaults (nullptr when none)
  std::vector<std::pair<std::string, ExprPtr>> assignments;  // with
};

}  // namespace tessel::jinja
