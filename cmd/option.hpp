// The on/off options of the tray. Every option is a text value of its own type; each type
// knows its name, its default, its valid texts and which of them count as switched on. The
// command options (cron, proxy, startup, ...) are of the family cmd::GeneralType, the overlay
// switches (general, tun, dns) of mixin::GeneralType, so one cannot be stored as the other.
//
//   cmd::cron::Type v("maybe");
//   v.IsValid();                 // true: any non-empty text is a value
//   v.IsPositive();              // false: only "on" is
//   v.GetDefault().String();     // "off"
//   cmd::proxy::Lookup("global")->IsPositive();   // true
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tray::cmd {

// What one option type is.
struct OptionSpec {
  std::string_view name;                    // "" for the family's base type
  std::string_view defaultText;             // the type default ("off", "rule")
  std::span<const std::string_view> valid;  // the texts of its table
  std::span<const std::string_view> positive;
};

namespace detail {
inline constexpr std::string_view kOnOff[] = {"on", "off"};
inline constexpr std::string_view kOn[] = {"on"};
}  // namespace detail

// The spec of every "on"/"off" option with the type default "off".
constexpr OptionSpec OnOffSpec(std::string_view name) { return {name, "off", detail::kOnOff, detail::kOn}; }

// The option's name. IsValid(v) is true when v is an option of this name.
template <class Value>
class BasicCommandType {
 public:
  explicit BasicCommandType(std::string name) : name_(std::move(name)) {}
  const std::string& GetName() const { return name_; }
  bool IsValid(const Value& v) const { return v.GetCommandType().GetName() == name_; }

 private:
  std::string name_;
};

// One value of an option of the family Family; the default-made value is the family's empty
// base value.
template <class Family>
class BasicOption {
 public:
  using CommandType = BasicCommandType<BasicOption>;

  BasicOption() = default;
  BasicOption(const OptionSpec& spec, std::string text) : spec_(&spec), text_(std::move(text)) {}

  CommandType GetCommandType() const { return CommandType(std::string(spec().name)); }
  // The type default, as a value of the same type.
  BasicOption GetDefault() const { return BasicOption(spec(), std::string(spec().defaultText)); }
  bool IsPositive() const {
    for (auto p : spec().positive) {
      if (p == text_) return true;
    }
    return false;
  }
  bool IsValid() const { return !text_.empty(); }
  const std::string& String() const { return text_; }

  // The value of this type whose text is text, when its table holds it.
  std::optional<BasicOption> Lookup(std::string_view text) const {
    for (auto v : spec().valid) {
      if (v == text) return BasicOption(spec(), std::string(text));
    }
    return std::nullopt;
  }

  friend bool operator==(const BasicOption& a, const BasicOption& b) {
    return a.spec().name == b.spec().name && a.text_ == b.text_;
  }

 private:
  static constexpr OptionSpec kBase = OnOffSpec("");
  const OptionSpec& spec() const { return spec_ ? *spec_ : kBase; }

  const OptionSpec* spec_ = nullptr;
  std::string text_;
};

struct CmdFamily;
using GeneralType = BasicOption<CmdFamily>;
using CommandType = GeneralType::CommandType;
// The base option type of the family: name "", default "off".
using Type = GeneralType;

}  // namespace tray::cmd

// Declares the option type of one package: Type, made from a text, its spec kSpec and Lookup
// of its table.
#define VORLA_TRAY_OPTION_TYPE(Family, specExpr)                    \
  inline constexpr ::tray::cmd::OptionSpec kSpec = specExpr;        \
  class Type : public Family {                                      \
   public:                                                          \
    Type(std::string text = {}) : Family(kSpec, std::move(text)) {} \
  };                                                                \
  inline std::optional<Family> Lookup(std::string_view text) { return Type().Lookup(text); }
