#pragma once
// Names in the file manager's order: case-insensitive, digit runs compared by their value
// ("a2" before "A10"), in the user's locale through ICU's collation (the root collation where
// the locale is C or POSIX, whose order knows neither case nor numbers).

#include <memory>
#include <string_view>

namespace halyard {

class FinderOrder {
 public:
  FinderOrder();
  ~FinderOrder();
  FinderOrder(const FinderOrder&) = delete;
  FinderOrder& operator=(const FinderOrder&) = delete;

  // <0, 0 or >0 as a sorts before, with or after b.
  int compare(std::string_view a, std::string_view b) const;
  bool less(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halyard
