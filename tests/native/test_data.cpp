/*
 * Checks the Dataset API and the scenario generator built on it. Synthetic data sets are tested
 * for label formats, one shared random stream drawn in instrument order, a hand-computed first
 * close, determinism, empty shapes, the price floor, the jump switch and two golden FNV-1a hashes
 * of their JSON. Small hand-built data sets drive the bounds of history and close_at and the
 * formatting of to_json. The last tests fix the distribution-mode labels and their error text, and
 * check that a default calm spec reproduces Dataset::synthetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "evaluation/scenario_gen.hpp"
#include "sim/data.hpp"
#include "support/fnv1a.hpp"
#include "support/splitmix64.hpp"

namespace {

using talmoor_sim::data::Dataset;
namespace sg = corvane::scenario_gen;

// The day label is the day number from one, padded to at least three digits, so day 1000 grows to
// four digits instead of wrapping.
TEST(DataSynthetic, DateLabelsArePaddedToThreeDigits) {
  Dataset ds = Dataset::synthetic(1, 1000, 7);
  ASSERT_EQ(ds.dates.size(), 1000u);
  EXPECT_EQ(ds.dates[0], "2025-001");
  EXPECT_EQ(ds.dates[9], "2025-010");
  EXPECT_EQ(ds.dates[119], "2025-120");
  EXPECT_EQ(ds.dates[998], "2025-999");
  EXPECT_EQ(ds.dates[999], "2025-1000");
}

// Symbol names pad the index to two digits, and the closes map orders them as strings, so SYM100
// falls between SYM10 and SYM11.
TEST(DataSynthetic, SymbolsComeInByteOrderNotIndexOrder) {
  Dataset ds = Dataset::synthetic(101, 2, 1);
  std::vector<std::string> symbols = ds.symbols();
  ASSERT_EQ(symbols.size(), 101u);
  EXPECT_EQ(symbols[0], "SYM00");
  EXPECT_EQ(symbols[10], "SYM10");
  EXPECT_EQ(symbols[11], "SYM100");
  EXPECT_EQ(symbols[12], "SYM11");
  EXPECT_EQ(symbols[100], "SYM99");
}

TEST(DataSynthetic, FirstCloseIsOneStepFromOneHundred) {
  // seed 0: the first draw of the stream seeded 0x123456789ABCDEF0.
  Dataset ds = Dataset::synthetic(1, 1, 0);
  support::SplitMix64 rng(0x123456789ABCDEF0ULL);
  // The first uniform is centred on zero and scaled by 0.02 to give the shock e.
  const double e = ((rng.next_f64() - 0.5) * 0.02) * 1.0;
  // m mixes the shock into a running term that starts at zero, with weights 0.1 and 0.9.
  const double m = e * 0.1 + 0.0 * 0.9;
  // The return is half the shock plus a drift of 0.0002 plus m; the close is 100 grown by that
  // return.
  const double r = e * 0.5 + (0.0002 + m);
  EXPECT_EQ(ds.closes.at("SYM00"), std::vector<double>{100.0 * (r + 1.0)});
}

// SYM00's first ten closes match across the two lengths, so each instrument's draws are contiguous
// in the shared stream.
TEST(DataSynthetic, InstrumentsShareOneStreamInIndexOrder) {
  Dataset short_ds = Dataset::synthetic(3, 10, 99);
  Dataset long_ds = Dataset::synthetic(3, 20, 99);
  const auto& first_short = short_ds.closes.at("SYM00");
  const auto& first_long = long_ds.closes.at("SYM00");
  EXPECT_EQ(first_short, std::vector<double>(first_long.begin(), first_long.begin() + 10));
  // The second instrument starts where the first stopped, so a longer first
  // instrument shifts its stream.
  EXPECT_NE(short_ds.closes.at("SYM01")[0], long_ds.closes.at("SYM01")[0]);
}

// The same arguments give identical JSON, and a seed changed by one gives different JSON.
TEST(DataSynthetic, IsDeterministicAndSeedSensitive) {
  EXPECT_EQ(to_json(Dataset::synthetic(4, 50, 5)), to_json(Dataset::synthetic(4, 50, 5)));
  EXPECT_NE(to_json(Dataset::synthetic(4, 50, 5)), to_json(Dataset::synthetic(4, 50, 6)));
}

// Zero symbols still produces the date labels; zero days still creates an empty series for each
// symbol.
TEST(DataSynthetic, EmptyShapes) {
  Dataset no_symbols = Dataset::synthetic(0, 3, 1);
  EXPECT_EQ(to_json(no_symbols),
            R"({"dates":["2025-001","2025-002","2025-003"],"closes":{},"dividends":{}})");
  Dataset no_days = Dataset::synthetic(2, 0, 1);
  EXPECT_EQ(to_json(no_days), R"({"dates":[],"closes":{"SYM00":[],"SYM01":[]},"dividends":{}})");
}

TEST(DataSynthetic, FactorFloorKeepsClosesPositive) {
  // A shock this large drives r + 1 below zero on many bars; the floored
  // factor 1e-9 keeps every close positive (20 bars cannot underflow).
  Dataset ds = Dataset::synthetic_parameterized(2, 20, 3, 300.0, 0.0, 0.0);
  int floored = 0;
  for (const auto& [symbol, series] : ds.closes) {
    // Each series starts from 100, so a floored bar equals exactly the previous close times 1e-9;
    // counting those bars shows the floor was reached.
    double previous = 100.0;
    for (double close : series) {
      EXPECT_GT(close, 0.0) << symbol;
      if (close == previous * 1e-9) ++floored;
      previous = close;
    }
  }
  EXPECT_GT(floored, 0);
}

// Jump draws happen only when enabled. A fifth argument of zero or below reproduces synthetic
// whatever the sixth is, while a positive fifth argument changes the output even with the sixth at
// zero.
TEST(DataSynthetic, JumpsDrawExtraUniformsOnlyWhenEnabled) {
  EXPECT_EQ(to_json(Dataset::synthetic_parameterized(2, 30, 4, 1.0, 0.0, 0.5)),
            to_json(Dataset::synthetic(2, 30, 4)));
  EXPECT_EQ(to_json(Dataset::synthetic_parameterized(2, 30, 4, 1.0, -1.0, 0.5)),
            to_json(Dataset::synthetic(2, 30, 4)));
  EXPECT_NE(to_json(Dataset::synthetic_parameterized(2, 30, 4, 1.0, 0.5, 0.0)),
            to_json(Dataset::synthetic(2, 30, 4)));
}

// Any change to draw order, formulas or JSON formatting changes these hashes.
TEST(DataSynthetic, GoldenFingerprint) {
  // Guards the tape: the default data set of every environment.
  EXPECT_EQ(support::fnv1a64(to_json(Dataset::synthetic(4, 120, 42))), 0x9f89a20c453ba3d0ULL);
  EXPECT_EQ(support::fnv1a64(to_json(Dataset::synthetic(101, 252, 0))), 0x677d333af6d9c74aULL);
}

// Five dates. A has a close on each and E exists but is empty, so lookups can tell an empty series
// from an unknown symbol.
Dataset small_dataset() {
  Dataset ds;
  ds.dates = {"d0", "d1", "d2", "d3", "d4"};
  ds.closes["A"] = {10.0, 11.0, 12.0, 13.0, 14.0};
  ds.closes["E"] = {};
  return ds;
}

// Symbol, end bar t, window length, and the closes history must return.
struct HistoryCase {
  const char* symbol;
  std::size_t t;
  std::size_t lookback;
  std::vector<double> expected;
};
// Readable case names in test listings (instead of the struct's raw bytes).
void PrintTo(const HistoryCase& c, std::ostream* os) {
  *os << c.symbol << " t=" << c.t << " lookback=" << c.lookback;
}

class DataHistoryTest : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(DataHistoryTest, EndsAtBarT) {
  const HistoryCase& c = GetParam();
  EXPECT_EQ(small_dataset().history(c.symbol, c.t, c.lookback), c.expected);
}

// history returns up to lookback closes ending at bar t inclusive. The window is clipped at the
// series start (t=0 with lookback 20 gives one close), and t past the end is clamped to the last
// bar (t=99 gives the final two). Lookback 0, an empty series or an unknown symbol all give an
// empty vector.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataHistoryTest,
    ::testing::Values(HistoryCase{"A", 0, 20, {10.0}}, HistoryCase{"A", 2, 2, {11.0, 12.0}},
                      HistoryCase{"A", 4, 5, {10.0, 11.0, 12.0, 13.0, 14.0}},
                      HistoryCase{"A", 3, 100, {10.0, 11.0, 12.0, 13.0}},
                      HistoryCase{"A", 99, 2, {13.0, 14.0}}, HistoryCase{"A", 2, 0, {}},
                      HistoryCase{"E", 0, 5, {}}, HistoryCase{"ZZ", 0, 5, {}}));

// Bar 100 inclusive with 20 closes covers indices 81 through 100.
TEST(DataHistory, TwentyClosesEndingAtBarOneHundred) {
  Dataset ds = Dataset::synthetic(1, 150, 8);
  const auto& series = ds.closes.at("SYM00");
  EXPECT_EQ(ds.history("SYM00", 100, 20),
            std::vector<double>(series.begin() + 81, series.begin() + 101));
}

// Unlike history, which clamps, close_at gives nullopt for a bar past the series, an empty series
// or an unknown symbol.
TEST(DataCloseAt, LastBarAndBeyond) {
  Dataset ds = small_dataset();
  EXPECT_EQ(ds.close_at("A", 0), std::optional<double>(10.0));
  EXPECT_EQ(ds.close_at("A", 4), std::optional<double>(14.0));
  EXPECT_EQ(ds.close_at("A", 5), std::nullopt);
  EXPECT_EQ(ds.close_at("E", 0), std::nullopt);
  EXPECT_EQ(ds.close_at("B", 0), std::nullopt);
}

// to_json orders map keys by bytes (B, a, b), escapes quotes in dates, writes NaN and infinity as
// null, keeps negative zero's sign and prints 1e-7 in exponent form.
TEST(DataJson, WritesBothMapsInByteOrderAndNonFiniteAsNull) {
  Dataset ds;
  ds.dates = {"x\"y", "2"};
  ds.closes["b"] = {1.0, std::numeric_limits<double>::quiet_NaN()};
  ds.closes["B"] = {100.0, 1e-7};
  ds.closes["a"] = {std::numeric_limits<double>::infinity(), -0.0};
  ds.dividends["b"] = {0.0, 0.25};
  EXPECT_EQ(to_json(ds),
            R"({"dates":["x\"y","2"],"closes":{"B":[100.0,1e-7],"a":[null,-0.0],"b":[1.0,null]},)"
            R"("dividends":{"b":[0.0,0.25]}})");
}

// Each label parses to its mode, and that mode prints back as the same label.
TEST(ScenarioDistributionMode, ParsesTheFiveLabelsExactly) {
  const std::pair<const char*, sg::DistributionMode> labels[] = {
      {"calm", sg::DistributionMode::kCalm},
      {"hard", sg::DistributionMode::kHard},
      {"extreme", sg::DistributionMode::kExtreme},
      {"cointegrated_pairs", sg::DistributionMode::kCointegratedPairs},
      {"regime_shift", sg::DistributionMode::kRegimeShift}};
  for (const auto& [label, mode] : labels) {
    auto parsed = sg::parse_distribution_mode(label);
    ASSERT_TRUE(parsed.ok()) << label;
    EXPECT_EQ(parsed.value(), mode);
    EXPECT_EQ(sg::distribution_mode_label(mode), label);
  }
}

// Matching is exact, with no case folding or trimming. The refused text is echoed in quotes with
// JSON-style escapes, followed by the list of valid labels.
TEST(ScenarioDistributionMode, RefusesOtherLabelsQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"HARD", R"("HARD")"},
      {"", R"("")"},
      {" calm", R"(" calm")"},
      {"a\"b\\c\n", R"("a\"b\\c\n")"}};
  for (const auto& [label, quoted] : cases) {
    auto parsed = sg::parse_distribution_mode(label);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "unknown distribution_mode " + quoted +
                                  " (expected calm | hard | extreme | cointegrated_pairs | "
                                  "regime_shift)");
  }
}

// A default spec with only the sizes set counts as plain calm and must reproduce
// Dataset::synthetic exactly, for seeds including the all-ones value.
TEST(ScenarioGenerate, PlainCalmIsTheSyntheticDataSet) {
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, ~0ULL}) {
    sg::ScenarioSpec spec;
    spec.n_symbols = 5;
    spec.n_days = 60;
    ASSERT_TRUE(spec.is_plain_calm());
    EXPECT_EQ(to_json(sg::generate_scenario(spec, seed)), to_json(Dataset::synthetic(5, 60, seed)));
  }
}

// The preset keeps the calm mode but sets clustering and jump-burst fields, so is_plain_calm is
// false.
TEST(ScenarioGenerate, CalibrationPreset) {
  sg::ScenarioSpec spec = sg::ScenarioSpec::calm_calibration_candidate();
  EXPECT_EQ(spec.n_symbols, 4u);
  EXPECT_EQ(spec.n_days, 120u);
  EXPECT_EQ(spec.distribution_mode, sg::DistributionMode::kCalm);
  EXPECT_EQ(spec.vol_clustering, 0.5);
  EXPECT_EQ(spec.jump_burst_probability, 0.02);
  EXPECT_EQ(spec.jump_burst_persistence, 0.0);
  EXPECT_EQ(spec.jump_burst_size, 0.015);
  EXPECT_FALSE(spec.is_plain_calm());
}

}  // namespace
