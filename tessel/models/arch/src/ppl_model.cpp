/*
 * Adapts an Architecture to the PplModel interface by dispatching on the family its model variant
 * holds. Calls that depend on the family go through visit_family, where a compile-time check on
 * the family's row picks either the row's own member or a fallback, so a family opts in by adding
 * members to its row. The list of supported names reads the same ppl_family member and needs no
 * model instance.
 */
#include "tessel/models/arch/ppl_model.h"

#include <utility>

#include "family_rows.h"

namespace tessel::models::arch {
namespace {

class ArchitecturePpl final : public PplModel {
 public:
  explicit ArchitecturePpl(const Architecture& model) : model_(model) {}

  std::string arch_name() const override { return std::string(arch_string(model_.kind())); }

  PplFamily ppl_family() const override {
    return visit_family(model_.model(), [](const auto&, auto row) {
      if constexpr (requires { decltype(row)::ppl_family; }) {
        return decltype(row)::ppl_family;
      } else {
        return PplFamily::Unsupported;
      }
    });
  }

  Result<mlx::Array> forward_seq_logits_all(const mlx::Array& ids, mlx::Device device) override {
    return visit_family(model_.model(), [&](const auto& m, auto row) -> Result<mlx::Array> {
      using Row = decltype(row);
      if constexpr (requires { &Row::forward_seq_logits_all; }) {
        return Row::forward_seq_logits_all(m, ids, device);
      } else {
        return common::fail(Error::model("forward_seq_logits_all not yet wired for " +
                                         std::string(display_name(Row::kind))));
      }
    });
  }

 private:
  // Held by reference, so the Architecture passed to ppl_model_of must outlive the object it
  // returns.
  const Architecture& model_;
};

template <size_t... I>
std::vector<std::string_view> supported_archs(std::index_sequence<I...>) {
  std::vector<std::string_view> out;
  auto add = [&]<size_t J>() {
    using Row = FamilyRow<FamilyText<J>>;
    if constexpr (requires { Row::ppl_family; }) {
      // A row may declare the member and still say Unsupported, so its presence alone does not
      // list the architecture.
      if (Row::ppl_family != PplFamily::Unsupported) out.push_back(arch_string(Row::kind));
    }
  };
  (add.template operator()<I>(), ...);
  return out;
}

}  // namespace

std::vector<std::string_view> ppl_supported_archs() {
  return supported_archs(std::make_index_sequence<std::variant_size_v<Architecture::Model>>{});
}

std::unique_ptr<PplModel> ppl_model_of(const Architecture& model) { return std::make_unique<ArchitecturePpl>(model); }

}  // namespace tessel::models::arch
