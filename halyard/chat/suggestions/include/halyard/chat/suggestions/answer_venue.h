#pragma once
// Where a chat's answers come from, and the texts of the empty chat and the working assistant
// that depend on it. This app answers on this machine only.

#include <string>
#include <variant>
#include <vector>

namespace halyard {

class AnswerVenue {
 public:
  struct PairedMac {
    std::string name;
    bool operator==(const PairedMac&) const = default;
  };
  struct ThisMac {
    bool operator==(const ThisMac&) const = default;
  };
  struct ThisPhone {
    bool operator==(const ThisPhone&) const = default;
  };
  struct Nowhere {
    bool operator==(const Nowhere&) const = default;
  };
  using Case = std::variant<PairedMac, ThisMac, ThisPhone, Nowhere>;

  // `messages`: this computer has the message engine, so the greeting names messages too.
  static AnswerVenue thisMac(bool messages = true) { return AnswerVenue(ThisMac{}, messages); }

  std::string greeting() const;
  std::string privacyNote(bool webSearch) const;
  const std::vector<std::string>& suggestions() const;
  std::string workingStatus(bool writing) const;
  bool isPairedMac() const { return std::holds_alternative<PairedMac>(case_); }

  bool operator==(const AnswerVenue&) const = default;

 private:
  AnswerVenue(Case venue, bool messages) : case_(std::move(venue)), messages_(messages) {}
  Case case_;
  bool messages_ = true;
};

}  // namespace halyard
