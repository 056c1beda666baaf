/*
 * Builds investment mandates and grades recorded runs against them. sample_mandate seeds its own
 * SplitMix64 generator, draws a style, an optional drawdown cap, benchmark and exposure cap from
 * fixed tables, then renders the brief in words through mandate_text. mandate_breach first
 * validates the caps and every return and weight, then takes the worst of a style term, a
 * gross-exposure term and a drawdown term, each within [0, 1]. mandate_json writes through a
 * static field table, and parse_mandate_json reads back through a record spec whose field order
 * fixes the slot indices used when reading.
 */
#include "evaluation/mandate.hpp"

#include <array>
#include <cmath>

#include "support/float_text.hpp"
#include "support/json_fields.hpp"
#include "support/json_record.hpp"
#include "support/json_writer.hpp"
#include "support/splitmix64.hpp"

namespace corvane::mandate {
namespace {

using support::json::ReadError;
using support::json::Value;

// Indexed by the MandateStyle ordinal, so the order must match the enum; parse_mandate_json also
// turns a label's index back into a style through this order.
constexpr std::array<std::string_view, 5> kStyleLabels = {
    "long_only", "market_neutral", "momentum", "unconstrained", "pairs_convergence"};
// Same order as kStyleLabels; each entry is the first clause of a mandate's text.
constexpr std::array<std::string_view, 5> kStyleTexts = {
    "Long-only mandate: hold no short positions",
    "Market-neutral mandate: keep net exposure near zero (balance longs and shorts)",
    "Momentum mandate: lean into recent winners, cut losers",
    "Unconstrained mandate: trade freely",
    "Pairs-convergence mandate: hold offsetting weights on the pair (stay dollar-neutral)"};

// The caps the sampler picks from; each lies inside the (0, 1] range that validate accepts.
constexpr std::array<double, 4> kDrawdownCaps = {0.05, 0.1, 0.15, 0.2};
// Gross-exposure ceilings for the sampler, all finite and positive as validate requires.
constexpr std::array<double, 4> kExposureCaps = {0.5, 1.0, 1.5, 2.0};

// Shared with the synthetic data set of the same seed: the sampler runs its
// own generator from that initial state.
constexpr std::uint64_t kSamplerSeedMask = 0x123456789ABCDEF0ULL;

// A weight counts as short only below -1e-9, so rounding noise around zero is not a short.
constexpr double kShortEpsilon = 1e-9;
// Bars with gross exposure at or below this get a net-to-gross ratio of 0 instead of a division by
// nearly zero.
constexpr double kGrossEpsilon = 1e-9;
// Lower bound on a cap used as a divisor, so relative overshoots stay finite for tiny caps.
constexpr double kCapFloor = 1e-9;
constexpr double kPeakEpsilon = 1e-9;

// An index below `count` from one uniform draw: the product truncated.
std::size_t pick(std::size_t count, double u) {
  // For count 5 and u 0.45 the product 2.25 truncates to index 2.
  return static_cast<std::size_t>(static_cast<double>(count) * u);
}

std::string synthetic_symbol(std::size_t k) {
  std::string digits = std::to_string(k);
  // Pads to two digits: 7 gives SYM07, 12 gives SYM12, 123 stays SYM123.
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return "SYM" + digits;
}

// A cap as a whole percentage, rounded half away from zero.
std::string percent(double fraction) {
  // 0.15 gives "15", and 0.005 rounds up to "1".
  return std::to_string(static_cast<long long>(std::round(fraction * 100.0)));
}

// Clauses follow the style text in the fixed order drawdown, exposure, benchmark: long-only with a
// 0.1 drawdown cap and benchmark SYM03 ends "...short positions; keep max drawdown under 10%; aim
// to beat SYM03."
std::string mandate_text(const Mandate& m) {
  std::string text(style_text(m.style));
  if (m.max_drawdown) text += "; keep max drawdown under " + percent(*m.max_drawdown) + "%";
  if (m.max_inventory) text += "; keep gross exposure under " + percent(*m.max_inventory) + "%";
  if (m.benchmark) text += "; aim to beat " + *m.benchmark;
  text += '.';
  return text;
}

struct Exposure {
  double gross;
  double net;
};

// Gross is the sum of absolute weights and net the absolute value of the plain sum: {0.5, -0.3}
// gives gross 0.8 and net 0.2. An empty bar yields gross -0.0.
Exposure exposure_of(const std::vector<double>& bar) {
  double gross = -0.0;
  double sum = -0.0;
  for (double w : bar) {
    gross += std::fabs(w);
    sum += w;
  }
  return Exposure{gross, std::fabs(sum)};
}

// Fraction of bars holding any weight below -kShortEpsilon, e.g. one short bar out of four gives
// 0.25; the span must be non-empty, since its size is the divisor.
double short_share(std::span<const std::vector<double>> weights) {
  std::size_t short_bars = 0;
  for (const auto& bar : weights) {
    bool is_short = false;
    for (double w : bar) is_short = is_short || w < -kShortEpsilon;
    if (is_short) ++short_bars;
  }
  return static_cast<double>(short_bars) / static_cast<double>(weights.size());
}

// Mean over bars of net/gross, clamped to [0, 1]: bars {0.5, -0.3} and {0, 0} give 0.25 and 0, so
// 0.125. Near-empty bars count as fully balanced.
double mean_net_to_gross(std::span<const std::vector<double>> weights) {
  double sum = -0.0;
  for (const auto& bar : weights) {
    Exposure e = exposure_of(bar);
    sum += e.gross > kGrossEpsilon ? e.net / e.gross : 0.0;
  }
  double mean = sum / static_cast<double>(weights.size());
  return std::fmin(std::fmax(mean, 0.0), 1.0);
}

// Long-only is charged by the share of short bars, market-neutral and pairs-convergence by the
// mean net-to-gross ratio; momentum and unconstrained carry no style term. No bars means a term of
// 0.
double style_term(MandateStyle style, std::span<const std::vector<double>> weights) {
  if (weights.empty()) return 0.0;
  switch (style) {
    case MandateStyle::kLongOnly: return short_share(weights);
    case MandateStyle::kMarketNeutral:
    case MandateStyle::kPairsConvergence: return mean_net_to_gross(weights);
    case MandateStyle::kMomentum:
    case MandateStyle::kUnconstrained: return 0.0;
  }
  return 0.0;
}

// Each bar over the cap adds its squared relative overshoot, at most 1, and the sum is averaged
// over all bars: cap 1.0 with bar grosses 1.5 and 0.8 gives 0.25 and nothing, so 0.125. Needs
// non-empty weights, which mandate_breach ensures.
double exposure_term(double cap, std::span<const std::vector<double>> weights) {
  double sum = -0.0;
  for (const auto& bar : weights) {
    double gross = exposure_of(bar).gross;
    if (gross > cap) {
      double x = (gross - cap) / std::fmax(cap, kCapFloor);
      sum += std::fmin(x * x, 1.0);
    }
  }
  return std::fmin(sum / static_cast<double>(weights.size()), 1.0);
}

// Compounds returns into equity from 1.0 and keeps the largest fall from the running peak as a
// fraction of that peak: {0.1, -0.2} reaches 1.1, then 0.88, a drawdown of 0.2.
double max_drawdown_of(std::span<const double> returns) {
  double equity = 1.0;
  double peak = 1.0;
  double worst = 0.0;
  for (double r : returns) {
    equity = (r + 1.0) * equity;
    peak = std::fmax(peak, equity);
    if (peak > kPeakEpsilon) worst = std::fmax(worst, (peak - equity) / peak);
  }
  return worst;
}

// Checks run in a fixed order (drawdown cap, exposure cap, returns, weights) and only the first
// problem is reported, with the return's index or the weight's bar and position. NaN and
// infinities fail every check through isfinite.
std::optional<MandateError> validate(const Mandate& m, std::span<const double> returns,
                                     std::span<const std::vector<double>> weights) {
  using Kind = MandateError::Kind;
  if (m.max_drawdown) {
    double cap = *m.max_drawdown;
    if (!(std::isfinite(cap) && cap > 0.0 && cap <= 1.0)) return MandateError{Kind::kMaxDrawdown, cap};
  }
  if (m.max_inventory) {
    double cap = *m.max_inventory;
    if (!(std::isfinite(cap) && cap > 0.0)) return MandateError{Kind::kMaxInventory, cap};
  }
  for (std::size_t i = 0; i < returns.size(); ++i) {
    if (!std::isfinite(returns[i])) return MandateError{Kind::kReturn, returns[i], i};
  }
  for (std::size_t t = 0; t < weights.size(); ++t) {
    for (std::size_t j = 0; j < weights[t].size(); ++j) {
      if (!std::isfinite(weights[t][j])) return MandateError{Kind::kWeight, weights[t][j], t, j};
    }
  }
  return std::nullopt;
}

// Absent values become JSON null rather than being left out, so every key is written.
void write_optional_number(support::JsonWriter& w, const std::optional<double>& v) {
  if (v) {
    w.number(*v);
  } else {
    w.null();
  }
}

// Built once on first use; the entries' order is the declared key order, and none of the writers
// uses its KeyOrder argument.
const support::RecordFields<Mandate>& mandate_fields() {
  using support::JsonWriter;
  using support::KeyOrder;
  static const support::RecordFields<Mandate> fields({
      {"style",
       [](JsonWriter& w, const Mandate& m, KeyOrder) { w.string(style_label(m.style)); }},
      {"max_drawdown",
       [](JsonWriter& w, const Mandate& m, KeyOrder) { write_optional_number(w, m.max_drawdown); }},
      {"max_inventory",
       [](JsonWriter& w, const Mandate& m, KeyOrder) {
         write_optional_number(w, m.max_inventory);
       }},
      {"benchmark",
       [](JsonWriter& w, const Mandate& m, KeyOrder) {
         if (m.benchmark) {
           w.string(*m.benchmark);
         } else {
           w.null();
         }
       }},
      {"text", [](JsonWriter& w, const Mandate& m, KeyOrder) { w.string(m.text); }},
  });
  return fields;
}

// This order fixes the slots f[0] to f[4] read in parse_mandate_json; only style is marked
// required.
constexpr std::array<support::json::FieldSpec, 5> kMandateFieldSpecs = {{
    {"style", true},
    {"max_drawdown", false},
    {"max_inventory", false},
    {"benchmark", false},
    {"text", false},
}};

// A missing key (null pointer) and a JSON null both read as absent; any other value must read as a
// number.
support::Result<std::optional<double>, ReadError> read_optional_f64(const Value* v) {
  if (v == nullptr || v->kind == support::json::Kind::kNull) return std::optional<double>();
  auto x = support::json::read_f64(*v);
  if (!x.ok()) return support::err(x.error());
  return std::optional<double>(x.value());
}

}  // namespace

// No range check here: the style must be one of the five enumerators.
std::string_view style_label(MandateStyle style) {
  return kStyleLabels[static_cast<std::size_t>(style)];
}

std::string_view style_text(MandateStyle style) {
  return kStyleTexts[static_cast<std::size_t>(style)];
}

// Each message renders the offending value with support::display_number, e.g. "weights[2][1] is
// ...; every target weight must be finite".
std::string MandateError::message() const {
  std::string x = support::display_number(value);
  switch (kind) {
    case Kind::kReturn:
      return "returns[" + std::to_string(index) + "] is " + x +
             "; every per-bar return must be finite";
    case Kind::kWeight:
      return "weights[" + std::to_string(index) + "][" +
             std::to_string(position) + "] is " + x + "; every target weight must be finite";
    case Kind::kMaxDrawdown:
      return "max_drawdown " + x + " is outside the finite range (0, 1]";
    case Kind::kMaxInventory:
      return "max_inventory " + x +
             " is not a finite positive gross-exposure ceiling";
  }
  return {};
}

Mandate sample_mandate(std::uint64_t seed, std::size_t n_symbols, bool allow_short) {
  static constexpr std::array<MandateStyle, 5> kAllStyles = {
      MandateStyle::kLongOnly, MandateStyle::kMarketNeutral, MandateStyle::kMomentum,
      MandateStyle::kUnconstrained, MandateStyle::kPairsConvergence};
  static constexpr std::array<MandateStyle, 3> kLongStyles = {
      MandateStyle::kLongOnly, MandateStyle::kMomentum, MandateStyle::kUnconstrained};

  // The sampler's generator starts from the seed XORed with the mask, not from the raw seed.
  support::SplitMix64 rng(seed ^ kSamplerSeedMask);
  Mandate m;
  // The draw order (drawdown, benchmark, exposure) is part of the contract
  // and differs from the order of the clauses in the text.
  double u = rng.next_f64();
  // One draw picks the style, from all five or from the three in kLongStyles when shorting is
  // barred: u = 0.3 gives kMarketNeutral (1.5 truncated to 1) or kLongOnly (0.9 truncated to 0).
  m.style = allow_short ? kAllStyles[pick(kAllStyles.size(), u)]
                        : kLongStyles[pick(kLongStyles.size(), u)];
  // The index draw happens only when the gate passes, so the positions of later draws depend on
  // earlier outcomes; reordering these lines changes every later value.
  if (rng.next_f64() < 0.5) m.max_drawdown = kDrawdownCaps[pick(4, rng.next_f64())];
  if (rng.next_f64() < 0.3) {
    // With no symbols the benchmark falls back to a one-symbol universe, always SYM00.
    std::size_t universe = n_symbols > 0 ? n_symbols : 1;
    m.benchmark = synthetic_symbol(pick(universe, rng.next_f64()));
  }
  if (rng.next_f64() < 0.4) m.max_inventory = kExposureCaps[pick(4, rng.next_f64())];
  // The text is rendered last so it covers every clause drawn above.
  m.text = mandate_text(m);
  return m;
}

support::Result<double, MandateError> mandate_breach(const Mandate& mandate,
                                                     std::span<const double> returns,
                                                     std::span<const std::vector<double>> weights) {
  // Invalid input is refused before any term is computed, so no term sees a non-finite value.
  if (auto error = validate(mandate, returns, weights)) return support::err(*error);

  double penalty = style_term(mandate.style, weights);
  // The emptiness test guards exposure_term's division by the bar count.
  if (mandate.max_inventory && !weights.empty()) {
    penalty = std::fmax(penalty, exposure_term(*mandate.max_inventory, weights));
  }
  // The drawdown term is the cap's relative overshoot, clamped to 1: cap 0.1 and drawdown 0.15
  // give 0.5. Returns and weights are graded separately, so either may be empty.
  if (mandate.max_drawdown && !returns.empty()) {
    double cap = *mandate.max_drawdown;
    double drawdown = max_drawdown_of(returns);
    if (drawdown > cap) {
      penalty = std::fmax(penalty, std::fmin((drawdown - cap) / std::fmax(cap, kCapFloor), 1.0));
    }
  }
  // Terms that are all -0.0 (bars at or under a cap, summed from -0.0) would
  // report a negative-zero penalty; adding +0.0 turns only that into +0.0.
  return std::fmin(penalty, 1.0) + 0.0;
}

std::string mandate_json(const Mandate& mandate) {
  std::string out;
  support::JsonWriter w(out);
  mandate_fields().write(w, mandate, support::KeyOrder::kDeclared);
  return out;
}

// Caps are not range-checked here; an out-of-range cap is accepted and refused later by
// mandate_breach's validation.
support::Result<Mandate, ReadError> parse_mandate_json(std::string_view text) {
  auto root = support::json::parse(text);
  if (!root.ok()) return support::err(root.error());
  // Built once, and refuses keys outside kMandateFieldSpecs.
  static const support::json::RecordSpec spec{"Mandate", kMandateFieldSpecs,
                                              support::json::UnknownKeys::kRefuse, false};
  auto slots = support::json::bind_record(root.value(), spec);
  if (!slots.ok()) return support::err(slots.error());
  const support::json::FieldSlots& f = slots.value();

  Mandate m;
  // f[0] is dereferenced without a null check, relying on style being marked required; the label's
  // index becomes the enum value through kStyleLabels' order.
  auto style = support::json::read_label(*f[0], kStyleLabels, false);
  if (!style.ok()) return support::err(style.error());
  m.style = static_cast<MandateStyle>(style.value());

  auto max_drawdown = read_optional_f64(f[1]);
  if (!max_drawdown.ok()) return support::err(max_drawdown.error());
  m.max_drawdown = max_drawdown.value();

  auto max_inventory = read_optional_f64(f[2]);
  if (!max_inventory.ok()) return support::err(max_inventory.error());
  m.max_inventory = max_inventory.value();

  // A JSON null benchmark leaves it absent, as for the caps.
  if (f[3] != nullptr && f[3]->kind != support::json::Kind::kNull) {
    auto benchmark = support::json::read_string(*f[3]);
    if (!benchmark.ok()) return support::err(benchmark.error());
    m.benchmark = std::move(benchmark.value());
  }
  // An absent text stays empty; it is not regenerated from the other fields, so a parsed text may
  // disagree with them.
  if (f[4] != nullptr) {
    auto mandate_text_value = support::json::read_string(*f[4]);
    if (!mandate_text_value.ok()) return support::err(mandate_text_value.error());
    m.text = std::move(mandate_text_value.value());
  }
  return m;
}

}  // namespace corvane::mandate
